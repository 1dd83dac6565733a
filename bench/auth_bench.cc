// Authentication against the platform peer (its auth_service, started as a child
// process) on loopback.
//
// Workloads:
//   handshake  one SHA-256 handshake end to end (authenticate_with: both exchanges
//              through the request client, the arithmetic on both sides, the grant),
//              beside the cost of the client's two modular exponentiations (A = G^a and
//              K = B^r, 160-bit exponents in the 1024-bit group) measured in the same
//              run. Goal: a handshake under 5 ms.
//   invoke     an invoke of a 1 MiB request whose response is the same 1 MiB, encrypted
//              with the read key (AES) beside the same in clear: the ratio AES / clear.
// Nothing is asserted; VT_BENCH_QUICK=1 shortens the run. Runs inside the private
// network namespace only.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vornhalt/auth/amp_group.h"
#include "vornhalt/auth/client_auth.h"
#include "vornhalt/auth/credentials.h"
#include "vornhalt/auth/random.h"
#include "vornhalt/io/rpc/address_finder.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/testing/subprocess.h"
#include "vornhalt/testing/temp_dir.h"
#include "vornhalt/type/fixed_int.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"

namespace {

constexpr uint16_t kPort = 49991;

class FixedFinder : public VIO::AddressFinder {
 public:
  bool find(VIO::InetAddress& out) override {
    out = VIO::InetAddress("127.0.0.1", kPort);
    return true;
  }
  void invalidate(bool) override {}
};

VAuth::Credentials bench_user() {
  VAuth::Credentials c;
  c.user.assign("bench", 5);
  c.password.assign("bench-pw", 8);
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void bench_handshake(VAuth::ClientAuth& client, VIO::AddressFinder& finder, bool quick) {
  const int runs = quick ? 5 : 100;
  std::vector<double> handshake_ms;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    VAuth::Credentials c = bench_user();
    bool ok = false;
    handshake_ms.push_back(
        1e3 * bench::seconds([&] { ok = client.authenticate_with(c, false, 1, finder); }));
    if (!ok) ++failed;
  }
  // The client's two exponentiations with exponents of the handshake's size.
  const VAuth::Amp2Group& g = VAuth::amp2_group();
  std::vector<double> pow_ms;
  for (int i = 0; i < runs; ++i) {
    VType::FixedInt2048 a = VType::FixedInt2048::random_words(8, VAuth::random_u32) % g.subprime;
    VType::FixedInt2048 r = VType::FixedInt2048::random_words(8, VAuth::random_u32) % g.subprime;
    pow_ms.push_back(1e3 * bench::seconds([&] {
                       const VType::FixedInt2048 A =
                           VType::FixedInt2048::mod_pow(g.generator, a, g.prime);
                       bench::keep(VType::FixedInt2048::mod_pow(A, r, g.prime).word(0));
                     }));
  }
  const double h = median(handshake_ms);
  const double p = median(pow_ms);
  std::printf(
      "handshake: %.3f ms per SHA-256 handshake (median of %d, %d failed); "
      "its two mod_pow calls %.3f ms; ratio handshake / mod_pows %.2f; goal < 5 ms: %s\n",
      h, runs, failed, p, p > 0 ? h / p : 0.0, h < 5.0 ? "met" : "not met");
}

void bench_invoke(VAuth::ClientAuth& client, VIO::AddressFinder& finder, bool quick) {
  const uint32_t size = 1 << 20;
  VType::DynamicMemoryBuffer payload(size);
  {
    VType::MemorySink s(&payload, false);
    for (uint32_t i = 0; i < size; ++i) s.put_uint8(static_cast<uint8_t>(i * 13));
  }
  std::vector<uint8_t> back(size);
  auto once = [&](int selector) {
    auto response = client.invoke(finder, payload, false, selector, 5);
    const bool ok = response && response->get_bytes(size, back.data()) &&
                    back[size - 1] == payload.data()[size - 1];
    return ok;
  };
  const int runs = quick ? 2 : 10;
  std::vector<double> clear_ms;
  std::vector<double> aes_ms;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    bool ok = true;
    clear_ms.push_back(1e3 * bench::seconds([&] { ok = once(0); }));
    if (!ok) ++failed;
    aes_ms.push_back(1e3 * bench::seconds([&] { ok = once(1); }));
    if (!ok) ++failed;
  }
  const double c = median(clear_ms);
  const double a = median(aes_ms);
  std::printf(
      "invoke: 1 MiB request and response, AES %.2f ms, clear %.2f ms; ratio AES / clear "
      "%.2f (%d failed)\n",
      a, c, c > 0 ? a / c : 0.0, failed);
}

}  // namespace

int main() {
  const bool quick = bench::quick();
  port::TempDir dir("auth_bench_");
  const std::string users = dir.path() + "/users";
  std::ofstream(users) << "group Readers 1\nuser bench password:bench-pw 17 Readers\n"
                       << "user default default 18 Readers\n";
  auto peer = port::Subprocess::start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null",
                                       bench::peer_path(), "auth_service", "--auth_users=" + users,
                                       "--auth_service_port=" + std::to_string(kPort),
                                       "--auth_cipher_kind=1"});
  if (peer == nullptr ||
      !peer->read_stderr_until(
          [](std::string_view t) { return t.find("platform_peer: ready") != t.npos; }, 10)) {
    std::printf("auth: the platform peer did not start (%s); skipped\n",
                bench::peer_path().c_str());
    return 0;
  }
  FixedFinder finder;
  VAuth::ClientAuth client(VThread::from_seconds(0.05), 8, VThread::from_seconds(30));
  client.set_rate(1e9);
  // The whole authentication once (the access query tells the client that the service
  // speaks the SHA-256 handshake; the default account passes).
  if (!client.authenticate(1, &finder) || !client.amp2_supported()) {
    std::printf("auth: the first authentication failed; skipped\n");
    return 0;
  }
  bench_handshake(client, finder, quick);
  bench_invoke(client, finder, quick);
  return 0;
}
