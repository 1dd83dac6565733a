// Folders: the per-user data folder and the system's shared data folder, and making
// folders.
//
// Thread safety: any thread may call these functions (the environment is read at each
// call; see port/env.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace port {

// $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share (the
// home folder from the account database when HOME is unset). nullopt when neither can
// be named.
std::optional<std::string> user_data_folder();

// Where system-wide program data lives: "/var/lib".
std::string system_data_folder();

// Makes `path` and any missing folders above it, each new one with `mode` (narrowed by
// the umask). True when the path is a folder afterwards; false with errno in `error`
// otherwise.
bool make_folders(const std::string& path, uint32_t mode, int& error);

}  // namespace port
