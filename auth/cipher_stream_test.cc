// CipherSink and CipherSource together: the stream layout, round trips in both AES cores,
// pass-through kinds, and the errors of bad or truncated input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vornhalt/auth/aes.h"
#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/auth/cipher_source.h"
#include "vornhalt/auth/random.h"
#include "vornhalt/auth/response_source.h"
#include "vornhalt/type/binary_source.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor_output.h"
#include "vornhalt/util/monitor_registry.h"

namespace VAuth {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects the lines of the "auth" channel. Once switched on a channel stays on, so one
// collector serves the whole test program and keeps the lines off standard error.
class AuthLines : public VUtil::MonitorOutput {
 public:
  // Detaching here, before the members are destroyed, means no line can be handed to a collector
  // whose vector is already gone.
  ~AuthLines() override { detach(); }
  AuthLines() { VUtil::MonitorRegistry::instance().enable("auth"); }
  // Lines of other channels are dropped, and the kept ones pile up until a test clears them.
  void write_line(std::string_view channel, std::string_view line) override {
    if (channel == "auth") lines.emplace_back(line);
  }
  bool claims_channel(std::string_view channel) override { return channel == "auth"; }
  std::vector<std::string> lines;
};

// The collector comes into being on the first call, so nothing is recorded before a test has
// called this once.
AuthLines& auth_lines() {
  static AuthLines* lines = new AuthLines;  // never destroyed: outputs outlive the tests
  return *lines;
}

// Each call builds a new buffer with the same 16 bytes, 0xA0 to 0xAF, so ciphers made from
// separate calls still match each other.
SecureBuffer test_key() {
  SecureBuffer k(16);
  for (int i = 0; i < 16; ++i) k.data()[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}

// Returns the complete stream. CipherSink is never told to finish here: leaving the inner scope
// destroys it, and that writes the last padded block, so the buffer may be copied out only after
// the scope has closed.
Bytes encrypt(const Bytes& payload, const Encrypter& e) {
  VType::DynamicMemoryBuffer mem(0);
  {
    VType::MemorySink sink(&mem, false);
    CipherSink cs(sink, e);
    cs.put_bytes(static_cast<uint32_t>(payload.size()), payload.data());
  }
  return Bytes(mem.data(), mem.data() + mem.length());
}

// An error of 0 means the plaintext ended normally. After a failure the payload keeps the pieces
// delivered before it.
struct Decrypted {
  Bytes payload;
  int32_t error = 0;
};

// A source that is not a memory source, so that the cipher source copies the ciphertext
// out of it instead of decrypting it in place.
class ForwardingSource : public VType::BinarySource {
 public:
  // The wrapped source is only referenced and must outlive this object. Since the class does not
  // derive from MemorySource, the cast in the CipherSource constructor yields null and the chunked
  // copying path is taken.
  explicit ForwardingSource(VType::Source& to) : to_(to) {}
  uint32_t available() override { return to_.available(); }
  bool at_end() override { return to_.at_end(); }
  bool get_bytes(uint32_t length, void* dest) override {
    // A failed read takes over the wrapped source's error, because CipherSource with no cipher
    // copies its own error from the source it reads.
    if (to_.get_bytes(length, dest)) return true;
    set_error(to_.error());
    return false;
  }

 private:
  VType::Source& to_;
};

// Reads the whole plaintext, `piece` bytes at a time, then probes one byte past its end
// (which must fail). available() may count the padding of a last block not yet
// decrypted, so it is an upper bound by at most one block; at_end() is exact.
Decrypted decrypt(Bytes stream, const Decrypter& d, uint32_t piece = 1 << 20,
                  bool forwarded = false) {
  // The buffer refers to the bytes of the by-value parameter, which lives until the function
  // returns and so outlasts every source built on top of it.
  VType::ExternalMemoryBuffer mem(static_cast<uint32_t>(stream.size()), stream.data(),
                                  static_cast<uint32_t>(stream.size()), false);
  VType::MemorySource memory(&mem, false);
  ForwardingSource forwarding(memory);
  VType::Source& source = forwarded ? static_cast<VType::Source&>(forwarding) : memory;
  // Construction already decrypts a block, so an error can be set before the loop starts; that is
  // why the loop tests ok() as well as at_end().
  CipherSource cs(source, d);
  Decrypted out;
  while (!cs.at_end() && cs.ok()) {
    uint32_t before = cs.available();
    // Up to 16 of the available bytes may be padding, so only the amount above 16 is sure to be
    // plaintext; nearer the end one byte at a time is read. A 40-byte payload first shows 48
    // available, so a large piece is cut to 32 and the remaining 8 bytes come singly.
    uint32_t n = before > 16 ? std::min(piece, before - 16) : 1;
    size_t at = out.payload.size();
    out.payload.resize(at + n);
    if (!cs.get_bytes(n, out.payload.data() + at)) {
      // The vector was enlarged before the read, so it is cut back to hold delivered bytes only.
      out.payload.resize(at);
      break;
    }
    // The count can fall by more than was read, since padding leaves it once the last block is
    // decrypted. With the 40-byte payload it goes from 48 to 8 after a read of 32, where 16 is the
    // bound.
    EXPECT_LE(cs.available(), before - n);
  }
  // The error is saved before the probe below, which sets kReadError on purpose.
  out.error = cs.error();
  if (out.error == 0) {
    uint8_t past;
    EXPECT_FALSE(cs.get_uint8(past));
    EXPECT_EQ(cs.error(), VType::Source::kReadError);
  }
  return out;
}

// The same size and seed give the same bytes, so a test can rebuild a payload for comparison
// instead of keeping it.
Bytes pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The plaintext blocks of a stream, decrypted by hand (vector, then CBC).
Bytes raw_plaintext(const Bytes& stream) {
  AESContext ctx;
  SecureBuffer k = test_key();
  // The table core is named outright, so this check does not depend on the core currently
  // selected.
  ctx.set_decrypt_key(k.data(), 16, AESCore::table);
  // The stream must hold at least the 16-byte vector. The padding stays in the result so that
  // callers can inspect it.
  Bytes plain(stream.size() - 16);
  uint8_t chain[16];
  std::memcpy(chain, stream.data(), 16);
  ctx.decrypt_cbc(stream.data() + 16, plain.data(), plain.size() / 16, chain);
  return plain;
}

class CoreTest : public ::testing::TestWithParam<AESCore> {
 protected:
  void SetUp() override {
    // The current core is saved before the switch, so TearDown has the right value to restore even
    // when the test is skipped.
    before_ = aes_core();
    if (!set_aes_core(GetParam())) GTEST_SKIP() << "no AES instructions on this processor";
  }
  // This also undoes a change of core made inside a test body, as the test across cores does.
  void TearDown() override { set_aes_core(before_); }
  AESCore before_ = AESCore::table;
};

TEST_P(CoreTest, RoundTripsEveryLengthUpTo100) {
  Encrypter e = make_encrypter(kCipherAES, test_key());
  Decrypter d = make_decrypter(kCipherAES, test_key());
  for (size_t len = 0; len <= 100; ++len) {
    SCOPED_TRACE("length " + std::to_string(len));
    Bytes payload = pattern(len, static_cast<uint32_t>(len));
    Bytes stream = encrypt(payload, e);
    // 16 bytes of vector, then the payload padded by 1 to 16 bytes. A whole number of blocks still
    // gains one: 15 bytes give 32, 16 give 48 and 100 give 128.
    ASSERT_EQ(stream.size(), 16 + 16 * (len / 16 + 1));
    // Pieces of 1 and 7 bytes are served from the held block alone, while 1000 is cut down by
    // decrypt() to nearly the whole message and reaches the direct path. For 100 bytes that first
    // read is 96: 16 from the held block and five blocks decrypted at once.
    for (uint32_t piece : {1u, 7u, 16u, 1000u}) {
      Decrypted got = decrypt(stream, d, piece);
      EXPECT_EQ(got.error, 0);
      EXPECT_EQ(got.payload, payload) << "piece " << piece;
    }
  }
}

// Long messages written and read in uneven pieces exercise the many-block paths, and
// what one core writes the other reads.
TEST_P(CoreTest, LongMessagesInPiecesAcrossCores) {
  const Bytes payload = pattern(5000, 7);
  Bytes stream;
  {
    VType::DynamicMemoryBuffer mem(0);
    {
      VType::MemorySink sink(&mem, false);
      CipherSink cs(sink, make_encrypter(kCipherAES, test_key()));
      size_t at = 0;
      // The pieces are 1, 4, 13, 40, 121, 364, 1093 and 3280 bytes, then the 84 that remain, so
      // writes begin at many different offsets within a block.
      for (size_t piece = 1; at < payload.size(); piece = piece * 3 + 1) {
        size_t n = std::min(piece, payload.size() - at);
        ASSERT_TRUE(cs.put_bytes(static_cast<uint32_t>(n), payload.data() + at));
        at += n;
      }
      // Finishing explicitly lets the test see whether writing the last block succeeded, which the
      // destructor could not report.
      ASSERT_TRUE(cs.finish());
    }
    stream.assign(mem.data(), mem.data() + mem.length());
  }
  for (AESCore reader : {AESCore::table, AESCore::hardware}) {
    // A core this processor lacks is passed over, leaving the other one to be checked.
    if (!set_aes_core(reader)) continue;
    Decrypter d = make_decrypter(kCipherAES, test_key());
    // Three bytes never reach the direct path. A first read of 129 takes 16 bytes from the held
    // block, decrypts seven blocks straight into the output and takes its last byte from the block
    // after them.
    for (uint32_t piece : {3u, 64u, 129u, 4096u}) {
      // The first round decrypts the ciphertext where it lies in memory, the second copies it into
      // the output first.
      for (bool forwarded : {false, true}) {
        Decrypted got = decrypt(stream, d, piece, forwarded);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.payload, payload) << "piece " << piece << " forwarded " << forwarded;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cores, CoreTest, ::testing::Values(AESCore::table, AESCore::hardware),
                         [](const auto& c) {
                           return c.param == AESCore::table ? "table" : "hardware";
                         });

TEST(CipherStreamTest, LayoutAndPadding) {
  Encrypter e = make_encrypter(kCipherAES, test_key());
  struct Case {
    size_t len;
    size_t stream;
    uint8_t pad;
  };
  // The pad byte is its own count, 16 minus the length modulo 16. Lengths 0 and 16 therefore end
  // in a whole block of sixteens.
  for (const Case& c : {Case{0, 32, 16}, Case{15, 32, 1}, Case{16, 48, 16}, Case{17, 48, 15}}) {
    SCOPED_TRACE("length " + std::to_string(c.len));
    Bytes payload = pattern(c.len, 1);
    Bytes stream = encrypt(payload, e);
    ASSERT_EQ(stream.size(), c.stream);
    Bytes plain = raw_plaintext(stream);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), plain.begin()));
    for (size_t i = c.len; i < plain.size(); ++i) EXPECT_EQ(plain[i], c.pad) << i;
  }
  // The empty message reads as at its end at once.
  Bytes stream = encrypt({}, e);
  // The 32 bytes are the vector and one block made of padding alone. The constructor decrypts that
  // block and strips all 16 bytes, so the source is at its end before any read.
  VType::ExternalMemoryBuffer mem(32, stream.data(), 32, false);
  VType::MemorySource source(&mem, false);
  CipherSource cs(source, make_decrypter(kCipherAES, test_key()));
  EXPECT_TRUE(cs.at_end());
  EXPECT_EQ(cs.available(), 0u);
  uint8_t byte;
  EXPECT_FALSE(cs.get_uint8(byte));
  EXPECT_EQ(cs.error(), VType::Source::kReadError);
}

TEST(CipherStreamTest, FreshVectorPerSink) {
  Encrypter e = make_encrypter(kCipherAES, test_key());
  Bytes payload = pattern(40, 3);
  Bytes a = encrypt(payload, e), b = encrypt(payload, e);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
  // The key and payload are equal, so only the vector, chained into every following block, can
  // make the ciphertexts differ.
  EXPECT_NE(Bytes(a.begin() + 16, a.end()), Bytes(b.begin() + 16, b.end()));
}

// The chaining state lives in the streams, so one cipher object serves streams on many
// threads at once (ThreadSanitizer checks that nothing in it is written).
TEST(CipherStreamTest, OneCipherObjectServesStreamsOnManyThreads) {
  const Encrypter e = make_encrypter(kCipherAES, test_key());
  const Decrypter d = make_decrypter(kCipherAES, test_key());
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized while they run, so no
  // lock is needed; the totals are read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 50; ++i) {
        // The thread number shifts the length: thread 0 uses whole blocks only, from the empty
        // message up to 784 bytes, and the others use lengths 1 to 3 bytes longer.
        Bytes payload = pattern(16 * i + static_cast<size_t>(t), i);
        Decrypted got = decrypt(encrypt(payload, e), d, 64);
        if (got.error != 0 || got.payload != payload) ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(CipherStreamTest, NoneKindAndEmptyHandlesPassThrough) {
  SecureBuffer key = test_key();
  const Bytes payload = {1, 2, 3, 4, 5};
  struct Case {
    const char* what;
    Encrypter e;
    Decrypter d;
  };
  Case cases[] = {{"none", make_encrypter(kCipherNone, key), make_decrypter(kCipherNone, key)},
                  {"kind 2", make_encrypter(2, key), make_decrypter(2, key)},
                  {"empty", Encrypter(), Decrypter()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream = encrypt(payload, c.e);
    // Passing through adds neither vector nor padding, so the stream is exactly the payload.
    EXPECT_EQ(stream, payload);
    Decrypted got = decrypt(stream, c.d);
    EXPECT_EQ(got.payload, payload);
    EXPECT_EQ(got.error, 0);
    // A read past the end reports the underlying source's error.
    VType::ExternalMemoryBuffer mem(2, stream.data(), 2, false);
    VType::MemorySource source(&mem, false);
    CipherSource cs(source, c.d);
    uint32_t v;
    // Only two of the five bytes are exposed, so a four-byte value cannot be read.
    EXPECT_FALSE(cs.get_uint32(v));
    EXPECT_EQ(cs.error(), VType::Source::kReadError);
  }
}

TEST(CipherStreamTest, TypedValuesRoundTrip) {
  VType::DynamicMemoryBuffer mem(0);
  {
    VType::MemorySink sink(&mem, false);
    CipherSink cs(sink, make_encrypter(kCipherAES, test_key()));
    cs.put_begin();
    cs.put_int32(-5);
    cs.put_string("hello, cipher");
    cs.put_double(2.5);
    cs.put_end();
    // This covers the writes up to here; the last block goes out only when the scope closes, and
    // the source is built after that.
    ASSERT_TRUE(cs.ok());
  }
  VType::MemorySource source(&mem, false);
  CipherSource cs(source, make_decrypter(kCipherAES, test_key()));
  int32_t i = 0;
  std::string s;
  double d = 0;
  EXPECT_TRUE(cs.expect_begin());
  EXPECT_TRUE(cs.get_int32(i));
  EXPECT_TRUE(cs.get_string(s));
  EXPECT_TRUE(cs.get_double(d));
  EXPECT_TRUE(cs.expect_end());
  EXPECT_EQ(i, -5);
  EXPECT_EQ(s, "hello, cipher");
  EXPECT_EQ(d, 2.5);
  // Nothing may be left after the end marker, which shows that the padding was removed and not
  // taken for data.
  EXPECT_TRUE(cs.at_end());
}

// A stream whose last plaintext block is `last` (after a first block of zeros),
// encrypted with the test key.
Bytes stream_with_last_block(const Bytes& last) {
  AESContext ctx;
  SecureBuffer k = test_key();
  ctx.set_encrypt_key(k.data(), 16, AESCore::table);
  Bytes plain(16, 0);
  plain.insert(plain.end(), last.begin(), last.end());
  Bytes stream(16, 0x42);  // the vector
  stream.resize(16 + plain.size());
  uint8_t chain[16];
  // The chain must start with the same bytes as the vector in the stream, or the first block would
  // not decrypt to zeros.
  std::memset(chain, 0x42, 16);
  ctx.encrypt_cbc(plain.data(), stream.data() + 16, plain.size() / 16, chain);
  return stream;
}

TEST(CipherStreamTest, BadInput) {
  Decrypter d = make_decrypter(kCipherAES, test_key());
  // Twenty bytes make a 48-byte stream: the vector, a full block, and 4 payload bytes followed by
  // twelve pad bytes of 12. The cuts below are measured against that.
  const Bytes good = encrypt(pattern(20, 9), make_encrypter(kCipherAES, test_key()));
  Bytes pad_zero(16, 0), pad_17(16, 17), pad_uneven(16, 3);
  // The block now ends in 3, 2, 3: the last byte announces a pad of three, but the three bytes do
  // not agree.
  pad_uneven[14] = 2;
  struct Case {
    const char* what;
    Bytes stream;
    // A value of -1 means the error is not fixed, and only the payload is compared.
    int32_t error;
    // False means the log is not checked, not that it has to be empty.
    bool logged;
  };
  const Case cases[] = {
      {"empty", {}, 1, true},
      {"vector only", Bytes(good.begin(), good.begin() + 16), 1, true},
      {"under 32 bytes", Bytes(good.begin(), good.begin() + 31), 1, true},
      {"a whole block short", Bytes(good.begin(), good.end() - 16), 2, false},
      {"stray bytes after the last block",
       [&] {
         Bytes b = good;
         b.insert(b.end(), {1, 2, 3});
         return b;
       }(),
       1, true},
      {"cut inside the last block", Bytes(good.begin(), good.end() - 5), 1, true},
      {"pad byte 0", stream_with_last_block(pad_zero), 2, false},
      {"pad byte 17", stream_with_last_block(pad_17), 2, false},
      {"pad bytes differ", stream_with_last_block(pad_uneven), 2, false},
      {"wrong key", encrypt(pattern(32, 4), make_encrypter(kCipherAES, SecureBuffer(16))), -1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AuthLines& log = auth_lines();
    // Without this, a line logged by an earlier case could satisfy the check below.
    log.lines.clear();
    Decrypted got = decrypt(c.stream, d);
    // When the constructor cannot read a block it only logs; the error is set by the first read.
    // decrypt() sees such a source at its end and returns error 0, and its own probe's error is
    // not passed back, so the read is repeated here on a new source.
    if (got.error == 0 && got.payload.empty()) {
      // Nothing was readable: the first read must fail.
      VType::ExternalMemoryBuffer mem(static_cast<uint32_t>(c.stream.size()),
                                      const_cast<uint8_t*>(c.stream.data()),
                                      static_cast<uint32_t>(c.stream.size()), false);
      VType::MemorySource source(&mem, false);
      CipherSource cs(source, d);
      uint8_t b;
      EXPECT_FALSE(cs.get_uint8(b));
      got.error = cs.error();
    }
    if (c.error >= 0) {
      EXPECT_EQ(got.error, c.error);
    } else {
      // Garbage: at best the padding shows it; it must never come back as the payload.
      EXPECT_NE(got.payload, pattern(32, 4));
    }
    if (c.logged) {
      // The line may occur more than once, from construction and again from the first read, so any
      // occurrence is enough.
      EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "Cannot read a full block"),
                log.lines.end());
    }
  }
  // A valid pad of 3 is accepted.
  Bytes pad_3(16, 3);
  Decrypted ok = decrypt(stream_with_last_block(pad_3), d);
  EXPECT_EQ(ok.error, 0);
  // The zero block contributes 16 bytes and the last block 16 - 3 = 13.
  EXPECT_EQ(ok.payload.size(), 29u);
}

bool failing_source(void*, size_t) { return false; }

TEST(CipherStreamTest, RandomFailureDropsTheMessage) {
  VType::DynamicMemoryBuffer mem(0);
  VType::MemorySink sink(&mem, false);
  sink.put_uint8(7);  // a header written before the cipher stream
  // Installed before the CipherSink is built, because the vector is drawn during construction and
  // the error is expected before the first write.
  TEST_set_random_source(failing_source);
  {
    CipherSink cs(sink, make_encrypter(kCipherAES, test_key()));
    EXPECT_EQ(cs.error(), VType::Sink::kWriteFailed);
    EXPECT_FALSE(cs.put_int32(1));
    EXPECT_FALSE(cs.finish());
  }
  // Later tests need fresh vectors too, so the failing function must not stay in place.
  TEST_set_random_source(nullptr);
  // The one byte is the header, so the failed cipher stream left the underlying sink as it was.
  EXPECT_EQ(mem.length(), 1u);  // no vector, no block
}

TEST(CipherStreamTest, UnderlyingWriteFailureIsReported) {
  VType::InternalMemoryBuffer mem(40);  // room for the vector and one block only
  VType::MemorySink sink(&mem, false);
  CipherSink cs(sink, make_encrypter(kCipherAES, test_key()));
  Bytes payload = pattern(40, 5);
  // The vector and first block use 32 of the 40 bytes. The payload holds a second full block,
  // which would need 48, so the failure appears in this call and not only at finish.
  EXPECT_FALSE(cs.put_bytes(40, payload.data()));
  EXPECT_EQ(cs.error(), VType::Sink::kWriteFailed);
  // The error sticks: even a single byte is refused afterwards.
  EXPECT_FALSE(cs.put_uint8(1));
}

// Reports its own destruction through a flag, which must outlive it, so the test can tell when the
// response is released.
class TrackedSource : public VType::MemorySource {
 public:
  // Passing true hands the buffer to the base class; the test allocates it with new and never
  // deletes it.
  TrackedSource(VType::MemoryBuffer* b, bool* gone) : MemorySource(b, true), gone_(gone) {}
  ~TrackedSource() override { *gone_ = true; }

 private:
  bool* gone_;
};

TEST(CipherStreamTest, ResponseSourceOwnsTheResponse) {
  Bytes payload = pattern(50, 6);
  Bytes stream = encrypt(payload, make_encrypter(kCipherAES, test_key()));
  auto* mem = new VType::DynamicMemoryBuffer(0);
  {
    VType::MemorySink sink(mem, false);
    sink.put_bytes(static_cast<uint32_t>(stream.size()), stream.data());
  }
  bool gone = false;
  {
    ResponseSource rs(std::make_unique<TrackedSource>(mem, &gone),
                      make_decrypter(kCipherAES, test_key()));
    Bytes got(50);
    EXPECT_TRUE(rs.get_bytes(50, got.data()));
    EXPECT_EQ(got, payload);
    EXPECT_TRUE(rs.at_end());
    // Reaching the end of the plaintext does not release the response; only the end of the
    // ResponseSource does.
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone);

  // A missing response gives a usable object whose first read fails, so no null check is needed
  // before reading.
  ResponseSource none(nullptr, make_decrypter(kCipherAES, test_key()));
  uint8_t b;
  EXPECT_FALSE(none.get_uint8(b));
  EXPECT_EQ(none.error(), VType::Source::kReadError);
}

}  // namespace
}  // namespace VAuth
