// The hook through which the configuration store reaches the global source (the map
// served by the platform's configuration server), which lives in a layer above.
//
// Until a lookup is installed, the global source holds nothing: a lookup that may use
// it finds nothing there, returns at once and touches no network.
//
// Thread safety: install the lookup once, before or while other threads look names up;
// the installed function must be callable from any thread (its first call may block
// for as long as the fetch of the global configuration takes).
#pragma once

#include <string>
#include <string_view>

namespace VConfig {

// Returns true and sets value when the global source holds name.
using GlobalLookup = bool (*)(std::string_view name, std::string& value);

// Installs (or, with nullptr, removes) the global source.
void set_global_lookup(GlobalLookup lookup);

// Asks the installed global source; false when none is installed.
bool global_lookup(std::string_view name, std::string& value);

}  // namespace VConfig
