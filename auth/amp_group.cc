/*
 * Supplies the handshake's group numbers, the default account's secret and the primality test for
 * checking such numbers. Each group is built from decimal texts on first use and then shared by
 * reference, whereas the secret is read anew on each call. The primality test first divides by a
 * shared list of small primes and runs the costlier Miller-Rabin rounds only on numbers that
 * survive.
 */
#include "vornhalt/auth/amp_group.h"

#include <cstring>
#include <memory>

#include "vornhalt/auth/random.h"
#include "vornhalt/config/parameters.h"
#include "vornhalt/thread/singleton.h"

namespace VAuth {
namespace {

using VType::FixedInt2048;
using VType::FixedInt288;

// constinit guarantees compile-time initialization, so these do not depend on the order in which
// static objects are constructed.
constinit VThread::Singleton<Amp2Group> the_amp2_group;
constinit VThread::Singleton<AmpSha1Group> the_amp_group;

FixedInt288 number_or_default(VConfig::StringParameter& parameter, const char* builtin) {
  const char* text = parameter.get();
  return FixedInt288::from_string(text != nullptr && *text != '\0' ? text : builtin);
}

// The odd primes below 2000, made once.
struct SmallPrimes {
  SmallPrimes() {
    for (uint32_t c = 3; c < 2000; c += 2) {
      bool prime = true;
      // Divisors up to the square root suffice, and those primes are already in the list. For c =
      // 9, 3 * 3 <= 9 holds and 3 divides it.
      for (int i = 0; i < count && values[i] * values[i] <= c; ++i)
        if (c % values[i] == 0) prime = false;
      if (prime) values[count++] = c;
    }
  }
  // There are 302 odd primes below 2000, so they fit.
  uint32_t values[320] = {};
  int count = 0;
};

const SmallPrimes& small_primes() {
  static const SmallPrimes primes;
  return primes;
}

}  // namespace

const Amp2Group& amp2_group() {
  return the_amp2_group.get([] {
    auto g = std::make_unique<Amp2Group>();
    g->prime = FixedInt2048::from_string(amp_builtin::kAmp2Prime);
    g->subprime = FixedInt2048::from_string(amp_builtin::kAmp2Subprime);
    g->generator = FixedInt2048::from_string(amp_builtin::kAmp2Generator);
    return g;
  });
}

const AmpSha1Group& amp_group() {
  return the_amp_group.get([] {
    auto g = std::make_unique<AmpSha1Group>();
    g->prime = number_or_default(VConfig::params::auth_prime, amp_builtin::kAmpPrime);
    g->subprime = number_or_default(VConfig::params::auth_subprime, amp_builtin::kAmpSubprime);
    g->generator = number_or_default(VConfig::params::auth_generator, amp_builtin::kAmpGenerator);
    return g;
  });
}

SecureBuffer default_credentials_secret() {
  const char* text = VConfig::params::default_credentials_secret.get_local();
  SecureBuffer secret;
  // An absent setting gives an empty buffer.
  if (text != nullptr) secret.assign(text, static_cast<uint32_t>(std::strlen(text)));
  return secret;
}

template <int N>
uint32_t mod_small(const VType::FixedInt<N>& n, uint32_t d) {
  uint64_t r = 0;
  // Works from the most significant word down. r stays below d, so the shifted value fits in 64
  // bits. For words 1 (high) and 5 (low) with d = 7, r goes from 1 to 2.
  for (int i = N - 1; i >= 0; --i) r = ((r << 32) | n.word(i)) % d;
  return static_cast<uint32_t>(r);
}

template <int N>
bool probably_prime(const VType::FixedInt<N>& n, int rounds) {
  using Int = VType::FixedInt<N>;
  const Int two = Int::from_int(2);
  if (n < two) return false;
  if (n == two) return true;
  if ((n.word(0) & 1) == 0) return false;
  const SmallPrimes& primes = small_primes();
  for (int i = 0; i < primes.count; ++i) {
    // A small prime divides itself too, so 3 passes while 9 fails.
    if (mod_small(n, primes.values[i]) == 0) return n == Int::from_u32(primes.values[i]);
  }
  const Int one = Int::from_int(1);
  const Int minus_one = n - one;
  int s = 0;
  Int d = minus_one;
  // Splits n - 1 into 2^s * d with d odd; for n = 2017, 2016 gives s = 5 and d = 63.
  while ((d.word(0) & 1) == 0) {
    d = d >> 1;
    ++s;
  }
  const Int span = n - Int::from_int(3);  // bases 2 ... n - 2
  // At least one word more than n needs, which keeps the bias of the remainder small; 1024 bits
  // give 34 words.
  const int words = Int::bit_length(n) / 32 + 2;
  for (int round = 0; round < rounds; ++round) {
    const Int a = Int::random_words(words, random_u32) % span + two;
    Int e = d;
    Int x = Int::mod_pow(a, e, n);
    if (x == one || x == minus_one) continue;
    bool witness = true;
    // Squares at most s - 1 times. Reaching n - 1 clears this base; otherwise it proves n
    // composite.
    for (int i = 1; i < s && witness; ++i) {
      Int square = two;
      x = Int::mod_pow(x, square, n);
      if (x == minus_one) witness = false;
    }
    if (witness) return false;
  }
  return true;
}

// The template bodies are defined here and not in the header, so other callers can link only
// against these two sizes.
template uint32_t mod_small(const VType::FixedInt288&, uint32_t);
template uint32_t mod_small(const VType::FixedInt2048&, uint32_t);
template bool probably_prime(const VType::FixedInt288&, int);
template bool probably_prime(const VType::FixedInt2048&, int);

}  // namespace VAuth
