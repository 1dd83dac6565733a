#include "vornhalt/service/service_finder.h"

#include <cstdlib>

namespace VService {

namespace {

// The port as C's atoi reads it (leading blanks, a sign, digits), kept in range where
// atoi's overflow would be undefined, and then taken modulo 2^16 like the port field.
uint16_t port_of(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<uint16_t>(static_cast<int>(value));
}

}  // namespace

bool address_literal(std::string_view name, VIO::InetAddress& address) {
  const size_t colon = name.find_first_not_of("0123456789.");
  if (colon == std::string_view::npos || name[colon] != ':') return false;
  const VIO::InetAddress literal(name.substr(0, colon),
                                 port_of(std::string(name.substr(colon + 1))));
  if (literal.address == 0) return false;
  address = literal;
  return true;
}

ServiceFinder::ServiceFinder(std::string name, bool retry_forever)
    : name_(std::move(name)), retry_forever_(retry_forever) {}

ServiceFinder::ServiceFinder(std::string name, bool retry_forever, VIO::Finder& finder)
    : name_(std::move(name)), retry_forever_(retry_forever), finder_(&finder) {}

bool ServiceFinder::find(VIO::InetAddress& address) {
  if (name_.empty()) return false;
  if (!found_) {
    literal_ = address_literal(name_, address_);
    if (literal_) {
      found_ = true;
    } else {
      do {
        found_ = finder().find(name_, address_, true);
      } while (retry_forever_ && !found_);
    }
  }
  address = address_;
  return found_;
}

void ServiceFinder::invalidate(bool stale) { found_ = !stale; }

void ServiceFinder::set_name(const std::string& name) {
  if (name == name_) return;
  name_ = name;
  found_ = false;
}

}  // namespace VService
