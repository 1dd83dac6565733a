// The declarations of the platform's parameters with their built-in defaults.
//
// The code that reads a parameter uses the declaration here, or declares its own with
// the same name and default when it must resolve it separately (see config/parameter.h).
// Switches read before or while the global configuration is fetched are read with
// get_local(); the comment "(local)" marks them. Durations are seconds unless a line
// says otherwise; a switch is on when non-zero.
//
// "Not read": the platform's services and configuration files carry these names, so
// they are declared with their defaults (the parameter dump lists them and a
// configuration that sets them stays valid), but they tune the server side or features
// this runtime does not have, and no code here resolves them.
//
// Thread safety: as config/parameter.h.
#pragma once

#include <cstdint>

#include "vornhalt/config/parameter.h"

namespace VConfig {

// Built-in defaults that other programs of the tree repeat (the platform peer listens
// where a program sends by default): one place for both.
namespace defaults {
inline constexpr const char* kFinderGroup = "239.195.255.255";
inline constexpr int32_t kFinderPort = 49981;
inline constexpr int32_t kMulticastProxyPort = 0;
inline constexpr const char* kHealthMcastAddr = "239.255.255.252";
inline constexpr int32_t kHealthMcastPort = 12019;
inline constexpr const char* kMonitorMcastAddr = "239.255.255.254";
inline constexpr int32_t kMonitorMcastPort = 49979;
inline constexpr const char* kPlatformPrefix = "";
}  // namespace defaults

namespace params {

// Database client.
// Longest wait for one database request's answer; seconds.
inline constinit DoubleParameter database_request_timeout{"database_request_timeout", 300.0};
// Interval between the retries of one database request; seconds.
inline constinit DoubleParameter database_retry_interval{"database_retry_interval", 0.2};
// Retries without any answer before a database request fails; count.
inline constinit IntParameter database_no_response_retries{"database_no_response_retries", 5};
// Non-zero: test mode, an establisher re-announces a reload about every this many seconds.
inline constinit IntParameter database_establish_test{"database_establish_test", 0};
// Operation buffer length of the database servers; bytes. Not read.
inline constinit IntParameter database_operation_len{"database_operation_len", 1024};
// Least time between the starts of two resynchronisations of a replica; seconds.
inline constinit DoubleParameter database_resync_interval{"database_resync_interval", 1.0};

// Authentication. The group's defaults are the built-in numbers of auth/amp_group.h
// (its test checks that they agree).
// Non-zero: the SHA-1 variant of the handshake is refused.
inline constinit BoolParameter disable_amp_sha1{"disable_amp_sha1", false};
// Folder of the shared credentials file; a path. (local)
inline constinit StringParameter platform_dataset{"platform_dataset", ""};  // (local)
// p of the handshake's group; decimal number text.
inline constinit StringParameter auth_prime{"auth_prime",
                                            "164866382107844755248569362130544094163"};
// q = (p - 1) / 2 of the handshake's group; decimal number text.
inline constinit StringParameter auth_subprime{"auth_subprime",
                                               "82433191053922377624284681065272047081"};
// g, the generator of the order-q subgroup; decimal number text.
inline constinit StringParameter auth_generator{"auth_generator", "3"};
// The default account's password (8 bytes built in); a deployment secret, never printed.
inline constinit StringParameter default_credentials_secret{"default_credentials_secret",
                                                            "vh3#dFlt"};  // (local)

// Service finder.
// Multicast group of the finder protocol; host text or dotted quad.
inline constinit StringParameter finder_group{"finder_group", defaults::kFinderGroup};
// UDP port of the finder group.
inline constinit IntParameter finder_port{"finder_port", defaults::kFinderPort};
// Total time of one search; seconds.
inline constinit DoubleParameter finder_timeout{"finder_timeout", 3.0};
// Length of one request cycle of a search; seconds.
inline constinit DoubleParameter finder_retry_interval{"finder_retry_interval", 1.0};
// Listening time before a search's first request; seconds.
inline constinit DoubleParameter finder_backoff_interval{"finder_backoff_interval", 0.01};
// Multicast time-to-live at the start of a search; hops.
inline constinit IntParameter finder_min_ttl{"finder_min_ttl", 4};
// Upper bound of a search's time-to-live; hops.
inline constinit IntParameter finder_max_ttl{"finder_max_ttl", 16};
// Serial of the platform installation, source of ids' host words; text. (local)
inline constinit StringParameter platform_serial{"platform_serial", ""};  // (local)

// Reliable multicast clients and servers.
// Losses a server-side session recovers from; packets. Not read.
inline constinit IntParameter simple_srm_recoverable_loss{"simple_srm_recoverable_loss",
                                                          200};  // not read
// Longest NAK delay of the server side; microseconds. Not read.
inline constinit IntParameter simple_srm_max_nak_delay{"simple_srm_max_nak_delay",
                                                       10000000};  // not read
// Buffers of a server-side session; count. Not read.
inline constinit IntParameter simple_srm_buffers{"simple_srm_buffers", 10};  // not read
// Silence after which a multicast session has failed; seconds.
inline constinit DoubleParameter simple_srm_failure_delay{"simple_srm_failure_delay", 10.0};
// Interval of a multicast client's tick, and the longest wait of one receive; seconds.
inline constinit DoubleParameter simple_srm_tick_interval{"simple_srm_tick_interval", 0.2};
// Response size above which a server warns; bytes. Not read.
inline constinit DoubleParameter server_response_warning_size{"server_response_warning_size",
                                                              5.0e7};  // not read
// Request handlers a server runs at once; count. Not read.
inline constinit DoubleParameter server_max_handlers{"server_max_handlers", 20.0};  // not read
// Age after which a server drops an urgent request; seconds. Not read.
inline constinit DoubleParameter server_urgent_discard_age{"server_urgent_discard_age",
                                                           1.0};  // not read

// Transport.
// Largest datagram payload of a request part (a part carries 80 bytes less); bytes.
inline constinit IntParameter fragment_size{"fragment_size", 1472};
// Non-zero: local mode, nothing leaves this machine. (local)
inline constinit BoolParameter standalone_mode{"standalone_mode", false};  // (local)
// Non-zero: no-multicast mode, groups are reached through the relays. (local)
inline constinit BoolParameter no_multicast_mode{"no_multicast_mode", false};  // (local)
// Interface for outgoing multicast and of this machine; address or host text. (local)
inline constinit StringParameter platform_interface{"platform_interface", ""};  // (local)
// Non-zero: the time-to-live forced on every send to a group; hops.
inline constinit IntParameter multicast_ttl{"multicast_ttl", 0};
// Non-zero: the lock diagnostics level; also switches the "lock_debug" channel on. (local)
inline constinit IntParameter lock_debug{"lock_debug", 0};  // (local)
// Non-zero: the clock uses the performance counter. (local)
inline constinit BoolParameter use_performance_timers{"use_performance_timers", false};  // (local)
// Servers that relay multicast traffic to unicast clients; comma-separated hosts. (local)
inline constinit StringParameter server_unicast_addresses{"server_unicast_addresses",
                                                          nullptr};  // (local)
// The relays of high-bandwidth servers; comma-separated hosts. Not read.
inline constinit StringParameter high_bandwidth_server_unicast_addresses{
    "high_bandwidth_server_unicast_addresses", nullptr};  // not read
// UDP port of the relays; 0 switches relay mode off.
inline constinit IntParameter multicast_proxy_port{"multicast_proxy_port",
                                                   defaults::kMulticastProxyPort};
// Pacing rate of request parts; bytes per second.
inline constinit DoubleParameter client_max_bytes_per_second{"client_max_bytes_per_second", 6.0e6};
// Pacing rate of a server's answers; bytes per second. Not read.
inline constinit DoubleParameter server_max_bytes_per_second{"server_max_bytes_per_second",
                                                             6.0e6};  // not read
// Non-zero: servers on this machine get no faster pacing.
inline constinit BoolParameter disable_local_mode{"disable_local_mode", false};
// Pacing multiplier for servers on this machine; factor.
inline constinit IntParameter local_mode_boost{"local_mode_boost", 20};
// Non-zero: a multicast receiver sends no early NAKs.
inline constinit BoolParameter srm_disable_early_nak{"srm_disable_early_nak", false};
// NAKs without progress after which a multicast session has failed; count.
inline constinit IntParameter srm_max_nak_retries{"srm_max_nak_retries", 4};
// What one receiver keeps of packets that came early, whatever the sender's PULSE
// announces: enough for a few seconds of a busy stream while a sync holds delivery.
inline constinit IntParameter srm_max_queue_packets{"srm_max_queue_packets", 20000};
inline constinit IntParameter srm_max_queue_bytes{"srm_max_queue_bytes", 32 * 1024 * 1024};

// Health and monitor outputs.
// Destination group (or host) of health events.
inline constinit StringParameter health_mcast_addr{"health_mcast_addr", defaults::kHealthMcastAddr};
// Destination UDP port of health events; 0 switches them off.
inline constinit IntParameter health_mcast_port{"health_mcast_port", defaults::kHealthMcastPort};
// Seconds between a database replica's periodic state reports; 0: only on a change.
inline constinit DoubleParameter database_report_interval{"database_report_interval", 5.0};
// Disk latency above which a report is made at once; milliseconds, negative: never. (local)
inline constinit IntParameter disk_latency_threshold{"disk_latency_threshold", 100};  // ms (local)
// Non-zero: the network monitor output sends nothing. (local)
inline constinit BoolParameter monitor_no_network{"monitor_no_network", false};  // (local)
// Group the network monitor output sends lines to.
inline constinit StringParameter monitor_mcast_addr{"monitor_mcast_addr",
                                                    defaults::kMonitorMcastAddr};
// UDP port of monitor lines.
inline constinit IntParameter monitor_mcast_port{"monitor_mcast_port", defaults::kMonitorMcastPort};
// Not empty: monitor lines go to this host instead of both settings below. (local)
inline constinit StringParameter local_unicast_monitor_address{"local_unicast_monitor_address",
                                                               ""};  // (local)
// Not empty: monitor lines go to this host instead of the group.
inline constinit StringParameter unicast_monitor_address{"unicast_monitor_address", ""};
// UDP port used with either unicast monitor address.
inline constinit IntParameter unicast_monitor_port{"unicast_monitor_port", 0};
// Non-zero: sensors write their traces to the log. Not read (this runtime has no sensors).
inline constinit BoolParameter sensor_use_log_as_trace_dest{"sensor_use_log_as_trace_dest",
                                                            false};  // not read
// Non-zero: thread scheduling reports are made. (local)
inline constinit BoolParameter scheduler_warnings{"scheduler_warnings", true};  // (local)

// Configuration and locks.
// Non-zero: the configuration server is not looked up by its DNS name. (local)
inline constinit BoolParameter disable_dns{"disable_dns", false};  // (local)
// Non-zero: a misused read/write lock is reported. (local)
inline constinit BoolParameter rwlock_errors{"rwlock_errors", true};  // (local)
// Prefix of this installation's service names; text. (local)
inline constinit StringParameter platform_prefix{"platform_prefix",
                                                 defaults::kPlatformPrefix};  // (local)
// Non-zero: the parameters and the configuration protocol are traced. (local)
inline constinit IntParameter trace_config_protocol{"trace_config_protocol", 0};  // (local)
// The configuration server's well-known DNS name.
inline constinit StringParameter config_server_dns_name{"config_server_dns_name",
                                                        "vornhalt-config"};  // (local)
// Non-zero: the program does not ask the configuration server at all (the global
// source stays empty), e.g. where none runs.
inline constinit BoolParameter disable_global_configuration{"disable_global_configuration",
                                                            false};  // (local)
// "platform_monitor" has its two declarations in config/monitor_setting.cc.

}  // namespace params
}  // namespace VConfig
