// The smart-card minidriver interface as its hosts see it: the card data record and
// its function table, the records the Card functions fill, the key blobs and the
// numbers. Written from the public interface description for this platform: natural
// x86-64 alignment, WCHAR a UTF-16 unit (char16_t), DWORD 32 bits, handles and
// pointers 64 bits, calling convention the platform's own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace md {

// A fixed 32-bit type keeps the record layouts correct: unsigned long would be 64 bits wide under
// the x86-64 System V convention and would shift every member after it.
typedef uint32_t DWORD;
typedef uint8_t BYTE;
// Four bytes wide, unlike C++ bool. Using bool in CARD_CAPABILITIES would shrink the record and
// move fKeyGen from offset 8 to offset 5.
typedef int32_t BOOL;
// Two bytes per unit, where wchar_t is commonly four on non-Windows platforms, so wcslen and L""
// literals don't fit these strings. A byte length for a four-character name with its terminator is
// 10, not 5.
typedef char16_t WCHAR;
typedef uintptr_t SCARDCONTEXT;
typedef uintptr_t SCARDHANDLE;
typedef uint32_t ALG_ID;
// PIN_ID is a single number, while PIN_SET is a bit mask in which PIN n occupies bit n. ROLE_USER
// (1) is therefore 0x2 in a set and ROLE_ADMIN (2) is 0x4; both are plain DWORD typedefs, so the
// compiler won't catch a mix-up.
typedef DWORD PIN_ID;
typedef DWORD PIN_SET;

// Declared ahead because the reference is circular: the Card function types take a CARD_DATA*, and
// the record itself holds members of those types.
struct CARD_DATA;

// ---- host callbacks ------------------------------------------------------------------

struct CARD_SIGNING_INFO;
// Memory that crosses the interface must come from this allocator and go back through PFN_CSP_FREE
// of the same record. Mixing it with malloc or new would pair different heaps.
typedef void* (*PFN_CSP_ALLOC)(size_t);
typedef void* (*PFN_CSP_REALLOC)(void*, size_t);
typedef void (*PFN_CSP_FREE)(void*);
// The leading void* of the three cache callbacks takes pvCacheContext from the card data record,
// not the record itself. Lengths are size_t here, although the Card functions count in DWORD.
typedef DWORD (*PFN_CSP_CACHE_ADD_FILE)(void*, char*, DWORD, BYTE*, size_t);
typedef DWORD (*PFN_CSP_CACHE_LOOKUP_FILE)(void*, char*, DWORD, BYTE**, size_t*);
typedef DWORD (*PFN_CSP_CACHE_DELETE_FILE)(void*, char*, DWORD);
typedef DWORD (*PFN_CSP_PAD_DATA)(CARD_SIGNING_INFO* info, DWORD cbMaxWidth, DWORD* pcbPadded,
                                  BYTE** ppbPadded);

// ---- records -------------------------------------------------------------------------

struct CARD_CAPABILITIES {
  DWORD dwVersion;
  BOOL fCertificateCompression;
  BOOL fKeyGen;
};

struct CARD_FREE_SPACE_INFO {
  DWORD dwVersion;
  DWORD dwBytesAvailable;
  DWORD dwKeyContainersAvailable;
  DWORD dwMaxKeyContainers;
};

struct CARD_KEY_SIZES {
  DWORD dwVersion;
  DWORD dwMinimumBitlen;
  DWORD dwDefaultBitlen;
  DWORD dwMaximumBitlen;
  DWORD dwIncrementalBitlen;
};

struct CARD_FILE_INFO {
  DWORD dwVersion;
  DWORD cbFileSize;
  DWORD AccessCondition;
};

// Holds one public key blob for each key spec of a container. Each pointer needs 8-byte alignment,
// so four padding bytes follow each count and the record takes 40 bytes.
struct CONTAINER_INFO {
  DWORD dwVersion;
  DWORD dwReserved;
  DWORD cbSigPublicKey;
  BYTE* pbSigPublicKey;
  DWORD cbKeyExPublicKey;
  BYTE* pbKeyExPublicKey;
};

