// The diagnostic listing of every parameter the process knows of, written once the
// global configuration has arrived when the local switch "trace_config_protocol" is on.
//
// On the monitor channel "trace_config_protocol" (each line only while the channel is
// enabled):
//   machine source: <machine file>       (only if a machine file was read)
//   registry source: <registry key>
//   override source: <override file>     (only if an override file was read)
//   configuration parameters:
//      <name> -> <value> (<default|machine|registry|global|override>)    one per name
//   completed
// The names are those given, those of both files and the registry key's value names
// (except names beginning with "#"), each once, in byte order. Each is resolved as a
// string with the global source allowed. The channel is switched on before the
// parameter lines and again before "completed". The registry enumeration's final status
// code is printed on standard output.
//
// Thread safety: any thread; meant to be called once.
#pragma once

#include <set>
#include <string>

namespace VConfig {

class ConfigStore;

// Does nothing unless "trace_config_protocol" is non-zero.
void dump_parameters(const std::set<std::string>& names);

// The listing for store, whatever the switch says (tests, tools).
void write_parameter_dump(const ConfigStore& store, const std::set<std::string>& names);

}  // namespace VConfig
