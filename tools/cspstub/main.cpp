// tavo-cspstub: the CSP stand-in's command-line face.
//   tavo-cspstub <library> list <folder>       files, containers, certificates, keys
//   tavo-cspstub <library> verify <pin>
//   tavo-cspstub <library> sign <index> <pin> <md5|sha1|sha256|sha384|sha512> <in> <signature>
//   tavo-cspstub <library> decrypt <index> <pin> <in> <out>
//   tavo-cspstub <library> bench <contexts>     time per acquire + delete, memory per context
// The reader is the first one with a card, or TAVO_CSPSTUB_READER.
#include <openssl/evp.h>

#include <chrono>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/cspstub/cspstub.h"

namespace {

using namespace md;

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // The bytes are taken as unsigned because a negative char would index in front of the digit
  // table.
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

// Only a file that cannot be opened gives false; an empty file gives an empty string and true.
bool read_all(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

bool write_all(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// Returns 1 so that callers can pass it straight on as the exit status. Status 1 stands for a
// failed card call, while 2 stands for wrong usage or unreadable input.
int fail(const char* what, DWORD rv) {
  std::printf("%s: rv=0x%08X\n", what, rv);
  return 1;
}

// Ties each command-line name to the id given to the library and the OpenSSL digest computed here.
// The two must agree, since the library is handed a finished hash and told its algorithm by id.
const struct {
  const char* name;
  ALG_ID alg;
  const EVP_MD* (*md)();
} kHashes[] = {{"md5", CALG_MD5, EVP_md5},          {"sha1", CALG_SHA1, EVP_sha1},
               {"sha256", CALG_SHA_256, EVP_sha256}, {"sha384", CALG_SHA_384, EVP_sha384},
               {"sha512", CALG_SHA_512, EVP_sha512}};

// The folder must exist already, as opening an output file does not create directories. Files are
// saved as the card returned them and printed in hex.
int list(csp::Host& h, const std::string& folder) {
  for (const char* f : {"cardid", "cardapps", "cardcf"}) {
    std::string data;
    const DWORD rv = h.read_file(nullptr, f, &data);
    if (rv) return fail(f, rv);
    write_all(folder + "/" + f, data);
    std::printf("%s %s\n", f, hex(data).c_str());
  }
  std::string map;
  if (DWORD rv = h.read_file("mscp", "cmapfile", &map)) return fail("cmapfile", rv);
  write_all(folder + "/cmapfile", map);
  std::vector<csp::Container> list;
  h.containers(&list);
  for (const auto& c : list) {
    std::printf("container %d %s flags=%d sig=%d kx=%d\n", c.index, c.name.c_str(), c.flags, c.sig_bits, c.kx_bits);
    std::string der;
    DWORD rv = h.certificate(c.index, &der);
    // A container without a readable certificate is reported and the listing goes on, whereas a
    // failed key query below ends it.
    if (rv == SCARD_S_SUCCESS) {
      write_all(folder + "/cert" + std::to_string(c.index) + ".der", der);
      std::printf("certificate %d %zu bytes\n", c.index, der.size());
    } else {
      std::printf("certificate %d rv=0x%08X\n", c.index, rv);
    }
    csp::PublicKey kx, sig;
    bool has_sig = false;
    rv = h.container_key(c.index, &kx, &sig, &has_sig);
    if (rv) return fail("container info", rv);
    // For RSA, "sig" is printed only if the signature key has the same modulus as the key-exchange
    // key; for EC, the presence of a signature key is enough.
    if (kx.rsa)
      std::printf("key %d rsa %s %u%s\n", c.index, hex(kx.modulus).c_str(), kx.exponent,
                  has_sig && sig.modulus == kx.modulus ? " sig" : "");
    else
      std::printf("key %d ec %s%s\n", c.index, hex(kx.point).c_str(), has_sig ? " sig" : "");
  }
  return 0;
}

// Returns zero for success, so main can use the result directly as a failure test. The attempts
// are printed as signed, so an all-ones count shows as -1.
int login(csp::Host& h, const std::string& pin) {
  DWORD tries = 0;
  const DWORD rv = h.authenticate(pin, &tries);
  std::printf("authenticate: rv=0x%08X attempts=%d\n", rv, static_cast<int>(tries));
  return rv == SCARD_S_SUCCESS ? 0 : 1;
}

int sign(csp::Host& h, int index, const std::string& hash_name, const std::string& in, const std::string& out) {
  std::string data;
  if (!read_all(in, &data)) return 2;
  for (const auto& hh : kHashes) {
    if (hash_name != hh.name) continue;
    // Room for the longest digest in the table, SHA-512 with 64 bytes.
    unsigned char md[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, hh.md(), nullptr);
    std::string sig;
    // Only the digest goes to the card, without flags or padding data. AT_KEYEXCHANGE makes
    // Host::sign return the signature big-endian.
    const DWORD rv = h.sign(index, AT_KEYEXCHANGE, hh.alg, std::string(reinterpret_cast<char*>(md), n), 0, 1,
                            nullptr, 0, &sig);
    if (rv) return fail("sign", rv);
    write_all(out, sig);
    std::printf("signature %zu bytes\n", sig.size());
    return 0;
  }
  std::fprintf(stderr, "unknown hash %s\n", hash_name.c_str());
  return 2;
}

int decrypt(csp::Host& h, int index, const std::string& in, const std::string& out) {
  std::string cipher, block;
  if (!read_all(in, &cipher)) return 2;
  const DWORD rv = h.decrypt(index, AT_KEYEXCHANGE, cipher, &block);
  if (rv) return fail("decrypt", rv);
  // the message follows the type-2 block's zero separator
  const size_t z = block.size() > 2 ? block.find('\0', 2) : std::string::npos;
  // The explicit length keeps the leading zero byte in the comparison string.
  if (block.compare(0, 2, std::string("\0\2", 2)) != 0 || z == std::string::npos) return fail("decrypt block", 1);
  write_all(out, block.substr(z + 1));
  std::printf("plaintext %zu bytes\n", block.size() - z - 1);
  return 0;
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int bench(csp::Host& h, int n) {
  // Sized once, so no record moves between acquire and delete. The records are allocated before
  // the first memory reading, which leaves them out of the memory figure.
  std::vector<CARD_DATA> records(static_cast<size_t>(n));
  const long rss0 = rss_kb();
  const auto t0 = std::chrono::steady_clock::now();
  // All contexts are held at the same time, so the growth up to the second reading covers all of
  // them: 10240 kB over 10 contexts prints as 1.00 MB each.
  for (auto& r : records)
    if (DWORD rv = h.acquire_extra(&r)) return fail("CardAcquireContext", rv);
  const auto t1 = std::chrono::steady_clock::now();
  const long rss1 = rss_kb();
  for (auto& r : records) r.pfnCardDeleteContext(&r);
  const auto t2 = std::chrono::steady_clock::now();
  const double acq = std::chrono::duration<double, std::milli>(t1 - t0).count() / n;
  const double del = std::chrono::duration<double, std::milli>(t2 - t1).count() / n;
  std::printf("contexts %d: CardAcquireContext %.2f ms, CardDeleteContext %.2f ms, together %.2f ms; "
              "memory per context %.2f MB\n",
              n, acq, del, acq + del, (rss1 - rss0) / 1024.0 / n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tavo-cspstub <library> list|verify|sign|decrypt ...\n");
    return 2;
  }
  const std::string cmd = argv[2];
  csp::Host h;
  std::string err;
  const char* reader = std::getenv("TAVO_CSPSTUB_READER");
  const DWORD rv = h.open(argv[1], reader ? reader : "", 7, &err);
  // This value means that loading or connecting failed and `err` holds the text; any other
  // non-zero code came from the library itself.
  if (rv == ~0u) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  if (rv != SCARD_S_SUCCESS) return fail("CardAcquireContext", rv);
  // Stays 2 when the command is unknown or has the wrong number of arguments, which is found out
  // only after the card was opened.
  int rc = 2;
  if (cmd == "list" && argc == 4) rc = list(h, argv[3]);
  if (cmd == "verify" && argc == 4) rc = login(h, argv[3]);
  if (cmd == "bench" && argc == 4) rc = bench(h, std::atoi(argv[3]));
  // The PIN is checked first and a failure ends the command with 1. An unknown hash name is
  // therefore noticed only after the login.
  if (cmd == "sign" && argc == 8) rc = login(h, argv[4]) ? 1 : sign(h, std::atoi(argv[3]), argv[5], argv[6], argv[7]);
  if (cmd == "decrypt" && argc == 7) rc = login(h, argv[4]) ? 1 : decrypt(h, std::atoi(argv[3]), argv[5], argv[6]);
  // Closed explicitly before the count is read, because the destructor would run too late for
  // buffers the context still holds.
  h.close();
  if (csp::live_allocations() != 0) {
    std::printf("host buffers not freed: %d\n", csp::live_allocations());
    // A leak turns success into 1 but does not hide an earlier failure code.
    rc = rc ? rc : 1;
  }
  return rc;
}
