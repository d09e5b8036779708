// Multi-precision integers over 32-bit limbs. Montgomery exponentiation runs on
// 64-bit words (two limbs each) for speed; everything else works limb by limb.
#include "crypto/mpi.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using u32 = uint32_t;
using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr int kBits = 32;  // bits per limb

// memset that the optimiser may not drop: the memory is released right after.
void wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// A zeroed scratch array of 64-bit words, wiped and released at scope exit.
struct Words {
  u64* p = nullptr;
  size_t n = 0;
  explicit Words(size_t count) : p(static_cast<u64*>(std::calloc(count ? count : 1, sizeof(u64)))), n(count) {}
  ~Words() {
    wipe(p, n * sizeof(u64));
    std::free(p);
  }
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
};

#define MPI_CHK(f)                    \
  do {                                \
    if ((ret = (f)) != 0) return ret; \
  } while (0)

int used(const mpi* X) {
  int i = X->n;
  while (i > 0 && X->p[i - 1] == 0) --i;
  return i;
}

bool is_zero(const mpi* X) { return used(X) == 0; }

void fix_zero(mpi* X) {
  if (is_zero(X)) X->s = 1;
}

// A one-limb view of a small integer, for the *_int operations.
struct Small {
  u32 limb;
  mpi v;
  explicit Small(int32_t z) : limb(z < 0 ? static_cast<u32>(-static_cast<int64_t>(z)) : static_cast<u32>(z)),
                              v{z < 0 ? -1 : 1, 1, &limb} {}
  explicit Small(u32 z, bool) : limb(z), v{1, 1, &limb} {}
  Small(const Small&) = delete;
};

// d[0..n-1] -= s[0..n-1], the borrow running on into d (which must be large enough).
void sub_hlp(int n, const u32* s, u32* d) {
  u32 c = 0;
  int i = 0;
  for (; i < n; ++i) {
    u32 z = d[i] < c;
    d[i] -= c;
    c = (d[i] < s[i]) + z;
    d[i] -= s[i];
  }
  while (c != 0) {
    u32 z = d[i] < c;
    d[i] -= c;
    c = z;
    ++i;
  }
}

// d += s[0..n-1] * b, the carry running on into d (which must be large enough).
void mul_hlp(int n, const u32* s, u32* d, u32 b) {
  u64 c = 0;
  int i = 0;
  for (; i < n; ++i) {
    u64 t = static_cast<u64>(s[i]) * b + d[i] + c;
    d[i] = static_cast<u32>(t);
    c = t >> kBits;
  }
  while (c != 0) {
    u64 t = static_cast<u64>(d[i]) + c;
    d[i] = static_cast<u32>(t);
    c = t >> kBits;
    ++i;
  }
}

// |A| mod m for a non-zero m.
u32 mod_small(const mpi* A, u32 m) {
  u64 r = 0;
  for (int i = used(A); i > 0; --i) r = ((r << kBits) | A->p[i - 1]) % m;
  return static_cast<u32>(r);
}

int get_digit(u32* d, int radix, char c) {
  if (c >= '0' && c <= '9') *d = static_cast<u32>(c - '0');
  else if (c >= 'a' && c <= 'f') *d = static_cast<u32>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') *d = static_cast<u32>(c - 'A' + 10);
  else return MPI_ERR_INVALID_CHARACTER;
  return *d < static_cast<u32>(radix) ? MPI_OK : MPI_ERR_INVALID_CHARACTER;
}

}  // namespace

// ---- management ---------------------------------------------------------------

void mpi_init(mpi* X, ...) {
  va_list ap;
  va_start(ap, X);
  while (X != nullptr) {
    X->s = 1;
    X->n = 0;
    X->p = nullptr;
    X = va_arg(ap, mpi*);
  }
  va_end(ap);
}

void mpi_free(mpi* X, ...) {
  va_list ap;
  va_start(ap, X);
  while (X != nullptr) {
    if (X->p != nullptr) {
      wipe(X->p, static_cast<size_t>(X->n) * sizeof(u32));
      std::free(X->p);
    }
    X->s = 1;
    X->n = 0;
    X->p = nullptr;
    X = va_arg(ap, mpi*);
  }
  va_end(ap);
}

int mpi_grow(mpi* X, int nblimbs) {
  if (nblimbs > MPI_MAX_LIMBS) return MPI_ERR_ALLOC;
  if (X->n < nblimbs) {
    u32* p = static_cast<u32*>(std::calloc(static_cast<size_t>(nblimbs), sizeof(u32)));
    if (p == nullptr) return MPI_ERR_ALLOC;
    if (X->p != nullptr) {
      std::memcpy(p, X->p, static_cast<size_t>(X->n) * sizeof(u32));
      wipe(X->p, static_cast<size_t>(X->n) * sizeof(u32));
      std::free(X->p);
    }
    X->n = nblimbs;
    X->p = p;
  }
  return MPI_OK;
}

int mpi_copy(mpi* X, const mpi* Y) {
  int ret;
  if (X == Y) return MPI_OK;
  int i = used(Y);
  if (X->p != nullptr) std::memset(X->p, 0, static_cast<size_t>(X->n) * sizeof(u32));
  X->s = 1;
  if (i == 0) return MPI_OK;
  MPI_CHK(mpi_grow(X, i));
  std::memcpy(X->p, Y->p, static_cast<size_t>(i) * sizeof(u32));
  X->s = Y->s;
  return MPI_OK;
}

void mpi_swap(mpi* X, mpi* Y) { std::swap(*X, *Y); }

