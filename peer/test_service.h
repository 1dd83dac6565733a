// The test service: a request handler that lets the request protocol be exercised
// before any real service exists.
//
// A request is one operation byte and its argument:
//   'E' bytes...   echo: the response is the bytes after the operation byte;
//   'N' uint32 n   the response is n bytes (big-endian n), byte i = (i * 31 + 7) & 0xFF;
//   'B'            answer BACKOFF.
// Anything else (an empty request included) gets an empty response.
//
// As a peer service ("test_service") it serves on test_service_port and is found under
// test_service_name (without the platform prefix) through the finder responder; the
// request server's options and knobs apply to it.
//
// Thread safety: handle() runs on the server's thread; calls() may be read anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "vornhalt/peer/request_server.h"

namespace VPeer {

inline constexpr OptionDef kTestServicePort{"test_service_port", "49990",
                                            "port of the request protocol's test service"};
inline constexpr OptionDef kTestServiceName{"test_service_name", "RequestTest",
                                            "name the finder responder answers for it"};

class TestService : public RequestHandler {
 public:
  static constexpr uint8_t kEcho = 'E';
  static constexpr uint8_t kBytes = 'N';
  static constexpr uint8_t kBackoff = 'B';

  Reply handle(const RequestContext& context, std::span<const uint8_t> request) override;

  // Requests handled so far (one-way ones included).
  uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }

  // The response of an 'N' request of n bytes, for checking.
  static std::vector<uint8_t> pattern(uint32_t n);
  // Request builders.
  static std::vector<uint8_t> echo_request(const std::vector<uint8_t>& bytes);
  static std::vector<uint8_t> bytes_request(uint32_t n);

 private:
  std::atomic<uint64_t> calls_{0};
};

}  // namespace VPeer
