// The access query: what a service requires before it serves a client (operation 6,
// clear, header byte 24).
//
//   request   header byte, int8 level (1 read, 2 update)
//   answer    int8 requirement r; when r is not 0: "[", int32 count, count strings (the
//             names of the user groups that hold the asked permission), "]", int8 flag f
// r = 0: the service needs no authentication. Otherwise it does, and it speaks the
// SHA-256 handshake when r = 3 or f = 3. The service's side, the answer's writer, is
// auth/server/access_reply.h.
//
// Thread safety: none needed (plain functions over their arguments).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VType {
class Sink;
class Source;
}  // namespace VType

namespace VAuth {

inline constexpr int kOperationAccessQuery = 6;

struct AccessReply {
  int8_t requirement = 0;
  std::vector<std::string> groups;
  int8_t flag = 0;

  bool amp2_supported() const { return requirement == 3 || flag == 3; }
};

void write_access_query(VType::Sink& sink, int8_t level);
// Reads an answer. Returns whether the requirement byte was read; `complete` (if not
// null) tells whether the whole answer was read without error (the source keeps the
// error). Group names are read until the first failure.
bool read_access_reply(VType::Source& source, AccessReply& reply, bool* complete = nullptr);

}  // namespace VAuth
