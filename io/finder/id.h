// Id: the 160-bit identifier that names clients, requests and multicast sessions.
//
// Five 32-bit words: the machine (`host`), the time at which this process made its
// first Id (`seconds`, `nanoseconds`), the process id and a per-process `sequence`
// (1 for the first Id). An Id made by Id::unique() differs from every other Id made
// on any machine whose host word differs, and from every other Id of the same
// machine as long as process ids are not reused within one nanosecond of start time.
//
// Wire form: "[", the five words as big-endian 32-bit integers in the order above,
// "]". Text form (id_text): the five words as one 160-bit number, `host` most
// significant, in 27 base-64 digits of kIdDigits, most significant first.
//
// Where the host word comes from: the parameter "platform_serial" when it is set
// (the installation's serial, hashed), otherwise this machine's IPv4 address as the
// socket layer resolves it (the interface chosen for multicast, else the first
// address of the host name other than 127.0.0.1). A machine where neither gives a
// value (no serial, and a host name that resolves only to 127.0.0.1 outside local
// mode) cannot make Ids: the first Id::unique() writes a fatal report and the process
// ends. Set "platform_serial" (any text unique to the installation) or
// "platform_interface" there.
//
// Thread safety: Id is a plain value. Id::unique() may be called from any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "vornhalt/port/thread_annotations.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/sink.h"
#include "vornhalt/type/source.h"

namespace VIO {

// The digit alphabet of id_text (digit value = position).
inline constexpr std::string_view kIdDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._";
inline constexpr size_t kIdTextLength = 27;

struct Id {
  uint32_t host = 0;
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
  uint32_t process = 0;
  uint32_t sequence = 0;

  // A new Id of this process (the process-wide IdGenerator, created on first use).
  static Id unique();

  bool null() const { return (host | seconds | nanoseconds | process | sequence) == 0; }
  friend bool operator==(const Id&, const Id&) = default;

  // Writes the wire form; true when the sink has no error afterwards.
  bool serialise(VType::Sink& sink) const;
  // Reads the wire form into *this; true when the source has no error afterwards.
  // On failure *this holds whatever words were read before the error.
  bool deserialise(VType::Source& source);
};

// The 27-character text form.
std::string id_text(const Id& id);

// Inserts id_text(id) (monitor lines).
std::ostream& operator<<(std::ostream& out, const Id& id);

// The source of a process's Ids: a fixed host word and start time, and a counter.
class IdGenerator {
 public:
  // The Ids get `host`, the seconds and nanoseconds of `start` and `process`.
  IdGenerator(uint32_t host, VThread::Time start, uint32_t process);
  IdGenerator(const IdGenerator&) = delete;
  IdGenerator& operator=(const IdGenerator&) = delete;

  // The process-wide generator, created on first use: host word from
  // "platform_serial" or this machine's address (see the top of this file), start =
  // now(), process = this process's id. Without a host word it writes the fatal
  // report "Id::unique() cannot get local IP address"; should a fatal handler
  // return, the generator goes on with host word 0.
  static IdGenerator& instance();

  // The next Id: the count goes up by one (wrapping after 2^32) and becomes its
  // sequence.
  Id next() EXCLUDES(lock_);

  uint32_t host() const { return host_; }

  // The host word of a serial: h = h * 133 + b over its bytes b, each taken as a
  // signed 8-bit value, in wrapping unsigned 32-bit arithmetic from h = 0.
  static uint32_t serial_hash(std::string_view serial);

  // The host word of a process: serial_hash(serial) for a serial that is not empty,
  // else machine_word(); 0 from that is reported as fatal (see instance()).
  static uint32_t host_word(std::string_view serial, uint32_t (*machine_word)());

 private:
  const uint32_t host_;
  const uint32_t seconds_;
  const uint32_t nanoseconds_;
  const uint32_t process_;
  VThread::Mutex lock_;
  uint32_t count_ GUARDED_BY(lock_) = 0;
};

// "unknown client (pid:N)" with this process's id: how the process names itself to
// the services it uses. Made once; the same text for the life of the process.
const std::string& client_description();

}  // namespace VIO