int mpi_lset(mpi* X, int32_t z) {
  int ret;
  MPI_CHK(mpi_grow(X, 1));
  std::memset(X->p, 0, static_cast<size_t>(X->n) * sizeof(u32));
  X->p[0] = z < 0 ? static_cast<u32>(-static_cast<int64_t>(z)) : static_cast<u32>(z);
  X->s = z < 0 ? -1 : 1;
  return MPI_OK;
}

int mpi_lsb(const mpi* X) {
  for (int i = 0; i < X->n; ++i)
    if (X->p[i] != 0) return i * kBits + __builtin_ctz(X->p[i]);
  return 0;
}

int mpi_msb(const mpi* X) {
  int i = used(X);
  if (i == 0) return 0;
  return (i - 1) * kBits + (kBits - __builtin_clz(X->p[i - 1]));
}

int mpi_size(const mpi* X) { return (mpi_msb(X) + 7) >> 3; }

// ---- conversions -----------------------------------------------------------------

int mpi_read_string(mpi* X, int radix, const char* s, size_t len) {
  int ret;
  if (radix < 2 || radix > 16) return MPI_ERR_BAD_INPUT;
  size_t start = (len > 0 && s[0] == '-') ? 1 : 0;
  size_t digits = len - start;
  if (digits > static_cast<size_t>(MPI_MAX_LIMBS) * 8) return MPI_ERR_ALLOC;
  MPI_CHK(mpi_lset(X, 0));
  u32 d;
  if (radix == 16) {
    MPI_CHK(mpi_grow(X, static_cast<int>((digits + 7) / 8)));
    for (size_t j = 0; j < digits; ++j) {
      MPI_CHK(get_digit(&d, radix, s[len - 1 - j]));
      X->p[j / 8] |= d << ((j % 8) * 4);
    }
  } else {
    MpiTmp T;
    for (size_t i = start; i < len; ++i) {
      MPI_CHK(get_digit(&d, radix, s[i]));
      MPI_CHK(mpi_mul_int(&T, X, static_cast<u32>(radix)));
      MPI_CHK(mpi_add_int(X, &T, static_cast<int32_t>(d)));
    }
  }
  if (start == 1 && !is_zero(X)) X->s = -1;
  return MPI_OK;
}

int mpi_write_string(const mpi* X, int radix, char* s, size_t* slen) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (radix < 2 || radix > 16) return MPI_ERR_BAD_INPUT;
  bool neg = X->s < 0 && !is_zero(X);
  size_t need;
  if (radix == 16) {
    size_t bytes = std::max(1, mpi_size(X));
    need = 2 * bytes + 2;  // sign and NUL
  } else {
    int lg = radix >= 8 ? 3 : radix >= 4 ? 2 : 1;  // bits per digit, rounded down
    need = static_cast<size_t>(mpi_msb(X) / lg) + 3;
  }
  if (*slen < need) {
    *slen = need;
    return MPI_ERR_BUFFER_TOO_SMALL;
  }
  char* p = s;
  if (neg) *p++ = '-';
  if (radix == 16) {
    bool started = false;
    for (int i = used(X); i > 0; --i) {
      for (int j = 3; j >= 0; --j) {
        u32 c = (X->p[i - 1] >> (j * 8)) & 0xFF;
        if (c == 0 && !started) continue;
        started = true;
        *p++ = kDigits[c >> 4];
        *p++ = kDigits[c & 15];
      }
    }
    if (!started) {
      *p++ = '0';
      *p++ = '0';
    }
  } else {
    // Peel off digits in chunks of the largest power of the radix below 2^32.
    int nl = used(X);
    Words w((static_cast<size_t>(nl) + 1) / 2 + 1);
    if (w.p == nullptr) return MPI_ERR_ALLOC;
    u32* t = reinterpret_cast<u32*>(w.p);
    if (nl > 0) std::memcpy(t, X->p, static_cast<size_t>(nl) * sizeof(u32));
    u32 chunk = static_cast<u32>(radix);
    int per = 1;
    while (static_cast<u64>(chunk) * static_cast<u32>(radix) <= 0xFFFFFFFFu) {
      chunk *= static_cast<u32>(radix);
      ++per;
    }
    char* first = p;
    do {
      u64 r = 0;
      for (int i = nl; i > 0; --i) {
        u64 cur = (r << kBits) | t[i - 1];
        t[i - 1] = static_cast<u32>(cur / chunk);
        r = cur % chunk;
      }
      while (nl > 0 && t[nl - 1] == 0) --nl;
      for (int k = 0; k < per; ++k) {
        *p++ = kDigits[r % static_cast<u32>(radix)];
        r /= static_cast<u32>(radix);
        if (nl == 0 && r == 0) break;  // no zero padding in the top chunk
      }
    } while (nl > 0);
    std::reverse(first, p);
  }
  *p = '\0';
  *slen = static_cast<size_t>(p - s);
  return MPI_OK;
}

int mpi_read_binary(mpi* X, const uint8_t* buf, size_t len) {
  int ret;
  size_t skip = 0;
  while (skip < len && buf[skip] == 0) ++skip;
  size_t n = len - skip;
  if (n > static_cast<size_t>(MPI_MAX_LIMBS) * 4) return MPI_ERR_ALLOC;
  MPI_CHK(mpi_grow(X, static_cast<int>((n + 3) / 4)));
  MPI_CHK(mpi_lset(X, 0));
  for (size_t j = 0; j < n; ++j) X->p[j / 4] |= static_cast<u32>(buf[len - 1 - j]) << ((j % 4) * 8);
  return MPI_OK;
}

