#include "vornhalt/type/fixed_int_kernel.h"

#include <bit>
#include <cstring>

namespace VType::fixed_int_kernel {

namespace {

__extension__ using u128 = unsigned __int128;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

// Montgomery arithmetic runs on 64-bit limbs: half the word count, a quarter of the
// multiplications of the 32-bit schoolbook.
constexpr int kMaxLimbs = kMaxWords / 4;  // a FixedInt2048 modulus

// Window width for an exponent of the given bit count (fewer multiplications against a
// table of 2^(w-1) odd powers).
int window_bits(int exponent_bits) {
  if (exponent_bits > 671) return 6;
  if (exponent_bits > 239) return 5;
  if (exponent_bits > 79) return 4;
  if (exponent_bits > 23) return 3;
  return 1;
}

bool bit_at(const u32* e, int i) { return ((e[i / 32] >> (i % 32)) & 1) != 0; }

void words_to_limbs(u64* out, const u32* w, int nw, int limbs) {
  for (int i = 0; i < limbs; ++i) {
    const u64 lo = 2 * i < nw ? w[2 * i] : 0;
    const u64 hi = 2 * i + 1 < nw ? w[2 * i + 1] : 0;
    out[i] = lo | (hi << 32);
  }
}

void limbs_to_words(u32* out, const u64* l, int nw) {
  for (int i = 0; i < nw; ++i) out[i] = static_cast<u32>(l[i / 2] >> (32 * (i % 2)));
}

// -m^-1 mod 2^64 for odd m, by Newton's iteration (each step doubles the correct bits;
// m itself is its own inverse to 3 bits).
u64 negated_inverse(u64 m0) {
  u64 inv = m0;
  for (int i = 0; i < 5; ++i) inv *= 2 - m0 * inv;
  return ~inv + 1;
}

// Montgomery arithmetic over a fixed limb count n, so that the compiler can unroll the
// loops. A modulus may be padded with zero limbs to the next supported count: any
// R = 2^(64n) above the modulus serves.
template <int n>
struct Mont {
  // T (2n limbs) * 2^(-64n) mod m into r (n limbs), for T < m * 2^(64n). T is clobbered.
  static void reduce(u64* r, u64* t, const u64* m, u64 minv) {
    u64 top = 0;  // the carry out of t[i + n], which belongs to t[i + n + 1]
    for (int i = 0; i < n; ++i) {
      const u64 q = t[i] * minv;
      u64 c = 0;
      for (int j = 0; j < n; ++j) {
        const u128 s = static_cast<u128>(q) * m[j] + t[i + j] + c;
        t[i + j] = static_cast<u64>(s);
        c = static_cast<u64>(s >> 64);
      }
      const u128 s = static_cast<u128>(t[i + n]) + c + top;
      t[i + n] = static_cast<u64>(s);
      top = static_cast<u64>(s >> 64);
    }
    // t[n .. 2n-1] + top * 2^(64n) < 2m: one subtraction at most.
    const u64* h = t + n;
    bool ge = top != 0;
    if (!ge) {
      ge = true;
      for (int j = n - 1; j >= 0; --j) {
        if (h[j] != m[j]) {
          ge = h[j] > m[j];
          break;
        }
      }
    }
    if (ge) {
      u64 borrow = 0;
      for (int j = 0; j < n; ++j) {
        const u128 d = static_cast<u128>(h[j]) - m[j] - borrow;
        r[j] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
      }
    } else {
      for (int j = 0; j < n; ++j) r[j] = h[j];
    }
  }

  // r = a * b / R mod m for a, b < m. r may be a or b.
  static void mul(u64* r, const u64* a, const u64* b, const u64* m, u64 minv) {
    u64 t[2 * n];
    u64 c = 0;
    for (int j = 0; j < n; ++j) {
      const u128 s = static_cast<u128>(a[j]) * b[0] + c;
      t[j] = static_cast<u64>(s);
      c = static_cast<u64>(s >> 64);
    }
    t[n] = c;
    for (int i = 1; i < n; ++i) {
      c = 0;
      for (int j = 0; j < n; ++j) {
        const u128 s = static_cast<u128>(a[j]) * b[i] + t[i + j] + c;
        t[i + j] = static_cast<u64>(s);
        c = static_cast<u64>(s >> 64);
      }
      t[i + n] = c;
    }
    reduce(r, t, m, minv);
    fixed_int_detail::wipe(t, sizeof t);
  }

