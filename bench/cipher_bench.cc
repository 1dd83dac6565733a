// Cipher streams and SHA-256 against OpenSSL, on the same data and key.
//
// Workloads (each on a 1 MiB message, best of several rounds):
//   encrypt   CipherSink into a memory sink      vs EVP AES-128-CBC encryption
//   decrypt   CipherSource from a memory source  vs EVP AES-128-CBC decryption
//             each with the hardware AES core (goal: within 1.1x of OpenSSL's time) and
//             with the table core beside it; OpenSSL's contexts are keyed once and only
//             their vector is reset per message
//   sha256    SHA256 of the message               vs OpenSSL's SHA256 (reported), with
//             the SHA instructions and with the plain code
// Ratios are our time over OpenSSL's time: below 1 is faster. VT_BENCH_QUICK=1 runs
// fewer rounds. Without OpenSSL only our own timings are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "bench_support.h"
#include "vornhalt/auth/aes.h"
#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/auth/cipher_source.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/auth/sha256.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

#ifdef VT_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/sha.h>
#endif

namespace {

using bench::quick;

constexpr uint32_t kMessage = 1 << 20;

// Best time of `rounds` rounds of `reps` calls, in seconds per call.
double best_seconds(const std::function<void()>& f, int rounds, int reps) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) f();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    best = std::min(best, d.count() / reps);
  }
  return best;
}

double mib_per_s(double seconds) { return 1.0 / seconds; }

volatile uint8_t sink_byte;  // keeps results observable

struct Fixture {
  std::vector<uint8_t> payload;
  VAuth::SecureBuffer key{16};
  uint8_t iv[16];
  VType::DynamicMemoryBuffer stream{kMessage + 64};

  Fixture() : payload(kMessage) {
    uint32_t x = 12345;
    for (auto& b : payload) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    for (int i = 0; i < 16; ++i) key.data()[i] = static_cast<uint8_t>(i * 17);
  }

  void encrypt(const VAuth::Encrypter& e) {
    stream.set_length(0);
    VType::MemorySink sink(&stream, false);
    VAuth::CipherSink cs(sink, e);
    cs.put_bytes(kMessage, payload.data());
    cs.finish();
  }

  void decrypt(const VAuth::Decrypter& d, std::vector<uint8_t>& out) {
    VType::MemorySource source(&stream, false);
    VAuth::CipherSource cs(source, d);
    if (!cs.get_bytes(kMessage, out.data()) || !cs.at_end()) {
      std::fprintf(stderr, "decryption failed\n");
      std::exit(1);
    }
    sink_byte = out[kMessage - 1];
  }
};

#ifdef VT_HAVE_OPENSSL
// EVP contexts set up once with their key, as a program that keeps its cipher would:
// each message only resets the vector.
struct OpenSSLCipher {
  explicit OpenSSLCipher(const uint8_t* key) {
    EVP_CipherInit_ex(enc, EVP_aes_128_cbc(), nullptr, key, nullptr, 1);
    EVP_CipherInit_ex(dec, EVP_aes_128_cbc(), nullptr, key, nullptr, 0);
  }
  ~OpenSSLCipher() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  OpenSSLCipher(const OpenSSLCipher&) = delete;
  OpenSSLCipher& operator=(const OpenSSLCipher&) = delete;
  int run(bool encrypt, const uint8_t* iv, const uint8_t* in, int n, uint8_t* out) {
    EVP_CIPHER_CTX* ctx = encrypt ? enc : dec;
    int len1 = 0, len2 = 0;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) return -1;
    if (EVP_CipherUpdate(ctx, out, &len1, in, n) != 1) return -1;
    if (EVP_CipherFinal_ex(ctx, out + len1, &len2) != 1) return -1;
    return len1 + len2;
  }
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
};
#endif

}  // namespace

