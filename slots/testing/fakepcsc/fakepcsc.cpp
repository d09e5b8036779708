// A scriptable stand-in for the PC/SC client library, exporting pcsc-lite's names.
// Tests load it as the system library or as an alternative library and steer it with
// text commands, one a line, through fakepcsc_control() or a file named by the
// environment variable FAKEPCSC_SCRIPT (read at the first call):
//   reset                       back to the start state
//   clear                       forget the calls recorded so far
//   fail NAME CODE [COUNT]      the next COUNT calls of NAME (default: every call) return CODE
//   answer HEX                  queue a transmit response (empty queue: 9000)
//   readers A|B|...             the reader names ("readers" alone: an empty list)
//   noreaders                   reader listing fails with SCARD_E_NO_READERS_AVAILABLE
//   card present|absent         card in the readers
//   atr HEX|-                   the card's ATR ("-": empty)
//   eventstate N                reader event state reported instead of the real one
//   protocol N                  the protocol a connect negotiates (pcsc-lite numbers)
//   cardstate N                 card state bits SCardStatus reports
//   trust HEX                   24-byte key for answering the trust challenge
//   challenge mac|keep|fail     answer it with the MAC, leave the buffer, or fail
//   hold NAME / release         the next call of NAME waits until "release"
// NAME is the function name without "SCard" (Transmit, Connect, ...). Every call is
// recorded; variants built with FAKEPCSC_UNDERSCORE also export "_SCard..." names,
// which record their calls with a leading "_".
#include <PCSC/winscard.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// C linkage keeps the names unmangled, so that a lookup by plain text such as "fakepcsc_control"
// finds them.
#define FAKE_API extern "C"  // the library is built with default visibility