int mpi_write_binary(const mpi* X, uint8_t* buf, size_t len) {
  size_t n = static_cast<size_t>(mpi_size(X));
  if (len < n) return MPI_ERR_BUFFER_TOO_SMALL;
  if (len > 0) std::memset(buf, 0, len);
  for (size_t j = 0; j < n; ++j) buf[len - 1 - j] = static_cast<uint8_t>(X->p[j / 4] >> ((j % 4) * 8));
  return MPI_OK;
}

// ---- shifts and comparisons ------------------------------------------------------------

int mpi_shift_l(mpi* X, int count) {
  int ret;
  if (count < 0) return MPI_ERR_BAD_INPUT;
  int v0 = count / kBits, t1 = count % kBits;
  int64_t bits = static_cast<int64_t>(mpi_msb(X)) + count;
  if (bits > static_cast<int64_t>(MPI_MAX_LIMBS) * kBits) return MPI_ERR_ALLOC;
  if (static_cast<int64_t>(X->n) * kBits < bits) MPI_CHK(mpi_grow(X, static_cast<int>((bits + kBits - 1) / kBits)));
  if (v0 > 0) {
    int i = X->n;
    for (; i > v0; --i) X->p[i - 1] = X->p[i - 1 - v0];
    for (; i > 0; --i) X->p[i - 1] = 0;
  }
  if (t1 > 0) {
    u32 r0 = 0;
    for (int i = v0; i < X->n; ++i) {
      u32 r1 = X->p[i] >> (kBits - t1);
      X->p[i] = (X->p[i] << t1) | r0;
      r0 = r1;
    }
  }
  return MPI_OK;
}

int mpi_shift_r(mpi* X, int count) {
  if (count < 0) return MPI_ERR_BAD_INPUT;
  int v0 = count / kBits, v1 = count % kBits;
  if (v0 >= X->n) {
    if (X->p != nullptr) std::memset(X->p, 0, static_cast<size_t>(X->n) * sizeof(u32));
    X->s = 1;
    return MPI_OK;
  }
  if (v0 > 0) {
    int i = 0;
    for (; i < X->n - v0; ++i) X->p[i] = X->p[i + v0];
    for (; i < X->n; ++i) X->p[i] = 0;
  }
  if (v1 > 0) {
    u32 r0 = 0;
    for (int i = X->n; i > 0; --i) {
      u32 r1 = X->p[i - 1] << (kBits - v1);
      X->p[i - 1] = (X->p[i - 1] >> v1) | r0;
      r0 = r1;
    }
  }
  fix_zero(X);
  return MPI_OK;
}

int mpi_cmp_abs(const mpi* X, const mpi* Y) {
  int i = used(X), j = used(Y);
  if (i != j) return i > j ? 1 : -1;
  for (; i > 0; --i)
    if (X->p[i - 1] != Y->p[i - 1]) return X->p[i - 1] > Y->p[i - 1] ? 1 : -1;
  return 0;
}

int mpi_cmp_mpi(const mpi* X, const mpi* Y) {
  int sx = is_zero(X) ? 0 : X->s, sy = is_zero(Y) ? 0 : Y->s;
  if (sx != sy) return sx > sy ? 1 : -1;
  if (sx == 0) return 0;
  int c = mpi_cmp_abs(X, Y);
  return sx > 0 ? c : -c;
}

int mpi_cmp_int(const mpi* X, int32_t z) {
  Small b(z);
  return mpi_cmp_mpi(X, &b.v);
}

// ---- addition and subtraction -------------------------------------------------------------

int mpi_add_abs(mpi* X, const mpi* A, const mpi* B) {
  int ret;
  if (X == B) std::swap(A, B);
  if (X != A) MPI_CHK(mpi_copy(X, A));
  X->s = 1;
  int j = used(B);
  MPI_CHK(mpi_grow(X, j));
  u32 c = 0;
  int i = 0;
  for (; i < j; ++i) {
    u64 t = static_cast<u64>(X->p[i]) + B->p[i] + c;
    X->p[i] = static_cast<u32>(t);
    c = static_cast<u32>(t >> kBits);
  }
  while (c != 0) {
    if (i >= X->n) MPI_CHK(mpi_grow(X, i + 1));
    u64 t = static_cast<u64>(X->p[i]) + c;
    X->p[i] = static_cast<u32>(t);
    c = static_cast<u32>(t >> kBits);
    ++i;
  }
  return MPI_OK;
}

int mpi_sub_abs(mpi* X, const mpi* A, const mpi* B) {
  int ret;
  if (mpi_cmp_abs(A, B) < 0) return MPI_ERR_NEGATIVE_VALUE;
  MpiTmp TB;
  if (X == B) {
    MPI_CHK(mpi_copy(&TB, B));
    B = &TB;
  }
  if (X != A) MPI_CHK(mpi_copy(X, A));
  X->s = 1;
  sub_hlp(used(B), B->p, X->p);
  return MPI_OK;
}

static int add_signed(mpi* X, const mpi* A, const mpi* B, int bsign) {
  int ret;
  int s = A->s;
  if (s * bsign < 0) {
    if (mpi_cmp_abs(A, B) >= 0) {
      MPI_CHK(mpi_sub_abs(X, A, B));
      X->s = s;
    } else {
      MPI_CHK(mpi_sub_abs(X, B, A));
      X->s = -s;
    }
  } else {
    MPI_CHK(mpi_add_abs(X, A, B));
    X->s = s;
  }
  fix_zero(X);
  return MPI_OK;
}

int mpi_add_mpi(mpi* X, const mpi* A, const mpi* B) { return add_signed(X, A, B, B->s); }
int mpi_sub_mpi(mpi* X, const mpi* A, const mpi* B) { return add_signed(X, A, B, -B->s); }

