// Script library `bignum`: arbitrary-precision integers as the shared userdata type
// MPI_NUMBER, with arithmetic, modular exponentiation and inversion, conversions to
// text and big-endian bytes, and RSA key-pair generation.
#include <lua.hpp>

#include <cstring>
#include <string>

#include "crypto/mpi.h"
#include "platform/platform.h"
#include "runtime/native_libs.h"
#include "runtime/udata.h"

namespace {

constexpr const char* kTypeName = "MPI_NUMBER";
constexpr lua_Integer kMaxKeyBits = 16384;   // beyond this generation would run for hours
constexpr lua_Integer kMaxShift = 1 << 24;   // bits; keeps results far below the size limit

struct Number {
  mpi v;
};

// Pushes a new MPI_NUMBER holding 0. It owns no memory yet, so an error raised while
// it is being filled leaves nothing behind but what its __gc releases.
mpi* new_number(lua_State* L) {
  auto* n = static_cast<Number*>(lua_newuserdata(L, sizeof(Number)));
  mpi_init(&n->v, nullptr);
  luaL_getmetatable(L, kTypeName);
  lua_setmetatable(L, -2);
  return &n->v;
}

mpi* to_number(lua_State* L, int idx) {
  void* p = test_udata(L, idx, kTypeName);
  return p ? &static_cast<Number*>(p)->v : nullptr;
}

mpi* check_number(lua_State* L, int idx) {
  mpi* n = to_number(L, idx);
  if (n == nullptr) luaL_argerror(L, idx, "bad BIGNUMBER");
  return n;
}

// Reads `value` (text, or a number through its decimal text) into a new number on the
// stack top.
mpi* create_from(lua_State* L, int idx, bool raw) {
  size_t len;
  const char* s = luaL_checklstring(L, idx, &len);
  mpi* X = new_number(L);
  if (raw) {
    if (mpi_read_binary(X, reinterpret_cast<const uint8_t*>(s), len) != 0) luaL_error(L, "Invalid raw data!");
    return X;
  }
  int radix = 10;
  size_t sign = (len > 0 && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  std::string text;
  if (len > 2 && len - sign >= 2 && s[sign] == '0' && s[sign + 1] == 'x') {
    if (sign == 1) text.push_back(s[0]);
    text.append(s + sign + 2, len - sign - 2);
    radix = 16;
    s = text.data();
    len = text.size();
  }
  if (mpi_read_string(X, radix, s, len) != 0) luaL_error(L, "Invalid String data!");
  return X;
}

// An operand: an MPI_NUMBER as it is, else converted with create(value, raw). The
// converted number stays on the stack, so it lives until the operation is over.
const mpi* operand(lua_State* L, int idx, bool raw) {
  mpi* n = to_number(L, idx);
  return n != nullptr ? n : create_from(L, idx, raw);
}

// Leaves the result on the stack top as it is, or replaced by its minimal big-endian
// bytes when raw was asked for.
int push_result(lua_State* L, const mpi* X, bool raw) {
  if (!raw) return 1;
  size_t len = static_cast<size_t>(mpi_size(X));
  std::string bytes(len, '\0');
  if (mpi_write_binary(X, reinterpret_cast<uint8_t*>(bytes.data()), len) != 0)
    luaL_error(L, "Error converting to RAW buffer");
  lua_pushlstring(L, bytes.data(), len);
  return 1;
}

void check_status(lua_State* L, int status, const char* op) {
  if (status != 0) luaL_error(L, "Error executing operation: %s", op);
}

// The digits of X in radix 10 or 16 (with '-' when negative).
std::string digits(lua_State* L, const mpi* X, int radix) {
  size_t len = 0;
  std::string s;
  if (mpi_write_string(X, radix, nullptr, &len) != MPI_ERR_BUFFER_TOO_SMALL) luaL_error(L, "Error converting to string");
  s.resize(len);
  if (mpi_write_string(X, radix, s.data(), &len) != 0) luaL_error(L, "Error converting to string");
  s.resize(len);
  return s;
}

void push_text(lua_State* L, const mpi* X, int radix, bool bare) {
  std::string d = digits(L, X, radix);
  if (!bare) {
    bool neg = !d.empty() && d[0] == '-';
    std::string body = neg ? d.substr(1) : d;
    d = std::string("bignum.create(\"") + (neg ? "-" : "") + (radix == 16 ? "0x" : "") + body + "\")";
  }
  lua_pushlstring(L, d.data(), d.size());
}

// ---- library functions ---------------------------------------------------------

int bignum_create(lua_State* L) {
  bool raw = lua_toboolean(L, 2) != 0;
  create_from(L, 1, raw);
  return 1;
}

int bignum_sizeof(lua_State* L) {
  const mpi* X = check_number(L, 1);
  lua_pushinteger(L, mpi_size(X));
  return 1;
}

int bignum_tostring(lua_State* L) {
  const mpi* X = check_number(L, 1);
  int radix = lua_tointeger(L, 2) == 10 ? 10 : 16;
  bool bare = lua_toboolean(L, 3) != 0;
  push_text(L, X, radix, bare);
  return 1;
}

int m_tostring(lua_State* L) {
  push_text(L, check_number(L, 1), 16, false);
  return 1;
}

int m_raw(lua_State* L) {
  check_number(L, 1);
  return 0;
}

int m_gc(lua_State* L) {
  mpi* X = to_number(L, 1);
  if (X != nullptr) mpi_free(X, nullptr);
  return 0;
}

int bignum_mod(lua_State* L) {
  bool raw = lua_toboolean(L, 3) != 0;
  const mpi* A = operand(L, 1, raw);
  const mpi* B = operand(L, 2, raw);
  mpi* X = new_number(L);
  check_status(L, mpi_mod_mpi(X, A, B), "MOD");
  return 1;
}

int bignum_invmod(lua_State* L) {
  bool raw = lua_toboolean(L, 3) != 0;
  const mpi* A = operand(L, 1, raw);
  const mpi* N = operand(L, 2, raw);
  mpi* X = new_number(L);
  check_status(L, mpi_inv_mod(X, A, N), "INV MOD");
  return 1;
}

using BinaryOp = int (*)(mpi*, const mpi*, const mpi*);

int binary(lua_State* L, BinaryOp op, const char* name) {
  bool raw = lua_toboolean(L, 3) != 0;
  const mpi* A = operand(L, 1, raw);
  const mpi* B = operand(L, 2, raw);
  mpi* X = new_number(L);
  check_status(L, op(X, A, B), name);
  return push_result(L, X, raw);
}

int bignum_sub(lua_State* L) { return binary(L, mpi_sub_mpi, "SUB"); }
int bignum_add(lua_State* L) { return binary(L, mpi_add_mpi, "ADD"); }
int bignum_mul(lua_State* L) { return binary(L, mpi_mul_mpi, "MUL"); }

int bignum_div(lua_State* L) {
  bool raw = lua_toboolean(L, 3) != 0;
  const mpi* A = operand(L, 1, raw);
  const mpi* B = operand(L, 2, raw);
  mpi* Q = new_number(L);
  check_status(L, mpi_div_mpi(Q, nullptr, A, B), "DIV");
  return 1;
}

int bignum_powmod(lua_State* L) {
  bool raw = lua_toboolean(L, 4) != 0;
  const mpi* A = operand(L, 1, raw);
  const mpi* E = operand(L, 2, raw);
  const mpi* N = operand(L, 3, raw);
  mpi* X = new_number(L);
  check_status(L, mpi_exp_mod(X, A, E, N, nullptr), "POWMOD");
  return push_result(L, X, raw);
}

int unm(lua_State* L, bool raw) {
  const mpi* A = operand(L, 1, raw);
  mpi zero{1, 0, nullptr};
  mpi* X = new_number(L);
  check_status(L, mpi_sub_mpi(X, &zero, A), "UNM");
  return push_result(L, X, raw);
}

int bignum_unm(lua_State* L) { return unm(L, lua_toboolean(L, 2) != 0); }

// Lua 5.1 passes the operand of unary minus twice; the second is no raw flag.
int m_unm(lua_State* L) { return unm(L, false); }

int compare(lua_State* L) {
  bool raw = lua_toboolean(L, 3) != 0;
  const mpi* A = operand(L, 1, raw);
  const mpi* B = operand(L, 2, raw);
  return mpi_cmp_mpi(A, B);
}

int bignum_eq(lua_State* L) {
  lua_pushboolean(L, compare(L) == 0);
  return 1;
}

int bignum_lt(lua_State* L) {
  lua_pushboolean(L, compare(L) < 0);
  return 1;
}

int bignum_le(lua_State* L) {
  lua_pushboolean(L, compare(L) <= 0);
  return 1;
}

int shift(lua_State* L, int (*op)(mpi*, int), const char* name) {
  const mpi* A = check_number(L, 1);
  lua_Integer bits = luaL_optinteger(L, 2, 1);
  luaL_argcheck(L, bits >= 0 && bits <= kMaxShift, 2, "shift out of range");
  mpi* X = new_number(L);
  check_status(L, mpi_copy(X, A), name);
  check_status(L, op(X, static_cast<int>(bits)), name);
  return 1;
}

int m_rshift(lua_State* L) { return shift(L, mpi_shift_r, "RSHIFT"); }
int m_lshift(lua_State* L) { return shift(L, mpi_shift_l, "LSHIFT"); }

// ---- RSA key generation -----------------------------------------------------------

// Prime generation's random bytes: always the platform generator. Its failure is
// reported, never replaced by weaker randomness.
int platform_rng(void*, uint8_t* out, size_t len) { return plat::random_bytes(out, len) ? 0 : MPI_ERR_RANDOM; }

#define KEY_CHK(f)                    \
  do {                                \
    if ((ret = (f)) != 0) return ret; \
  } while (0)

int generate_key(int nbits, uint64_t e, mpi* N, mpi* E, mpi* D, mpi* P, mpi* Q, mpi* DP, mpi* DQ, mpi* QP) {
  int ret;
  MpiTmp P1, Q1, H, G;
  uint8_t eb[8];
  for (int i = 0; i < 8; ++i) eb[i] = static_cast<uint8_t>(e >> (56 - 8 * i));
  KEY_CHK(mpi_read_binary(E, eb, sizeof eb));
  for (;;) {
    KEY_CHK(mpi_gen_prime(P, (nbits + 1) >> 1, 0, platform_rng, nullptr));
    KEY_CHK(mpi_gen_prime(Q, (nbits + 1) >> 1, 0, platform_rng, nullptr));
    int c = mpi_cmp_mpi(P, Q);
    if (c == 0) continue;
    if (c < 0) mpi_swap(P, Q);
    KEY_CHK(mpi_mul_mpi(N, P, Q));
    if (mpi_msb(N) != nbits) continue;
    KEY_CHK(mpi_sub_int(&P1, P, 1));
    KEY_CHK(mpi_sub_int(&Q1, Q, 1));
    KEY_CHK(mpi_mul_mpi(&H, &P1, &Q1));
    KEY_CHK(mpi_gcd(&G, E, &H));
    if (mpi_cmp_int(&G, 1) == 0) break;
  }
  KEY_CHK(mpi_inv_mod(D, E, &H));
  KEY_CHK(mpi_mod_mpi(DP, D, &P1));
  KEY_CHK(mpi_mod_mpi(DQ, D, &Q1));
  return mpi_inv_mod(QP, Q, P);
}

int bignum_rsa_gen_key(lua_State* L) {
  lua_Integer nbits = luaL_optinteger(L, 1, 1024);
  lua_Integer e = luaL_optinteger(L, 2, 65537);
  luaL_argcheck(L, nbits >= 128 && nbits <= kMaxKeyBits, 1, "Invalid nBits");
  // An even exponent never has an inverse modulo the even (P-1)(Q-1): the search
  // would never end.
  luaL_argcheck(L, e >= 3 && (e & 1) == 1, 2, "Invalid exponent");
  mpi* parts[8];
  for (mpi*& p : parts) p = new_number(L);  // N, E, D, P, Q, DP, DQ, QP
  int ret = generate_key(static_cast<int>(nbits), static_cast<uint64_t>(e), parts[0], parts[1], parts[2], parts[3],
                         parts[4], parts[5], parts[6], parts[7]);
  if (ret != 0) luaL_error(L, "Key pair generation failed: %d", ret);
  lua_pushinteger(L, (mpi_msb(parts[0]) + 7) / 8);
  return 9;
}

const luaL_Reg number_methods[] = {
    {"__gc", m_gc},
    {"__tostring", m_tostring},
    {"tostring", bignum_tostring},
    {"raw", m_raw},
    {"mod", bignum_mod},
    {"invmod", bignum_invmod},
    {"__sub", bignum_sub},
    {"__add", bignum_add},
    {"__mul", bignum_mul},
    {"__div", bignum_div},
    {"powmod", bignum_powmod},
    {"__unm", m_unm},
    {"__eq", bignum_eq},
    {"__lt", bignum_lt},
    {"__le", bignum_le},
    {"rshift", m_rshift},
    {"lshift", m_lshift},
    {nullptr, nullptr},
};

const luaL_Reg bignum_funcs[] = {
    {"create", bignum_create},
    {"sizeof", bignum_sizeof},
    {"tostring", bignum_tostring},
    {"mod", bignum_mod},
    {"invmod", bignum_invmod},
    {"sub", bignum_sub},
    {"add", bignum_add},
    {"mul", bignum_mul},
    {"div", bignum_div},
    {"powmod", bignum_powmod},
    {"unm", bignum_unm},
    {"eq", bignum_eq},
    {"lt", bignum_lt},
    {"le", bignum_le},
    {"rsa_gen_key", bignum_rsa_gen_key},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_bignum(lua_State* L) {
  luaL_newmetatable(L, kTypeName);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, number_methods);
  lua_pop(L, 1);
  luaL_register(L, "bignum", bignum_funcs);
  return 1;
}