namespace {

// One scripted failure, stored under the function name without "SCard" or underscore. A positive
// count goes down with each matching call, and the entry is erased when it reaches zero.
struct Failure {
  LONG code;
  int count;  // -1: every call
};

// All state of one loaded library. Every exported function works on it under m, and helpers ending
// in _inlock expect the caller to hold that mutex already.
struct Fake {
  std::mutex m;
  std::condition_variable cv;
  // Set once the script file has been looked for. A reset leaves it set, so the file is not run a
  // second time.
  bool loaded = false;
  std::map<std::string, Failure> failures;
  std::deque<std::string> answers;
  std::vector<std::string> readers{"Fake Reader 0"};
  bool no_readers = false;
  bool card = true;
  std::string atr = std::string("\x3b\x80\x80\x01\x01", 5);
  // A negative value means that status_change derives the state from card.
  long eventstate = -1;
  DWORD protocol = SCARD_PROTOCOL_T1;
  DWORD cardstate = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE | SCARD_SPECIFIC;
  std::string trust;
  std::string challenge = "mac";
  // Bare name of the call to hold, empty for none. It stays set while the call waits, and clearing
  // it is what lets the call go on.
  std::string hold;
  bool holding = false;
  std::vector<std::string> calls;
  // Open handles with the name of the reader each was connected to. connect adds, disconnect
  // erases, and the other card calls refuse handles not found here.
  std::map<SCARDHANDLE, std::string> cards;
  // Incremented before use, so the first card handle after a reset is 0x2001 and the first context
  // 0x1001.
  SCARDHANDLE next_card = 0x2000;
  SCARDCONTEXT next_ctx = 0x1000;
  // Owns the text that fakepcsc_calls() returns a pointer to, so it must outlive that call.
  std::string calls_text;
};

// Built on first use, which C++ makes thread-safe, so it does not depend on the order of static
// initialisation when the library is loaded.
Fake& fake() {
  static Fake f;
  return f;
}

// Takes two digits at a time: "9000" gives the bytes 90 00. An odd last digit is dropped, so "6A8"
// gives only 6A. A pair that does not start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

void reset_inlock(Fake& f) {
  f.failures.clear();
  f.answers.clear();
  f.readers = {"Fake Reader 0"};
  f.no_readers = false;
  f.card = true;
  f.atr = std::string("\x3b\x80\x80\x01\x01", 5);
  f.eventstate = -1;
  f.protocol = SCARD_PROTOCOL_T1;
  f.cardstate = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE | SCARD_SPECIFIC;
  f.challenge = "mac";
  f.hold.clear();
  f.holding = false;
  f.calls.clear();
  f.cards.clear();  // handles start afresh for each test of a process
  f.next_card = 0x2000;
  f.next_ctx = 0x1000;
}

// Runs one script line; the caller holds f.m. The first word picks the command, and an unknown
// word or an empty line does nothing.
void command_inlock(Fake& f, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "reset") {
    reset_inlock(f);
  } else if (cmd == "clear") {
    f.calls.clear();
  } else if (cmd == "fail") {
    std::string name, code;
    // Stays -1 when the line has no count, because extraction at the end of the stream leaves the
    // variable alone. A count of 0 also acts as "every call", since enter() only counts down
    // positive values.
    int count = -1;
    in >> name >> code >> count;
    // Base 0 accepts both 0x8010000C and decimal. With a 64-bit LONG the code stays positive,
    // 2148532236, as pcsc-lite returns it. A second "fail" for the same name replaces the first.
    f.failures[name] = {static_cast<LONG>(std::stoul(code, nullptr, 0)), count};
  } else if (cmd == "answer") {
    std::string h;
    in >> h;
    f.answers.push_back(unhex(h));
  } else if (cmd == "readers") {
    std::string list;
    // Reader names contain blanks, so the rest of the line is taken whole and split at "|" only.
    // "readers Fake Reader 0|Pad 1" gives two names.
    std::getline(in, list);
    f.readers.clear();
    // A new list, even an empty one, ends an earlier "noreaders": listing then succeeds with no
    // names instead of failing.
    f.no_readers = false;
    size_t b = list.find_first_not_of(' ');
    if (b != std::string::npos) {
      std::stringstream ss(list.substr(b));
      for (std::string r; std::getline(ss, r, '|');) f.readers.push_back(r);
    }
  } else if (cmd == "noreaders") {
    f.no_readers = true;
  } else if (cmd == "card") {
    std::string v;
    in >> v;
    f.card = v == "present";
  } else if (cmd == "atr") {
    std::string h;
    in >> h;
    f.atr = h == "-" ? std::string() : unhex(h);
  } else if (cmd == "eventstate") {
    std::string v;
    in >> v;
    f.eventstate = std::stol(v, nullptr, 0);
  } else if (cmd == "protocol") {
    std::string v;
    in >> v;
    f.protocol = std::stoul(v, nullptr, 0);
  } else if (cmd == "cardstate") {
    std::string v;
    in >> v;
    f.cardstate = std::stoul(v, nullptr, 0);
  } else if (cmd == "trust") {
    std::string h;
    in >> h;
    f.trust = unhex(h);
  } else if (cmd == "challenge") {
    in >> f.challenge;
  } else if (cmd == "hold") {
    in >> f.hold;
    // Forgets an earlier wait, so that fakepcsc_holding() turns true only when a call reaches the
    // new hold.
    f.holding = false;
  } else if (cmd == "release") {
    // The name must be cleared before the wake-up, because the waiting call checks it again and
    // would go back to sleep if it still matched.
    f.hold.clear();
    f.holding = false;
    f.cv.notify_all();
  }
}

// Runs before the first recorded call or control command, whichever comes first. Commands given
// through fakepcsc_control() therefore apply after those of the file, and a "reset" there undoes
// most of what the file set up.
void load_script_inlock(Fake& f) {
  if (f.loaded) return;
  // Set before the variable is checked, so a process without a script file looks only once.
  f.loaded = true;
  const char* path = std::getenv("FAKEPCSC_SCRIPT");
  if (!path) return;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) command_inlock(f, line);
}

