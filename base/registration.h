// The global assertion of this program's class inheritance pairs.
//
// A program of the platform declares which of its classes derive from which as pairs
// of class names (its local set), and assert_local_pairs() makes sure that the global
// inheritance database holds every one of them: it connects the replica of the
// inheritance database, drops the pairs the replica already holds and sends the rest in
// one update. The server refuses pairs that would make the inheritance graph cyclic;
// the program then ends with a fatal report (exit status 1).
//
// This program declares no pairs of its own, so the assertion connects, synchronises
// and finds nothing to send. A program with classes of its own calls add_local_pair
// once per (class, base class) before the assertion.
//
// Lines go to the "inheritance" channel, each beginning "client: ".
//
// Thread safety: add_local_pair may be called from any thread; assert_local_pairs runs
// on the main thread at start and holds the local set's write lock throughout.
#pragma once

#include <string_view>

namespace VBase {

void add_local_pair(std::string_view derived, std::string_view base);

void assert_local_pairs();

// Whether the assertion has run.
bool local_pairs_asserted();

}  // namespace VBase
