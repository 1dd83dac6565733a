/*
 * Resolves a hive and key to a file path, then answers from that file's name and value lines.
 * registry_query and registry_enumerate both go through registry_key_file, which builds on
 * registry_root, and an empty string passed up this chain means there is no usable path. No state
 * is kept between calls, so a changed environment variable or file shows at the next one.
 */
#include "vornhalt/port/registry.h"

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "vornhalt/port/config_file.h"
#include "vornhalt/port/env.h"

namespace port {
namespace {

// Folds only A to Z, whatever the locale; bytes outside ASCII must be identical.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A variable set to the empty string counts as unset, so the caller moves on to its next choice.
std::optional<std::string> non_empty_env(const char* name) {
  std::optional<std::string> v = get_env(name);
  if (v && v->empty()) v.reset();
  return v;
}

}  // namespace

std::string registry_root(RegistryHive hive) {
  if (hive == RegistryHive::local_machine) {
    if (auto v = non_empty_env("VREGISTRY_MACHINE")) return *v;
    return "/etc/vornhalt/registry/HKEY_LOCAL_MACHINE";
  }
  if (auto v = non_empty_env("VREGISTRY_USER")) return *v;
  std::string base;
  if (auto x = non_empty_env("XDG_CONFIG_HOME")) {
    base = *x;
  } else if (auto h = non_empty_env("HOME")) {
    base = *h + "/.config";
  } else {
    return std::string();
  }
  return base + "/vornhalt/registry/HKEY_CURRENT_USER";
}

std::string registry_key_file(RegistryHive hive, std::string_view key) {
  std::string root = registry_root(hive);
  if (root.empty() || key.empty()) return std::string();
  std::string path = root;
  size_t start = 0;
  for (;;) {
    size_t end = key.find('\\', start);
    std::string_view part = key.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty part comes from a leading, trailing or doubled backslash. A slash is refused
    // because one part could then carry several path steps, such as "a/../..", past the comparison
    // with "..".
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos)
      return std::string();
    path += '/';
    path.append(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path;
}

bool registry_query(RegistryHive hive, std::string_view key, std::string_view name,
                    std::string& value) {
  std::string file = registry_key_file(hive, key);
  if (file.empty()) return false;
  bool found = false;
  std::string result;
  read_config_file(file, [&](std::string_view n, std::string_view v) {
    if (same_name(n, name)) {
      // No early stop: a later line with the same name overwrites this one.
      result.assign(v);
      found = true;
    }
  });
  // The caller's string is touched only on success, which keeps it unchanged on a miss.
  if (found) value = std::move(result);
  return found;
}

int registry_enumerate(
    RegistryHive hive, std::string_view key,
    const std::function<void(std::string_view name, std::string_view value)>& fn) {
  std::string file = registry_key_file(hive, key);
  if (file.empty()) return kRegistryKeyNotFound;
  std::vector<std::pair<std::string, std::string>> values;
  bool opened = read_config_file(file, [&](std::string_view n, std::string_view v) {
    for (auto& [name, value] : values)
      if (same_name(name, n)) {
        // Only the value is replaced; the entry keeps the position and spelling of its first line.
        value.assign(v);
        return;
      }
    values.emplace_back(n, v);
  });
  if (!opened) return kRegistryKeyNotFound;
  // Calls start after the whole file is read, since a later line may still change an earlier
  // value.
  for (const auto& [name, value] : values) fn(name, value);
  return kRegistryNoMoreItems;
}

}  // namespace port
