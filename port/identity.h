// The identity of the process on the operating system: its user and group, and the
// lookup of accounts by name.
//
// Ids are the effective ones, those that own the files the process creates.
//
// Thread safety: any thread may call these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace port {

uint32_t current_user_id();
uint32_t current_group_id();

// The name of the process's user; nullopt when the account database has no entry.
std::optional<std::string> current_user_name();

// The ids of the user account or group called `name` on this system; nullopt when there
// is none.
std::optional<uint32_t> user_id_of(const std::string& name);
std::optional<uint32_t> group_id_of(const std::string& name);

}  // namespace port
