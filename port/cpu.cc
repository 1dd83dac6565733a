#include "port/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace port {
namespace {

bool detect_aes() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kSsse3 = 1u << 9;
  constexpr unsigned kSse41 = 1u << 19;
  constexpr unsigned kAes = 1u << 25;
  constexpr unsigned kNeed = kSsse3 | kSse41 | kAes;
  return (ecx & kNeed) == kNeed;
#else
  return false;
#endif
}

bool detect_sha() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kSsse3 = 1u << 9;
  constexpr unsigned kSse41 = 1u << 19;
  if ((ecx & (kSsse3 | kSse41)) != (kSsse3 | kSse41)) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kSha = 1u << 29;
  return (ebx & kSha) != 0;
#else
  return false;
#endif
}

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