// Input and output share this record: pbData and cbData carry what is to be signed, pbSignedData
// and cbSignedData the result. The BYTE index at offset 4 is followed by three padding bytes,
// which puts dwKeySpec at offset 8.
struct CARD_SIGNING_INFO {
  DWORD dwVersion;
  BYTE bContainerIndex;
  DWORD dwKeySpec;
  DWORD dwSigningFlags;
  ALG_ID aiHashAlg;
  BYTE* pbData;
  DWORD cbData;
  BYTE* pbSignedData;
  DWORD cbSignedData;
  // A version 1 caller's record may end before this member, at offset 56, so check dwVersion
  // before reading it or dwPaddingType. The pointer is untyped: dwPaddingType tells whether it
  // refers to PKCS1_PADDING_INFO or PSS_PADDING_INFO.
  void* pPaddingInfo;  // version 2
  DWORD dwPaddingType;
};

struct CARD_RSA_DECRYPT_INFO {
  DWORD dwVersion;
  BYTE bContainerIndex;
  DWORD dwKeySpec;
  // The only buffer in the record: it brings the ciphertext in and takes the decrypted bytes out,
  // so the input is overwritten.
  BYTE* pbData;
  DWORD cbData;
};

struct PIN_CACHE_POLICY {
  DWORD dwVersion;
  DWORD PinCachePolicyType;
  DWORD dwPinCachePolicyInfo;
};

struct PIN_INFO {
  DWORD dwVersion;
  DWORD PinType;
  DWORD PinPurpose;
  PIN_SET dwChangePermission;
  PIN_SET dwUnblockPermission;
  // Embedded by value with a dwVersion of its own, so filling a PIN_INFO means setting two version
  // members. The nested 12 bytes start at offset 20 and dwFlags follows at 32.
  PIN_CACHE_POLICY PinCachePolicy;
  DWORD dwFlags;
};

// Padding records of the signing info's pPaddingInfo.
struct PKCS1_PADDING_INFO {
  const WCHAR* pszAlgId;
};
struct PSS_PADDING_INFO {
  // Both padding records begin with the hash name, a UTF-16 string rather than an ALG_ID. Only PSS
  // adds a salt length, counted in bytes.
  const WCHAR* pszAlgId;
  uint32_t cbSalt;
};

// ---- key blobs -----------------------------------------------------------------------

struct BLOBHEADER {
  // These 8 bytes open an RSA key blob, followed by the 12 bytes of RSAPUBKEY and then the modulus
  // in little-endian order. A 2048-bit public key thus takes 8 + 12 + 256 = 276 bytes.
  BYTE bType;
  BYTE bVersion;
  uint16_t reserved;
  ALG_ID aiKeyAlg;
};

struct RSAPUBKEY {
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
};

struct ECCKEY_BLOB {
  uint32_t dwMagic;
  // Length in bytes of one coordinate, not of the whole key. X and Y follow the header in
  // big-endian order: P-256 has cbKey 32 and a blob of 8 + 64 = 72 bytes, while P-521 rounds up to
  // 66 and gives 140.
  uint32_t cbKey;
};

// ---- the Card functions ----------------------------------------------------------------

typedef DWORD (*PFN_CARD_DELETE_CONTEXT)(CARD_DATA*);
typedef DWORD (*PFN_CARD_QUERY_CAPABILITIES)(CARD_DATA*, CARD_CAPABILITIES*);
typedef DWORD (*PFN_CARD_DELETE_CONTAINER)(CARD_DATA*, BYTE, DWORD);
typedef DWORD (*PFN_CARD_CREATE_CONTAINER)(CARD_DATA*, BYTE, DWORD, DWORD, DWORD, BYTE*);
typedef DWORD (*PFN_CARD_GET_CONTAINER_INFO)(CARD_DATA*, BYTE, DWORD, CONTAINER_INFO*);
typedef DWORD (*PFN_CARD_AUTHENTICATE_PIN)(CARD_DATA*, WCHAR*, BYTE*, DWORD, DWORD*);
typedef DWORD (*PFN_CARD_GET_CHALLENGE)(CARD_DATA*, BYTE**, DWORD*);
typedef DWORD (*PFN_CARD_AUTHENTICATE_CHALLENGE)(CARD_DATA*, BYTE*, DWORD, DWORD*);
typedef DWORD (*PFN_CARD_UNBLOCK_PIN)(CARD_DATA*, WCHAR*, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD);
typedef DWORD (*PFN_CARD_CHANGE_AUTHENTICATOR)(CARD_DATA*, WCHAR*, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD,
                                               DWORD*);
