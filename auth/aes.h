// AES block cipher (FIPS-197) with 128-, 192- and 256-bit keys, in two cores.
//
// The table core works on 32-bit words with the usual round lookup tables and runs on
// any processor. The hardware core uses the processor's AES round instructions; it is
// chosen when the processor has them, unless the environment variable VAUTH_AES_CORE
// is "table" when the core is first asked for. Both cores give identical results.
//
// AESContext holds one expanded key (encryption or decryption schedule) and the core
// that made it. Besides single blocks it runs cipher block chaining over many blocks at
// once, which lets the hardware core keep its round keys in registers and decrypt
// several blocks in parallel.
//
// Thread safety: a context is written only by its set_*_key calls; after that any
// number of threads may use it at once. The core selection is process-wide and may be
// changed from any thread (contexts keep the core they were keyed with).
#pragma once

#include <cstddef>
#include <cstdint>

namespace VAuth {

enum class AESCore { table, hardware };

// True when the processor can run the hardware core.
bool aes_hardware_available();

// The core that new keys are expanded for.
AESCore aes_core();

// Selects the core for keys expanded from now on. Selecting the hardware core on a
// processor without AES instructions selects the table core and returns false.
bool set_aes_core(AESCore core);

class AESContext {
 public:
  static constexpr size_t kBlockSize = 16;
  enum class State { no_key, encrypt, decrypt };

  AESContext() = default;
  AESContext(const AESContext&) = delete;
  AESContext& operator=(const AESContext&) = delete;
  // Wipes the key schedule.
  ~AESContext();

  // Expands `key` (16, 24 or 32 bytes) for encryption resp. decryption with `core`.
  // Any other length leaves the context without a key and returns false.
  bool set_encrypt_key(const uint8_t* key, size_t length, AESCore core = aes_core());
  bool set_decrypt_key(const uint8_t* key, size_t length, AESCore core = aes_core());

  State state() const { return state_; }
  int32_t rounds() const { return rounds_; }
  AESCore core() const { return core_; }

  // REQUIRES: state() is encrypt for the encrypt_ operations, decrypt for the
  // decrypt_ ones. On a context in the wrong state (no key, or the other direction) the
  // output is all zeros, so that no input ever passes through untransformed. `in` and
  // `out` may be the same block.
  void encrypt_block(const uint8_t* in, uint8_t* out) const;
  void decrypt_block(const uint8_t* in, uint8_t* out) const;

  // Cipher block chaining over `blocks` 16-byte blocks. `chain` holds the previous
  // ciphertext block (first the initialisation vector) and is left holding the last
  // ciphertext block. `in` and `out` may be the same buffer (not partly overlapping).
  void encrypt_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t* chain) const;
  void decrypt_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t* chain) const;

 private:
  bool set_key(const uint8_t* key, size_t length, AESCore core, State state);

  // Table core: big-endian round key words. Hardware core: the round keys as bytes in
  // the order the instructions consume them.
  alignas(16) uint32_t round_keys_[60] = {};
  int32_t rounds_ = 0;
  State state_ = State::no_key;
  AESCore core_ = AESCore::table;
};

}  // namespace VAuth
