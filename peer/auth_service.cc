#include "vornhalt/peer/auth_service.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "vornhalt/auth/access_query.h"
#include "vornhalt/auth/amp_group.h"
#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/auth/cipher_source.h"
#include "vornhalt/auth/credentials.h"
#include "vornhalt/auth/handshake.h"
#include "vornhalt/auth/random.h"
#include "vornhalt/auth/server/access_reply.h"
#include "vornhalt/peer/service.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace VPeer {
namespace {

using VAuth::AmpAccount;
using VAuth::SecureBuffer;

// Reads exactly `bytes` bytes from hex digits of either case. `out` is assigned only once the
// whole text has parsed, so a failure leaves it as it was.
bool parse_hex(const std::string& text, size_t bytes, SecureBuffer& out) {
  if (text.size() != 2 * bytes) return false;
  SecureBuffer b(static_cast<uint32_t>(bytes));
  for (size_t i = 0; i < bytes; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      // The high digit comes first: "1f" gives 1, then 1 * 16 + 15 = 31.
      v = v * 16 + d;
    }
    b.data()[i] = static_cast<uint8_t>(v);
  }
  out = std::move(b);
  return true;
}

// Fills the secret fields of `user` from one table word. A stored hash has to have the full length
// of its digest, 64 or 40 digits, or the word is refused.
bool parse_secret(const std::string& word, AuthUser& user) {
  if (word == "default") {
    user.default_secret = true;
    return true;
  }
  // Only the first colon separates, so "password:a:b" gives the password "a:b".
  const size_t colon = word.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = word.substr(0, colon);
  const std::string value = word.substr(colon + 1);
  if (kind == "password") {
    user.kind = AmpAccount::Secret::password;
    user.secret.assign(value.data(), static_cast<uint32_t>(value.size()));
    return true;
  }
  if (kind == "sha256") {
    user.kind = AmpAccount::Secret::stored_sha256;
    return parse_hex(value, 32, user.secret);
  }
  if (kind == "sha1") {
    user.kind = AmpAccount::Secret::stored_sha1;
    return parse_hex(value, 20, user.secret);
  }
  return false;
}

// Draws 16 random bytes as four 32-bit numbers, each laid down with its high byte first.
SecureBuffer fresh_key() {
  SecureBuffer key(16);
  for (uint32_t i = 0; i < 16; i += 4) {
    const uint32_t r = VAuth::random_u32();
    for (uint32_t k = 0; k < 4; ++k) key.data()[i + k] = static_cast<uint8_t>(r >> (24 - 8 * k));
  }
  return key;
}

// Copies the bytes into a buffer the source owns, so the source does not depend on the request's
// span. The inner scope ends the sink before the buffer it points to is moved away.
std::unique_ptr<VType::MemorySource> source_over(std::span<const uint8_t> bytes) {
  auto buffer = std::make_unique<VType::DynamicMemoryBuffer>(static_cast<uint32_t>(bytes.size()));
  {
    VType::MemorySink s(buffer.get(), false);
    s.put_bytes(static_cast<uint32_t>(bytes.size()), bytes.data());
  }
  return std::make_unique<VType::MemorySource>(std::move(buffer));
}

std::vector<uint8_t> bytes_of(const VType::MemoryBuffer& b) {
  return std::vector<uint8_t>(b.data(), b.data() + b.length());
}

}  // namespace

// Each line stands alone: a bad one is reported if `errors` is given, and parsing goes on. Groups
// are resolved by name only in permission_of(), so a user line may come before the lines of its
// groups.
UserTable UserTable::parse(const std::string& text, std::vector<std::string>* errors) {
  UserTable table;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // The cut comes before the words are read, so a line with only a comment counts as blank and
    // is skipped without an error.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind)) continue;
    bool ok = false;
    if (kind == "group") {
      std::string name;
      int32_t permission = 0;
      ok = static_cast<bool>(words >> name >> permission);
      // A repeated group name replaces the earlier permission.
      if (ok) table.groups[name] = permission;
    } else if (kind == "user") {
      AuthUser user;
      std::string secret;
      std::string groups;
      int64_t salt = 0;
      ok = static_cast<bool>(words >> user.name >> secret >> salt >> groups) &&
           parse_secret(secret, user) && salt >= INT32_MIN && salt <= UINT32_MAX;
      if (ok) {
        // Signed and unsigned spellings of the same 32 bits are both accepted: 4294967295 and -1
        // each end up as -1.
        user.salt = static_cast<int32_t>(static_cast<uint32_t>(salt));
        std::istringstream names(groups);
        std::string g;
        while (std::getline(names, g, ',')) user.groups.push_back(g);
        table.users.push_back(std::move(user));
      }
    }
    if (!ok && errors != nullptr) errors->push_back(std::to_string(number) + ": " + line);
  }
  return table;
}

