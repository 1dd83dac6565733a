// The text form of configuration files and registry keys: one "name: value" per line.
//
// - Lines end at "\n"; a "\r" just before it belongs to the line end.
// - A line may hold at most kMaxConfigLine characters; reading stops at a longer line
//   (that line and everything after it are ignored), at a read error, or at the end. A
//   last line without a line end counts.
// - A line whose first character is "#" is a comment; a line without ":" is ignored.
// - Otherwise the text before the first ":" is the name, the text after it the value
//   (which may itself hold ":"); spaces and tabs are trimmed from both ends of each.
// - A NUL byte ends the line's text (values are C strings to their users).
// Names are reported in file order; a later entry for a name is meant to replace an
// earlier one, which is the caller's business.
//
// Thread safety: the functions keep no state; any thread may call them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace port {

inline constexpr size_t kMaxConfigLine = 1023;

using ConfigEntryFn = std::function<void(std::string_view name, std::string_view value)>;

// Splits one line (without its line end) into name and value. Returns false for a
// comment or a line without ":".
bool parse_config_line(std::string_view line, std::string_view& name, std::string_view& value);

// Calls entry for every entry of text, as if text were the contents of a file.
void parse_config_text(std::string_view text, const ConfigEntryFn& entry);

// Reads the file at path and calls entry for each of its entries. Returns false, with
// no call, when the file cannot be opened for reading or is a directory; an empty file
// counts as read.
bool read_config_file(const std::string& path, const ConfigEntryFn& entry);

}  // namespace port
