// For GoogleTest programs that open sockets: include this header in one test file of
// the program. Before the first test runs, the program refuses to go on (message on
// standard error, exit status 2) when an interface other than lo is visible, so that a
// test started by hand outside the private network namespace cannot reach a real
// network. Listing the tests (--gtest_list_tests) is not affected.
#pragma once

#include <gtest/gtest.h>

#include "vornhalt/port/net_host.h"

namespace port::testing_guard {

class LoopbackOnlyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { port::require_only_loopback("network test"); }
};

inline ::testing::Environment* const loopback_only_environment =
    ::testing::AddGlobalTestEnvironment(new LoopbackOnlyEnvironment);

}  // namespace port::testing_guard
