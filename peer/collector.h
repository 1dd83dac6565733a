// The collector: watches what running programs report on the network.
//
// It listens on the monitor group and port and on the health group and port (the
// runtime's parameters monitor_mcast_addr, monitor_mcast_port, health_mcast_addr,
// health_mcast_port, read as peer options) and prints on the peer's output
//   - each monitor datagram as its text, e.g.   udp: started
//   - each health event as one line of typed fields, e.g.
//       health from 127.0.0.1:40001: file="a.dat" operation="WriteFile"
//       disk_latency_milliseconds=2000.0
// and, unless --plain 1, a table of the database replicas from their reports
// (peer/replica_table.h) every second in which a report came, each line as
//       replicas: 10.0.0.2  4711 in_step  1500  0 match
// A port of 0 switches that half off. Datagrams that are malformed (see
// peer/collector_format.h) or too large to read whole are dropped with one line on
// standard error each.
//
// Thread safety: run by the frame on a thread of its own; the health half runs on a
// second thread.
#pragma once

#include <cstdint>
#include <span>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/peer/options.h"

namespace VPeer {

class PeerContext;

inline constexpr OptionDef kMonitorAddr{"monitor_mcast_addr", VConfig::defaults::kMonitorMcastAddr,
                                        "group (or address) the collector reads monitor lines on"};
inline constexpr OptionDef kMonitorPort{"monitor_mcast_port",
                                        kDecimalText<VConfig::defaults::kMonitorMcastPort>.data(),
                                        "port of monitor lines (0: not collected)"};
inline constexpr OptionDef kHealthAddr{"health_mcast_addr", VConfig::defaults::kHealthMcastAddr,
                                       "group (or address) the collector reads health events on"};
inline constexpr OptionDef kHealthPort{"health_mcast_port",
                                       kDecimalText<VConfig::defaults::kHealthMcastPort>.data(),
                                       "port of health events (0: not collected)"};
inline constexpr OptionDef kPlain{"plain", "0",
                                  "1: print only the received lines, no table of replicas"};

// Prints one received monitor datagram, or reports it as dropped.
void collect_monitor_datagram(PeerContext& ctx, std::span<const uint8_t> datagram,
                              const VIO::InetAddress& from);
class ReplicaTable;
// Prints one received health event, or reports it as dropped; a replica's or the
// service's report also goes into `table` when there is one.
void collect_health_event(PeerContext& ctx, std::span<const uint8_t> datagram,
                          const VIO::InetAddress& from, ReplicaTable* table = nullptr);

int run_collector(PeerContext& ctx);

}  // namespace VPeer