typedef DWORD (*PFN_CARD_DEAUTHENTICATE)(CARD_DATA*, WCHAR*, DWORD);
typedef DWORD (*PFN_CARD_CREATE_DIRECTORY)(CARD_DATA*, char*, DWORD);
typedef DWORD (*PFN_CARD_DELETE_DIRECTORY)(CARD_DATA*, char*);
typedef DWORD (*PFN_CARD_CREATE_FILE)(CARD_DATA*, char*, char*, DWORD, DWORD);
typedef DWORD (*PFN_CARD_READ_FILE)(CARD_DATA*, char*, char*, DWORD, BYTE**, DWORD*);
typedef DWORD (*PFN_CARD_WRITE_FILE)(CARD_DATA*, char*, char*, DWORD, BYTE*, DWORD);
typedef DWORD (*PFN_CARD_DELETE_FILE)(CARD_DATA*, char*, char*, DWORD);
typedef DWORD (*PFN_CARD_ENUM_FILES)(CARD_DATA*, char*, char**, DWORD*, DWORD);
typedef DWORD (*PFN_CARD_GET_FILE_INFO)(CARD_DATA*, char*, char*, CARD_FILE_INFO*);
typedef DWORD (*PFN_CARD_QUERY_FREE_SPACE)(CARD_DATA*, DWORD, CARD_FREE_SPACE_INFO*);
typedef DWORD (*PFN_CARD_QUERY_KEY_SIZES)(CARD_DATA*, DWORD, DWORD, CARD_KEY_SIZES*);
typedef DWORD (*PFN_CARD_SIGN_DATA)(CARD_DATA*, CARD_SIGNING_INFO*);
typedef DWORD (*PFN_CARD_RSA_DECRYPT)(CARD_DATA*, CARD_RSA_DECRYPT_INFO*);
typedef DWORD (*PFN_CARD_GET_CHALLENGE_EX)(CARD_DATA*, PIN_ID, BYTE**, DWORD*, DWORD);
typedef DWORD (*PFN_CARD_AUTHENTICATE_EX)(CARD_DATA*, PIN_ID, DWORD, BYTE*, DWORD, BYTE**, DWORD*, DWORD*);
typedef DWORD (*PFN_CARD_CHANGE_AUTHENTICATOR_EX)(CARD_DATA*, DWORD, PIN_ID, BYTE*, DWORD, PIN_ID, BYTE*, DWORD,
                                                  DWORD, DWORD*);
typedef DWORD (*PFN_CARD_DEAUTHENTICATE_EX)(CARD_DATA*, PIN_SET, DWORD);
typedef DWORD (*PFN_CARD_GET_CONTAINER_PROPERTY)(CARD_DATA*, BYTE, const WCHAR*, BYTE*, DWORD, DWORD*, DWORD);
typedef DWORD (*PFN_CARD_SET_CONTAINER_PROPERTY)(CARD_DATA*, BYTE, const WCHAR*, BYTE*, DWORD, DWORD);
typedef DWORD (*PFN_CARD_GET_PROPERTY)(CARD_DATA*, const WCHAR*, BYTE*, DWORD, DWORD*, DWORD);
typedef DWORD (*PFN_CARD_SET_PROPERTY)(CARD_DATA*, const WCHAR*, BYTE*, DWORD, DWORD);
// Holds the place of a function this header gives no signature for. A data pointer is as wide as a
// function pointer on this platform, so the slots after it keep their offsets.
typedef void* PFN_UNUSED;

