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

// Leaf 1 ECX: the system saves extended state (XSAVE enabled); leaf 7 EBX: AVX2; leaf 7
// ECX: the vector AES instructions.
constexpr unsigned kOsxsave = 1u << 27;
constexpr unsigned kAvx = 1u << 28;
constexpr unsigned kAvx2 = 1u << 5;
constexpr unsigned kVaes = 1u << 9;

bool detect_vaes() {
  if (!detect_aes() || !leaf1_has(kOsxsave | kAvx) || !leaf7_has(kAvx2)) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || (ecx & kVaes) == 0) return false;
  // The system must save the SSE and AVX registers across switches (XCR0 bits 1, 2).
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 6u) == 6u;
}
#else
bool detect_aes() { return false; }
bool detect_sha() { return false; }
bool detect_vaes() { return false; }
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

bool cpu_has_vaes() {
  static const bool has = detect_vaes();
  return has;
}

}  // namespace port
