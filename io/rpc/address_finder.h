// AddressFinder: how a client learns the address of the peer it talks to.
//
// The request client asks find() before each invocation and calls invalidate(true)
// when the peer stops answering, so that the next find() looks again.
//
// Thread safety: an AddressFinder belongs to one client and is used by one thread at a
// time.
#pragma once

#include "vornhalt/io/net/inet_address.h"

namespace VIO {

class AddressFinder {
 public:
  AddressFinder() = default;
  AddressFinder(const AddressFinder&) = delete;
  AddressFinder& operator=(const AddressFinder&) = delete;
  virtual ~AddressFinder() = default;

  // The peer's address in `address`; true when one is known.
  virtual bool find(InetAddress& address) = 0;

  // stale: forget the address, so that the next find() searches again. Not stale: take
  // the stored address as known without a search.
  virtual void invalidate(bool stale) = 0;
};

}  // namespace VIO