// Records the call, waits while it is held, and returns the scripted failure (0 none).
LONG enter(std::unique_lock<std::mutex>& lk, const std::string& name, const std::string& detail = {}) {
  Fake& f = fake();
  load_script_inlock(f);
  // Scripted names match both sets of exports: "fail Transmit ..." also hits "_Transmit", while
  // the record keeps the underscore to show which one was called.
  std::string bare = name[0] == '_' ? name.substr(1) : name;
  // Recorded before any wait or failure, so held and failing calls show up as well. A connect
  // appears as "Connect(Fake Reader 0,3)".
  f.calls.push_back(detail.empty() ? name : name + "(" + detail + ")");
  if (f.hold == bare) {
    f.holding = true;
    f.cv.notify_all();
    // Waiting gives up the mutex, which lets another thread send "release" or read the state
    // meanwhile. The condition is tested again after each wake-up, so a stray one does no harm.
    f.cv.wait(lk, [&] { return f.hold != bare; });
  }
  // Looked up after the wait, so a failure scripted while the call was held still applies to it.
  auto it = f.failures.find(bare);
  if (it == f.failures.end()) return SCARD_S_SUCCESS;
  // Copied first, because the next line may erase the entry. With count 2 the first call leaves 1,
  // the second erases the entry and still fails, and the third succeeds.
  LONG code = it->second.code;
  if (it->second.count > 0 && --it->second.count == 0) f.failures.erase(it);
  return code;
}

// ISO 9797-1 MAC algorithm 3 of one 8-byte block, with OpenSSL: E(K3, D(K2, E(K1, x))).
bool retail_mac_block(const std::string& key, const unsigned char in[8], unsigned char out[8]) {
  if (key.size() != 24) return false;
  unsigned char block[8];
  // Works on a copy, so in and out may be the same buffer, as they are in establish().
  std::memcpy(block, in, 8);
  // Step 0 encrypts with key bytes 0 to 7, step 1 decrypts with bytes 8 to 15, and step 2 encrypts
  // with bytes 16 to 23.
  for (int step = 0; step < 3; ++step) {
    std::string k = key.substr(static_cast<size_t>(step) * 8, 8);
    std::string k3 = k + k + k;  // single DES as triple DES with one key
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, reinterpret_cast<const unsigned char*>(k3.data()), nullptr,
                      step == 1 ? 0 : 1);
    // Padding is on by default and would make the decrypting step hold back its only block. With
    // it off, the update delivers all 8 bytes and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, block, &n, block, 8);
    EVP_CIPHER_CTX_free(ctx);
  }
  std::memcpy(out, block, 8);
  return true;
}

// A build with FAKEPCSC_NO_ESTABLISH and without FAKEPCSC_UNDERSCORE has no caller for this
// function, hence the attribute.
[[maybe_unused]] LONG establish(const char* name, DWORD, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT ctx) {
  Fake& f = fake();
  std::unique_lock<std::mutex> lk(f.m);
  // The trust challenge is an ordinary establish call marked by the value 0x80000001 in the first
  // reserved pointer, with the second one pointing to the 8-byte challenge.
  bool challenge = r1 == reinterpret_cast<LPCVOID>(uintptr_t{0x80000001}) && r2;
  LONG rv = enter(lk, name, challenge ? "challenge" : "");
  if (rv) return rv;
  if (challenge) {
    // The answer overwrites the challenge in the caller's own buffer, so the memory behind this
    // const pointer must be writable. In "keep" mode the buffer stays as it was and the call still
    // succeeds, which gives the caller a wrong answer to detect.
    auto* buf = static_cast<unsigned char*>(const_cast<void*>(r2));
    if (f.challenge == "fail") return SCARD_E_NO_SERVICE;
    if (f.challenge == "mac" && !retail_mac_block(f.trust, buf, buf)) return SCARD_F_INTERNAL_ERROR;
  }
  if (ctx) *ctx = ++f.next_ctx;
  return SCARD_S_SUCCESS;
}

// The context value is not looked at: releasing succeeds unless a failure is scripted.
LONG release_ctx(const char* name, SCARDCONTEXT) {
  std::unique_lock<std::mutex> lk(fake().m);
  return enter(lk, name);
}

