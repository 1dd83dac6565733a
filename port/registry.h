// The registry: a read-only, file-backed store of named values under keys.
//
// There are two hives. Each has a root folder:
//   local_machine  $VREGISTRY_MACHINE, else /etc/vornhalt/registry/HKEY_LOCAL_MACHINE
//   current_user   $VREGISTRY_USER, else $XDG_CONFIG_HOME/vornhalt/registry/HKEY_CURRENT_USER
//                  ($XDG_CONFIG_HOME defaulting to $HOME/.config)
// A key is a path of names separated by "\" (as "Software\Vornhalt 3"); it is stored as
// the file of that relative path under the hive's root, each "\" becoming a folder
// separator ("<root>/Software/Vornhalt 3"). The file holds the key's values as
// "name: value" lines in the configuration file form (port/config_file.h). Value names
// match without regard to ASCII case; when a file holds a name twice, the later line
// wins. Key names are file names and therefore match exactly.
//
// Nothing is cached: every query reads the key's file afresh. A missing root, key or
// value is simply not found.
//
// Thread safety: any thread may call these functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace port {

enum class RegistryHive { local_machine, current_user };

// Status codes of an enumeration, the values the platform's own tools print.
inline constexpr int kRegistryKeyNotFound = 2;
inline constexpr int kRegistryNoMoreItems = 259;

// The root folder of the hive, as it would be used now (the environment is read at
// every call). Empty when it cannot be determined (no home folder).
std::string registry_root(RegistryHive hive);

// The file that holds the key; empty when the key is not a valid relative path (an
// empty name, "." or ".." among its parts) or the root is unknown.
std::string registry_key_file(RegistryHive hive, std::string_view key);

// Looks up the value `name` of the key. Returns false when the key or the value does
// not exist, leaving value unchanged.
bool registry_query(RegistryHive hive, std::string_view key, std::string_view name,
                    std::string& value);

// Calls fn once for each value of the key (each name once, with the value a query
// would return, in order of first appearance). Returns kRegistryNoMoreItems when the
// enumeration ran to its end, kRegistryKeyNotFound when the key does not exist.
int registry_enumerate(
    RegistryHive hive, std::string_view key,
    const std::function<void(std::string_view name, std::string_view value)>& fn);

}  // namespace port