// False means only that the file could not be opened. Bad lines still give true, and the old
// contents of `table` are replaced, not added to. Binary mode may leave a carriage return at a
// line's end, which the word reading skips as white space.
bool UserTable::load(const std::string& path, UserTable& table, std::vector<std::string>* errors) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  table = parse(std::string(std::istreambuf_iterator<char>(in), {}), errors);
  return true;
}

// Starts from 0, so a user whose groups are all unknown gets no permission. With groups of 1 and 2
// the result is 2.
int32_t UserTable::permission_of(const AuthUser& user) const {
  int32_t best = 0;
  for (const std::string& g : user.groups) {
    auto it = groups.find(g);
    if (it != groups.end() && it->second > best) best = it->second;
  }
  return best;
}

// An unknown word leaves `schemes` untouched and returns false.
bool AuthService::parse_schemes(const std::string& text, VAuth::AmpSchemes& schemes) {
  if (text == "both")
    schemes = VAuth::AmpSchemes::both;
  else if (text == "amp2")
    schemes = VAuth::AmpSchemes::sha256_only;
  else if (text == "amp")
    schemes = VAuth::AmpSchemes::sha1_only;
  else if (text == "none")
    schemes = VAuth::AmpSchemes::none;
  else
    return false;
  return true;
}

AuthService::AuthService(UserTable users, VAuth::AmpSchemes schemes, int32_t cipher_kind,
                         RequestHandler* inner)
    : users_(std::move(users)),
      schemes_(schemes),
      // Without authentication nobody holds the keys: everything travels in clear.
      cipher_kind_(schemes == VAuth::AmpSchemes::none ? 0 : cipher_kind),
      inner_(inner),
      server_(schemes, [this](const SecureBuffer& user, AmpAccount& account) {
        // The callback holds `this`, so the service must stay where it was built for as long as
        // server_ can call it.
        return lookup(user, account);
      }) {
  rotate_keys();
}

// Both keys change under one lock, so a grant filled in by lookup() cannot mix keys from two
// rotations.
void AuthService::rotate_keys() {
  VThread::ScopedLock hold(keys_lock_);
  read_key_ = fresh_key();
  update_key_ = fresh_key();
}

SecureBuffer AuthService::read_key() const {
  VThread::ScopedLock hold(keys_lock_);
  return read_key_;
}

SecureBuffer AuthService::update_key() const {
  VThread::ScopedLock hold(keys_lock_);
  return update_key_;
}

// Searches in table order, so the first of two entries with the same name wins. An unknown name
// returns false with `account` untouched.
bool AuthService::lookup(const SecureBuffer& user, AmpAccount& account) {
  const std::string name(reinterpret_cast<const char*>(user.data()), user.size());
  for (const AuthUser& u : users_.users) {
    if (u.name != name) continue;
    account.user = user;
    account.kind = u.kind;
    // A "default" entry keeps the kind at password, so the platform's secret is handed on as a
    // password.
    account.secret = u.default_secret ? VAuth::default_credentials_secret() : u.secret;
    account.salt = u.salt;
    account.grant.cipher_kind = cipher_kind_;
    // Must be set before the keys below, which are chosen by this value.
    account.grant.permission = users_.permission_of(u);
    // Only the keys of the levels granted; the other field keeps its place in the grant,
    // as 16 zero bytes that open nothing.
    VThread::ScopedLock hold(keys_lock_);
    account.grant.read_key =
        account.grant.permission >= kReadPermission ? read_key_ : SecureBuffer(16);
    account.grant.update_key =
        account.grant.permission >= kUpdatePermission ? update_key_ : SecureBuffer(16);
    return true;
  }
  return false;
}

