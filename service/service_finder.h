// ServiceFinder: a client's handle on the address of the service it uses, by name.
//
// find() answers from the address found last; only the first call, and the first
// after invalidate(true) or a change of name, searches. A name that is itself an
// address literal (below) is taken as the address without any traffic; any other
// name is looked up through the process's finder (io/finder/finder.h), using the sender's
// host of the response. With retry_forever, find() searches until it succeeds.
//
// Address literal: a name made only of digits and dots up to a ":", and a port after
// it, "10.0.0.5:7000". The host part may be empty (":7000", this machine). The port is
// the decimal number the text after ":" starts with. A literal whose host resolves
// to address 0 ("0.0.0.0:7000") is not a literal; nor is a name without a ":" or with
// any other character before it.
//
// Thread safety: none. The owning client uses it from one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "vornhalt/io/finder/finder.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/rpc/address_finder.h"

namespace VService {

// The address of an address-literal name; false (address untouched) for any other
// name, also for a literal whose host gives address 0.
bool address_literal(std::string_view name, VIO::InetAddress& address);

class ServiceFinder : public VIO::AddressFinder {
 public:
  ServiceFinder(std::string name, bool retry_forever);
  // Searches through `finder` instead of the process's (tests).
  // REQUIRES: finder outlives this object.
  ServiceFinder(std::string name, bool retry_forever, VIO::Finder& finder);

  // False at once, `address` untouched, for an empty name.
  bool find(VIO::InetAddress& address) override;
  void invalidate(bool stale) override;

  // A different name is stored and forgets the address; the same name changes nothing.
  void set_name(const std::string& name);
  std::string name() const { return name_; }

  bool found() const { return found_; }
  bool literal() const { return literal_; }

 private:
  VIO::Finder& finder() { return finder_ != nullptr ? *finder_ : VIO::Finder::instance(); }

  std::string name_;
  const bool retry_forever_;
  bool found_ = false;
  VIO::InetAddress address_;
  bool literal_ = false;
  VIO::Finder* const finder_ = nullptr;
};

}  // namespace VService
