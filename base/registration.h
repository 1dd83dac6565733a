// The global assertion of this program's class inheritance pairs.
//
// assert_local_pairs() is the first thing a program of the platform runs: it makes
// sure that the global inheritance database holds every pair of the program's local
// set. This program declares no pairs of its own; until the inheritance database
// client is built the assertion does nothing.
//
// Thread safety: call it from the main thread at start.
#pragma once

namespace VBase {

void assert_local_pairs();

}  // namespace VBase