std::vector<uint8_t> AuthService::access_reply(std::span<const uint8_t> request) const {
  // The asked level is the signed byte after the header; a request without it asks for level 0.
  const int8_t level = request.size() >= 2 ? static_cast<int8_t>(request[1]) : 0;
  VAuth::AccessReply reply;
  const bool speaks_amp2 =
      schemes_ == VAuth::AmpSchemes::both || schemes_ == VAuth::AmpSchemes::sha256_only;
  // A negative announce_amp2_ means no override, and the answer follows the schemes spoken. An
  // override changes only this reply, not the handshakes that server_ accepts.
  const bool announce = announce_amp2_ < 0 ? speaks_amp2 : announce_amp2_ == 1;
  if (schemes_ != VAuth::AmpSchemes::none) {
    reply.requirement = announce ? 3 : 1;
    reply.flag = announce ? 3 : 0;
    // For level 2, a group with permission 2 is named and one with 1 is left out. The map gives
    // the names in sorted order.
    for (const auto& [name, permission] : users_.groups)
      if (permission >= level) reply.groups.push_back(name);
  }
  VType::DynamicMemoryBuffer out(64);
  {
    VType::MemorySink sink(&out, false);
    VAuth::write_access_reply(sink, reply);
  }
  return bytes_of(out);
}

Reply AuthService::handle(const RequestContext& context, std::span<const uint8_t> request) {
  if (request.empty()) return Reply::response({});
  // The upper six bits are the operation and the lower two the key selector: 0x1a is operation 6
  // with selector 2. The authentication operations are recognised only with selector 0, so this
  // example goes to serve().
  const int operation = request[0] >> 2;
  const int key_selector = request[0] & 3;
  if (key_selector == 0 && operation == VAuth::kOperationAccessQuery)
    return Reply::response(access_reply(request));
  if (key_selector == 0 && (operation == VAuth::kOperationHandshakeStart ||
                            operation == VAuth::kOperationHandshakeProof)) {
    auto in = source_over(request.subspan(1));
    VType::DynamicMemoryBuffer out(256);
    {
      VType::MemorySink sink(&out, false);
      if (operation == VAuth::kOperationHandshakeStart) {
        server_.answer_start(*in, sink);
      } else {
        server_.answer_proof(*in, sink);
      }
    }
    return Reply::response(bytes_of(out));
  }
  return serve(context, operation, key_selector, request.subspan(1));
}

Reply AuthService::serve(const RequestContext& context, int operation, int key_selector,
                         std::span<const uint8_t> payload) {
  VAuth::CipherKind kind = VAuth::kCipherNone;
  SecureBuffer key;
  // Other selectors leave the cipher kind at none.
  if (key_selector == 1 || key_selector == 2) {
    kind = key_selector == 1 ? VAuth::read_key_kind(cipher_kind_)
                             : VAuth::update_key_kind(cipher_kind_);
    // One copy of the key serves both the request and its response, so a rotate_keys() in between
    // does not change the key the response is encrypted with.
    key = key_selector == 1 ? read_key() : update_key();
  }
  // The clear request the inner handler sees: the header byte without a key selector.
  std::vector<uint8_t> clear{static_cast<uint8_t>(operation * 4)};
  {
    auto in = source_over(payload);
    VAuth::CipherSource decrypting(*in, VAuth::make_decrypter(kind, key));
    std::vector<uint8_t> chunk(4096);
    while (decrypting.ok() && !decrypting.at_end()) {
      uint32_t n = decrypting.available();
      // available() may count the padding of a last block not yet decrypted.
      n = n > 32 ? n - 32 : 1;
      // With 100 bytes available 68 are read, with 5000 the chunk limits the read to 4096, and
      // with 32 or fewer one byte is read at a time until at_end().
      if (n > chunk.size()) n = static_cast<uint32_t>(chunk.size());
      if (!decrypting.get_bytes(n, chunk.data())) break;
      clear.insert(clear.end(), chunk.begin(), chunk.begin() + n);
    }
    // When the source reports an error the answer is empty, and the inner handler is not called
    // with a partly decrypted request.
    if (!decrypting.ok()) return Reply::response({});
  }
  // The update right shows in a request that the update key opened; without
  // authentication everybody has it.
  RequestContext shown = context;
  // Set on a copy of the context, replacing whatever permission the caller passed in.
  shown.permission =
      schemes_ == VAuth::AmpSchemes::none || (key_selector == 2 && kind != VAuth::kCipherNone)
          ? kUpdatePermission
          : kReadPermission;
  Reply reply = inner_ != nullptr ? inner_->handle(shown, clear) : Reply::response({});
  // Replies of other kinds bypass the encryption and go back as the inner handler made them.
  if (reply.kind != Reply::Kind::response) return reply;
  VType::DynamicMemoryBuffer out(static_cast<uint32_t>(reply.bytes.size() + 48));
  {
    VType::MemorySink sink(&out, false);
    VAuth::CipherSink encrypting(sink, VAuth::make_encrypter(kind, key));
    encrypting.put_bytes(static_cast<uint32_t>(reply.bytes.size()), reply.bytes.data());
    // Ends the encrypted stream, so it must follow the last put_bytes() and come before the buffer
    // is copied out.
    encrypting.finish();
  }
  return Reply::response(bytes_of(out));
}