  // r = a * a / R mod m for a < m: the cross products once, doubled, plus the squares.
  static void sqr(u64* r, const u64* a, const u64* m, u64 minv) {
    u64 t[2 * n];
    for (int k = 0; k < 2 * n; ++k) t[k] = 0;
    for (int i = 0; i + 1 < n; ++i) {
      u64 c = 0;
      for (int j = i + 1; j < n; ++j) {
        const u128 s = static_cast<u128>(a[i]) * a[j] + t[i + j] + c;
        t[i + j] = static_cast<u64>(s);
        c = static_cast<u64>(s >> 64);
      }
      t[i + n] = c;
    }
    u64 shifted_out = 0;
    for (int k = 0; k < 2 * n; ++k) {
      const u64 v = t[k];
      t[k] = (v << 1) | shifted_out;
      shifted_out = v >> 63;
    }
    u64 c = 0;
    for (int i = 0; i < n; ++i) {
      const u128 s = static_cast<u128>(a[i]) * a[i] + t[2 * i] + c;
      t[2 * i] = static_cast<u64>(s);
      const u128 s2 = static_cast<u128>(t[2 * i + 1]) + static_cast<u64>(s >> 64);
      t[2 * i + 1] = static_cast<u64>(s2);
      c = static_cast<u64>(s2 >> 64);
    }
    reduce(r, t, m, minv);
    fixed_int_detail::wipe(t, sizeof t);
  }

