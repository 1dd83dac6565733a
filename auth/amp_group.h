// The handshake's domain parameters: the two prime-order groups, the hash tags of the
// 1024-bit variant and the default account's secret.
//
// Both groups are a prime modulus p, a prime subgroup order q dividing p - 1 and a
// generator g of the order-q subgroup.
//   amp2_group()  1024-bit p, 160-bit q; built in, not configurable.
//   amp_group()   127-bit safe prime p = 2q + 1; read from "auth_prime", "auth_subprime"
//                 and "auth_generator" (number texts, whose defaults are the built-in
//                 numbers) when the group is first used; an empty value also means the
//                 built-in number.
// A service must use the same numbers as its clients.
//
// Where the built-in numbers come from. They were derived once from the seed text
// kParameterSeed by this procedure, and anyone can derive them again
// (scripts/amp_params.py does, with independent integers and hashes; the group test
// does with ours):
//   stream(label, k)       SHA-256(seed "/" label "/" be32(k) be32(j)), j = 0, 1, ...,
//                          concatenated
//   candidate(label, k, n) the first ceil(n/8) bytes of stream(label, k), big-endian,
//                          reduced mod 2^n, with bits n-1 and 0 set
//   Q  the first prime candidate("Q", k, 160), k = 0, 1, ...
//   P  for k = 0, 1, ...: X = candidate("P", k, 1024), P = X - ((X - 1) mod 2Q); the
//      first P of 1024 bits that is prime (so 2Q divides P - 1)
//   G  h^((P-1)/Q) mod P for the first h = 2, 3, ... that does not give 1
//   p  for k = 0, 1, ...: c = candidate("p", k, 127) with bit 1 also set; the first c
//      for which c and q = (c-1)/2 are both prime
//   g  the first h = 2, 3, ... with h^q mod p = 1 (a square, hence of order q)
//   Ti the first four bytes of SHA-256(seed "/T" i), big-endian, i = 1 ... 5
// "Prime" means passing trial division by the small primes and Miller-Rabin rounds.
//
// Thread safety: the groups are created once under the singleton lock and are
// read-only afterwards; any thread may use them.
#pragma once

#include <cstdint>

#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/type/fixed_int.h"

namespace VAuth {

template <class Int>
struct AmpGroup {
  Int prime;      // p
  Int subprime;   // q
  Int generator;  // g
};

using Amp2Group = AmpGroup<VType::FixedInt2048>;
using AmpSha1Group = AmpGroup<VType::FixedInt288>;

inline constexpr char kParameterSeed[] = "Vornhalt AMP domain parameters 1";

namespace amp_builtin {
inline constexpr char kAmp2Prime[] =
    "17420235799936083432914902895262419057990613623670923810759224594073889973097187422951"
    "51642383654759907182039090807768370974213968263802229177580473378835702314876132806886"
    "96142777630095335181213745591756188827768506462343630153239754871033593888755111992875"
    "356746208524630669683523317246468501374031867595073";
inline constexpr char kAmp2Subprime[] = "1323817531645817945219653837978984732887669933739";
inline constexpr char kAmp2Generator[] =
    "10453460192649143968378016164792722477026867465045315407394274601095219505260143694319"
    "63087001363944255109924139131718765854937507938956123366149309735490800577557587619310"
    "35842320044933667627144787771330715637399267782007682855967802375952259368415857674562"
    "341434161251093200733605073558977178602889050865613";
inline constexpr char kAmpPrime[] = "164866382107844755248569362130544094163";
inline constexpr char kAmpSubprime[] = "82433191053922377624284681065272047081";
inline constexpr char kAmpGenerator[] = "3";
}  // namespace amp_builtin

// The hash tags of the 1024-bit variant, appended to its hash inputs.
inline constexpr uint32_t kTagPasswordHash = 0x34d2fe8c;  // T1
inline constexpr uint32_t kTagScrambler = 0x0f09fc16;     // T2
inline constexpr uint32_t kTagClientProof = 0x9cb93d0a;   // T3
inline constexpr uint32_t kTagServerProof = 0x984bc977;   // T4
inline constexpr uint32_t kTagKey = 0x8d46ff1e;           // T5

const Amp2Group& amp2_group();
const AmpSha1Group& amp_group();

// The password of the default account and the prefix of the identity-derived ones: the
// local setting "default_credentials_secret" (its built-in value is 8 bytes). It is a
// deployment secret: never written on any channel.
SecureBuffer default_credentials_secret();

// Miller-Rabin with `rounds` bases drawn from random_u32() (after trial division by the
// primes below 2000). False for n < 2.
template <int N>
bool probably_prime(const VType::FixedInt<N>& n, int rounds);

// n mod d for a small divisor d > 0, n >= 0.
template <int N>
uint32_t mod_small(const VType::FixedInt<N>& n, uint32_t d);

}  // namespace VAuth