// Supports the usual two calls: a null buffer asks for the size, the second call fetches the
// names. The record tells them apart as "size" and "buffer".
LONG list_readers(const char* name, SCARDCONTEXT, LPCSTR, LPSTR buf, LPDWORD len) {
  Fake& f = fake();
  std::unique_lock<std::mutex> lk(f.m);
  LONG rv = enter(lk, name, buf ? "buffer" : "size");
  if (rv) return rv;
  if (f.no_readers) return SCARD_E_NO_READERS_AVAILABLE;
  std::string multi;
  for (const auto& r : f.readers) multi += r + '\0';
  // Each name ends in a NUL and one more closes the list, so "Fake Reader 0" alone needs 13 + 1 +
  // 1 = 15 bytes. An empty list is a single NUL.
  multi += '\0';
  if (!buf) {
    *len = multi.size();
    return SCARD_S_SUCCESS;
  }
  // Reports the size needed and leaves the buffer untouched, so the caller can try again.
  if (*len < multi.size()) {
    *len = multi.size();
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buf, multi.data(), multi.size());
  *len = multi.size();
  return SCARD_S_SUCCESS;
}

bool known_reader(const Fake& f, const std::string& r) {
  for (const auto& x : f.readers)
    if (x == r) return true;
  return false;
}

// The checks run in a fixed order: scripted failure, reader name, card presence, protocol. The
// handle and the active protocol are written only when all of them pass.
LONG connect(const char* name, SCARDCONTEXT, LPCSTR reader, DWORD, DWORD protocols, LPSCARDHANDLE card,
             LPDWORD active) {
  Fake& f = fake();
  std::unique_lock<std::mutex> lk(f.m);
  LONG rv = enter(lk, name, std::string(reader ? reader : "") + "," + std::to_string(protocols));
  if (rv) return rv;
  if (!reader || !known_reader(f, reader)) return SCARD_E_UNKNOWN_READER;
  if (!f.card) return SCARD_E_NO_SMARTCARD;
  // The request is a mask and f.protocol the card's choice. Asking for 3 (T0 or T1) with the
  // default T1 gives 2, while asking for T0 alone is a mismatch.
  if (!(protocols & f.protocol)) return SCARD_E_PROTO_MISMATCH;
  *card = ++f.next_card;
  *active = f.protocol;
  f.cards[*card] = reader;
  return SCARD_S_SUCCESS;
}

// Keeps the same handle and only negotiates the protocol again, so a "protocol" command given
// after connecting takes effect here. The record shows the initialisation value.
LONG reconnect(const char* name, SCARDHANDLE card, DWORD, DWORD protocols, DWORD init, LPDWORD active) {
  Fake& f = fake();
  std::unique_lock<std::mutex> lk(f.m);
  LONG rv = enter(lk, name, std::to_string(init));
  if (rv) return rv;
  if (!f.cards.count(card)) return SCARD_E_INVALID_HANDLE;
  if (!(protocols & f.protocol)) return SCARD_E_PROTO_MISMATCH;
  *active = f.protocol;
  return SCARD_S_SUCCESS;
}

