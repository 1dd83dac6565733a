// Health events: small self-describing datagrams that report a notable condition.
//
// A report builds one HealthEvent, adds its fields in the order its reporter fixes and
// calls send(); an event that is not sent explicitly is sent by its destructor. The
// datagram goes to the process-wide health channel (io/health/health_channel.h), which sends
// it to health_mcast_addr:health_mcast_port. With health_mcast_port 0 events are off:
// nothing is written, nothing is sent, and no socket is created.
//
// Datagram (the sink operations of type/sink.h, integers big-endian):
//   int16 magic 24922 (0x615A), int16 version 2, then the fields in the order added.
// Each field is an int8 kind followed by its content (the layout is in
// io/health/health_format.h, shared with the readers of events):
//   0 time    int64 nanoseconds since 1970
//   1 text    key string, value string
//   2 double  key string, value double (8 bytes in memory order)
//   4 count   key string, value 32-bit integer
//
//   VIO::HealthEvent()
//       .add_text("file", name)
//       .add_text("operation", "WriteFile")
//       .add_double("disk_latency_milliseconds", ms)
//       .send();
//
// Thread safety: an event belongs to the thread that builds it; sends of all threads are
// serialised by the channel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vornhalt/io/health/health_format.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"

namespace VIO {

class HealthEvent {
 public:
  // Enabled when health_mcast_port is not 0; an enabled event starts with the magic
  // and the version.
  HealthEvent();
  // Sends the event if fields were added and it was not sent yet.
  ~HealthEvent();
  HealthEvent(const HealthEvent&) = delete;
  HealthEvent& operator=(const HealthEvent&) = delete;

  // Each appends one field (nothing when the event is not enabled) and marks the event
  // as having something to send. A field the buffer cannot take leaves the event
  // truncated; it is sent in that state.
  HealthEvent& add_time(VThread::Time t);
  HealthEvent& add_text(std::string_view key, std::string_view value);
  HealthEvent& add_double(std::string_view key, double value);
  HealthEvent& add_count(std::string_view key, uint32_t value);

  // Hands the datagram to the health channel once: nothing when the event is not
  // enabled, has no fields, or was sent already. Send failures are ignored.
  void send();

  bool enabled() const { return enabled_; }
  // True when there is nothing (left) to send.
  bool sent() const { return sent_; }
  // The datagram as built so far.
  std::span<const uint8_t> bytes() const { return buffer_.bytes(); }

 private:
  bool begin_field(HealthFieldKind kind, std::string_view key);
  void put_text(std::string_view text);

  const bool enabled_;
  VType::DynamicMemoryBuffer buffer_{1024};
  VType::MemorySink sink_{&buffer_, false};
  bool sent_ = true;
};

// This machine's dotted-quad address as reports name it (host_address_text of the empty
// name), looked up once per process.
const std::string& health_host_text();

// The request sender's report of a send refused for lack of buffer space: text "host",
// text "socket" (the sending socket's local address as text, "10.1.2.3:5000"), count
// "rpc_send_no_buffers" = 1.
void send_rpc_no_buffers_event(std::string_view socket);

}  // namespace VIO