  // Sliding-window exponentiation: r = base^e mod m, for base < m, e > 0; r2 = R^2 mod m.
  static void pow(u64* r, const u64* base, const u32* e, int ne, const u64* m, u64 minv,
                  const u64* r2) {
    constexpr int kMaxTable = 1 << 5;
    u64 table[kMaxTable][n];
    u64 acc[n] = {}, sq[n], one[n] = {1};
    WipeGuard guard_table(table), guard_acc(acc), guard_sq(sq);

    const int ebits = bit_length_words(e, ne);
    const int w = window_bits(ebits);
    // table[i] = base^(2i+1) in Montgomery form
    mul(table[0], base, r2, m, minv);
    if (w > 1) {
      sqr(sq, table[0], m, minv);
      for (int i = 1; i < (1 << (w - 1)); ++i) mul(table[i], table[i - 1], sq, m, minv);
    }
    bool started = false;
    int i = ebits - 1;
    while (i >= 0) {
      if (!bit_at(e, i)) {
        sqr(acc, acc, m, minv);
        --i;
        continue;
      }
      // The longest window of at most w bits from bit i down that ends in a one bit.
      int low = i - w + 1 < 0 ? 0 : i - w + 1;
      while (!bit_at(e, low)) ++low;
      u32 value = 0;
      for (int k = i; k >= low; --k) value = (value << 1) | (bit_at(e, k) ? 1 : 0);
      if (started) {
        for (int k = i; k >= low; --k) sqr(acc, acc, m, minv);
        mul(acc, acc, table[value >> 1], m, minv);
      } else {
        for (int j = 0; j < n; ++j) acc[j] = table[value >> 1][j];
        started = true;
      }
      i = low - 1;
    }
    // Out of Montgomery form.
    mul(r, acc, one, m, minv);
  }
};

// The limb counts with their own unrolled code; others are padded up to the next.
int padded_limbs(int limbs) {
  if (limbs <= 4) return limbs;
  return (limbs + 3) / 4 * 4;
}

void mont_pow(u64* r, const u64* base, const u32* e, int ne, const u64* m, u64 minv, const u64* r2,
              int limbs) {
  switch (limbs) {
#define VT_MONT_CASE(K) \
  case K:               \
    return Mont<K>::pow(r, base, e, ne, m, minv, r2);
    VT_MONT_CASE(1)
    VT_MONT_CASE(2)
    VT_MONT_CASE(3)
    VT_MONT_CASE(4)
    VT_MONT_CASE(8)
    VT_MONT_CASE(12)
    VT_MONT_CASE(16)
    VT_MONT_CASE(20)
    VT_MONT_CASE(24)
    VT_MONT_CASE(28)
    VT_MONT_CASE(32)
#undef VT_MONT_CASE
    default:
      break;
  }
}

// r (nm words) = a * b mod m for a, b < m, through a double-width product.
void mul_mod_plain(u32* r, const u32* a, const u32* b, const u32* m, int nm) {
  u32 t[kMaxWords];
  WipeGuard guard(t);
  mul_full(t, a, nm, b, nm);
  const int nt = significant_words(t, 2 * nm);
  if (nt < nm) {
    for (int i = 0; i < nm; ++i) r[i] = i < nt ? t[i] : 0;
  } else {
    divmod_words(t, nt, m, nm, nullptr, r);
  }
}

}  // namespace

int significant_words(const u32* a, int n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

int bit_length_words(const u32* a, int n) {
  const int s = significant_words(a, n);
  if (s == 0) return 0;
  return 32 * (s - 1) + (32 - std::countl_zero(a[s - 1]));
}

int compare_words(const u32* a, const u32* b, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void add_words(u32* r, const u32* a, const u32* b, int n) {
  u64 c = 0;
  for (int i = 0; i < n; ++i) {
    c += u64{a[i]} + b[i];
    r[i] = static_cast<u32>(c);
    c >>= 32;
  }
}

void sub_words(u32* r, const u32* a, const u32* b, int n) {
  u64 borrow = 0;
  for (int i = 0; i < n; ++i) {
    const u64 d = u64{a[i]} - b[i] - borrow;
    r[i] = static_cast<u32>(d);
    borrow = (d >> 32) & 1;
  }
}

void negate_words(u32* r, const u32* a, int n) {
  u64 c = 1;
  for (int i = 0; i < n; ++i) {
    c += u64{static_cast<u32>(~a[i])};
    r[i] = static_cast<u32>(c);
    c >>= 32;
  }
}

void mul_add_small(u32* a, int n, u32 m, u32 add) {
  u64 c = add;
  for (int i = 0; i < n; ++i) {
    c += u64{a[i]} * m;
    a[i] = static_cast<u32>(c);
    c >>= 32;
  }
}

void mul_truncated(u32* r, const u32* a, const u32* b, int n) {
  for (int i = 0; i < n; ++i) r[i] = 0;
  const int na = significant_words(a, n);
  const int nb = significant_words(b, n);
  for (int i = 0; i < na; ++i) {
    const u64 ai = a[i];
    u64 c = 0;
    const int top = nb < n - i ? nb : n - i;
    for (int j = 0; j < top; ++j) {
      c += ai * b[j] + r[i + j];
      r[i + j] = static_cast<u32>(c);
      c >>= 32;
    }
    if (i + top < n) r[i + top] = static_cast<u32>(c);
  }
}

void mul_full(u32* r, const u32* a, int na, const u32* b, int nb) {
  for (int i = 0; i < na + nb; ++i) r[i] = 0;
  for (int i = 0; i < na; ++i) {
    const u64 ai = a[i];
    u64 c = 0;
    for (int j = 0; j < nb; ++j) {
      c += ai * b[j] + r[i + j];
      r[i + j] = static_cast<u32>(c);
      c >>= 32;
    }
    r[i + nb] = static_cast<u32>(c);
  }
}

void divmod_words(const u32* u, int m, const u32* v, int n, u32* q, u32* r) {
  if (n == 1) {
    // One-word divisor: the remainder fits a word at every step.
    u64 rem = 0;
    for (int i = m - 1; i >= 0; --i) {
      const u64 cur = (rem << 32) | u[i];
      if (q != nullptr) q[i] = static_cast<u32>(cur / v[0]);
      rem = cur % v[0];
    }
    if (r != nullptr) r[0] = static_cast<u32>(rem);
    return;
  }
  // Knuth's algorithm D: normalise so that the divisor's top bit is set, then each
  // quotient word estimated from the top two words is at most two too large.
  u32 un[kMaxWords + 2], vn[kMaxWords];
  WipeGuard guard_u(un), guard_v(vn);
  const int s = std::countl_zero(v[n - 1]);
  for (int i = n - 1; i > 0; --i) {
    vn[i] = static_cast<u32>((u64{v[i]} << s) | (u64{v[i - 1]} >> (32 - s)));
  }
  vn[0] = v[0] << s;
  un[m] = static_cast<u32>(u64{u[m - 1]} >> (32 - s));
  for (int i = m - 1; i > 0; --i) {
    un[i] = static_cast<u32>((u64{u[i]} << s) | (u64{u[i - 1]} >> (32 - s)));
  }
  un[0] = u[0] << s;

  constexpr u64 kBase = u64{1} << 32;
  for (int j = m - n; j >= 0; --j) {
    const u64 top = (u64{un[j + n]} << 32) | un[j + n - 1];
    u64 qhat = top / vn[n - 1];
    u64 rhat = top % vn[n - 1];
    while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }
    // un[j .. j+n] -= qhat * vn
    std::int64_t borrow = 0;
    for (int i = 0; i < n; ++i) {
      const u64 p = qhat * vn[i];
      const std::int64_t t = static_cast<std::int64_t>(un[i + j]) - borrow -
                             static_cast<std::int64_t>(p & 0xffffffffu);
      un[i + j] = static_cast<u32>(t);
      borrow = static_cast<std::int64_t>(p >> 32) - (t >> 32);
    }
    const std::int64_t t = static_cast<std::int64_t>(un[j + n]) - borrow;
    un[j + n] = static_cast<u32>(t);
    if (t < 0) {
      // The estimate was one too large: add the divisor back.
      --qhat;
      u64 c = 0;
      for (int i = 0; i < n; ++i) {
        c += u64{un[i + j]} + vn[i];
        un[i + j] = static_cast<u32>(c);
        c >>= 32;
      }
      un[j + n] = static_cast<u32>(un[j + n] + c);
    }
    if (q != nullptr) q[j] = static_cast<u32>(qhat);
  }
  if (r != nullptr) {
    for (int i = 0; i < n - 1; ++i) {
      r[i] = static_cast<u32>((u64{un[i]} >> s) | (u64{un[i + 1]} << (32 - s)));
    }
    r[n - 1] = un[n - 1] >> s;
  }
}

void mod_pow_words(u32* r, const u32* base, int nb, const u32* e, int ne, const u32* m, int nm) {
  u32 b[kMaxWords / 2] = {};
  WipeGuard guard_b(b);
  const int sb = significant_words(base, nb);
  if (sb >= nm) {
    divmod_words(base, sb, m, nm, nullptr, b);
  } else {
    for (int i = 0; i < sb; ++i) b[i] = base[i];
  }

  if ((m[0] & 1) != 0) {
    const int limbs = padded_limbs((nm + 1) / 2);
    u64 ml[kMaxLimbs];
    words_to_limbs(ml, m, nm, limbs);
    const u64 minv = negated_inverse(ml[0]);
    // r2 = 2^(128 * limbs) mod m, the factor that takes a value into Montgomery form.
    u32 power[4 * kMaxLimbs + 1] = {};
    u32 r2w[kMaxWords / 2] = {};
    power[4 * limbs] = 1;
    divmod_words(power, 4 * limbs + 1, m, nm, nullptr, r2w);
    u64 r2[kMaxLimbs], bl[kMaxLimbs], out[kMaxLimbs];
    WipeGuard guard_bl(bl), guard_out(out);
    words_to_limbs(r2, r2w, nm, limbs);
    words_to_limbs(bl, b, nm, limbs);
    mont_pow(out, bl, e, ne, ml, minv, r2, limbs);
    limbs_to_words(r, out, nm);
    return;
  }

  // Even modulus: left-to-right square and multiply.
  u32 acc[kMaxWords / 2] = {1};
  WipeGuard guard_acc(acc);
  for (int i = bit_length_words(e, ne) - 1; i >= 0; --i) {
    mul_mod_plain(acc, acc, acc, m, nm);
    if (bit_at(e, i)) mul_mod_plain(acc, acc, b, m, nm);
  }
  for (int i = 0; i < nm; ++i) r[i] = acc[i];
}

}  // namespace VType::fixed_int_kernel
