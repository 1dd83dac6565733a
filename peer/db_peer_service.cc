// The peer service "db_service": the inheritance database service on the network.
//
// One request server answers the access query and the handshake (peer/auth_service.h,
// with the users of db_users, or the default account with update permission when it is
// empty) and, behind them, the database's operations; the reliable-multicast sender
// carries the transaction stream; the finder responder advertises "VTESInternal%DB".
// Control commands (peer/db_service.h) arrive as datagrams on db_control_port (on
// db_control_address, loopback unless widened) and are
// answered with their result; "restart-service" also draws new keys, as a restarted
// service would. "counters" answers the service's counters ("commits C sessions S
// naks N repairs R navs V dumps D"), which its log also shows every ten seconds in which
// they changed and at the end. Every new transaction number is reported as a health
// event: text "host", text "report" = "service", time, text "transaction", text "checksum" (16
// hex digits), text "rows" (what the collector's replica table compares replicas with).
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/io/health/health_event.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/peer/auth_service.h"
#include "vornhalt/peer/db_service.h"
#include "vornhalt/peer/fault_shim.h"
#include "vornhalt/peer/finder_responder.h"
#include "vornhalt/peer/options.h"
#include "vornhalt/peer/request_server.h"
#include "vornhalt/peer/service.h"
#include "vornhalt/peer/srm_sender.h"
#include "vornhalt/tes/replica_report.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {
namespace {

constexpr OptionDef kDbPort{"db_service_port", "49992", "request port of the database service"};
constexpr OptionDef kDbGroup{"db_group", "239.195.1.16", "group of the transaction stream"};
constexpr OptionDef kDbGroupPort{"db_group_port", "49994", "port of the transaction stream"};
constexpr OptionDef kDbRows{"db_rows", "100", "inheritance rows generated at start"};
constexpr OptionDef kDbRowsFile{"db_rows_file", "", "rows to load instead: DERIVED BASE lines"};
constexpr OptionDef kDbSchema{"db_schema_version", "0", "schema version announced"};
constexpr OptionDef kDbControlPort{"db_control_port", "49995", "port of control commands"};
constexpr OptionDef kDbControlAddress{
    "db_control_address", "127.0.0.1",
    "local address the control port listens on (0.0.0.0: every interface)"};
constexpr OptionDef kDbSocketBuffer{"db_socket_buffer", "4194304",
                                    "socket buffer hint for the client's requests (0: keep)"};
constexpr OptionDef kDbReceiveBuffer{"db_receive_buffer", "4194304",
                                     "receive buffer hint for the client's receiver (0: keep)"};
constexpr OptionDef kDbUsers{"db_users", "", "user table file (else the default account)"};

// Counted across the stream's sessions (the sender counts NAKs per session).
struct ServiceCounters {
  std::atomic<uint64_t> commits{0};
  std::atomic<uint64_t> sessions{1};
  std::atomic<uint64_t> earlier_naks{0};  // of the sessions before the current one
  std::atomic<uint64_t> dumps{0};
  std::atomic<uint64_t> last_transaction{0};

  std::string text(const SRMSender& sender) const {
    const SRMSender::Stats s = sender.stats();
    return "commits " + std::to_string(commits.load()) + " sessions " +
           std::to_string(sessions.load()) + " naks " +
           std::to_string(earlier_naks.load() + s.naks) + " repairs " + std::to_string(s.repairs) +
           " navs " + std::to_string(s.navs) + " dumps " + std::to_string(dumps.load());
  }
};

void report_content(const ContentAt& c, ServiceCounters& counters) {
  if (c.transaction_number == counters.last_transaction.exchange(c.transaction_number) + 1)
    counters.commits.fetch_add(1);
  VIO::HealthEvent event;
  if (!event.enabled()) return;
  event.add_text("host", VIO::health_host_text())
      .add_text("report", "service")
      .add_time(VThread::now())
      .add_text("transaction", std::to_string(c.transaction_number))
      .add_text("checksum", VTES::checksum_text(c.checksum))
      .add_text("rows", std::to_string(c.rows))
      .send();
}

class SenderStream : public StreamSender {
 public:
  SenderStream(SRMSender& sender, ServiceCounters& counters)
      : sender_(sender), counters_(counters) {}
  void send(const Bytes& message) override { sender_.publish(message); }
  VTES::StartPosition position() override {
    std::vector<uint8_t> bytes = sender_.position();
    VType::ExternalMemoryBuffer b(static_cast<uint32_t>(bytes.size()), bytes.data(),
                                  static_cast<uint32_t>(bytes.size()), false);
    VType::MemorySource in(&b, false);
    VTES::StartPosition p;
    p.read(in);
    return p;
  }
  void new_session() override {
    counters_.earlier_naks.fetch_add(sender_.stats().naks);
    sender_.new_session();
    counters_.sessions.fetch_add(1);
  }

 private:
  SRMSender& sender_;
  ServiceCounters& counters_;
};

// The database's operations, in clear behind the authentication: the header byte
// (operation * 4), then the payload. An operation the service does not know, or a
// request it cannot read, gets an empty response.
class Operations : public RequestHandler {
 public:
  Operations(DbService& db, ServiceCounters& counters) : db_(db), counters_(counters) {}
  Reply handle(const RequestContext& context, std::span<const uint8_t> request) override {
    if (request.empty()) return Reply::response({});
    std::vector<uint8_t> copy(request.begin() + 1, request.end());
    VType::ExternalMemoryBuffer buffer(static_cast<uint32_t>(copy.size()), copy.data(),
                                       static_cast<uint32_t>(copy.size()), false);
    VType::MemorySource payload(&buffer, false);
    std::optional<Bytes> reply = db_.handle(request[0] / 4, payload, context.permission);
    if (request[0] / 4 == 3 && reply) counters_.dumps.fetch_add(1);
    return Reply::response(reply ? std::move(*reply) : Bytes{});
  }