// The card data record up to interface version 7. A host of version n allocates the
// record up to the members of version n.
struct CARD_DATA {
  // Decides how much of the record exists. Check it before touching members of a later version,
  // since reading or writing past the host's allocation corrupts its memory.
  DWORD dwVersion;
  BYTE* pbAtr;
  DWORD cbAtr;
  WCHAR* pwszCardName;
  PFN_CSP_ALLOC pfnCspAlloc;
  PFN_CSP_REALLOC pfnCspReAlloc;
  PFN_CSP_FREE pfnCspFree;
  PFN_CSP_CACHE_ADD_FILE pfnCspCacheAddFile;
  PFN_CSP_CACHE_LOOKUP_FILE pfnCspCacheLookupFile;
  PFN_CSP_CACHE_DELETE_FILE pfnCspCacheDeleteFile;
  void* pvCacheContext;
  PFN_CSP_PAD_DATA pfnCspPadData;
  SCARDCONTEXT hSCardCtx;
  SCARDHANDLE hScard;
  // The slot in which the minidriver keeps its own state between calls; the host passes it along
  // without interpreting it.
  void* pvVendorSpecific;
  PFN_CARD_DELETE_CONTEXT pfnCardDeleteContext;
  PFN_CARD_QUERY_CAPABILITIES pfnCardQueryCapabilities;
  PFN_CARD_DELETE_CONTAINER pfnCardDeleteContainer;
  PFN_CARD_CREATE_CONTAINER pfnCardCreateContainer;
  PFN_CARD_GET_CONTAINER_INFO pfnCardGetContainerInfo;
  PFN_CARD_AUTHENTICATE_PIN pfnCardAuthenticatePin;
  PFN_CARD_GET_CHALLENGE pfnCardGetChallenge;
  PFN_CARD_AUTHENTICATE_CHALLENGE pfnCardAuthenticateChallenge;
  PFN_CARD_UNBLOCK_PIN pfnCardUnblockPin;
  PFN_CARD_CHANGE_AUTHENTICATOR pfnCardChangeAuthenticator;
  PFN_CARD_DEAUTHENTICATE pfnCardDeauthenticate;
  PFN_CARD_CREATE_DIRECTORY pfnCardCreateDirectory;
  PFN_CARD_DELETE_DIRECTORY pfnCardDeleteDirectory;
  // These two slots must stay although nothing names a function for them: dropping them would move
  // pfnCardCreateFile and everything after it down by 16 bytes, and the host would call the wrong
  // functions.
  PFN_UNUSED pvUnused3;
  PFN_UNUSED pvUnused4;
  PFN_CARD_CREATE_FILE pfnCardCreateFile;
  PFN_CARD_READ_FILE pfnCardReadFile;
  PFN_CARD_WRITE_FILE pfnCardWriteFile;
  PFN_CARD_DELETE_FILE pfnCardDeleteFile;
  PFN_CARD_ENUM_FILES pfnCardEnumFiles;
  PFN_CARD_GET_FILE_INFO pfnCardGetFileInfo;
  PFN_CARD_QUERY_FREE_SPACE pfnCardQueryFreeSpace;
  PFN_CARD_QUERY_KEY_SIZES pfnCardQueryKeySizes;
  PFN_CARD_SIGN_DATA pfnCardSignData;
  PFN_CARD_RSA_DECRYPT pfnCardRSADecrypt;
  PFN_UNUSED pfnCardConstructDHAgreement;
  // version 5
  PFN_UNUSED pfnCardDeriveKey;
  PFN_UNUSED pfnCardDestroyDHAgreement;
  PFN_UNUSED pfnCspGetDHAgreement;
  // version 6
  PFN_CARD_GET_CHALLENGE_EX pfnCardGetChallengeEx;
  PFN_CARD_AUTHENTICATE_EX pfnCardAuthenticateEx;
  PFN_CARD_CHANGE_AUTHENTICATOR_EX pfnCardChangeAuthenticatorEx;
  PFN_CARD_DEAUTHENTICATE_EX pfnCardDeauthenticateEx;
  PFN_CARD_GET_CONTAINER_PROPERTY pfnCardGetContainerProperty;
  PFN_CARD_SET_CONTAINER_PROPERTY pfnCardSetContainerProperty;
  PFN_CARD_GET_PROPERTY pfnCardGetProperty;
  PFN_CARD_SET_PROPERTY pfnCardSetProperty;
  // version 7
  PFN_UNUSED pfnCspUnpadData;
  PFN_UNUSED pfnMDImportSessionKey;
  PFN_UNUSED pfnMDEncryptData;
  PFN_UNUSED pfnCardImportSessionKey;
  PFN_UNUSED pfnCardGetSharedKeyHandle;
  PFN_UNUSED pfnCardGetAlgorithmProperty;
  PFN_UNUSED pfnCardGetKeyProperty;
  PFN_UNUSED pfnCardSetKeyProperty;
  PFN_UNUSED pfnCardDestroyKey;
  PFN_UNUSED pfnCardProcessEncryptedData;
  PFN_UNUSED pfnCardCreateContainerEx;
};

