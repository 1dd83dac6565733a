/*
 * Answers small requests chosen by their first byte and registers that handler as a peer service.
 * run() binds the request server, advertises its port under the configured name, reports ready and
 * then serves until the context is stopping. The request builders and pattern() use the byte
 * layout that handle() reads and writes, so a client can form requests and check the replies.
 */
#include "vornhalt/peer/test_service.h"

#include <algorithm>
#include <string>

#include "vornhalt/peer/finder_responder.h"
#include "vornhalt/peer/service.h"

namespace VPeer {

Reply TestService::handle(const RequestContext& context, std::span<const uint8_t> request) {
  calls_.fetch_add(1, std::memory_order_relaxed);
  if (request.empty()) return Reply::response({});
  switch (request[0]) {
    case kEcho:
      return Reply::response({request.begin() + 1, request.end()});
    case kBytes: {
      // The operation byte plus four length bytes; bytes beyond the fifth are ignored.
      if (request.size() < 5) return Reply::response({});
      // Widened before shifting, so a high first byte cannot overflow a signed int. Bytes 0, 0, 1,
      // 2 give 258.
      const uint32_t n = (uint32_t{request[1]} << 24) | (uint32_t{request[2]} << 16) |
                         (uint32_t{request[3]} << 8) | request[4];
      return Reply::response(pattern(n));
    }
    case kBackoff:
      return Reply::backoff();
    default:
      return Reply::response({});
  }
}

std::vector<uint8_t> TestService::pattern(uint32_t n) {
  std::vector<uint8_t> out(n);
  // The cast keeps the low byte: i = 8 gives 255, i = 9 gives 286 - 256 = 30.
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

std::vector<uint8_t> TestService::echo_request(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out(bytes.size() + 1);
  out[0] = kEcho;
  std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
  return out;
}

std::vector<uint8_t> TestService::bytes_request(uint32_t n) {
  return {kBytes, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

namespace {

int run(PeerContext& ctx) {
  TestService service;
  RequestServer server(service, ctx.faults(), "test_service",
                       RequestServerSettings::from_options(ctx.options()));
  const int32_t port = ctx.options().integer(kTestServicePort);
  if (!server.bind(static_cast<uint16_t>(port))) {
    ctx.diagnostic("test_service: cannot bind port " + std::to_string(port));
    return 1;
  }
  const std::string name = ctx.options().text(kTestServiceName);
  // Advertises again under the same name, so lookups follow the server to its new port.
  server.set_on_moved([&ctx, name](uint16_t moved) {
    advertise_service(name, moved);
    ctx.print("test_service: moved to port " + std::to_string(moved));
  });
  advertise_service(name, server.port());
  ctx.print("test_service: serving " + name + " on port " + std::to_string(server.port()));
  ctx.ready();
  // Nothing sets this flag; the loop ends through ctx.stopping(), tested between run_until()
  // calls.
  std::atomic<bool> never{false};
  while (!ctx.stopping()) server.run_until(ctx.poll_deadline(), &never);
  return 0;
}

std::vector<OptionDef> service_options() {
  std::vector<OptionDef> out{kTestServicePort, kTestServiceName};
  for (const OptionDef& o : RequestServerSettings::options()) out.push_back(o);
  return out;
}

const ServiceRegistration registration{
    {"test_service", "the request protocol's test service (echo, N bytes, BACKOFF)",
     service_options(), &run}};

}  // namespace
}  // namespace VPeer
