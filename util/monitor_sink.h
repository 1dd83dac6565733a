// MonitorSink: a Sink that renders serialised values as readable text on a channel.
//
// Code that writes a structure through a Sink can write it through a MonitorSink to
// show it on a monitor channel. Each operation appends its value as text to the line
// being built; a newline in the text ends the line, which goes to the outputs like a
// line of a Monitor. Renderings:
//   put_bytes           each byte as two lowercase hex digits and a blank, then a blank
//   put_bool            "true " / "false "
//   put_double/float    "%.20g "
//   put_uint64/int64    decimal with no blank after it
//   put_uint16/int16, put_uint32/int32   decimal and a blank
//   put_uint8           the byte as a character (a zero byte gives nothing)
//   put_int8            the byte as a character and a blank (a zero byte gives nothing)
//   put_string          the bytes between double quotes, then a blank
// So a line is ended with put_int8('\n'); the blank after it begins the next line, and
// the record markers put_begin()/put_end() appear as "[ " and "] ".
//
// While the deferred error is set nothing is rendered; put_bytes then fails, the other
// operations still succeed. The sink does not test its own enabled flag: callers test
// enabled() before writing, as with a Monitor.
//
// Thread safety: none of its own, like every Sink; a caller that shares one sink among
// threads holds lock() around its writes (the operations themselves do not take it).
#pragma once

#include <string>
#include <string_view>

#include "vornhalt/thread/mutex.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/util/monitor.h"

namespace VUtil {

class MonitorSink : public VType::Sink {
 public:
  // A sink on the process registry (creating the standard-error output if need be).
  explicit MonitorSink(std::string_view channel);
  // A sink on another registry (tests). REQUIRES: registry outlives the sink.
  MonitorSink(std::string_view channel, MonitorRegistry& registry);
  // Unregisters; text not yet ended by a newline is dropped.
  ~MonitorSink() override;

  bool enabled() const noexcept { return instance_.is_enabled(); }
  const std::string& name() const noexcept { return instance_.name; }
  VThread::RecursiveMutex& lock() noexcept { return lock_; }
  // The text of the line being built.
  const std::string& pending() const noexcept { return pending_; }

  bool put_bytes(uint32_t length, const void* bytes) override;
  bool put_bool(bool value) override;
  bool put_double(double value) override;
  bool put_float(float value) override;
  bool put_uint64(const uint64_t& value) override;
  bool put_int64(const int64_t& value) override;
  bool put_uint16(uint16_t value) override;
  bool put_int16(int16_t value) override;
  bool put_uint8(uint8_t value) override;
  bool put_int8(int8_t value) override;
  bool put_uint32(uint32_t value) override;
  bool put_int32(int32_t value) override;
  bool put_string(const std::string& value) override;

 private:
  // Appends text to the line being built, dispatching each line a newline completes.
  // Does nothing while the deferred error is set.
  void append(std::string_view text);

  MonitorInstance instance_;
  MonitorRegistry& registry_;
  VThread::RecursiveMutex lock_;
  std::string pending_;
};

}  // namespace VUtil
