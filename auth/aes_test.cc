/*
 * Checks AESContext against published vectors, then checks the table and hardware cores against
 * each other, so that a fault in one core shows up as a disagreement. Inputs go through
 * single-block calls first and then through the chained calls, which are compared with chaining
 * done by hand on the table core. The remaining tests cover refused key lengths, the process-wide
 * core choice and the environment variable that overrides it. The helpers turn hex text into bytes
 * and list the cores this processor can run, so the loops over cores shrink to the table core
 * where there are no AES instructions.
 */
#include "vornhalt/auth/aes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vornhalt/port/env.h"
#include "vornhalt/port/executable_path.h"
#include "vornhalt/testing/subprocess.h"

namespace VAuth {
namespace {

// Reads two digits per byte, so "2b7e" gives 0x2b, 0x7e. The bound i + 1 < size drops an odd last
// digit instead of reading a half pair.
std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// The table core needs no processor support and is always listed; asking for the hardware core
// where it is unavailable would fail the key setup asserted in the tests.
std::vector<AESCore> cores() {
  std::vector<AESCore> c{AESCore::table};
  if (aes_hardware_available()) c.push_back(AESCore::hardware);
  return c;
}

const char* name(AESCore core) { return core == AESCore::table ? "table" : "hardware"; }

// One known answer as hex text; the key's text length also selects the key size, 32 digits being
// 16 bytes.
struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS-197 appendices C.1-C.3 and B.
const Vector kVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
};

TEST(AESTest, StandardVectorsInEveryCore) {
  for (AESCore core : cores()) {
    for (const Vector& v : kVectors) {
      SCOPED_TRACE(std::string(name(core)) + " key " + v.key);
      auto key = hex(v.key), plain = hex(v.plain), cipher = hex(v.cipher);
      AESContext enc, dec;
      ASSERT_TRUE(enc.set_encrypt_key(key.data(), key.size(), core));
      ASSERT_TRUE(dec.set_decrypt_key(key.data(), key.size(), core));
      EXPECT_EQ(enc.core(), core);
      // The round count follows from the key length: 16 / 4 + 6 = 10, 24 bytes give 12 and 32 give
      // 14.
      EXPECT_EQ(enc.rounds(), static_cast<int>(key.size() / 4 + 6));
      uint8_t out[16];
      enc.encrypt_block(plain.data(), out);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 16), cipher);
      dec.decrypt_block(cipher.data(), out);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 16), plain);
      // In place.
      std::vector<uint8_t> block = plain;
      enc.encrypt_block(block.data(), block.data());
      dec.decrypt_block(block.data(), block.data());
      EXPECT_EQ(block, plain);
    }
  }
}

TEST(AESTest, CoresAgreeOnRandomKeysAndBlocks) {
  if (!aes_hardware_available()) GTEST_SKIP() << "no AES instructions on this processor";
  // The fixed seed makes a failing trial number reproducible.
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 300; ++trial) {
    // Cycles through 16, 24 and 32 bytes; trial 4 has 4 % 3 = 1 and so uses 24.
    size_t key_len = 16 + 8 * (trial % 3);
    std::vector<uint8_t> key(key_len);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    AESContext te, he, td, hd;
    ASSERT_TRUE(te.set_encrypt_key(key.data(), key_len, AESCore::table));
    ASSERT_TRUE(he.set_encrypt_key(key.data(), key_len, AESCore::hardware));
    ASSERT_TRUE(td.set_decrypt_key(key.data(), key_len, AESCore::table));
    ASSERT_TRUE(hd.set_decrypt_key(key.data(), key_len, AESCore::hardware));
    for (int i = 0; i < 8; ++i) {
      uint8_t in[16], a[16], b[16];
      for (auto& x : in) x = static_cast<uint8_t>(rng());
      te.encrypt_block(in, a);
      he.encrypt_block(in, b);
      ASSERT_EQ(0, memcmp(a, b, 16)) << "trial " << trial;
      // Any 16 bytes are a valid ciphertext block, so the same random input serves for decryption
      // too.
      td.decrypt_block(in, a);
      hd.decrypt_block(in, b);
      ASSERT_EQ(0, memcmp(a, b, 16)) << "trial " << trial;
    }
  }
}