int mpi_add_int(mpi* X, const mpi* A, int32_t b) {
  Small v(b);
  return mpi_add_mpi(X, A, &v.v);
}

int mpi_sub_int(mpi* X, const mpi* A, int32_t b) {
  Small v(b);
  return mpi_sub_mpi(X, A, &v.v);
}

// ---- multiplication and division ------------------------------------------------------------

int mpi_mul_mpi(mpi* X, const mpi* A, const mpi* B) {
  int ret;
  MpiTmp TA, TB;
  if (X == A) {
    MPI_CHK(mpi_copy(&TA, A));
    A = &TA;
  }
  if (X == B) {
    MPI_CHK(mpi_copy(&TB, B));
    B = &TB;
  }
  int i = used(A), j = used(B);
  MPI_CHK(mpi_grow(X, i + j + 1));
  MPI_CHK(mpi_lset(X, 0));
  for (int k = 0; k < j; ++k) mul_hlp(i, A->p, X->p + k, B->p[k]);
  X->s = A->s * B->s;
  fix_zero(X);
  return MPI_OK;
}

int mpi_mul_int(mpi* X, const mpi* A, uint32_t b) {
  Small v(b, true);
  return mpi_mul_mpi(X, A, &v.v);
}

// Long division of normalised operands (the divisor's top bit set), estimating each
// quotient limb from the top two remainder limbs and correcting it with the third.
int mpi_div_mpi(mpi* Q, mpi* R, const mpi* A, const mpi* B) {
  int ret;
  if (is_zero(B)) return MPI_ERR_DIVISION_BY_ZERO;
  int sa = A->s, sb = B->s;
  if (mpi_cmp_abs(A, B) < 0) {
    if (R != nullptr) MPI_CHK(mpi_copy(R, A));
    if (Q != nullptr) MPI_CHK(mpi_lset(Q, 0));
    return MPI_OK;
  }
  MpiTmp X, Y, Z;
  MPI_CHK(mpi_copy(&X, A));
  MPI_CHK(mpi_copy(&Y, B));
  X.s = Y.s = 1;
  int shift = (kBits - mpi_msb(&Y) % kBits) % kBits;
  MPI_CHK(mpi_shift_l(&X, shift));
  MPI_CHK(mpi_shift_l(&Y, shift));
  int m = used(&X), nb = used(&Y);
  MPI_CHK(mpi_grow(&X, m + 1));  // room for the top remainder limb
  MPI_CHK(mpi_grow(&Z, m - nb + 1));
  MPI_CHK(mpi_lset(&Z, 0));
  u32* u = X.p;
  const u32* v = Y.p;
  u32* q = Z.p;
  if (nb == 1) {
    u64 r = 0;
    for (int i = m; i > 0; --i) {
      u64 cur = (r << kBits) | u[i - 1];
      q[i - 1] = static_cast<u32>(cur / v[0]);
      r = cur % v[0];
      u[i - 1] = 0;
    }
    u[0] = static_cast<u32>(r);
  } else {
    const u64 base = u64{1} << kBits;
    for (int j = m - nb; j >= 0; --j) {
      u64 num = (static_cast<u64>(u[j + nb]) << kBits) | u[j + nb - 1];
      u64 qhat = num / v[nb - 1];
      u64 rhat = num % v[nb - 1];
      while (qhat >= base || qhat * v[nb - 2] > ((rhat << kBits) | u[j + nb - 2])) {
        --qhat;
        rhat += v[nb - 1];
        if (rhat >= base) break;
      }
      // u[j..j+nb] -= qhat * v
      int64_t k = 0, t;
      for (int i = 0; i < nb; ++i) {
        u64 p = qhat * v[i];
        t = static_cast<int64_t>(u[i + j]) - k - static_cast<int64_t>(p & 0xFFFFFFFFu);
        u[i + j] = static_cast<u32>(t);
        k = static_cast<int64_t>(p >> kBits) - (t >> kBits);
      }
      t = static_cast<int64_t>(u[j + nb]) - k;
      u[j + nb] = static_cast<u32>(t);
      if (t < 0) {  // qhat was one too large: add v back
        --qhat;
        u64 c = 0;
        for (int i = 0; i < nb; ++i) {
          u64 s = static_cast<u64>(u[i + j]) + v[i] + c;
          u[i + j] = static_cast<u32>(s);
          c = s >> kBits;
        }
        u[j + nb] = static_cast<u32>(u[j + nb] + c);
      }
      q[j] = static_cast<u32>(qhat);
    }
  }
  if (Q != nullptr) {
    MPI_CHK(mpi_copy(Q, &Z));
    Q->s = sa * sb;
    fix_zero(Q);
  }
  if (R != nullptr) {
    MPI_CHK(mpi_shift_r(&X, shift));
    MPI_CHK(mpi_copy(R, &X));
    R->s = sa;
    fix_zero(R);
  }
  return MPI_OK;
}

int mpi_div_int(mpi* Q, mpi* R, const mpi* A, int32_t b) {
  Small v(b);
  return mpi_div_mpi(Q, R, A, &v.v);
}

int mpi_mod_mpi(mpi* R, const mpi* A, const mpi* B) {
  int ret;
  if (mpi_cmp_int(B, 0) < 0) return MPI_ERR_NEGATIVE_VALUE;
  MPI_CHK(mpi_div_mpi(nullptr, R, A, B));
  while (mpi_cmp_int(R, 0) < 0) MPI_CHK(mpi_add_mpi(R, R, B));
  while (mpi_cmp_mpi(R, B) >= 0) MPI_CHK(mpi_sub_mpi(R, R, B));
  return MPI_OK;
}

