#include "vornhalt/io/net/network_mode.h"

#include <atomic>
#include <bit>
#include <memory>
#include <string_view>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/io/net/network_outputs.h"
#include "vornhalt/port/env.h"
#include "vornhalt/thread/lock_order.h"
#include "vornhalt/thread/singleton.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/util/monitor.h"

namespace VIO {
namespace {

namespace params = VConfig::params;

void write_lock_diagnostic(std::string_view text) {
  VUtil::MonitorLine(VUtil::channels::lock_debug()) << text;
}

std::unique_ptr<NetworkMode> compute_mode() {
  auto mode = std::make_unique<NetworkMode>();
  mode->local_mode = params::standalone_mode.get_local() || port::get_env("VLOCALMODE").has_value();
  mode->no_multicast = params::no_multicast_mode.get_local();
  const int level = params::lock_debug.get_local();
  if (level != 0) {
    VThread::set_lock_diagnostic_hook(&write_lock_diagnostic);
    VUtil::channels::lock_debug().instance().enabled.store(true, std::memory_order_relaxed);
    VThread::set_lock_debug_level(level);
  }
  mode->initialised = true;
  return mode;
}

constinit VThread::Singleton<NetworkMode> the_mode;

// The interface choice: plain process-wide values (atomics only so that a racing first
// query is well defined).
std::atomic<uint32_t> chosen_interface{0};
std::atomic<uint32_t> host_address_value{0};
std::atomic<bool> interface_chosen{false};

std::atomic<bool> started{false};

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// The stored bytes read as a little-endian unsigned integer, as the line prints them.
uint32_t stored_bytes_value(uint32_t address) {
  return std::endian::native == std::endian::little ? address : __builtin_bswap32(address);
}

void choose(uint32_t address) {
  chosen_interface.store(address, std::memory_order_relaxed);
  host_address_value.store(address, std::memory_order_relaxed);
  interface_chosen.store(true, std::memory_order_release);
}

}  // namespace

const NetworkMode& network_mode() { return the_mode.get(&compute_mode); }

uint32_t multicast_interface() {
  auto& udp = VUtil::channels::udp();
  if (!interface_chosen.load(std::memory_order_acquire)) {
    if (network_mode().local_mode) {
      choose(ipv4(127, 0, 0, 1));
    } else if (const char* wanted = text_or_empty(params::platform_interface.get_local());
               *wanted != '\0') {
      if (VUtil::MonitorLine line{udp})
        line << "Using config parameter platform_interface " << wanted;
      choose(resolve_host(wanted).address);
    } else {
      if (VUtil::MonitorLine line{udp}) line << "Using any multicast interface";
      choose(0);
    }
  }
  const uint32_t chosen = chosen_interface.load(std::memory_order_relaxed);
  if (VUtil::MonitorLine line{udp}) line << "Multicast interface " << stored_bytes_value(chosen);
  return chosen;
}

uint32_t local_host_address() { return host_address_value.load(std::memory_order_relaxed); }

void use_configuration_interface(uint32_t interface_address) {
  if (network_mode().local_mode) return;
  if (*text_or_empty(params::platform_interface.get_local()) != '\0') return;
  choose(interface_address);
  auto& udp = VUtil::channels::udp();
  if (VUtil::MonitorLine line{udp})
    line << "Using configuration client derived interface " << address_text(interface_address);
}

uint32_t loopback_broadcast() {
  static const uint32_t address = ipv4(127, 255, 255, 255);
  return address;
}

void network_startup() {
  // The flag is set first, so that what the start-up creates may itself look up
  // addresses (which calls back here) without recursing.
  if (started.load(std::memory_order_acquire)) return;
  if (started.exchange(true, std::memory_order_acq_rel)) return;
  create_network_outputs();
  VThread::use_performance_timers.store(params::use_performance_timers.get_local(),
                                        std::memory_order_relaxed);
}

}  // namespace VIO