// Record sizes a host of each version allocates.
constexpr size_t kCardDataSizeV4 = offsetof(CARD_DATA, pfnCardDeriveKey);
// Each size is the offset of the first member that the version lacks, so new members may only be
// added at the end. With 8-byte pointers the sizes come to 328, 352, 416 and 504 bytes for
// versions 4 to 7.
constexpr size_t kCardDataSizeV5 = offsetof(CARD_DATA, pfnCardGetChallengeEx);
constexpr size_t kCardDataSizeV6 = offsetof(CARD_DATA, pfnCspUnpadData);
constexpr size_t kCardDataSizeV7 = sizeof(CARD_DATA);

extern "C" typedef DWORD (*PFN_CARD_ACQUIRE_CONTEXT)(CARD_DATA*, DWORD);

// ---- numbers -----------------------------------------------------------------------------

constexpr DWORD SCARD_S_SUCCESS = 0;
// Plain system error codes and SCARD or NTE codes share one DWORD return type, and success is 0
// for them all. Test against 0 rather than the high bit, which is clear in values such as 8 and
// 1306.
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_REVISION_MISMATCH = 1306;
constexpr DWORD SCARD_E_INVALID_HANDLE = 0x80100003;
constexpr DWORD SCARD_E_INVALID_PARAMETER = 0x80100004;
// Not interchangeable with ERROR_INSUFFICIENT_BUFFER (122): a host comparing against one doesn't
// recognise the other.
constexpr DWORD SCARD_E_INSUFFICIENT_BUFFER = 0x80100008;
constexpr DWORD SCARD_E_UNKNOWN_CARD = 0x8010000D;
constexpr DWORD SCARD_E_UNEXPECTED = 0x8010001F;
constexpr DWORD SCARD_E_UNSUPPORTED_FEATURE = 0x80100022;
constexpr DWORD SCARD_E_DIR_NOT_FOUND = 0x80100023;
constexpr DWORD SCARD_E_FILE_NOT_FOUND = 0x80100024;
constexpr DWORD SCARD_E_NO_KEY_CONTAINER = 0x80100030;
constexpr DWORD SCARD_W_SECURITY_VIOLATION = 0x8010006A;
constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006C;
constexpr DWORD NTE_BAD_ALGID = 0x80090008;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;

constexpr BYTE PUBLICKEYBLOB = 6;
constexpr BYTE PRIVATEKEYBLOB = 7;
constexpr BYTE CUR_BLOB_VERSION = 2;
// The top three bits give the algorithm class: 0x2000 for signature, 0xA000 for key exchange,
// 0x8000 for hash. The two RSA values therefore differ in class only, as 0x2400 and 0xA400.
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
constexpr ALG_ID CALG_ECDSA = 0x2203;
constexpr ALG_ID CALG_ECDH = 0xAA05;
constexpr ALG_ID CALG_MD2 = 0x8001;
constexpr ALG_ID CALG_MD4 = 0x8002;
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
constexpr DWORD RSA1_MAGIC = 0x31415352;  // "RSA1"
constexpr DWORD RSA2_MAGIC = 0x32415352;  // "RSA2"
// The characters read in memory order on a little-endian machine: 0x314B4345 is stored as 45 43 4B
// 31, "ECK1". K marks an ECDH key and S an ECDSA key; the digits 1, 3 and 5 stand for P-256, P-384
// and P-521.
constexpr uint32_t ECK1_MAGIC = 0x314B4345, ECS1_MAGIC = 0x31534345;
constexpr uint32_t ECK3_MAGIC = 0x334B4345, ECS3_MAGIC = 0x33534345;
constexpr uint32_t ECK5_MAGIC = 0x354B4345, ECS5_MAGIC = 0x35534345;

constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;
constexpr DWORD CARD_CREATE_CONTAINER_KEY_GEN = 1;
constexpr DWORD CARD_CREATE_CONTAINER_KEY_IMPORT = 2;
constexpr DWORD CARD_BUFFER_SIZE_ONLY = 0x20000000;
constexpr DWORD CARD_PADDING_INFO_PRESENT = 0x40000000;
// The padding types are separate bits, so a mask can hold several: PKCS1 and PSS together give 6.
constexpr DWORD CARD_PADDING_NONE = 1;
constexpr DWORD CARD_PADDING_PKCS1 = 2;
constexpr DWORD CARD_PADDING_PSS = 4;
constexpr DWORD CRYPT_NOHASHOID = 1;
constexpr DWORD CARD_AUTHENTICATE_GENERATE_SESSION_PIN = 0x10000000;
constexpr DWORD CARD_AUTHENTICATE_SESSION_PIN = 0x20000000;
constexpr DWORD CARD_PIN_SILENT_CONTEXT = 0x40;
// Change and unblock are separate bits, with unblock the lower one.
constexpr DWORD PIN_CHANGE_FLAG_CHANGEPIN = 2;
constexpr DWORD PIN_CHANGE_FLAG_UNBLOCK = 1;
constexpr PIN_ID ROLE_USER = 1;
constexpr PIN_ID ROLE_ADMIN = 2;
constexpr DWORD CARD_FILE_EVERYONE_READ_USER_WRITE = 1;

// Property names (card and container properties).
#define MD_W(s) u##s
// Compare property names by content, not by address: a host passes its own copy of the text, and
// equal literals needn't share storage. Spaces and letter case are part of each name.
constexpr const WCHAR* CP_CARD_FREE_SPACE = MD_W("Free Space");
constexpr const WCHAR* CP_CARD_CAPABILITIES = MD_W("Capabilities");
constexpr const WCHAR* CP_CARD_KEYSIZES = MD_W("Key Sizes");
constexpr const WCHAR* CP_CARD_READ_ONLY = MD_W("Read Only Mode");
constexpr const WCHAR* CP_CARD_CACHE_MODE = MD_W("Cache Mode");
constexpr const WCHAR* CP_SUPPORTS_WIN_X509_ENROLLMENT = MD_W("Supports Windows x.509 Enrollment");
constexpr const WCHAR* CP_CARD_GUID = MD_W("Card Identifier");
constexpr const WCHAR* CP_CARD_SERIAL_NO = MD_W("Card Serial Number");
constexpr const WCHAR* CP_CARD_PIN_INFO = MD_W("PIN Information");
constexpr const WCHAR* CP_CARD_LIST_PINS = MD_W("PIN List");
constexpr const WCHAR* CP_CARD_AUTHENTICATED_STATE = MD_W("Authenticated State");
constexpr const WCHAR* CP_CARD_PIN_STRENGTH_VERIFY = MD_W("PIN Strength Verify");
constexpr const WCHAR* CP_CARD_PIN_STRENGTH_CHANGE = MD_W("PIN Strength Change");
constexpr const WCHAR* CP_CARD_PIN_STRENGTH_UNBLOCK = MD_W("PIN Strength Unblock");
constexpr const WCHAR* CP_PARENT_WINDOW = MD_W("Parent Window");
constexpr const WCHAR* CP_PIN_CONTEXT_STRING = MD_W("PIN Context String");
constexpr const WCHAR* CCP_CONTAINER_INFO = MD_W("Container Info");
constexpr const WCHAR* CCP_PIN_IDENTIFIER = MD_W("PIN Identifier");
#undef MD_W

}  // namespace md
