// What the Card functions share: the process-wide values, the prologue steps, the
// host-buffer helpers and the function table filled by CardAcquireContext.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "minidriver/bridge.h"
#include "minidriver/cardmod_abi.h"

namespace md {

struct Globals {
  std::atomic<bool> detaching{false};
  std::atomic<bool> read_only{false};           // sticky: a missing value keeps it
  std::atomic<uint32_t> module_disabled{0xFFFFFFFF};
  std::atomic<bool> certprop_switch{true};
  std::atomic<uint32_t> pin_lifetime{0};        // seconds, 0 = off
  std::atomic<int64_t> pin_expiry{0};           // calendar seconds, 0 = nothing pending
};
Globals& globals();

// The marker PIN the expiry timer hands the CSP (8 characters).
std::string marker_pin();
void set_marker_pin(const std::string& pin);

// Calendar seconds; a test clock may replace it.
int64_t now_seconds();
void set_clock_for_tests(int64_t (*clock)());

// Prologue steps 1-3: detaching flag, record present, log line. 0 to go on.
DWORD prologue_enter(CARD_DATA* cd, const char* name);
// Steps 6-7: the vendor block with a state and a usable card handle. 0 to go on.
DWORD prologue_card(CARD_DATA* cd, VendorBlock** vb);
// The read-only mode of this card context.
bool read_only_of(CARD_DATA* cd);

// The host's allocator, counted on nothing: nullptr when it fails.
BYTE* host_alloc(CARD_DATA* cd, size_t n);
void host_free(CARD_DATA* cd, void* p);
// Copies the string at `idx` into a new host buffer; ERROR_NOT_ENOUGH_MEMORY on failure.
DWORD host_copy(CARD_DATA* cd, lua_State* L, int idx, BYTE** out, DWORD* len);

// Reverses n bytes in place (little-endian <-> big-endian).
void reverse_bytes(BYTE* p, size_t n);

// UTF-16 user id to the text the script sees; false when longer than max_chars.
bool user_id_text(const WCHAR* w, size_t max_chars, std::string* out);
size_t wide_len(const WCHAR* w);

// Card functions of the table.
DWORD CardDeleteContext(CARD_DATA*);
DWORD CardQueryCapabilities(CARD_DATA*, CARD_CAPABILITIES*);
DWORD CardDeleteContainer(CARD_DATA*, BYTE, DWORD);
DWORD CardCreateContainer(CARD_DATA*, BYTE, DWORD, DWORD, DWORD, BYTE*);
DWORD CardGetContainerInfo(CARD_DATA*, BYTE, DWORD, CONTAINER_INFO*);
DWORD CardAuthenticatePin(CARD_DATA*, WCHAR*, BYTE*, DWORD, DWORD*);
DWORD CardGetChallenge(CARD_DATA*, BYTE**, DWORD*);
DWORD CardAuthenticateChallenge(CARD_DATA*, BYTE*, DWORD, DWORD*);
DWORD CardUnblockPin(CARD_DATA*, WCHAR*, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD);
DWORD CardChangeAuthenticator(CARD_DATA*, WCHAR*, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD, DWORD*);
DWORD CardDeauthenticate(CARD_DATA*, WCHAR*, DWORD);
DWORD CardCreateDirectory(CARD_DATA*, char*, DWORD);
DWORD CardDeleteDirectory(CARD_DATA*, char*);
DWORD CardCreateFile(CARD_DATA*, char*, char*, DWORD, DWORD);
DWORD CardReadFile(CARD_DATA*, char*, char*, DWORD, BYTE**, DWORD*);
DWORD CardWriteFile(CARD_DATA*, char*, char*, DWORD, BYTE*, DWORD);
DWORD CardDeleteFile(CARD_DATA*, char*, char*, DWORD);
DWORD CardEnumFiles(CARD_DATA*, char*, char**, DWORD*, DWORD);
DWORD CardGetFileInfo(CARD_DATA*, char*, char*, CARD_FILE_INFO*);
DWORD CardQueryFreeSpace(CARD_DATA*, DWORD, CARD_FREE_SPACE_INFO*);
DWORD CardQueryKeySizes(CARD_DATA*, DWORD, DWORD, CARD_KEY_SIZES*);
DWORD CardSignData(CARD_DATA*, CARD_SIGNING_INFO*);
DWORD CardRSADecrypt(CARD_DATA*, CARD_RSA_DECRYPT_INFO*);
DWORD CardGetChallengeEx(CARD_DATA*, PIN_ID, BYTE**, DWORD*, DWORD);
DWORD CardAuthenticateEx(CARD_DATA*, PIN_ID, DWORD, BYTE*, DWORD, BYTE**, DWORD*, DWORD*);
DWORD CardChangeAuthenticatorEx(CARD_DATA*, DWORD, PIN_ID, BYTE*, DWORD, PIN_ID, BYTE*, DWORD, DWORD, DWORD*);
DWORD CardDeauthenticateEx(CARD_DATA*, PIN_SET, DWORD);
DWORD CardGetContainerProperty(CARD_DATA*, BYTE, const WCHAR*, BYTE*, DWORD, DWORD*, DWORD);
DWORD CardSetContainerProperty(CARD_DATA*, BYTE, const WCHAR*, BYTE*, DWORD, DWORD);
DWORD CardGetProperty(CARD_DATA*, const WCHAR*, BYTE*, DWORD, DWORD*, DWORD);
DWORD CardSetProperty(CARD_DATA*, const WCHAR*, BYTE*, DWORD, DWORD);

}  // namespace md

extern "C" __attribute__((visibility("default"))) md::DWORD CardAcquireContext(md::CARD_DATA* pCardData,
                                                                               md::DWORD dwFlags);