int mpi_mod_int(uint32_t* r, const mpi* A, int32_t b) {
  if (b == 0) return MPI_ERR_DIVISION_BY_ZERO;
  if (b < 0) return MPI_ERR_NEGATIVE_VALUE;
  u32 m = mod_small(A, static_cast<u32>(b));
  if (A->s < 0 && m != 0) m = static_cast<u32>(b) - m;
  *r = m;
  return MPI_OK;
}

// ---- modular exponentiation ---------------------------------------------------------------------

namespace {

void load_words(u64* w, int k, const mpi* X) {
  for (int i = 0; i < k; ++i) {
    u64 lo = 2 * i < X->n ? X->p[2 * i] : 0;
    u64 hi = 2 * i + 1 < X->n ? X->p[2 * i + 1] : 0;
    w[i] = lo | (hi << 32);
  }
}

int store_words(mpi* X, const u64* w, int k) {
  int ret;
  MPI_CHK(mpi_grow(X, 2 * k));
  MPI_CHK(mpi_lset(X, 0));
  for (int i = 0; i < k; ++i) {
    X->p[2 * i] = static_cast<u32>(w[i]);
    X->p[2 * i + 1] = static_cast<u32>(w[i] >> 32);
  }
  return MPI_OK;
}

// r = t mod n for t < 2n of k + 1 words (t[k] the top one): n subtracted once when
// t >= n. t is overwritten; r may alias it.
void reduce_once(u64* r, u64* t, const u64* n, int k) {
  bool ge = t[k] != 0;
  if (!ge) {
    ge = true;
    for (int j = k; j > 0; --j) {
      if (t[j - 1] != n[j - 1]) {
        ge = t[j - 1] > n[j - 1];
        break;
      }
    }
  }
  if (ge) {
    u64 borrow = 0;
    for (int j = 0; j < k; ++j) {
      u128 d = static_cast<u128>(t[j]) - n[j] - borrow;
      t[j] = static_cast<u64>(d);
      borrow = static_cast<u64>(d >> 64) & 1;
    }
  }
  std::memmove(r, t, static_cast<size_t>(k) * sizeof(u64));
}

// r = a * b / 2^(64k) mod n for a, b < n (word-serial Montgomery multiplication);
// t is scratch of k + 1 words. r may alias a or b.
void mont_mul(u64* r, const u64* a, const u64* b, const u64* n, u64 mm, int k, u64* t) {
  std::memset(t, 0, static_cast<size_t>(k + 1) * sizeof(u64));
  for (int i = 0; i < k; ++i) {
    u64 ai = a[i];
    u128 s = static_cast<u128>(ai) * b[0] + t[0];
    u64 c1 = static_cast<u64>(s >> 64);
    u64 lo = static_cast<u64>(s);
    u64 m = lo * mm;
    u128 s2 = static_cast<u128>(m) * n[0] + lo;
    u64 c2 = static_cast<u64>(s2 >> 64);
    for (int j = 1; j < k; ++j) {
      s = static_cast<u128>(ai) * b[j] + t[j] + c1;
      c1 = static_cast<u64>(s >> 64);
      s2 = static_cast<u128>(m) * n[j] + static_cast<u64>(s) + c2;
      c2 = static_cast<u64>(s2 >> 64);
      t[j - 1] = static_cast<u64>(s2);
    }
    u128 s3 = static_cast<u128>(t[k]) + c1 + c2;
    t[k - 1] = static_cast<u64>(s3);
    t[k] = static_cast<u64>(s3 >> 64);
  }
  reduce_once(r, t, n, k);  // t < 2n
}

// r = a * a / 2^(64k) mod n for a < n, the same value as mont_mul(r, a, a): the full
// square (each cross product once, then doubled), then a Montgomery reduction of it.
// t is scratch of 2k + 1 words. r may alias a.
void mont_sqr(u64* r, const u64* a, const u64* n, u64 mm, int k, u64* t) {
  const int w = 2 * k;
  std::memset(t, 0, static_cast<size_t>(w + 1) * sizeof(u64));
  for (int i = 0; i < k; ++i) {  // the products a[i] a[j], i < j
    u64 c = 0;
    for (int j = i + 1; j < k; ++j) {
      u128 s = static_cast<u128>(a[i]) * a[j] + t[i + j] + c;
      t[i + j] = static_cast<u64>(s);
      c = static_cast<u64>(s >> 64);
    }
    t[i + k] = c;
  }
  u64 top = 0;  // doubled
  for (int i = 0; i < w; ++i) {
    u64 v = t[i];
    t[i] = (v << 1) | top;
    top = v >> 63;
  }
  u64 c = 0;  // plus the squares a[i]^2; a^2 < 2^(128k) leaves no carry out
  for (int i = 0; i < k; ++i) {
    u128 s = static_cast<u128>(a[i]) * a[i] + t[2 * i] + c;
    t[2 * i] = static_cast<u64>(s);
    u128 s2 = static_cast<u128>(t[2 * i + 1]) + static_cast<u64>(s >> 64);
    t[2 * i + 1] = static_cast<u64>(s2);
    c = static_cast<u64>(s2 >> 64);
  }
  for (int i = 0; i < k; ++i) {  // t += m n 2^(64i), clearing word i
    u64 m = t[i] * mm;
    c = 0;
    for (int j = 0; j < k; ++j) {
      u128 s = static_cast<u128>(m) * n[j] + t[i + j] + c;
      t[i + j] = static_cast<u64>(s);
      c = static_cast<u64>(s >> 64);
    }
    for (int j = i + k; c != 0 && j <= w; ++j) {
      u128 s = static_cast<u128>(t[j]) + c;
      t[j] = static_cast<u64>(s);
      c = static_cast<u64>(s >> 64);
    }
  }
  reduce_once(r, t + k, n, k);  // (a^2 + m n) / 2^(64k) < 2n, in words k..2k
}

int exp_bit(const mpi* E, int i) { return (E->p[i / kBits] >> (i % kBits)) & 1; }

}  // namespace

