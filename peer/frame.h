// The peer program's frame: options, the choice of services, running them, the stop.
//
//   platform_peer [--config=FILE] [--NAME=VALUE ...] [SERVICE ...]
//
// Runs the named services (every registered one when none is named, or for "all"),
// each on a thread of its own, until SIGINT or SIGTERM asks for a stop or every
// service has ended. Writes "platform_peer: ready" on standard error once every
// service has bound its sockets (tests wait for it), and the fault shim's seed when
// faults are on, so a run can be replayed with --fault_seed. Exit status: 0 after a
// clean stop, 2 for a bad command line, else the first failing service's status.
//
// Thread safety: peer_main runs on the main thread, once.
#pragma once

#include <string>
#include <vector>

namespace VPeer {

// args: the command line without the program name.
int peer_main(const std::vector<std::string>& args);

// The usage text: the command line, the services and every option with its default.
std::string usage();

}  // namespace VPeer
