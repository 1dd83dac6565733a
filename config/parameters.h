// The declarations of the platform's parameters with their built-in defaults.
//
// The code that reads a parameter uses the declaration here, or declares its own with
// the same name and default when it must resolve it separately (see config/parameter.h).
// Switches read before or while the global configuration is fetched are read with
// get_local(); the comment "(local)" marks them. Durations are seconds.
//
// Thread safety: as config/parameter.h.
#pragma once

#include "vornhalt/config/parameter.h"

namespace VConfig::params {

// Database client.
inline constinit DoubleParameter database_request_timeout{"database_request_timeout", 300.0};
inline constinit DoubleParameter database_retry_interval{"database_retry_interval", 0.2};
inline constinit IntParameter database_no_response_retries{"database_no_response_retries", 5};
inline constinit IntParameter database_establish_test{"database_establish_test", 0};
inline constinit IntParameter database_operation_len{"database_operation_len", 1024};  // not read
// The least time between the starts of two resynchronisations of a replica.
inline constinit DoubleParameter database_resync_interval{"database_resync_interval", 1.0};

// Authentication. The group's defaults are the built-in numbers of auth/amp_group.h
// (its test checks that they agree).
inline constinit BoolParameter disable_amp_sha1{"disable_amp_sha1", false};
inline constinit StringParameter platform_dataset{"platform_dataset", ""};  // (local)
inline constinit StringParameter auth_prime{"auth_prime",
                                            "164866382107844755248569362130544094163"};
inline constinit StringParameter auth_subprime{"auth_subprime",
                                               "82433191053922377624284681065272047081"};
inline constinit StringParameter auth_generator{"auth_generator", "3"};
// The default account's password (8 bytes built in); a deployment secret, never printed.
inline constinit StringParameter default_credentials_secret{"default_credentials_secret",
                                                            "vh3#dFlt"};  // (local)

// Service finder.
inline constinit StringParameter finder_group{"finder_group", "239.195.255.255"};
inline constinit IntParameter finder_port{"finder_port", 49981};
inline constinit DoubleParameter finder_timeout{"finder_timeout", 3.0};
inline constinit DoubleParameter finder_retry_interval{"finder_retry_interval", 1.0};
inline constinit DoubleParameter finder_backoff_interval{"finder_backoff_interval", 0.01};
inline constinit IntParameter finder_min_ttl{"finder_min_ttl", 4};
inline constinit IntParameter finder_max_ttl{"finder_max_ttl", 16};
inline constinit StringParameter platform_serial{"platform_serial", ""};  // (local)

// Reliable multicast clients and servers.
inline constinit IntParameter simple_srm_recoverable_loss{"simple_srm_recoverable_loss",
                                                          200};  // not read
inline constinit IntParameter simple_srm_max_nak_delay{"simple_srm_max_nak_delay",
                                                       10000000};            // not read
inline constinit IntParameter simple_srm_buffers{"simple_srm_buffers", 10};  // not read
inline constinit DoubleParameter simple_srm_failure_delay{"simple_srm_failure_delay", 10.0};
inline constinit DoubleParameter simple_srm_tick_interval{"simple_srm_tick_interval", 0.2};
inline constinit DoubleParameter server_response_warning_size{"server_response_warning_size",
                                                              5.0e7};               // not read
inline constinit DoubleParameter server_max_handlers{"server_max_handlers", 20.0};  // not read
inline constinit DoubleParameter server_urgent_discard_age{"server_urgent_discard_age",
                                                           1.0};  // not read

// Transport.
inline constinit IntParameter fragment_size{"fragment_size", 1472};
inline constinit BoolParameter standalone_mode{"standalone_mode", false};       // (local)
inline constinit BoolParameter no_multicast_mode{"no_multicast_mode", false};   // (local)
inline constinit StringParameter platform_interface{"platform_interface", ""};  // (local)
inline constinit IntParameter multicast_ttl{"multicast_ttl", 0};
inline constinit IntParameter lock_debug{"lock_debug", 0};                               // (local)
inline constinit BoolParameter use_performance_timers{"use_performance_timers", false};  // (local)
inline constinit StringParameter server_unicast_addresses{"server_unicast_addresses",
                                                          nullptr};  // (local)
inline constinit StringParameter high_bandwidth_server_unicast_addresses{
    "high_bandwidth_server_unicast_addresses", nullptr};  // not read
inline constinit IntParameter multicast_proxy_port{"multicast_proxy_port", 0};
inline constinit DoubleParameter client_max_bytes_per_second{"client_max_bytes_per_second", 6.0e6};
inline constinit DoubleParameter server_max_bytes_per_second{"server_max_bytes_per_second",
                                                             6.0e6};  // not read
inline constinit BoolParameter disable_local_mode{"disable_local_mode", false};
inline constinit IntParameter local_mode_boost{"local_mode_boost", 20};
inline constinit BoolParameter srm_disable_early_nak{"srm_disable_early_nak", false};
inline constinit IntParameter srm_max_nak_retries{"srm_max_nak_retries", 4};
// What one receiver keeps of packets that came early, whatever the sender's PULSE
// announces: enough for a few seconds of a busy stream while a sync holds delivery.
inline constinit IntParameter srm_max_queue_packets{"srm_max_queue_packets", 20000};
inline constinit IntParameter srm_max_queue_bytes{"srm_max_queue_bytes", 32 * 1024 * 1024};

// Health and monitor outputs.
inline constinit StringParameter health_mcast_addr{"health_mcast_addr", "239.255.255.252"};
inline constinit IntParameter health_mcast_port{"health_mcast_port", 12019};
// Seconds between a database replica's periodic state reports (0: only on a change).
inline constinit DoubleParameter database_report_interval{"database_report_interval", 5.0};
inline constinit IntParameter disk_latency_threshold{"disk_latency_threshold", 100};  // ms (local)
inline constinit BoolParameter monitor_no_network{"monitor_no_network", false};       // (local)
inline constinit StringParameter monitor_mcast_addr{"monitor_mcast_addr", "239.255.255.254"};
inline constinit IntParameter monitor_mcast_port{"monitor_mcast_port", 49979};
inline constinit StringParameter local_unicast_monitor_address{"local_unicast_monitor_address",
                                                               ""};  // (local)
inline constinit StringParameter unicast_monitor_address{"unicast_monitor_address", ""};
inline constinit IntParameter unicast_monitor_port{"unicast_monitor_port", 0};
inline constinit BoolParameter sensor_use_log_as_trace_dest{"sensor_use_log_as_trace_dest",
                                                            false};             // not read
inline constinit BoolParameter scheduler_warnings{"scheduler_warnings", true};  // (local)

// Configuration and locks.
inline constinit BoolParameter disable_dns{"disable_dns", false};                 // (local)
inline constinit BoolParameter rwlock_errors{"rwlock_errors", true};              // (local)
inline constinit StringParameter platform_prefix{"platform_prefix", ""};          // (local)
inline constinit IntParameter trace_config_protocol{"trace_config_protocol", 0};  // (local)
// The configuration server's well-known DNS name.
inline constinit StringParameter config_server_dns_name{"config_server_dns_name",
                                                        "vornhalt-config"};  // (local)
// Non-zero: the program does not ask the configuration server at all (the global
// source stays empty), e.g. where none runs.
inline constinit BoolParameter disable_global_configuration{"disable_global_configuration",
                                                            false};  // (local)
// "platform_monitor" has its two declarations in config/monitor_setting.cc.

}  // namespace VConfig::params
