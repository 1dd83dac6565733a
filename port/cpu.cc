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

}  // namespace

bool cpu_has_aes() {
  static const bool has = detect_aes();
  return has;
}

}  // namespace port
