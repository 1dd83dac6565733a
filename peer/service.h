// The services of the peer and how they join it.
//
// A service is one file pair in peer/ that registers itself at static initialisation:
//
//   namespace {
//   constexpr VPeer::OptionDef kPort{"finder_port", "49981", "port of the finder group"};
//   (an option that repeats a runtime parameter takes its default from VConfig::defaults)
//   int run(VPeer::PeerContext& ctx) {
//     VPeer::ShimSocket socket(ctx.faults(), "finder_responder");
//     ... bind, ctx.ready(), then loop until ctx.stopping(), waiting at most
//     ctx.poll_deadline() at a time ...
//     return 0;
//   }
//   const VPeer::ServiceRegistration registration{
//       {"finder_responder", "answers finder requests", {kPort}, &run}};
//   }  // namespace
//
// The peer program links the whole peer library, so every registration is kept. The
// frame (peer/frame.h) runs each chosen service on a thread of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <ostream>
#include <string_view>
#include <vector>

#include "vornhalt/peer/fault_shim.h"
#include "vornhalt/peer/options.h"
#include "vornhalt/thread/time.h"

namespace VPeer {

// What a running service sees of the peer.
//
// Thread safety: every operation may be called from any thread.
class PeerContext {
 public:
  // REQUIRES: options and out outlive the context.
  PeerContext(const Options& options, const FaultSettings& faults, std::ostream& out);
  PeerContext(const PeerContext&) = delete;
  PeerContext& operator=(const PeerContext&) = delete;

  const Options& options() const { return options_; }
  const FaultSettings& faults() const { return faults_; }

  // Set once the peer is asked to stop; a service then returns from its run function.
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  void request_stop() { stop_.store(true, std::memory_order_release); }
  // The deadline for one wait of a service loop: short, so that a stop is seen promptly.
  VThread::Time poll_deadline() const;

  // Writes one line (a newline is added) to the peer's output, whole and flushed.
  void print(std::string_view line);
  // Writes one line to standard error, whole.
  void diagnostic(std::string_view line);

  // A service calls this once its sockets are bound; the frame announces the peer as
  // ready once every service has.
  void ready() { ready_.fetch_add(1, std::memory_order_acq_rel); }
  int ready_count() const { return ready_.load(std::memory_order_acquire); }

 private:
  const Options& options_;
  const FaultSettings faults_;
  std::ostream& out_;
  std::mutex out_mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
};

struct ServiceDef {
  const char* name;
  const char* summary;
  std::vector<OptionDef> options;
  // Runs until ctx.stopping(); returns 0, or an exit status when the service failed.
  int (*run)(PeerContext& ctx);
};

// Registers a service for the life of the process (a static object in the service's
// file).
class ServiceRegistration {
 public:
  explicit ServiceRegistration(ServiceDef service);
};

// Every registered service, sorted by name.
std::vector<const ServiceDef*> registered_services();
const ServiceDef* find_service(std::string_view name);

}  // namespace VPeer
