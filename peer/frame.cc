#include "vornhalt/peer/frame.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "vornhalt/io/net/multicast_monitor_output.h"
#include "vornhalt/peer/fault_shim.h"
#include "vornhalt/peer/options.h"
#include "vornhalt/peer/service.h"
#include "vornhalt/port/env.h"
#include "vornhalt/port/stop_signals.h"
#include "vornhalt/thread/time.h"

namespace VPeer {
namespace {

// Searches every registered service, so an option is accepted even when its service is not among
// those chosen to run.
bool known_option(std::string_view name) {
  for (const OptionDef& o : FaultSettings::options()) {
    if (name == o.name) return true;
  }
  for (const ServiceDef* s : registered_services()) {
    for (const OptionDef& o : s->options) {
      if (name == o.name) return true;
    }
  }
  return false;
}

void describe_options(std::ostringstream& out, const std::vector<OptionDef>& options,
                      std::set<std::string_view>& shown) {
  for (const OptionDef& o : options) {
    // An option listed by several services is printed once, under the first of them. The set holds
    // views of the names, so the names must outlive it.
    if (!shown.insert(o.name).second) continue;
    out << "    --" << o.name << " (default " << o.default_value << ")\n        " << o.help << "\n";
  }
}

struct Running {
  const ServiceDef* service;
  std::thread thread;
  std::atomic<bool> done{false};
  int status = 0;
};

}  // namespace

std::string usage() {
  std::ostringstream out;
  std::set<std::string_view> shown;
  out << "usage: platform_peer [--config=FILE] [--NAME=VALUE ...] [SERVICE ...]\n"
         "  Runs the named services (all of them when none is named) until SIGINT or SIGTERM.\n"
         "  An option's value comes from the command line, else from the configuration\n"
         "  sources (FILE given by --config or VCONFIG), else its default.\n"
         "usage: platform_peer stored-form USER SALT [sha256|sha1]\n"
         "  Prints the stored form of USER's password (asked for without echo) for a user table.\n"
         "usage: platform_peer control [--db_control_port=N] COMMAND [WORD ...]\n"
         "  Sends a command to the database service's control port and prints the answer.\n"
         "  fault shim (every datagram of every service):\n";
  describe_options(out, FaultSettings::options(), shown);
  for (const ServiceDef* s : registered_services()) {
    out << "  " << s->name << ": " << s->summary << "\n";
    describe_options(out, s->options, shown);
  }
  return out.str();
}

int peer_main(const std::vector<std::string>& args) {
  std::string error;
  std::optional<Options> options = Options::parse(args, &known_option, error);
  if (!options) {
    std::cerr << "platform_peer: " << error << "\n" << usage();
    return 2;
  }
  if (options->help()) {
    std::cout << usage();
    return 0;
  }
  // Before the configuration store exists, so that the store reads this file.
  if (!options->config_file().empty()) port::set_environment("VCONFIG", options->config_file());

  // One prefix for every service, and for what the runtime's own code sends on their
  // behalf (the transaction stream's platform tag reads VPREFIX).
  const std::string prefix = options->platform_prefix();
  port::set_environment("VPREFIX", prefix);
  options->set("platform_prefix", prefix);

  std::vector<const ServiceDef*> chosen;
  for (const std::string& name : options->services()) {
    if (name == "all") {
      chosen = registered_services();
      break;
    }
    const ServiceDef* s = find_service(name);
    if (s == nullptr) {
      std::cerr << "platform_peer: no service named " << name << "\n" << usage();
      return 2;
    }
    chosen.push_back(s);
  }
  if (options->services().empty()) chosen = registered_services();

  FaultSettings faults = FaultSettings::from_options(*options);
  if (faults.any()) {
    if (faults.seed == 0) faults.seed = static_cast<uint64_t>(VThread::now()) | 1;
    std::cerr << "platform_peer: fault shim " << faults.describe() << std::endl;
  }

  // The peer's own monitor lines stay local: sent to the monitor group they would reach
  // its collector, whose receive lines would be sent again, without end.
  VIO::MulticastMonitorOutput::instance().suppress(true);

  // Blocked before any thread starts, so the signals reach only the wait below.
  port::block_stop_signals();
  PeerContext ctx(*options, faults, std::cout);
  std::vector<std::unique_ptr<Running>> running;
  for (const ServiceDef* s : chosen) {
    auto r = std::make_unique<Running>();
    r->service = s;
    Running* raw = r.get();
    r->thread = std::thread([raw, &ctx] {
      raw->status = raw->service->run(ctx);
      raw->done.store(true, std::memory_order_release);
    });
    running.push_back(std::move(r));
  }

  bool announced = false;
  for (;;) {
    const int sig = port::wait_for_stop_signal(50);
    if (sig != 0) {
      ctx.diagnostic("platform_peer: stopping on signal " + std::to_string(sig));
      break;
    }
    if (!announced && ctx.ready_count() >= static_cast<int>(running.size())) {
      ctx.diagnostic("platform_peer: ready");
      announced = true;
    }
    bool all_done = true;
    for (const auto& r : running) all_done = all_done && r->done.load(std::memory_order_acquire);
    if (all_done) break;
  }
  ctx.request_stop();
  int status = 0;
  for (auto& r : running) {
    r->thread.join();
    if (status == 0 && r->status != 0) {
      ctx.diagnostic(std::string("platform_peer: ") + r->service->name + " failed with status " +
                     std::to_string(r->status));
      status = r->status;
    }
  }
  return status;
}

}  // namespace VPeer
