/*
 * Wraps the C library's environment calls in std::string and std::optional, copying each value out
 * so that later changes cannot alter it.
 */
#include "vornhalt/port/env.h"

#include <cstdlib>

namespace port {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void set_environment(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace port
