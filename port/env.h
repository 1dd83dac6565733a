// Environment variables of the process.
//
// Thread safety: may be called from any thread. Nothing in the runtime changes the
// environment; a program that does so while other threads read it must synchronise.
#pragma once

#include <optional>
#include <string>

namespace port {

// The value of the environment variable `name`, or nullopt when it is not set (a
// variable set to the empty string is set).
std::optional<std::string> get_env(const char* name);

// Changes the calling process's own environment; value nullopt removes the variable.
// Not safe while other threads read the environment.
void set_environment(const std::string& name, const std::optional<std::string>& value);

}  // namespace port
