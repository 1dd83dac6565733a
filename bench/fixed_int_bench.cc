// Modular exponentiation of FixedInt2048 against GMP's mpz_powm on the same operands.
//
// Workloads:
//   mod_pow   1024-bit prime modulus, 160-bit exponent (the handshake's shape)
//   mod_pow   1024-bit prime modulus, 1024-bit exponent (for reference)
//
// Each workload checks that both sides agree, then times a batch of exponentiations on
// each and prints the ratio of GMP's time to ours (goal: at most twice GMP's time).
// VT_BENCH_QUICK=1 shortens the batches.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vornhalt/type/fixed_int.h"

#ifdef VT_HAVE_GMP
#include <gmp.h>
#endif

namespace {

using bench::seconds_since;

using VType::FixedInt2048;

// A well-known 1024-bit safe prime (top and bottom 64 bits set).
constexpr const char* kPrimeHex =
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A"
    "08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A6"
    "37ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

std::string to_hex(const FixedInt2048& v) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (int i = FixedInt2048::kWords - 1; i >= 0; --i) {
    for (int k = 28; k >= 0; k -= 4) s += kDigits[(v.word(i) >> k) & 15];
  }
  const auto first = s.find_first_not_of('0');
  return first == std::string::npos ? "0" : s.substr(first);
}

// False when our results differ from GMP's.
bool run(const char* name, int exponent_bits, int iterations) {
  std::mt19937 rng(exponent_bits);
  auto gen = [&rng] { return static_cast<std::uint32_t>(rng()); };
  const FixedInt2048 p = FixedInt2048::from_string(kPrimeHex);
  std::vector<FixedInt2048> bases, exponents;
  for (int i = 0; i < 16; ++i) {
    bases.push_back(FixedInt2048::random_words(32, gen) % p);
    exponents.push_back(FixedInt2048::random_words(exponent_bits / 32, gen));
  }

  std::uint32_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    FixedInt2048 e = exponents[i % exponents.size()];
    sink += FixedInt2048::mod_pow(bases[i % bases.size()], e, p).word(0);
  }
  const double ours = seconds_since(start) / iterations;
  std::printf("%-40s FixedInt2048 %8.1f us/op\n", name, ours * 1e6);

#ifdef VT_HAVE_GMP
  mpz_t gp, gr;
  mpz_init_set_str(gp, to_hex(p).c_str(), 16);
  mpz_init(gr);
  std::vector<__mpz_struct> gb(bases.size()), ge(bases.size());
  bool agree = true;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    mpz_init_set_str(&gb[i], to_hex(bases[i]).c_str(), 16);
    mpz_init_set_str(&ge[i], to_hex(exponents[i]).c_str(), 16);
    FixedInt2048 e = exponents[i];
    const std::string mine = to_hex(FixedInt2048::mod_pow(bases[i], e, p));
    mpz_powm(gr, &gb[i], &ge[i], gp);
    char* theirs = mpz_get_str(nullptr, 16, gr);
    agree = agree && mine == theirs;
    std::free(theirs);
  }
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    mpz_powm(gr, &gb[i % gb.size()], &ge[i % ge.size()], gp);
    sink += static_cast<std::uint32_t>(mpz_get_ui(gr));
  }
  const double theirs = seconds_since(start) / iterations;
  std::printf("%-40s GMP mpz_powm %8.1f us/op%s\n", name, theirs * 1e6,
              agree ? "" : "  RESULTS DIFFER");
  std::printf("%-40s ratio GMP/FixedInt2048 = %.2f (goal >= 0.5)\n", name, theirs / ours);
  for (std::size_t i = 0; i < gb.size(); ++i) {
    mpz_clear(&gb[i]);
    mpz_clear(&ge[i]);
  }
  mpz_clear(gp);
  mpz_clear(gr);
#else
  std::printf("%-40s GMP not available: no ratio\n", name);
#endif
  if (sink == 0x12345678) std::printf(" \n");  // keeps the results alive
#ifdef VT_HAVE_GMP
  return agree;
#else
  return true;
#endif
}

}  // namespace

int main() {
  const bool quick = bench::quick();
  bool agree = run("mod_pow 1024-bit prime, 160-bit exponent", 160, quick ? 2000 : 20000);
  agree = run("mod_pow 1024-bit prime, 1024-bit exponent", 1024, quick ? 300 : 3000) && agree;
  return agree ? 0 : 1;
}
