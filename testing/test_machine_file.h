// For tests that run code in a child process (a death test) under parameters of their
// own: a machine configuration file with the given lines, the process's configuration
// pointed at it and the registry left out.
//
// Create it in the child before the first parameter is read; the file goes with the
// object.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vornhalt/testing/temp_dir.h"

namespace port {

class TestMachineFile {
 public:
  // lines: "name: value" lines, each ended by a newline.
  explicit TestMachineFile(const std::string& lines) : dir_("machine_file_") {
    const std::string file = dir_.path() + "/platform.conf";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return;
    ok_ = std::fputs(lines.c_str(), f) >= 0;
    ok_ = std::fclose(f) == 0 && ok_;
    ::setenv("VREGISTRY_MACHINE", "/nonexistent", 1);
    ::setenv("VCONFIG", file.c_str(), 1);
  }
  TestMachineFile(const TestMachineFile&) = delete;
  TestMachineFile& operator=(const TestMachineFile&) = delete;

  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace port