LONG disconnect(const char* name, SCARDHANDLE card, DWORD disposition) {
  Fake& f = fake();
  std::unique_lock<std::mutex> lk(f.m);
  // A scripted failure returns before the handle is erased, so the card still counts as open.
  LONG rv = enter(lk, name, std::to_string(disposition));
  if (rv) return rv;
  // erase returns the number of entries removed, so disconnecting the same handle twice gives
  // SCARD_E_INVALID_HANDLE.
  return f.cards.erase(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// Shared by begin and end transaction. Only the handle is checked; no transaction state is kept,
// so an end without a begin succeeds.
LONG card_call(const char* name, SCARDHANDLE card, const std::string& detail = {}) {
  Fake& f = fake();
  std::unique_lock<std::mutex> lk(f.m);
  LONG rv = enter(lk, name, detail);
  if (rv) return rv;
  return f.cards.count(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG status(const char* name, SCARDHANDLE card, LPSTR reader, LPDWORD reader_len, LPDWORD state,
            LPDWORD protocol, LPBYTE atr, LPDWORD atr_len) {
  Fake& f = fake();
  std::unique_lock<std::mutex> lk(f.m);
  LONG rv = enter(lk, name);
  if (rv) return rv;
  auto it = f.cards.find(card);
  if (it == f.cards.end()) return SCARD_E_INVALID_HANDLE;
  // Both lengths come in as capacities and are checked before anything is copied. The name needs
  // room for its NUL, the ATR does not: the defaults take 14 and 5 bytes.
  if (*reader_len < it->second.size() + 1 || *atr_len < f.atr.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(reader, it->second.c_str(), it->second.size() + 1);
  *reader_len = it->second.size() + 1;
  *state = f.cardstate;
  *protocol = f.protocol;
  std::memcpy(atr, f.atr.data(), f.atr.size());
  *atr_len = f.atr.size();
  return SCARD_S_SUCCESS;
}

// Answers at once, whatever the timeout; a test that needs a blocking call uses "hold
// GetStatusChange".
LONG status_change(const char* name, SCARDCONTEXT, DWORD, SCARD_READERSTATE* rs, DWORD n) {
  Fake& f = fake();
  std::unique_lock<std::mutex> lk(f.m);
  LONG rv = enter(lk, name);
  if (rv) return rv;
  for (DWORD i = 0; i < n; ++i) {
    // Stops at the first unknown reader; entries before it have already been filled in.
    if (!rs[i].szReader || !known_reader(f, rs[i].szReader)) return SCARD_E_UNKNOWN_READER;
    // Without an override the changed bit is set whatever state the caller passed in, so a present
    // card gives 0x20 | 0x02 = 0x22 and an empty reader 0x12.
    rs[i].dwEventState = f.eventstate >= 0 ? static_cast<DWORD>(f.eventstate)
                                           : (f.card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY) | SCARD_STATE_CHANGED;
    // Follows the card setting and not the override, so a scripted event state can be combined
    // with or without an ATR.
    rs[i].cbAtr = f.card ? f.atr.size() : 0;
    std::memcpy(rs[i].rgbAtr, f.atr.data(), rs[i].cbAtr);
  }
  return SCARD_S_SUCCESS;
}

// The command bytes are ignored: answers come from the queue in the order they were scripted,
// whatever is sent.
LONG transmit(const char* name, SCARDHANDLE card, const SCARD_IO_REQUEST* pci, LPCBYTE, DWORD, SCARD_IO_REQUEST*,
              LPBYTE recv, LPDWORD recv_len) {
  Fake& f = fake();
  std::unique_lock<std::mutex> lk(f.m);
  // Records protocol and structure size, for example "2/16" for T1 where DWORD has 8 bytes, so a
  // test can see which protocol record the caller passed.
  LONG rv = enter(lk, name, pci ? std::to_string(pci->dwProtocol) + "/" + std::to_string(pci->cbPciLength) : "nopci");
  if (rv) return rv;
  if (!f.cards.count(card)) return SCARD_E_INVALID_HANDLE;
  if (!pci) return SCARD_E_INVALID_PARAMETER;
  // The length is given because the text contains a NUL byte, at which the plain constructor would
  // stop.
  std::string answer("\x90\x00", 2);
  if (!f.answers.empty()) {
    answer = f.answers.front();
    f.answers.pop_front();
  }
  if (*recv_len < answer.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(recv, answer.data(), answer.size());
  *recv_len = answer.size();
  return SCARD_S_SUCCESS;
}

}  // namespace

// ---- control ----------------------------------------------------------------------

FAKE_API void fakepcsc_control(const char* text) {
  Fake& f = fake();
  // Held for the whole text, so no other call can see the state between two of its commands.
  std::lock_guard<std::mutex> lk(f.m);
  load_script_inlock(f);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) command_inlock(f, line);
}

// The calls since the last reset, separated by blanks.
FAKE_API const char* fakepcsc_calls() {
  Fake& f = fake();
  std::lock_guard<std::mutex> lk(f.m);
  f.calls_text.clear();
  // Details may contain blanks themselves, as in "Connect(Fake Reader 0,3)", so the text cannot
  // simply be split at blanks. FakeLib::count() instead looks for a name followed by a blank or
  // "(".
  for (const auto& c : f.calls) {
    if (!f.calls_text.empty()) f.calls_text += ' ';
    f.calls_text += c;
  }
  // The pointer stays valid after the lock is released, but the next fakepcsc_calls() rewrites the
  // text, so callers copy it at once, as FakeLib::calls() does.
  return f.calls_text.c_str();
}

// True while a held call is waiting.
FAKE_API int fakepcsc_holding() {
  Fake& f = fake();
  std::lock_guard<std::mutex> lk(f.m);
  // Can be asked while a call is held, since the waiting call has given up the mutex. A test can
  // thus poll until its other thread has really reached the hold.
  return f.holding ? 1 : 0;
}

// Open card handles.
FAKE_API int fakepcsc_open_cards() {
  Fake& f = fake();
  std::lock_guard<std::mutex> lk(f.m);
  // Counts successful connects not yet followed by a successful disconnect, which lets a test find
  // handles left open.
  return static_cast<int>(f.cards.size());
}

// ---- pcsc-lite's names ----------------------------------------------------------------

#define FAKE_EXPORTS(P, N)                                                                                      \
  FAKE_API LONG P##SCardReleaseContext(SCARDCONTEXT c) { return release_ctx(N "ReleaseContext", c); }           \
  FAKE_API LONG P##SCardListReaders(SCARDCONTEXT c, LPCSTR g, LPSTR b, LPDWORD l) {                            \
    return list_readers(N "ListReaders", c, g, b, l);                                                           \
  }                                                                                                             \
  FAKE_API LONG P##SCardConnect(SCARDCONTEXT c, LPCSTR r, DWORD s, DWORD p, LPSCARDHANDLE h, LPDWORD a) {      \
    return connect(N "Connect", c, r, s, p, h, a);                                                              \
  }                                                                                                             \
  FAKE_API LONG P##SCardReconnect(SCARDHANDLE h, DWORD s, DWORD p, DWORD i, LPDWORD a) {                       \
    return reconnect(N "Reconnect", h, s, p, i, a);                                                             \
  }                                                                                                             \
  FAKE_API LONG P##SCardDisconnect(SCARDHANDLE h, DWORD d) { return disconnect(N "Disconnect", h, d); }         \
  FAKE_API LONG P##SCardBeginTransaction(SCARDHANDLE h) { return card_call(N "BeginTransaction", h); }          \
  FAKE_API LONG P##SCardEndTransaction(SCARDHANDLE h, DWORD d) {                                                \
    return card_call(N "EndTransaction", h, std::to_string(d));                                                 \
  }                                                                                                             \
  FAKE_API LONG P##SCardStatus(SCARDHANDLE h, LPSTR r, LPDWORD rl, LPDWORD s, LPDWORD p, LPBYTE a, LPDWORD al) { \
    return status(N "Status", h, r, rl, s, p, a, al);                                                           \
  }                                                                                                             \
  FAKE_API LONG P##SCardGetStatusChange(SCARDCONTEXT c, DWORD t, SCARD_READERSTATE* rs, DWORD n) {             \
    return status_change(N "GetStatusChange", c, t, rs, n);                                                     \
  }                                                                                                             \
  FAKE_API LONG P##SCardTransmit(SCARDHANDLE h, const SCARD_IO_REQUEST* s, LPCBYTE b, DWORD l,                 \
                                 SCARD_IO_REQUEST* r, LPBYTE rb, LPDWORD rl) {                                  \
    return transmit(N "Transmit", h, s, b, l, r, rb, rl);                                                       \
  }

// An empty prefix gives the plain names. Establish is kept out of the macro so that a variant can
// lack that one symbol and still export the rest.
FAKE_EXPORTS(, "")
#ifndef FAKEPCSC_NO_ESTABLISH
FAKE_API LONG SCardEstablishContext(DWORD s, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT c) {
  return establish("EstablishContext", s, r1, r2, c);
}
#endif

#ifdef FAKEPCSC_UNDERSCORE
// The same functions and the same state under a second set of names. A handle from _SCardConnect
// therefore also works with SCardTransmit, and only the record shows which set was used.
FAKE_EXPORTS(_, "_")
FAKE_API LONG _SCardEstablishContext(DWORD s, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT c) {
  return establish("_EstablishContext", s, r1, r2, c);
}
#endif

// pcsc-lite's protocol records; a variant leaves out T1 so that the loader's own is used.
extern "C" {
// A const object at namespace scope is normally private to its source file; the extern declaration
// in the pcsc-lite headers is what makes these visible to a symbol lookup.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
#ifndef FAKEPCSC_NO_T1
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
#endif
}
