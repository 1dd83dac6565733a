#include "vornhalt/port/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace port {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// Feature bits of leaf 1 (in ECX). Both hardware cores use SSSE3 and SSE4.1 beside
// their own instructions.
constexpr unsigned kSsse3 = 1u << 9;
constexpr unsigned kSse41 = 1u << 19;
constexpr unsigned kAes = 1u << 25;
// Leaf 7, sub-leaf 0 (in EBX).
constexpr unsigned kSha = 1u << 29;

bool leaf1_has(unsigned ecx_bits) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & ecx_bits) == ecx_bits;
}

bool leaf7_has(unsigned ebx_bits) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & ebx_bits) == ebx_bits;
}

bool detect_aes() { return leaf1_has(kSsse3 | kSse41 | kAes); }
bool detect_sha() { return leaf1_has(kSsse3 | kSse41) && leaf7_has(kSha); }
#else
bool detect_aes() { return false; }
bool detect_sha() { return false; }
#endif

}  // namespace

bool cpu_has_sha() {
  static const bool has = detect_sha();
  return has;
}

bool cpu_has_aes() {
  static const bool has = detect_aes();
  return has;
}

}  // namespace port
