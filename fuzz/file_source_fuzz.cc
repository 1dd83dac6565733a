// Reads a file of arbitrary bytes through a FileSource.
//
// Input: a byte n, a byte r, then n op bytes (see source_ops.h), then the file's bytes,
// stored r % 64 + 1 times over so that the reads cross the file's 8,192-byte buffer. The
// ops must give what the generic reference source over the same bytes gives, up to and
// including the first error; after it nothing more is read. Without an error the rest is
// then drained in pieces of sizes around the buffer's, and must be exactly the bytes left,
// with the end reached at the file's end and a read past it failing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "source_ops.h"
#include "vornhalt/io/file/file.h"
#include "vornhalt/testing/temp_dir.h"

namespace {

using VFuzz::require;

const std::string& file_path() {
  static port::TempDir* dir = new port::TempDir("file_source_fuzz_");
  static const std::string path = dir->path() + "/input";
  return path;
}

bool store(const std::string& bytes) {
  std::FILE* f = std::fopen(file_path().c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t op_count = data[0] < size - 2 ? data[0] : size - 2;
  const int repeat = data[1] % 64 + 1;
  const uint8_t* ops = data + 2;
  const std::string once(reinterpret_cast<const char*>(ops + op_count), size - 2 - op_count);
  std::string bytes;
  for (int i = 0; i < repeat; ++i) bytes += once;
  require(store(bytes));

  VIO::File file(file_path(), true, false, true, false);
  require(file.is_open());
  VIO::FileSource source(&file, false);
  VFuzz::BytesSource reference(bytes);
  bool failed = false;
  for (size_t i = 0; i < op_count; ++i) {
    const VFuzz::OpResult got = VFuzz::run_op(source, ops[i]);
    if (failed) {
      // After the first error every read fails (at_end and available still answer).
      const uint8_t kind = (ops[i] & 31) % 18;
      require(kind >= 16 || !got.ok);
      continue;
    }
    require(got == VFuzz::run_op(reference, ops[i]));
    failed = !reference.ok();
    require(source.ok() == reference.ok());
  }
  if (failed) return 0;

  // The rest, in pieces of the sizes that matter to the buffer.
  const uint32_t pieces[] = {1, 8191, 8192, 8193, 3, 20000};
  const uint32_t total = reference.available();
  std::string rest;
  for (size_t k = 0; !source.at_end(); ++k) {
    const uint32_t left = source.available();
    require(left == total - rest.size());
    uint32_t n = pieces[k % 6];
    if (n > left) n = left;
    std::string piece(n, '\0');
    require(source.get_bytes(n, piece.data()));
    rest += piece;
  }
  std::string expected(total, '\0');
  require(reference.get_bytes(static_cast<uint32_t>(expected.size()), expected.data()));
  require(rest == expected);
  require(file.position() == bytes.size() && file.size() == bytes.size());
  uint8_t extra = 0;
  require(!source.get_uint8(extra) && source.error() == VType::Source::kReadError);
  return 0;
}
