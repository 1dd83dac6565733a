/*
 * Checks the cipher factories, the AES cores, the reference counting of the handles and the
 * failure path of the random source. The AES tests build their objects from keys made by key_of()
 * and compare whole blocks. The handle tests wrap CountedEncrypter, whose destructor bumps
 * `deleted`, so they can see when an object dies; they share that counter and set it to 0 before
 * use. The AES core, the random source and the fatal handler outlive a test, so a test that
 * changes one puts it back before it ends.
 */
#include "vornhalt/auth/cipher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "vornhalt/auth/random.h"
#include "vornhalt/util/monitor.h"

namespace VAuth {
namespace {

SecureBuffer key_of(const std::vector<uint8_t>& bytes) {
  SecureBuffer k;
  k.assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return k;
}

TEST(CipherTest, FactoriesByKind) {
  SecureBuffer key = key_of(std::vector<uint8_t>(16, 1));
  struct Case {
    CipherKind kind;
    bool empty;
    int32_t block_size;
  };
  // Kind none still yields a working object, with block size 0, while the unknown kinds 2 and -1
  // yield empty handles.
  for (const Case& c : {Case{kCipherNone, false, 0}, Case{kCipherAES, false, 16}, Case{2, true, 0},
                        Case{-1, true, 0}}) {
    SCOPED_TRACE(c.kind);
    Encrypter e = make_encrypter(c.kind, key);
    Decrypter d = make_decrypter(c.kind, key);
    // ASSERT leaves the test here on a mismatch, so the block below does not dereference a handle
    // that is unexpectedly empty.
    ASSERT_EQ(e.empty(), c.empty);
    ASSERT_EQ(d.empty(), c.empty);
    if (!c.empty) {
      EXPECT_EQ(e->block_size(), c.block_size);
      EXPECT_EQ(d->block_size(), c.block_size);
      EXPECT_EQ(e->ref_count(), 1);
    }
  }
}

TEST(CipherTest, AESObjectsInBothCores) {
  std::vector<uint8_t> k(16);
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(i);
  const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const uint8_t cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                              0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  const AESCore before = aes_core();
  for (AESCore core : {AESCore::table, AESCore::hardware}) {
    // The core must be chosen before the objects are made; one that cannot be selected is skipped.
    if (!set_aes_core(core)) continue;
    Encrypter e = make_encrypter(kCipherAES, key_of(k));
    Decrypter d = make_decrypter(kCipherAES, key_of(k));
    EXPECT_EQ(static_cast<AESEncrypter*>(e.get())->context().core(), core);
    uint8_t out[16];
    e->process_block(plain, out);
    // Both directions are held against fixed bytes, since a round trip alone would also pass if
    // the two shared an error.
    EXPECT_EQ(0, std::memcmp(out, cipher, 16));
    d->process_block(cipher, out);
    EXPECT_EQ(0, std::memcmp(out, plain, 16));
  }
  set_aes_core(before);
}

// Only the first 16 key bytes count; a shorter key acts as if padded with zeros rather
// than reading past its buffer.
TEST(CipherTest, KeyIsFirstSixteenBytes) {
  const uint8_t in[16] = {1, 2, 3};
  auto encrypt = [&](const std::vector<uint8_t>& key) {
    std::vector<uint8_t> out(16);
    make_encrypter(kCipherAES, key_of(key))->process_block(in, out.data());
    return out;
  };
  std::vector<uint8_t> k16(16, 0x5A), k20(16, 0x5A), k3 = {'a', 'b', 'c'}, k3pad(16, 0);
  // The first 16 bytes equal k16, so only the four extra bytes could make the results differ.
  k20.insert(k20.end(), {9, 9, 9, 9});
  k3pad[0] = 'a', k3pad[1] = 'b', k3pad[2] = 'c';
  EXPECT_EQ(encrypt(k16), encrypt(k20));
  EXPECT_EQ(encrypt(k3), encrypt(k3pad));
  // Guards the two equalities above against an encrypter that ignores its key.
  EXPECT_NE(encrypt(k3), encrypt(k16));
}

// Atomic because worker threads may run the destructor.
std::atomic<int> deleted{0};
class CountedEncrypter : public EncrypterImpl {
 public:
  ~CountedEncrypter() override { deleted++; }
  void set_key(const SecureBuffer&) override {}
  int32_t block_size() const override { return 0; }
  void process_block(const uint8_t*, uint8_t*) const override {}
};

TEST(CipherTest, HandlesCountReferences) {
  deleted = 0;
  Encrypter a(std::make_unique<CountedEncrypter>());
  EncrypterImpl* object = a.get();
  {
    Encrypter b = a;
    Encrypter c;
    c = b;
    EXPECT_EQ(object->ref_count(), 3);
    // The self-assignment goes through a reference, which keeps compilers from warning about it.
    Encrypter& alias = c;
    c = alias;  // self-assignment keeps the object
    // b gives up its own reference and takes over c's, so the count falls from 3 to 2: a and b.
    b = std::move(c);
    EXPECT_EQ(object->ref_count(), 2);
    EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_EQ(object->ref_count(), 1);
  EXPECT_EQ(deleted, 0);
  Encrypter other(std::make_unique<CountedEncrypter>());
  a = other;  // drops the last reference to the first object
  EXPECT_EQ(deleted, 1);
  a.reset();
  other.reset();
  EXPECT_EQ(deleted, 2);
  EXPECT_TRUE(a.empty());
}

TEST(CipherTest, HandlesCopiedAcrossThreads) {
  deleted = 0;
  {
    Encrypter shared(std::make_unique<CountedEncrypter>());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&shared] {
        for (int i = 0; i < 2000; ++i) {
          Encrypter copy = shared;
          Encrypter again;
          again = copy;
        }
      });
    }
    // Each worker took and dropped two references per round, 16000 in all; a lost update would
    // leave a count other than 1 or delete the object early.
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared->ref_count(), 1);
    EXPECT_EQ(deleted, 0);
  }
  EXPECT_EQ(deleted, 1);

  // The last reference may go on any thread: the creator lets go first, and the object
  // dies exactly once, on whichever worker drops it last.
  deleted = 0;
  // Declared outside the block below, so that `shared` can go while the workers still run.
  std::vector<std::thread> threads;
  {
    Encrypter shared(std::make_unique<CountedEncrypter>());
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([mine = shared]() mutable {
        for (int i = 0; i < 2000; ++i) Encrypter copy = mine;
        mine.reset();
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(deleted, 1);
}

bool failing_source(void*, size_t) { return false; }

int fatal_calls = 0;
int count_fatal() { return ++fatal_calls; }

TEST(RandomTest, DrawsAndFailure) {
  uint32_t a = random_u32(), b = random_u32(), c = random_u32();
  // Two equal draws can happen by chance; three in a row have odds of 1 in 2^64.
  EXPECT_FALSE(a == b && b == c);
  // Filled with ones so that the zeros expected below prove that a failed draw clears the buffer.
  uint8_t buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  TEST_set_random_source(failing_source);
  EXPECT_FALSE(random_bytes(buf, sizeof buf));
  TEST_set_random_source(nullptr);
  for (uint8_t x : buf) EXPECT_EQ(x, 0);
  EXPECT_TRUE(random_bytes(buf, sizeof buf));

  // random_u32 cannot report a failure, so it ends the process through the fatal channel.
  VUtil::set_fatal_handler(count_fatal);
  TEST_set_random_source(failing_source);
  random_u32();
  TEST_set_random_source(nullptr);
  VUtil::set_fatal_handler(nullptr);
  EXPECT_EQ(fatal_calls, 1);
}

}  // namespace
}  // namespace VAuth
