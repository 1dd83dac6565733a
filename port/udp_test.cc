/*
 * Checks net_result row by row: the kind it chooses and the errno value it hands back.
 */
#include "vornhalt/port/udp.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace port {
namespace {

TEST(Udp, ErrorNumbersMapToTheRuntimesKinds) {
  // EMSGSIZE is expected as other; only receive_datagram pairs it with truncated.
  struct Case {
    int os_error;
    NetError error;
  } cases[] = {
      {0, NetError::none},
      {EAGAIN, NetError::would_block},
      {EWOULDBLOCK, NetError::would_block},
      {ENOBUFS, NetError::no_buffers},
      {EADDRINUSE, NetError::address_in_use},
      {EACCES, NetError::access_denied},
      {EPERM, NetError::access_denied},
      {EMSGSIZE, NetError::other},
      {ENETUNREACH, NetError::other},
  };
  for (const Case& c : cases) {
    // Adds the errno value to a failure, showing which row broke.
    SCOPED_TRACE(c.os_error);
    const NetResult r = net_result(c.os_error);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.os_error, c.os_error);
  }
}

}  // namespace
}  // namespace port
