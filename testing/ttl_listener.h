// TtlListener: a receiver of multicast datagrams that also reports the time-to-live
// each arrived with, for tests that check what a sender set.
//
// It binds its port with address reuse, so it shares the port with the sockets under
// test, and joins the group on the default interface.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace port {

class TtlListener {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    int ttl = -1;            // -1 when the stack did not report it
    uint32_t from = 0;       // sender address, network order
    uint16_t from_port = 0;  // sender port, host order
  };

  // group: network order; port: host order.
  TtlListener(uint32_t group, uint16_t port);
  ~TtlListener();
  TtlListener(const TtlListener&) = delete;
  TtlListener& operator=(const TtlListener&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The next datagram, waiting up to timeout_ms; nullopt when none came.
  std::optional<Datagram> receive(int timeout_ms);

 private:
  int fd_ = -1;
};

}  // namespace port
