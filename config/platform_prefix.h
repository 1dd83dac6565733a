// The platform prefix: the name of the platform installation a program belongs to.
// Packets to the configuration server and the finder carry it, so that programs of
// different platforms sharing a network ignore each other.
//
// It is the environment variable VPREFIX if set, otherwise the parameter
// "platform_prefix" (string, local sources only, default empty).
//
// Thread safety: any thread; determined once, on first use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace VConfig {

inline constexpr size_t kPrefixFieldSize = 16;

const std::string& platform_prefix();

// The prefix as a fixed field: its first 15 bytes (fewer if shorter), the rest of the
// 16 bytes zero, so the field always ends with a zero byte.
void platform_prefix_field(uint8_t out[kPrefixFieldSize]);
void platform_prefix_field(std::string_view prefix, uint8_t out[kPrefixFieldSize]);

}  // namespace VConfig
