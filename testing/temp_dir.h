// A fresh, private temporary folder for tests and tools, removed with its contents
// when the object goes; and the whole content of a file, read or replaced at once.
//
// Each object gets its own folder (mkdtemp under $TMPDIR or /tmp), so tests that
// run side by side, in one build or in several, never share files.
#pragma once

#include <string>
#include <string_view>

namespace port {

class TempDir {
 public:
  // The folder's name starts with prefix. An empty path() means it could not be made.
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing "/".
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The bytes of the file at path; empty when it cannot be read.
std::string file_contents(const std::string& path);
// Makes the file at path hold exactly bytes (created or truncated).
void set_file_contents(const std::string& path, std::string_view bytes);

}  // namespace port
