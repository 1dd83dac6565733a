// The finder responder: answers the runtime's finder requests (io/finder/finder_packet.h) for
// the services the peer stands in for.
//
// It joins the finder group (finder_group, finder_port) and answers each request whose
// name is the platform prefix (cut to 15 bytes, as the runtime cuts it) followed by a
// served name with a response naming the same full name and the service's address:
// to the request's reply address when it carries one, otherwise to the group. The
// services are those of the option finder_services ("NAME=PORT,NAME=PORT") and those
// that other services of the peer advertise once their sockets are bound
// (advertise_service). Responses name finder_service_host and the service's port.
//
// Knobs, for tests of the runtime's search:
//   finder_silent              1: answer nothing
//   finder_answer_from         answer a name's requests only from the Nth on (1: all)
//   finder_first_answer_name   when set, the first answer is preceded by a response
//                              for this name instead
//   finder_advertise_any       1: responses name 0.0.0.0 (the client takes the sender)
//   finder_answer_delay        seconds each answer waits before it leaves
//   finder_relay               1: also be a relay: requests arriving on
//                              multicast_proxy_port are forwarded to the group (a
//                              reply address of 0.0.0.0 becomes the requester's)
// Each request is printed on the peer's output ("finder: request for NAME from
// ADDRESS", "finder: answered NAME to ADDRESS", "finder: relayed NAME from ADDRESS"),
// the received NAME escaped as the collector escapes text (peer/collector_format.h).
//
// Thread safety: run by the frame on a thread of its own (the relay on a second one).
// advertise_service may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/peer/options.h"
#include "vornhalt/thread/time.h"

namespace VPeer {

class PeerContext;

inline constexpr OptionDef kFinderGroup{"finder_group", VConfig::defaults::kFinderGroup,
                                        "group the finder responder listens on"};
inline constexpr OptionDef kFinderPort{
    "finder_port", kDecimalText<VConfig::defaults::kFinderPort>.data(), "port of the finder group"};
inline constexpr OptionDef kFinderServices{"finder_services", "",
                                           "services answered for: NAME=PORT,NAME=PORT"};
inline constexpr OptionDef kFinderPrefix{"platform_prefix", VConfig::defaults::kPlatformPrefix,
                                         "platform prefix of every service (over VPREFIX)"};
inline constexpr OptionDef kFinderServiceHost{"finder_service_host", "127.0.0.1",
                                              "host the responses name"};
inline constexpr OptionDef kFinderSilent{"finder_silent", "0", "1: answer no finder request"};
inline constexpr OptionDef kFinderAnswerFrom{"finder_answer_from", "1",
                                             "answer a name's requests from the Nth on"};
inline constexpr OptionDef kFinderFirstAnswerName{
    "finder_first_answer_name", "", "a name the first answer is preceded by a response for"};
inline constexpr OptionDef kFinderAdvertiseAny{"finder_advertise_any", "0",
                                               "1: responses name address 0.0.0.0"};
inline constexpr OptionDef kFinderAnswerDelay{"finder_answer_delay", "0",
                                              "seconds each finder answer waits"};
inline constexpr OptionDef kFinderRelay{"finder_relay", "0",
                                        "1: relay requests from multicast_proxy_port"};
inline constexpr OptionDef kMulticastProxyPort{
    "multicast_proxy_port", kDecimalText<VConfig::defaults::kMulticastProxyPort>.data(),
    "port the relay listens on"};

// Makes the responder answer for `name` (without prefix) at `port` (host order) from
// now on, in every responder of the process.
void advertise_service(const std::string& name, uint16_t port);

// The decisions of the responder, apart from its sockets.
class FinderResponder {
 public:
  struct Config {
    std::string prefix;
    std::map<std::string, uint16_t> services;  // name without prefix -> port (host order)
    VIO::InetAddress group;
    uint32_t service_host = 0;  // network order
    bool silent = false;
    int32_t answer_from = 1;
    std::string first_answer_name;
    bool advertise_any = false;
    VThread::Time answer_delay = 0;

    static Config from_options(const Options& options);
  };

  struct Outgoing {
    std::vector<uint8_t> bytes;
    VIO::InetAddress to;
    VThread::Time due = 0;
    std::string name;  // the full name answered or relayed
  };

  explicit FinderResponder(Config config);

  // The responses to one datagram received on the group; empty for anything that is
  // not a request this responder answers.
  std::vector<Outgoing> on_datagram(std::span<const uint8_t> datagram, const VIO::InetAddress& from,
                                    VThread::Time now);

  // The forward to the group of a datagram a relay received; nullopt for anything that
  // is not a finder request.
  static std::optional<Outgoing> relay(std::span<const uint8_t> datagram,
                                       const VIO::InetAddress& from, const VIO::InetAddress& group);

  const Config& config() const { return config_; }

 private:
  // The port a full name is served on, if it is.
  std::optional<uint16_t> served(const std::string& full_name) const;

  const Config config_;
  std::map<std::string, int32_t> requests_;  // full name -> requests received
  bool answered_ = false;
};

int run_finder_responder(PeerContext& ctx);

}  // namespace VPeer
