#include "vornhalt/port/env.h"

#include <cstdlib>

namespace port {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace port