namespace {

// The operations behind the authentication in the peer program: every request is
// answered with its own payload.
class EchoOperations : public RequestHandler {
 public:
  // Drops the header byte; an empty request has none to drop, and stepping over it would pass the
  // end.
  Reply handle(const RequestContext&, std::span<const uint8_t> request) override {
    return Reply::response({request.begin() + (request.empty() ? 0 : 1), request.end()});
  }
};

// Returns 1 for an unreadable table, an unknown scheme or a failed bind. Bad table lines are only
// reported, and an empty path leaves a table without users.
int run(PeerContext& ctx) {
  UserTable users;
  const std::string path = ctx.options().text(kAuthUsers);
  std::vector<std::string> errors;
  if (!path.empty() && !UserTable::load(path, users, &errors)) {
    ctx.diagnostic("auth_service: cannot read the user table " + path);
    return 1;
  }
  for (const std::string& e : errors) ctx.diagnostic("auth_service: bad user table line " + e);
  VAuth::AmpSchemes schemes = VAuth::AmpSchemes::both;
  if (!AuthService::parse_schemes(ctx.options().text(kAuthSchemes), schemes)) {
    ctx.diagnostic("auth_service: unknown auth_schemes " + ctx.options().text(kAuthSchemes));
    return 1;
  }
  // Declared before the service, which keeps a plain pointer to it, so it is destroyed after the
  // service.
  EchoOperations echo;
  AuthService service(std::move(users), schemes, ctx.options().integer(kAuthCipherKind), &echo);
  const std::string announce = ctx.options().text(kAuthAnnounceAmp2);
  // An empty option keeps the automatic choice; any other text than "0" announces.
  if (!announce.empty()) service.set_announce_amp2(announce != "0");
  RequestServer server(service, ctx.faults(), "auth_service",
                       RequestServerSettings::from_options(ctx.options()));
  const int32_t port = ctx.options().integer(kAuthServicePort);
  if (!server.bind(static_cast<uint16_t>(port))) {
    ctx.diagnostic("auth_service: cannot bind port " + std::to_string(port));
    return 1;
  }
  ctx.print("auth_service: serving on port " + std::to_string(server.port()));
  // Comes after the bind, so whoever waits for readiness finds the port already taken.
  ctx.ready();
  // Nothing here sets this flag; the loop ends through ctx.stopping(), tested between calls that
  // each get a new deadline.
  std::atomic<bool> never{false};
  while (!ctx.stopping()) server.run_until(ctx.poll_deadline(), &never);
  return 0;
}

// Adds the request server's own options, which run() reads through from_options().
std::vector<OptionDef> service_options() {
  std::vector<OptionDef> out{kAuthServicePort, kAuthUsers, kAuthSchemes, kAuthCipherKind,
                             kAuthAnnounceAmp2};
  for (const OptionDef& o : RequestServerSettings::options()) out.push_back(o);
  return out;
}

const ServiceRegistration registration{
    {"auth_service",
     "authentication (access query, both handshakes, encrypted requests) before an echo",
     service_options(), &run}};

}  // namespace
}  // namespace VPeer
