/*
 * Keeps the process-wide list of services and gives running services their output and their wait
 * deadlines. Registrations append to one list, which lookups then search or sort by name. Printed
 * and diagnostic lines share one mutex, so lines from different service threads do not mix.
 */
#include "vornhalt/peer/service.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

namespace VPeer {
namespace {

// Built on first use, so that registrations from any file's static initialisation find it.
std::vector<std::unique_ptr<ServiceDef>>& registry() {
  static auto* services = new std::vector<std::unique_ptr<ServiceDef>>();
  return *services;
}

constexpr VThread::Time kPollInterval = 100 * VThread::Time{1000000};

}  // namespace

PeerContext::PeerContext(const Options& options, const FaultSettings& faults, std::ostream& out)
    : options_(options), faults_(faults), out_(out) {}

VThread::Time PeerContext::poll_deadline() const { return VThread::now() + kPollInterval; }

void PeerContext::print(std::string_view line) {
  std::lock_guard<std::mutex> hold(out_mutex_);
  out_ << line << '\n';
  out_.flush();
}

void PeerContext::diagnostic(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::lock_guard<std::mutex> hold(out_mutex_);
  std::cerr << whole;
  std::cerr.flush();
}

ServiceRegistration::ServiceRegistration(ServiceDef service) {
  // Each definition has its own heap block, so pointers handed out earlier stay valid when the
  // vector grows.
  registry().push_back(std::make_unique<ServiceDef>(std::move(service)));
}

std::vector<const ServiceDef*> registered_services() {
  std::vector<const ServiceDef*> all;
  for (const auto& s : registry()) all.push_back(s.get());
  // Names are compared as text; the bare char pointers would order by address.
  std::sort(all.begin(), all.end(), [](const ServiceDef* a, const ServiceDef* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  return all;
}

const ServiceDef* find_service(std::string_view name) {
  for (const auto& s : registry()) {
    if (name == s->name) return s.get();
  }
  return nullptr;
}

}  // namespace VPeer
