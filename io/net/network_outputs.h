// The outputs that the network start-up creates: the monitor output that sends every
// monitor line as a datagram. Called once, from network_startup().
//
// Thread safety: called on whichever thread runs the network start-up first.
#pragma once

namespace VIO {

// Creates the process-wide network monitor output (registering it with the monitor
// registry) if it does not exist yet.
void create_network_outputs();

}  // namespace VIO
