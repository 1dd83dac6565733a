/*
 * Checks the built-in group numbers by testing the mathematical properties of both groups, by
 * recomputing the numbers from the seed, and by comparing the parameter defaults with the built-in
 * strings. For the recomputation, stream hashes the seed, a label and counters into bytes,
 * candidate shapes them into an odd number of fixed length, and derive raises the counter until
 * such a number gives a prime. These checks lean on probably_prime, which therefore has its own
 * test with known primes and composites.
 */
#include "vornhalt/auth/amp_group.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vornhalt/auth/sha256.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/type/byte_order.h"

namespace VAuth {
namespace {

using VType::FixedInt2048;
using VType::FixedInt288;

// The derivation described in amp_group.h, with our own integers and hashes.
std::vector<uint8_t> stream(const std::string& label, uint32_t k, size_t n) {
  std::vector<uint8_t> out;
  for (uint32_t j = 0; out.size() < n; ++j) {
    std::string input = std::string(kParameterSeed) + "/" + label + "/";
    uint8_t be[8];
    // Both counters take a fixed four bytes, so no two pairs of k and j hash the same input under
    // one label. For n = 128, j runs from 0 to 3 and gives four 32-byte digests; for n = 20 one
    // digest is made and cut to size below.
    VType::store_big_endian<uint32_t>(be, k);
    VType::store_big_endian<uint32_t>(be + 4, j);
    input.append(reinterpret_cast<const char*>(be), 8);
    auto digest = SHA256::hash(input.data(), input.size());
    out.insert(out.end(), digest.begin(), digest.end());
  }
  out.resize(n);
  return out;
}

template <int N>
VType::FixedInt<N> candidate(const std::string& label, uint32_t k, int bits) {
  const std::vector<uint8_t> bytes = stream(label, k, (bits + 7) / 8);
  VType::FixedInt<N> v;
  for (uint8_t b : bytes) v = (v << 8) + VType::FixedInt<N>::from_u32(b);
  const auto one = VType::FixedInt<N>::from_int(1);
  // Matters when bits is no multiple of 8: for 127 bits, 16 bytes are read and this drops bit 127.
  v = v - ((v >> bits) << bits);  // mod 2^bits
  v = v - (v % VType::FixedInt<N>::from_int(2)) + one;
  // A shorter length means that the top bit is clear, so the addition sets it without a carry.
  if (VType::FixedInt<N>::bit_length(v) < bits) v = v + (one << (bits - 1));
  return v;
}

struct Derived {
  FixedInt2048 P, Q, G;
  FixedInt288 p, q, g;
  uint32_t tags[5];
};

Derived derive() {
  Derived d;
  const auto one = FixedInt2048::from_int(1);
  uint32_t k = 0;
  while (!probably_prime(candidate<64>("Q", k, 160), 24)) ++k;
  d.Q = candidate<64>("Q", k, 160);
  for (k = 0;; ++k) {
    const FixedInt2048 x = candidate<64>("P", k, 1024);
    // Rounds x down to a number that is 1 modulo 2Q, so that Q divides P - 1. With Q = 5 and x =
    // 37, 36 % 10 = 6 and p = 31. The step down may cost the top bit, hence the length check that
    // follows.
    const FixedInt2048 p = x - ((x - one) % (d.Q << 1));
    if (FixedInt2048::bit_length(p) == 1024 && probably_prime(p, 24)) {
      d.P = p;
      break;
    }
  }
  for (uint32_t h = 2;; ++h) {
    FixedInt2048 e = (d.P - one) / d.Q;
    // The order of this power divides Q, and Q is prime, so a result other than 1 generates the
    // whole subgroup of order Q.
    d.G = FixedInt2048::mod_pow(FixedInt2048::from_u32(h), e, d.P);
    if (d.G != one) break;
  }
  const auto one_s = FixedInt288::from_int(1);
  for (k = 0;; ++k) {
    FixedInt288 c = candidate<9>("p", k, 127);
    // Makes c 3 modulo 4, so that q = (c - 1) / 2 is odd: 13 becomes 15 and q is 7.
    if ((c.word(0) & 2) == 0) c = c + FixedInt288::from_int(2);
    const FixedInt288 q = c >> 1;
    if (probably_prime(q, 24) && probably_prime(c, 24)) {
      d.p = c;
      d.q = q;
      break;
    }
  }
  for (uint32_t h = 2;; ++h) {
    FixedInt288 e = d.q;
    // Here h itself is the generator, not a power of it. With p = 23 and q = 11, 2^11 = 2048 is 1
    // modulo 23, so 2 would be taken.
    if (FixedInt288::mod_pow(FixedInt288::from_u32(h), e, d.p) == one_s) {
      d.g = FixedInt288::from_u32(h);
      break;
    }
  }
  for (int i = 0; i < 5; ++i) {
    const std::string input = std::string(kParameterSeed) + "/T" + std::to_string(i + 1);
    d.tags[i] = VType::load_big_endian<uint32_t>(SHA256::hash(input.data(), input.size()).data());
  }
  return d;
}

template <class Int>
void expect_prime_order_group(const AmpGroup<Int>& g, int prime_bits, int order_bits) {
  const Int one = Int::from_int(1);
  EXPECT_EQ(Int::bit_length(g.prime), prime_bits);
  EXPECT_EQ(Int::bit_length(g.subprime), order_bits);
  EXPECT_TRUE(probably_prime(g.prime, 40));
  EXPECT_TRUE(probably_prime(g.subprime, 40));
  EXPECT_TRUE(Int::is_zero((g.prime - one) % g.subprime));
  EXPECT_GT(g.generator, one);
  EXPECT_LT(g.generator, g.prime);
  Int e = g.subprime;
  EXPECT_EQ(Int::mod_pow(g.generator, e, g.prime), one);
}

TEST(AmpGroupTest, BuiltInGroupsHavePrimeOrderSubgroups) {
  expect_prime_order_group(amp2_group(), 1024, 160);
  const AmpSha1Group& small = amp_group();
  expect_prime_order_group(small, 127, 126);
  EXPECT_EQ(small.prime, (small.subprime << 1) + FixedInt288::from_int(1));
}

TEST(AmpGroupTest, BuiltInNumbersAreThoseOfTheDocumentedDerivation) {
  const Derived d = derive();
  EXPECT_EQ(d.P, amp2_group().prime);
  EXPECT_EQ(d.Q, amp2_group().subprime);
  EXPECT_EQ(d.G, amp2_group().generator);
  EXPECT_EQ(d.p, FixedInt288::from_string(amp_builtin::kAmpPrime));
  EXPECT_EQ(d.q, FixedInt288::from_string(amp_builtin::kAmpSubprime));
  EXPECT_EQ(d.g, FixedInt288::from_string(amp_builtin::kAmpGenerator));
  const uint32_t tags[5] = {kTagPasswordHash, kTagScrambler, kTagClientProof, kTagServerProof,
                            kTagKey};
  // The proofs and the key of the SHA-256 variant hash the same fields and differ by tag alone, so
  // the tags have to be distinct.
  EXPECT_EQ(std::set<uint32_t>(tags, tags + 5).size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.tags[i], tags[i]) << "T" << i + 1;
}

TEST(AmpGroupTest, GroupParametersDefaultToTheBuiltInNumbers) {
  // Without a configured value each parameter reads as its number, so a listing of the
  // parameters shows the group in use.
  EXPECT_STREQ(VConfig::params::auth_prime.get(), amp_builtin::kAmpPrime);
  EXPECT_STREQ(VConfig::params::auth_subprime.get(), amp_builtin::kAmpSubprime);
  EXPECT_STREQ(VConfig::params::auth_generator.get(), amp_builtin::kAmpGenerator);
}

TEST(AmpGroupTest, PrimalityTestSeparatesPrimesFromComposites) {
  struct Case {
    const char* n;
    bool prime;
  };
  const Case cases[] = {
      {"0", false},
      {"1", false},
      {"2", true},
      {"3", true},
      {"1999", true},
      {"2003", true},
      {"3215031751", false},  // strong pseudoprime to the bases 2, 3, 5 and 7
      {"170141183460469231731687303715884105727", true},  // 2^127 - 1
      {"170141183460469231731687303715884105729", false},
      // Carmichael numbers: one with small factors, one that trial division misses
      {"1436697831295441", false},
      {"100264053529", false},  // 2557 * 5113 * 7669
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probably_prime(FixedInt288::from_string(c.n), 30), c.prime) << c.n;
    EXPECT_EQ(probably_prime(FixedInt2048::from_string(c.n), 30), c.prime) << c.n;
  }
  // The square of a 160-bit prime.
  const FixedInt2048 q = amp2_group().subprime;
  // The square takes about 320 bits, so this case fits the larger width only.
  EXPECT_FALSE(probably_prime(q * q, 20));
}

TEST(AmpGroupTest, DefaultSecretIsEightBytes) {
  EXPECT_EQ(default_credentials_secret().size(), 8u);
}

}  // namespace
}  // namespace VAuth
