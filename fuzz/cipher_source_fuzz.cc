// Decryption of arbitrary bytes with arbitrary keys through a CipherSource.
//
// Input: a config byte (bit 0: hardware core; bits 1-2: cipher kind 0, 1 or 2, where 2
// and 3 give an empty handle), 16 key bytes, a byte n, then n op bytes (see
// source_ops.h), then the stream. The ops run on a cipher source over the stream with
// each AES core, and the two must agree read for read. Whatever the ops left is then
// drained: nothing past the stream may come out, the end must be exact, and a read past
// it must fail. A drain without ops must give exactly what a block-by-block decryption of
// the stream gives, with the same error. Finally the stream is used as a payload:
// encrypted with a cipher sink and read back, it must come back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "source_ops.h"
#include "vornhalt/auth/aes.h"
#include "vornhalt/auth/cipher.h"
#include "vornhalt/auth/cipher_sink.h"
#include "vornhalt/auth/cipher_source.h"
#include "vornhalt/auth/secure_buffer.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"

namespace {

using VFuzz::require;

struct Run {
  std::vector<VFuzz::OpResult> results;
  std::vector<uint8_t> rest;
  int32_t error = 0;
  bool operator==(const Run&) const = default;
};

Run run(VAuth::AESCore core, VAuth::CipherKind kind, const VAuth::SecureBuffer& key,
        const uint8_t* ops, size_t op_count, const uint8_t* stream, size_t size) {
  VAuth::set_aes_core(core);
  VAuth::Decrypter d = VAuth::make_decrypter(kind, key);
  std::vector<uint8_t> copy(stream, stream + size);
  VType::ExternalMemoryBuffer mem(static_cast<uint32_t>(size), copy.data(),
                                  static_cast<uint32_t>(size), false);
  VType::MemorySource source(&mem, false);
  VAuth::CipherSource cs(source, d);
  Run r;
  for (size_t i = 0; i < op_count; ++i) r.results.push_back(VFuzz::run_op(cs, ops[i]));
  // Drain what is left; available() bounds the plaintext (it may count the last block,
  // not yet decrypted, and stray bytes after it: less than two blocks), so read byte by
  // byte near the end.
  while (cs.ok() && !cs.at_end()) {
    uint32_t avail = cs.available();
    require(avail <= size);
    uint32_t n = avail > 32 ? avail - 32 : 1;
    size_t at = r.rest.size();
    r.rest.resize(at + n);
    if (!cs.get_bytes(n, r.rest.data() + at)) {
      r.rest.resize(at);
      break;
    }
  }
  require(r.rest.size() <= size);
  if (cs.ok()) {
    uint8_t past;
    require(!cs.get_uint8(past));
  }
  r.error = cs.error();
  require(r.error == 0 || r.error == 1 || r.error == 2);
  return r;
}

// What draining a cipher source over `stream` must give, worked out independently: the
// stream decrypted in one piece with the table core. Every whole block before the last
// one is plaintext. The last whole block ends the stream only when nothing follows it,
// and then its padding must be valid (error 2 otherwise); stray bytes after it are a
// truncated block (error 1). Either way its plaintext is not delivered. A clean end is
// followed by the failing read past it (error 1).
Run expected_drain(VAuth::CipherKind kind, const VAuth::SecureBuffer& key, const uint8_t* stream,
                   size_t size) {
  Run r;
  r.error = VType::Source::kReadError;
  if (kind != VAuth::kCipherAES) {
    r.rest.assign(stream, stream + size);
    return r;
  }
  if (size < 32) return r;
  const size_t blocks = (size - 16) / 16;
  VAuth::AESContext ctx;
  require(ctx.set_decrypt_key(key.data(), 16, VAuth::AESCore::table));
  std::vector<uint8_t> plain(16 * blocks);
  uint8_t chain[16];
  std::memcpy(chain, stream, 16);
  ctx.decrypt_cbc(stream + 16, plain.data(), blocks, chain);
  size_t good = 16 * (blocks - 1);
  if ((size - 16) % 16 == 0) {
    const uint8_t pad = plain.back();
    bool valid = pad >= 1 && pad <= 16;
    for (size_t i = 0; valid && i < pad; ++i) valid = plain[plain.size() - 1 - i] == pad;
    if (valid) {
      good = plain.size() - pad;
    } else {
      r.error = VType::Source::kReadProtocolError;
    }
  }
  r.rest.assign(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(good));
  return r;
}

void round_trip(VAuth::CipherKind kind, const VAuth::SecureBuffer& key, const uint8_t* payload,
                size_t size) {
  VType::DynamicMemoryBuffer mem(0);
  {
    VType::MemorySink sink(&mem, false);
    VAuth::CipherSink cs(sink, VAuth::make_encrypter(kind, key));
    require(cs.put_bytes(static_cast<uint32_t>(size), payload));
  }
  VType::MemorySource source(&mem, false);
  VAuth::CipherSource cs(source, VAuth::make_decrypter(kind, key));
  std::vector<uint8_t> back(size);
  require(cs.get_bytes(static_cast<uint32_t>(size), back.data()));
  require(cs.at_end());
  require(std::equal(back.begin(), back.end(), payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 18 || size > (1 << 16)) return 0;
  const uint8_t config = data[0];
  const VAuth::CipherKind kind = (config >> 1) & 3;
  VAuth::SecureBuffer key;
  key.assign(data + 1, 16);
  size_t op_count = std::min<size_t>(data[17], size - 18);
  const uint8_t* ops = data + 18;
  const uint8_t* stream = ops + op_count;
  const size_t stream_size = size - 18 - op_count;

  const bool hardware = (config & 1) != 0 && VAuth::aes_hardware_available();
  Run first = run(hardware ? VAuth::AESCore::hardware : VAuth::AESCore::table, kind, key, ops,
                  op_count, stream, stream_size);
  if (VAuth::aes_hardware_available()) {
    Run other = run(hardware ? VAuth::AESCore::table : VAuth::AESCore::hardware, kind, key, ops,
                    op_count, stream, stream_size);
    require(first == other);
  }
  Run drained = run(hardware ? VAuth::AESCore::hardware : VAuth::AESCore::table, kind, key, nullptr,
                    0, stream, stream_size);
  require(drained == expected_drain(kind, key, stream, stream_size));
  round_trip(kind, key, stream, stream_size);
  return 0;
}
