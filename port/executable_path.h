// The full path of the running program's executable file.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>

namespace port {

// The absolute path of the executable, symbolic links resolved; empty when the system
// cannot tell it.
std::string executable_path();

}  // namespace port