// Chaining over many blocks (the hardware core decrypts eight at a time, with the round
// count fixed per key length, so the counts cross that boundary for every key length)
// matches block-by-block chaining, also in place.
TEST(AESTest, ChainingMatchesSingleBlocks) {
  std::mt19937 rng(99);
  for (AESCore core : cores()) {
    for (size_t key_len : {16u, 24u, 32u}) {
      for (size_t blocks : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 31u, 1001u}) {
        SCOPED_TRACE(std::string(name(core)) + " key " + std::to_string(key_len) + " blocks " +
                     std::to_string(blocks));
        uint8_t key[32], iv[16];
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        for (auto& b : iv) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> plain(16 * blocks);
        for (auto& b : plain) b = static_cast<uint8_t>(rng());

        // The reference stays on the table core even when the hardware core is under test, so this
        // also compares the two cores.
        AESContext ref_enc;
        ASSERT_TRUE(ref_enc.set_encrypt_key(key, key_len, AESCore::table));
        std::vector<uint8_t> expected(plain.size());
        uint8_t prev[16];
        memcpy(prev, iv, 16);
        for (size_t b = 0; b < blocks; ++b) {
          uint8_t x[16];
          for (int i = 0; i < 16; ++i) x[i] = plain[16 * b + i] ^ prev[i];
          // prev receives the ciphertext and is the mask XORed into the next plaintext block,
          // which is all that chaining needs.
          ref_enc.encrypt_block(x, prev);
          memcpy(&expected[16 * b], prev, 16);
        }

        AESContext enc, dec;
        ASSERT_TRUE(enc.set_encrypt_key(key, key_len, core));
        ASSERT_TRUE(dec.set_decrypt_key(key, key_len, core));
        std::vector<uint8_t> cipher(plain.size());
        uint8_t chain[16];
        memcpy(chain, iv, 16);
        enc.encrypt_cbc(plain.data(), cipher.data(), blocks, chain);
        EXPECT_EQ(cipher, expected);
        // The chain must end as the last ciphertext block so that a later call can continue the
        // stream; with 0 blocks it must still be the vector.
        EXPECT_EQ(0, memcmp(chain, blocks ? &expected[16 * (blocks - 1)] : iv, 16));

        std::vector<uint8_t> work = cipher;
        // Each run advances chain, so the vector is put back before every decryption.
        memcpy(chain, iv, 16);
        dec.decrypt_cbc(work.data(), work.data(), blocks, chain);
        EXPECT_EQ(work, plain);
        // Compared with cipher, not work: in place, the last ciphertext block has been overwritten
        // by plaintext, yet the chain must still hold it.
        EXPECT_EQ(0, memcmp(chain, blocks ? &cipher[16 * (blocks - 1)] : iv, 16));
        // Out of place, as a cipher source decrypts straight from its message.
        std::vector<uint8_t> apart(plain.size());
        memcpy(chain, iv, 16);
        dec.decrypt_cbc(cipher.data(), apart.data(), blocks, chain);
        EXPECT_EQ(apart, plain);
      }
    }
  }
}

TEST(AESTest, BadKeyLengthLeavesNoKeyAndZeroOutput) {
  uint8_t key[33] = {};
  uint8_t block[16] = {1, 2, 3};
  // Takes in the neighbours of valid sizes, and 20, a whole number of words that is still no AES
  // key. The key array has 33 bytes to cover the longest.
  for (size_t len : {0u, 15u, 17u, 20u, 33u}) {
    AESContext ctx;
    EXPECT_FALSE(ctx.set_encrypt_key(key, len)) << len;
    EXPECT_EQ(ctx.state(), AESContext::State::no_key);
    // The first byte starts as 9, so reading 0 afterwards shows that the call wrote the output.
    uint8_t out[16] = {9};
    ctx.encrypt_block(block, out);  // no key: zeros, never the input
    EXPECT_EQ(out[0], 0);
  }
  // A decryption schedule does not encrypt.
  AESContext dec;
  ASSERT_TRUE(dec.set_decrypt_key(key, 16));
  uint8_t out[16] = {9};
  dec.encrypt_block(block, out);
  EXPECT_EQ(out[0], 0);
}

TEST(AESTest, CoreSelection) {
  // The selection outlives this test, so it is saved here and put back at the end.
  AESCore before = aes_core();
  ASSERT_TRUE(set_aes_core(AESCore::table));
  AESContext ctx;
  uint8_t key[16] = {};
  ASSERT_TRUE(ctx.set_encrypt_key(key, 16));
  EXPECT_EQ(ctx.core(), AESCore::table);
  EXPECT_EQ(set_aes_core(AESCore::hardware), aes_hardware_available());
  // A refused request leaves the earlier choice in place, here the table core.
  EXPECT_EQ(aes_core(), aes_hardware_available() ? AESCore::hardware : AESCore::table);
  set_aes_core(before);
}

// VAUTH_AES_CORE=table forces the table core. The variable is read once, when the core
// is first asked for, so each setting is tried in a child run of this test.
TEST(AESTest, EnvironmentForcesTableCore) {
  // The child runs this same test through the filter; the marker variable makes it report its core
  // and return instead of starting children of its own.
  if (port::get_env("VAUTH_AES_TEST_CHILD")) {
    std::fprintf(stderr, "core=%s\n", name(aes_core()));
    return;
  }
  const std::string preferred = name(aes_hardware_available() ? AESCore::hardware : AESCore::table);
  struct Case {
    std::optional<std::string> value;
    std::string core;
  };
  // Asking for "hardware" is only a preference: without AES instructions it is expected to end up
  // as "table", like the unset case.
  const Case cases[] = {{"table", "table"}, {"hardware", preferred}, {std::nullopt, preferred}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    auto child = port::Subprocess::start(
        {port::executable_path(), "--gtest_filter=AESTest.EnvironmentForcesTableCore"},
        {{"VAUTH_AES_TEST_CHILD", "1"}, {"VAUTH_AES_CORE", c.value}});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->wait_exit(60), 0);
    // The newline is part of the search, so the core name must match to its end.
    EXPECT_NE(child->stderr_text().find("core=" + c.core + "\n"), std::string::npos)
        << child->stderr_text();
  }
}

}  // namespace
}  // namespace VAuth
