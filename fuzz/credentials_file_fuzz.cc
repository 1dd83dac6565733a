// The credentials file: arbitrary bytes as the file, read the way the credential cache
// reads it, and the same bytes read from memory.
//
// Both reads must agree on what they took, neither may read past the data (the memory
// copy is exact-size), and the buffers may hold at most 1024 bytes each. The file
// counts as read exactly when it was not cut short: a malformed pair is read as far as
// it goes (only the stream's protocol error says so).
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "source_ops.h"
#include "vornhalt/auth/credential_cache.h"
#include "vornhalt/auth/credentials.h"
#include "vornhalt/testing/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static port::TempDir dir("credentials_file_fuzz_");
  const std::string path = dir.path() + "/credentials.dat";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  VAuth::Credentials from_file;
  const bool read = VAuth::read_credentials_file(path, from_file);

  VFuzz::FuzzInput input(data, size);
  VAuth::Credentials from_memory;
  from_memory.get(input.source);
  const bool short_read = input.source.error() == VType::Source::kReadError;
  VFuzz::require(read == !short_read);
  VFuzz::require(from_file.user.size() == from_memory.user.size());
  VFuzz::require(from_file.password.size() == from_memory.password.size());
  VFuzz::require(from_file.user.size() <= VAuth::SecureBuffer::kMaxLength);
  VFuzz::require(from_file.password.size() <= VAuth::SecureBuffer::kMaxLength);
  return 0;
}