int main() {
  const int rounds = quick() ? 3 : 10;
  const int reps = quick() ? 10 : 40;
  Fixture fx;
  std::vector<uint8_t> out(kMessage + 32);
  std::printf("cipher_bench: 1 MiB messages, best of %d rounds of %d\n", rounds, reps);

#ifdef VT_HAVE_OPENSSL
  // Our streams must be what OpenSSL reads: the vector, then PKCS#7-padded CBC.
  {
    VAuth::Encrypter e = VAuth::make_encrypter(VAuth::kCipherAES, fx.key);
    fx.encrypt(e);
    OpenSSLCipher c(fx.key.data());
    int n = c.run(false, fx.stream.data(), fx.stream.data() + 16,
                  static_cast<int>(fx.stream.length() - 16), out.data());
    if (n != static_cast<int>(kMessage) || std::memcmp(out.data(), fx.payload.data(), kMessage)) {
      std::fprintf(stderr, "OpenSSL does not read our stream\n");
      return 1;
    }
  }
  std::vector<uint8_t> ssl_cipher(kMessage + 16);
  OpenSSLCipher ssl(fx.key.data());
  std::memcpy(fx.iv, fx.stream.data(), 16);
  const double ssl_enc = best_seconds(
      [&] {
        if (ssl.run(true, fx.iv, fx.payload.data(), kMessage, ssl_cipher.data()) < 0) std::exit(1);
        sink_byte = ssl_cipher[0];
      },
      rounds, reps);
  const double ssl_dec = best_seconds(
      [&] {
        if (ssl.run(false, fx.iv, ssl_cipher.data(), kMessage + 16, out.data()) != int(kMessage))
          std::exit(1);
        sink_byte = out[0];
      },
      rounds, reps);
  std::printf("  openssl  encrypt %8.1f MiB/s  decrypt %8.1f MiB/s\n", mib_per_s(ssl_enc),
              mib_per_s(ssl_dec));
#endif

  struct CoreRun {
    VAuth::AESCore core;
    const char* name;
  };
  for (CoreRun cr :
       {CoreRun{VAuth::AESCore::hardware, "hardware"}, CoreRun{VAuth::AESCore::table, "table"}}) {
    if (!VAuth::set_aes_core(cr.core)) {
      std::printf("  %-8s core not available on this processor\n", cr.name);
      continue;
    }
    VAuth::Encrypter e = VAuth::make_encrypter(VAuth::kCipherAES, fx.key);
    VAuth::Decrypter d = VAuth::make_decrypter(VAuth::kCipherAES, fx.key);
    const double enc = best_seconds([&] { fx.encrypt(e); }, rounds, reps);
    fx.encrypt(e);
    const double dec = best_seconds([&] { fx.decrypt(d, out); }, rounds, reps);
    std::printf("  %-8s encrypt %8.1f MiB/s  decrypt %8.1f MiB/s\n", cr.name, mib_per_s(enc),
                mib_per_s(dec));
#ifdef VT_HAVE_OPENSSL
    const char* goal = cr.core == VAuth::AESCore::hardware ? " (goal <= 1.1)" : "";
    std::printf("ratio CipherSink/EVP_aes_128_cbc encrypt (%s core) = %.2f%s\n", cr.name,
                enc / ssl_enc, goal);
    std::printf("ratio CipherSource/EVP_aes_128_cbc decrypt (%s core) = %.2f%s\n", cr.name,
                dec / ssl_dec, goal);
#endif
  }

  std::vector<uint8_t> ssl_digest(32);
#ifdef VT_HAVE_OPENSSL
  const double theirs = best_seconds(
      [&] {
        SHA256(fx.payload.data(), kMessage, ssl_digest.data());
        sink_byte = ssl_digest[0];
      },
      rounds, reps / 2 + 1);
  std::printf("  openssl  SHA256  %8.1f MiB/s\n", mib_per_s(theirs));
#endif
  for (bool hardware : {true, false}) {
    const char* name = hardware ? "hardware" : "plain";
    if (!VAuth::set_sha256_hardware(hardware)) {
      std::printf("  %-8s SHA256 not available on this processor\n", name);
      continue;
    }
    VAuth::SHA256::Digest digest{};
    const double ours = best_seconds(
        [&] {
          digest = VAuth::SHA256::hash(fx.payload.data(), kMessage);
          sink_byte = digest[0];
        },
        rounds, reps / 2 + 1);
    std::printf("  %-8s SHA256  %8.1f MiB/s\n", name, mib_per_s(ours));
#ifdef VT_HAVE_OPENSSL
    if (std::memcmp(ssl_digest.data(), digest.data(), 32) != 0) {
      std::fprintf(stderr, "SHA-256 digests differ\n");
      return 1;
    }
    std::printf("ratio SHA256/OpenSSL_SHA256 (%s) = %.2f (report)\n", name, ours / theirs);
#endif
  }
  return 0;
}
