// Finder: the process's client of the finder protocol, which turns a service name into
// the service's UDP address (io/finder/finder_packet.h has the datagram).
//
// A search builds the full name (the platform prefix, cut to 15 bytes, then the
// service name) and, on a socket of its own:
//   1. without relays, joins the finder group and first only listens for
//      `backoff_interval`: a response to another client's request for the same name
//      ends the search at once, without a request;
//   2. then runs request cycles of `retry_interval` each until `timeout` has passed
//      since the start: each cycle sends a request and receives until the cycle ends,
//      skipping responses for other names. The first cycle's request goes out with
//      time-to-live 16 (the join sets it; with relays, min_ttl), each later one with
//      twice the last, from min_ttl up, capped at max_ttl. With the defaults (3 s, 1 s)
//      a search makes three cycles.
// With relays (the `proxies` of server_unicast_addresses on multicast_proxy_port) the
// socket is an ephemeral one, there is no listening phase, and every request carries
// this machine's address and the socket's port as its reply address and goes to the
// group and to each relay.
//
// The address found is the one the response names; with use_sender_address its host
// part is the response's sender (a service that advertises 0.0.0.0 means itself).
// The search is traced on "advert"; a socket that cannot be bound is reported on
// "warning" and costs a one-second pause, so that callers that retry do so at most
// once a second.
//
// Thread safety: find() may be called from any thread; searches run one at a time
// (the finder's lock is held for the whole of each), so a search can wait for the
// others' timeouts.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/udp_socket.h"
#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"

namespace VIO {

inline constexpr size_t kFinderPrefixMax = 15;

// The platform prefix cut to at most kFinderPrefixMax bytes and at its first zero byte,
// followed by `name`.
std::string finder_full_name(std::string_view prefix, std::string_view name);

struct FinderSettings {
  VThread::Time backoff_interval = 0;
  VThread::Time timeout = 0;
  VThread::Time retry_interval = 0;
  InetAddress group;
  std::set<InetAddress> proxies;  // empty: no relays
  std::string prefix;             // cut by finder_full_name
  // Time-to-live bounds; 0 reads finder_min_ttl / finder_max_ttl at each search.
  int min_ttl = 0;
  int max_ttl = 0;

  // From the parameters finder_backoff_interval, finder_timeout, finder_retry_interval,
  // finder_group and finder_port, the relays of multicast_proxy_port, and the
  // platform prefix; min_ttl and max_ttl left to each search.
  static FinderSettings from_parameters();
};

class Finder {
 public:
  explicit Finder(FinderSettings settings);
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // The process's finder, created on first use from FinderSettings::from_parameters().
  static Finder& instance();

  // Searches for `name` (without prefix). True with the service's address in `out`.
  // On false, `out` holds the address of the last valid response received, whatever
  // its name, or its earlier value; callers use it only on true.
  bool find(const std::string& name, InetAddress& out, bool use_sender_address) EXCLUDES(lock_);

  const FinderSettings& settings() const { return settings_; }

 private:
  int min_ttl() const;
  int max_ttl() const;
  void request(UDPSocket& socket, const std::string& full_name, const InetAddress& destination,
               const InetAddress& reply) REQUIRES(lock_);
  // Receives one datagram before `deadline`. False when none came. For a valid
  // response, `name` and `address` are its name and address; otherwise name is empty.
  bool receive(UDPSocket& socket, VThread::Time deadline, std::string& name, InetAddress& address,
               bool use_sender) REQUIRES(lock_);

  const FinderSettings settings_;
  VThread::Mutex lock_;
  VType::DynamicMemoryBuffer buffer_ GUARDED_BY(lock_){2048};
};

}  // namespace VIO