int mpi_exp_mod(mpi* X, const mpi* A, const mpi* E, const mpi* N, mpi* RR) {
  int ret;
  if (mpi_cmp_int(N, 0) <= 0 || (N->p[0] & 1) == 0) return MPI_ERR_BAD_INPUT;
  if (mpi_cmp_int(E, 0) < 0) return MPI_ERR_BAD_INPUT;
  int nl = used(N);
  if (nl == 1 && N->p[0] == 1) return mpi_lset(X, 0);
  const int k = (nl + 1) / 2;

  int ebits = mpi_msb(E);
  int wsize = ebits > 671 ? 6 : ebits > 239 ? 5 : ebits > 79 ? 4 : ebits > 23 ? 3 : 1;
  int tsize = 1 << (wsize - 1);  // odd powers a^1, a^3, ..., a^(2^w - 1)

  // R^2 mod N for R = 2^(32 nl), from the cache or computed into it.
  MpiTmp T;
  if (RR == nullptr || RR->p == nullptr || RR->n == 0) {
    MPI_CHK(mpi_lset(&T, 1));
    MPI_CHK(mpi_shift_l(&T, 2 * kBits * nl));
    MPI_CHK(mpi_mod_mpi(&T, &T, N));
    if (RR != nullptr) MPI_CHK(mpi_copy(RR, &T));
  } else {
    MPI_CHK(mpi_copy(&T, RR));
  }
  // The word arithmetic uses R' = 2^(64k), which is R * 2^32 when nl is odd.
  if (nl % 2 == 1) {
    MPI_CHK(mpi_shift_l(&T, 2 * kBits));
    MPI_CHK(mpi_mod_mpi(&T, &T, N));
  }
  MpiTmp AA;
  MPI_CHK(mpi_mod_mpi(&AA, A, N));

  Words buf(static_cast<size_t>(k) * (7 + tsize) + 1);
  if (buf.p == nullptr) return MPI_ERR_ALLOC;
  u64* nw = buf.p;
  u64* rr = nw + k;
  u64* res = rr + k;
  u64* one = res + k;
  u64* sq = one + k;
  u64* t = sq + k;            // 2k + 1 words
  u64* table = t + 2 * k + 1;  // tsize entries of k words
  load_words(nw, k, N);
  load_words(rr, k, &T);
  load_words(table, k, &AA);
  one[0] = 1;

  u64 inv = nw[0];  // Newton: each step doubles the correct low bits (3 to start)
  for (int i = 0; i < 5; ++i) inv *= 2 - nw[0] * inv;
  const u64 mm = ~inv + 1;

  mont_mul(table, table, rr, nw, mm, k, t);  // a in Montgomery form
  if (tsize > 1) {
    mont_sqr(sq, table, nw, mm, k, t);
    for (int i = 1; i < tsize; ++i) mont_mul(table + i * k, table + (i - 1) * k, sq, nw, mm, k, t);
  }
  mont_mul(res, one, rr, nw, mm, k, t);  // 1 in Montgomery form

  bool started = false;
  for (int i = ebits - 1; i >= 0;) {
    if (exp_bit(E, i) == 0) {
      if (started) mont_sqr(res, res, nw, mm, k, t);
      --i;
      continue;
    }
    int l = std::max(i - wsize + 1, 0);
    while (exp_bit(E, l) == 0) ++l;
    int val = 0;
    for (int j = i; j >= l; --j) val = (val << 1) | exp_bit(E, j);
    const u64* w = table + static_cast<size_t>(val >> 1) * k;
    if (started) {
      for (int j = i; j >= l; --j) mont_sqr(res, res, nw, mm, k, t);
      mont_mul(res, res, w, nw, mm, k, t);
    } else {
      std::memcpy(res, w, static_cast<size_t>(k) * sizeof(u64));
      started = true;
    }
    i = l - 1;
  }
  mont_mul(res, res, one, nw, mm, k, t);
  return store_words(X, res, k);
}

// ---- gcd and inverse -----------------------------------------------------------------------------

int mpi_gcd(mpi* G, const mpi* A, const mpi* B) {
  int ret;
  MpiTmp TA, TB;
  MPI_CHK(mpi_copy(&TA, A));
  MPI_CHK(mpi_copy(&TB, B));
  TA.s = TB.s = 1;
  if (is_zero(&TB)) return mpi_copy(G, &TA);
  if (is_zero(&TA)) return mpi_copy(G, &TB);
  int lz = std::min(mpi_lsb(&TA), mpi_lsb(&TB));
  MPI_CHK(mpi_shift_r(&TA, lz));
  MPI_CHK(mpi_shift_r(&TB, lz));
  while (!is_zero(&TA)) {
    MPI_CHK(mpi_shift_r(&TA, mpi_lsb(&TA)));
    MPI_CHK(mpi_shift_r(&TB, mpi_lsb(&TB)));
    if (mpi_cmp_mpi(&TA, &TB) >= 0) {
      MPI_CHK(mpi_sub_abs(&TA, &TA, &TB));
      MPI_CHK(mpi_shift_r(&TA, 1));
    } else {
      MPI_CHK(mpi_sub_abs(&TB, &TB, &TA));
      MPI_CHK(mpi_shift_r(&TB, 1));
    }
  }
  MPI_CHK(mpi_shift_l(&TB, lz));
  return mpi_copy(G, &TB);
}

