// InvokeBase: the parts of one invocation of the request protocol, on the client side.
//
// A request is cut into parts that each fit one datagram after the message header. The
// parts are views onto the caller's request buffer: nothing is copied, and the buffer
// must stay unchanged until the parts are cleared. A part holds P - 40 bytes, where P is
// max_part_size() (fragment_size - 40) for a remote server and kLocalDatagramSize
// (65459) for a server on this machine; with the defaults 1392 or 65419 bytes. An empty
// request is one empty part.
//
// The response is assembled from the DATA parts as they arrive, by index. The first 20
// parts keep the receive buffer they came in; later ones are copied into buffers of their
// exact size, so that a long response does not hold a full-size receive buffer per part.
// A part received again replaces the one held under its index.
//
// Thread safety: none; the client's lock covers every use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "vornhalt/io/rpc/part_set.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/multi_source.h"
#include "vornhalt/type/source.h"

namespace VIO {

class InvokeBase {
 public:
  // Room kept for the header in every datagram (the header itself takes 35 bytes).
  static constexpr int32_t kHeaderAllowance = 40;
  // The datagram budget of a part for a server on this machine.
  static constexpr int32_t kLocalDatagramSize = 65459;
  // Response parts that keep their own receive buffer.
  static constexpr uint32_t kUncompactedParts = 20;

  // Reads fragment_size.
  InvokeBase();
  explicit InvokeBase(int32_t fragment_size);
  InvokeBase(const InvokeBase&) = delete;
  InvokeBase& operator=(const InvokeBase&) = delete;
  virtual ~InvokeBase();

  // Replaces the parts by views onto `request`.
  // REQUIRES: `request` stays unchanged until clear_parts() or the next split_request().
  void split_request(const VType::MemoryBuffer& request, bool local);
  void clear_parts() { parts_.clear(); }
  uint32_t part_count() const { return static_cast<uint32_t>(parts_.size()); }
  // REQUIRES: i < part_count().
  const VType::MemoryBuffer& part(uint32_t i) const { return *parts_[i]; }
  // Bytes of part 0; 0 when there are no parts.
  uint32_t first_part_size() const { return parts_.empty() ? 0 : parts_[0]->length(); }

  // Stores the bytes `part` has left (the payload after the header) under `index`.
  // The source passes to the response (with the receive buffer it owns) for the first
  // kUncompactedParts parts; later ones are compacted.
  void store_response_part(uint32_t index, std::unique_ptr<VType::Source> part);
  // Drops every held response part whose index is `count` or more.
  void drop_response_parts_from(uint32_t count);
  // out = every index in [0, count) that the response does not hold.
  void missing_response_parts(uint32_t count, PartSet& out) const;
  bool has_response() const { return !response_.empty(); }
  uint32_t response_part_count() const { return static_cast<uint32_t>(response_.size()); }
  // Bytes of payload the response holds.
  uint64_t response_bytes() const;
  // The response as one source reading its parts in index order (empty parts left
  // out), or null when no part was stored; the response is empty afterwards.
  std::unique_ptr<VType::MultiSource> take_response();

  int32_t max_part_size() const { return max_part_size_; }

 private:
  const int32_t max_part_size_;
  std::vector<std::unique_ptr<VType::ExternalMemoryBuffer>> parts_;
  std::map<uint32_t, std::unique_ptr<VType::Source>> response_;
};

}  // namespace VIO