 private:
  DbService& db_;
  ServiceCounters& counters_;
};

constexpr const char* kDefaultUsers =
    "group Updaters 2\n"
    "user default default 7 Updaters\n";

int run(PeerContext& ctx) {
  const Options& o = ctx.options();
  SRMSenderConfig config = SRMSenderConfig::from_options(o);
  config.group = VIO::InetAddress(o.text(kDbGroup), static_cast<uint16_t>(o.integer(kDbGroupPort)));
  SRMSender sender(config, ctx.faults(), "db_service.stream");
  if (!sender.start()) {
    ctx.diagnostic("db_service: cannot start the stream on " + o.text(kDbGroup));
    return 1;
  }
  ServiceCounters counters;
  SenderStream stream(sender, counters);
  DbServiceOptions options;
  std::memcpy(options.group.bytes.data(), &config.group.address, 4);
  std::memcpy(options.group.bytes.data() + 4, &config.group.port, 2);
  options.schema_version = static_cast<uint64_t>(o.integer(kDbSchema));
  options.generated_rows = static_cast<uint64_t>(o.integer(kDbRows));
  options.rows_file = o.text(kDbRowsFile);
  options.hints.socket_buffer = o.integer(kDbSocketBuffer);
  options.hints.receive_buffer = o.integer(kDbReceiveBuffer);
  options.hints.repair_window = static_cast<int32_t>(config.history);
  UserTable users;
  std::vector<std::string> errors;
  if (o.text(kDbUsers).empty()) {
    users = UserTable::parse(kDefaultUsers, &errors);
  } else if (!UserTable::load(o.text(kDbUsers), users, &errors)) {
    ctx.diagnostic("db_service: cannot read the user table " + o.text(kDbUsers));
    return 1;
  }
  for (const std::string& e : errors) ctx.diagnostic("db_service: bad user table line " + e);

  // The authentication draws the keys; the stream uses its read key.
  VAuth::SecureBuffer no_key(16);
  DbService db(options, no_key, stream);
  if (!db.loaded()) {
    ctx.diagnostic("db_service: cannot use the rows of " + options.rows_file);
    return 1;
  }
  db.set_content_observer([&counters](const ContentAt& c) { report_content(c, counters); });
  Operations operations(db, counters);
  AuthService auth(std::move(users), VAuth::AmpSchemes::both, 1, &operations);
  db.set_read_key(auth.read_key());
  RequestServer server(auth, ctx.faults(), "db_service", RequestServerSettings::from_options(o));
  if (!server.bind(static_cast<uint16_t>(o.integer(kDbPort)))) {
    ctx.diagnostic("db_service: cannot bind port " + o.text(kDbPort));
    return 1;
  }
  ShimSocket control(ctx.faults(), "db_service.control");
  if (!control.socket().bind_address(VIO::InetAddress(
          o.text(kDbControlAddress), static_cast<uint16_t>(o.integer(kDbControlPort))))) {
    ctx.diagnostic("db_service: cannot bind the control port " + o.text(kDbControlPort));
    return 1;
  }
  advertise_service("VTESInternal%DB", server.port());
  ctx.print("db_service: serving on port " + std::to_string(server.port()) + ", " +
            db.control("status"));
  ctx.ready();
  std::atomic<bool> stop{false};
  std::thread requests([&] { server.run(stop); });
  VType::DynamicMemoryBuffer buffer(2048);
  std::string logged = counters.text(sender);
  VThread::Time logged_at = VThread::now();
  const auto log_counters = [&] {
    const std::string now = counters.text(sender);
    if (now != logged) ctx.print("db_service: counters " + now);
    logged = now;
    logged_at = VThread::now();
  };
  while (!ctx.stopping()) {
    if (VThread::now() - logged_at >= VThread::from_seconds(10)) log_counters();
    VIO::InetAddress from;
    buffer.set_length(0);
    if (!control.receive(buffer, from, ctx.poll_deadline())) continue;
    const std::string command(reinterpret_cast<const char*>(buffer.data()), buffer.length());
    if (command.rfind("restart-service", 0) == 0) {
      auth.rotate_keys();
      db.set_read_key(auth.read_key());
    }
    const std::string result = command == "counters" ? counters.text(sender) : db.control(command);
    ctx.print("db_service: " + command + " -> " + result);
    VType::ExternalMemoryBuffer answer(static_cast<uint32_t>(result.size()),
                                       reinterpret_cast<uint8_t*>(const_cast<char*>(result.data())),
                                       static_cast<uint32_t>(result.size()), false);
    control.send(answer, from);
  }
  stop.store(true);
  requests.join();
  db.stop_stream();
  db.set_content_observer({});
  log_counters();
  sender.stop();
  return 0;
}

std::vector<OptionDef> service_options() {
  std::vector<OptionDef> out{kDbPort,     kDbGroup,        kDbGroupPort,    kDbRows,
                             kDbRowsFile, kDbSchema,       kDbControlPort,  kDbControlAddress,
                             kDbUsers,    kDbSocketBuffer, kDbReceiveBuffer};
  for (const OptionDef& s : RequestServerSettings::options()) out.push_back(s);
  for (const OptionDef& s : SRMSenderConfig::options()) out.push_back(s);
  return out;
}

// Constructed during static initialisation, which makes run known under the name "db_service"
// without a direct call to it. service_options runs at that time too; the OptionDef constants
// above are constexpr and so already set.
const ServiceRegistration registration{
    {"db_service", "the inheritance database service: requests, transaction stream, control",
     service_options(), &run}};

}  // namespace
}  // namespace VPeer