int mpi_inv_mod(mpi* X, const mpi* A, const mpi* N) {
  int ret;
  if (mpi_cmp_int(N, 1) <= 0) return MPI_ERR_BAD_INPUT;
  MpiTmp G, TA, TU, U1, U2, TB, TV, V1, V2;
  MPI_CHK(mpi_gcd(&G, A, N));
  if (mpi_cmp_int(&G, 1) != 0) return MPI_ERR_NOT_ACCEPTABLE;
  MPI_CHK(mpi_mod_mpi(&TA, A, N));
  MPI_CHK(mpi_copy(&TU, &TA));
  MPI_CHK(mpi_copy(&TB, N));
  MPI_CHK(mpi_copy(&TV, N));
  MPI_CHK(mpi_lset(&U1, 1));
  MPI_CHK(mpi_lset(&U2, 0));
  MPI_CHK(mpi_lset(&V1, 0));
  MPI_CHK(mpi_lset(&V2, 1));
  // Invariants: U1 * A + U2 * N = TU and V1 * A + V2 * N = TV (mod nothing).
  do {
    while ((TU.p[0] & 1) == 0) {
      MPI_CHK(mpi_shift_r(&TU, 1));
      if ((U1.p[0] & 1) != 0 || (U2.p[0] & 1) != 0) {
        MPI_CHK(mpi_add_mpi(&U1, &U1, &TB));
        MPI_CHK(mpi_sub_mpi(&U2, &U2, &TA));
      }
      MPI_CHK(mpi_shift_r(&U1, 1));
      MPI_CHK(mpi_shift_r(&U2, 1));
    }
    while ((TV.p[0] & 1) == 0) {
      MPI_CHK(mpi_shift_r(&TV, 1));
      if ((V1.p[0] & 1) != 0 || (V2.p[0] & 1) != 0) {
        MPI_CHK(mpi_add_mpi(&V1, &V1, &TB));
        MPI_CHK(mpi_sub_mpi(&V2, &V2, &TA));
      }
      MPI_CHK(mpi_shift_r(&V1, 1));
      MPI_CHK(mpi_shift_r(&V2, 1));
    }
    if (mpi_cmp_mpi(&TU, &TV) >= 0) {
      MPI_CHK(mpi_sub_mpi(&TU, &TU, &TV));
      MPI_CHK(mpi_sub_mpi(&U1, &U1, &V1));
      MPI_CHK(mpi_sub_mpi(&U2, &U2, &V2));
    } else {
      MPI_CHK(mpi_sub_mpi(&TV, &TV, &TU));
      MPI_CHK(mpi_sub_mpi(&V1, &V1, &U1));
      MPI_CHK(mpi_sub_mpi(&V2, &V2, &U2));
    }
  } while (!is_zero(&TU));
  while (mpi_cmp_int(&V1, 0) < 0) MPI_CHK(mpi_add_mpi(&V1, &V1, N));
  while (mpi_cmp_mpi(&V1, N) >= 0) MPI_CHK(mpi_sub_mpi(&V1, &V1, N));
  return mpi_copy(X, &V1);
}

// ---- primes ----------------------------------------------------------------------------------------

namespace {

constexpr u32 kSmallPrimes[] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,  71,  73,  79,
    83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181, 191,
    193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251, 257, 263, 269, 271, 277, 281, 283, 293, 307, 311,
    313, 317, 331, 337, 347, 349, 353, 359, 367, 373, 379, 383, 389, 397, 401, 409, 419, 421, 431, 433, 439,
    443, 449, 457, 461, 463, 467, 479, 487, 491, 499, 503, 509, 521, 523, 541, 547, 557, 563, 569, 571, 577,
    587, 593, 599, 601, 607, 613, 617, 619, 631, 641, 643, 647, 653, 659, 661, 673, 677, 683, 691, 701, 709,
    719, 727, 733, 739, 743, 751, 757, 761, 769, 773, 787, 797, 809, 811, 821, 823, 827, 829, 839, 853, 857,
    859, 863, 877, 881, 883, 887, 907, 911, 919, 929, 937, 941, 947, 953, 967, 971, 977, 983, 991, 997};
constexpr int kNumSmallPrimes = sizeof(kSmallPrimes) / sizeof(kSmallPrimes[0]);
static_assert(kNumSmallPrimes == 167);

// Consecutive small primes grouped so that each group's product fits 32 bits: one
// pass over the limbs per group instead of one per prime.
struct PrimeGroups {
  int first[kNumSmallPrimes + 1];
  u32 product[kNumSmallPrimes];
  int count = 0;
  constexpr PrimeGroups() : first{}, product{} {
    int i = 0;
    while (i < kNumSmallPrimes) {
      first[count] = i;
      u64 prod = 1;
      while (i < kNumSmallPrimes && prod * kSmallPrimes[i] <= 0xFFFFFFFFu) prod *= kSmallPrimes[i++];
      product[count++] = static_cast<u32>(prod);
    }
    first[count] = kNumSmallPrimes;
  }
};
constexpr PrimeGroups kGroups;

// 0: |X| passes (or is one of the small primes), MPI_ERR_NOT_ACCEPTABLE: a small
// factor divides it.
int trial_division(const mpi* X) {
  if (used(X) == 1 && X->p[0] <= kSmallPrimes[kNumSmallPrimes - 1]) {
    u32 x = X->p[0];
    for (u32 p : kSmallPrimes) {
      if (x <= p) return MPI_OK;  // x == p: 1 was ruled out, and an odd x below p has a smaller factor
      if (x % p == 0) return MPI_ERR_NOT_ACCEPTABLE;
    }
    return MPI_OK;
  }
  for (int g = 0; g < kGroups.count; ++g) {
    u32 r = mod_small(X, kGroups.product[g]);
    for (int i = kGroups.first[g]; i < kGroups.first[g + 1]; ++i)
      if (r % kSmallPrimes[i] == 0) return MPI_ERR_NOT_ACCEPTABLE;
  }
  return MPI_OK;
}

// Rounds for an error below 2^-80 (HAC table 4.4).
int mr_rounds(int bits) {
  return bits >= 1300 ? 2 : bits >= 850 ? 3 : bits >= 650 ? 4 : bits >= 350 ? 8 : bits >= 250 ? 12 : bits >= 150 ? 18 : 27;
}

int random_limbs(mpi* X, int limbs, mpi_rng f_rng, void* p_rng) {
  int ret;
  size_t len = static_cast<size_t>(limbs) * 4;
  Words bytes((len + 7) / 8);
  if (bytes.p == nullptr) return MPI_ERR_ALLOC;
  uint8_t* b = reinterpret_cast<uint8_t*>(bytes.p);
  if (f_rng == nullptr) return MPI_ERR_RANDOM;
  if ((ret = f_rng(p_rng, b, len)) != 0) return ret;
  MPI_CHK(mpi_grow(X, limbs));
  MPI_CHK(mpi_lset(X, 0));
  for (size_t j = 0; j < len; ++j) X->p[j / 4] |= static_cast<u32>(b[j]) << ((j % 4) * 8);
  return MPI_OK;
}

}  // namespace

int mpi_is_prime(const mpi* X, mpi_rng f_rng, void* p_rng) {
  int ret;
  const mpi XX{1, X->n, X->p};  // the sign plays no part
  if (is_zero(&XX) || (XX.p[0] & 1) == 0) return MPI_ERR_NOT_ACCEPTABLE;
  if (mpi_cmp_int(&XX, 1) == 0) return MPI_ERR_NOT_ACCEPTABLE;
  if ((ret = trial_division(&XX)) != 0) return ret;
  if (used(&XX) == 1 && XX.p[0] <= kSmallPrimes[kNumSmallPrimes - 1]) return MPI_OK;

  MpiTmp W, R, A, T, RR;
  MPI_CHK(mpi_sub_int(&W, &XX, 1));
  int s = mpi_lsb(&W);
  MPI_CHK(mpi_copy(&R, &W));
  MPI_CHK(mpi_shift_r(&R, s));
  int rounds = mr_rounds(mpi_msb(&XX));
  int limbs = used(&XX);
  for (int i = 0; i < rounds; ++i) {
    MPI_CHK(random_limbs(&A, limbs, f_rng, p_rng));
    int j = mpi_msb(&A), k = mpi_msb(&W);
    if (j >= k) MPI_CHK(mpi_shift_r(&A, j - k + 1));
    A.p[0] |= 3;
    MPI_CHK(mpi_exp_mod(&A, &A, &R, &XX, &RR));
    if (mpi_cmp_mpi(&A, &W) == 0 || mpi_cmp_int(&A, 1) == 0) continue;
    for (j = 1; j < s && mpi_cmp_mpi(&A, &W) != 0; ++j) {
      MPI_CHK(mpi_mul_mpi(&T, &A, &A));
      MPI_CHK(mpi_mod_mpi(&A, &T, &XX));
      if (mpi_cmp_int(&A, 1) == 0) break;
    }
    if (mpi_cmp_mpi(&A, &W) != 0) return MPI_ERR_NOT_ACCEPTABLE;
  }
  return MPI_OK;
}

int mpi_gen_prime(mpi* X, int nbits, int dh_flag, mpi_rng f_rng, void* p_rng) {
  int ret;
  if (nbits < 3 || nbits > MPI_MAX_LIMBS * kBits - 1) return MPI_ERR_BAD_INPUT;
  MPI_CHK(random_limbs(X, (nbits + kBits - 1) / kBits, f_rng, p_rng));
  int k = mpi_msb(X);
  if (k > nbits) MPI_CHK(mpi_shift_r(X, k - nbits));
  // Leading zero bytes from the generator would leave the candidate short: set its
  // top bit instead, so the length is exact whatever the bytes were.
  X->p[(nbits - 1) / kBits] |= u32{1} << ((nbits - 1) % kBits);
  X->p[0] |= 3;
  X->s = 1;
  if (dh_flag == 0) {
    while ((ret = mpi_is_prime(X, f_rng, p_rng)) != 0) {
      if (ret != MPI_ERR_NOT_ACCEPTABLE) return ret;
      MPI_CHK(mpi_add_int(X, X, 2));
    }
    return MPI_OK;
  }
  MpiTmp Y;
  MPI_CHK(mpi_sub_int(&Y, X, 1));
  MPI_CHK(mpi_shift_r(&Y, 1));
  for (;;) {
    ret = mpi_is_prime(X, f_rng, p_rng);
    if (ret == 0) ret = mpi_is_prime(&Y, f_rng, p_rng);
    if (ret == 0) return MPI_OK;
    if (ret != MPI_ERR_NOT_ACCEPTABLE) return ret;
    MPI_CHK(mpi_add_int(X, X, 2));
    MPI_CHK(mpi_add_int(&Y, &Y, 1));
  }
}
