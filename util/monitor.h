// Monitor channels: named diagnostic text streams.
//
// A Monitor collects what is inserted into it until a newline completes a line, then
// hands the line (without its newline) and the channel's name to every registered
// MonitorOutput through the MonitorRegistry. A channel is off unless configuration
// switches it on; "warning" and "fatal" are on from their creation. A channel only ever
// goes from off to on.
//
// Lines are written through a MonitorLine (below), which keeps the line in one piece and
// formats nothing for a disabled channel:
//
//   VUtil::MonitorLine(VUtil::channels::srm()) << "lost " << n << " packets";
//   if (VUtil::MonitorLine line{VUtil::channels::srm()}) line << "lost " << costly();
//
// Ending a line with `<< VUtil::end_fatal` on any channel emits it, then calls
// fatal_exit() (exit status 1 unless a fatal handler is installed).
//
// Thread safety: every operation may be called from any thread. Each insertion takes
// the channel's lock on its own, so pieces of lines written concurrently to one channel
// may interleave; a MonitorLine holds lock() across its insertions (the lock is
// recursive). enabled() reads the flag without a lock.
// Lock order: a channel's lock, then the registry's lock, then an output's own lock.
#pragma once

#include <atomic>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "vornhalt/thread/fatal.h"
#include "vornhalt/thread/mutex.h"
#include "vornhalt/thread/singleton.h"

namespace VUtil {

class Monitor;
namespace internal {
// The channel whose lines this thread is handing to the outputs, or nullptr. While an
// output handles a line, what it writes to another channel is dropped before that
// channel's lock is taken: an output (one whose socket logs its own lines, say) must not
// take a channel lock under the registry's, which would deadlock against a thread writing
// that channel. (Its own channel's lock is already this thread's.)
const Monitor* emitting_channel() noexcept;
}  // namespace internal

using VThread::fatal_exit;
using VThread::FatalHandler;
using VThread::set_fatal_handler;

class MonitorRegistry;

// What the registry knows of a channel. The flag is written by the registry under its
// lock and read by writers without one.
struct MonitorInstance {
  explicit MonitorInstance(std::string_view channel_name) : name(channel_name) {}
  MonitorInstance(const MonitorInstance&) = delete;
  MonitorInstance& operator=(const MonitorInstance&) = delete;

  bool is_enabled() const noexcept { return enabled.load(std::memory_order_relaxed); }

  std::atomic<bool> enabled{false};
  const std::string name;  // compared bytewise, case-sensitive
};

// The text buffer of a channel: a plain output string stream, so values format exactly
// as the standard stream (or the value's own operator<< on std::ostream) formats them.
class MonitorStreamImpl : public std::ostringstream {
 public:
  MonitorStreamImpl() : std::ostringstream(std::ios_base::out) {}
};

// `monitor << end_fatal`: ends the line, emits it, then calls fatal_exit().
struct EndFatal {};
inline constexpr EndFatal end_fatal{};

class Monitor {
 public:
  // A channel of the process registry. Makes sure the standard-error output exists
  // (its creation applies the start-up monitor setting) before registering, so the
  // channel starts with the configured flag. Channels normally come from the
  // accessors in VUtil::channels; construct one directly only for a name of your own.
  explicit Monitor(std::string_view name);

  // A channel of another registry, with no output created on its behalf (tests).
  // REQUIRES: registry outlives the channel.
  Monitor(std::string_view name, MonitorRegistry& registry);

  // Unregisters the channel. Text not yet ended by a newline is dropped.
  ~Monitor();

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  bool enabled() const noexcept { return instance_.is_enabled(); }
  const std::string& name() const noexcept { return instance_.name; }
  MonitorInstance& instance() noexcept { return instance_; }

  // The channel's lock; hold it to keep several insertions together.
  VThread::RecursiveMutex& lock() noexcept { return lock_; }

  // Inserts value with the stream's standard formatting and emits every line that a
  // newline in it completed. A value whose insertion fails adds nothing.
  template <class T>
  Monitor& operator<<(const T& value) {
    if (dropped_here()) return *this;
    VThread::ScopedLock hold(lock_);
    stream_ << value;
    // A failed insertion (a null C string, an operator<< that reports an error) would
    // leave the stream refusing every later insertion, silencing the channel for the
    // rest of the process; only that one piece is lost.
    if (!stream_.good()) stream_.clear();
    emit_lines();
    return *this;
  }
  Monitor& operator<<(std::ostream& (*manipulator)(std::ostream&));
  Monitor& operator<<(std::ios_base& (*manipulator)(std::ios_base&));
  Monitor& operator<<(EndFatal);

 private:
  friend class MonitorLine;

  bool dropped_here() const noexcept {
    const Monitor* e = internal::emitting_channel();
    return e != nullptr && e != this;
  }
  void emit_lines() REQUIRES(lock_);

  MonitorInstance instance_;
  MonitorRegistry& registry_;
  VThread::RecursiveMutex lock_;
  MonitorStreamImpl stream_ GUARDED_BY(lock_);
};

// One whole line on a channel. When the channel is on, the writer takes the channel's
// lock once, passes every insertion to the channel, and on destruction ends the line
// with a newline and releases the lock, so that the line reaches the outputs in one
// piece. When the channel is off (or is written from inside another channel's output,
// which drops it), the writer does nothing: no lock, no formatting. Its pieces may hold
// newlines of their own: each completes a line as on the channel itself.
//
// As a temporary the writer ends the line at the end of the statement; the arguments
// are evaluated even when the channel is off. Test the writer for a line whose pieces
// cost something to make:
//
//   if (VUtil::MonitorLine line{channel}) line << costly();
//
// Thread safety: a writer belongs to the thread that made it, for one statement or scope.
class MonitorLine {
 public:
  explicit MonitorLine(Monitor& channel) noexcept
      : channel_(channel.enabled() && !channel.dropped_here() ? &channel : nullptr) {
    if (channel_ != nullptr) lock_channel();
  }
  ~MonitorLine() {
    if (channel_ == nullptr) return;
    *channel_ << '\n';
    unlock_channel();
  }
  MonitorLine(const MonitorLine&) = delete;
  MonitorLine& operator=(const MonitorLine&) = delete;

  // True when the line is written.
  explicit operator bool() const noexcept { return channel_ != nullptr; }

  template <class T>
  MonitorLine& operator<<(const T& value) {
    if (channel_ != nullptr) *channel_ << value;
    return *this;
  }
  MonitorLine& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    if (channel_ != nullptr) *channel_ << manipulator;
    return *this;
  }
  MonitorLine& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    if (channel_ != nullptr) *channel_ << manipulator;
    return *this;
  }

 private:
  // Whether the lock is held depends on the channel's flag at construction, which the
  // lock analysis cannot follow; the channel's own insertions take it (recursively)
  // as well, so nothing guarded is touched here without it.
  void lock_channel() NO_THREAD_SAFETY_ANALYSIS { channel_->lock().lock(); }
  void unlock_channel() NO_THREAD_SAFETY_ANALYSIS { channel_->lock().unlock(); }

  Monitor* const channel_;
};

namespace internal {

enum class Channel : int {
  warning,
  fatal,
  inheritance,
  tes_client,
  lock,
  writer_debug,
  auth,
  advert,
  client,
  server,
  srm,
  file,
  udp,
  inet,
  lock_debug,
  trace_config_protocol,
  count
};

extern VThread::Singleton<Monitor> channel_slots[static_cast<int>(Channel::count)];

// Creates the channel once and publishes it.
Monitor& create_channel(Channel channel);

inline Monitor& channel(Channel c) {
  Monitor* m = channel_slots[static_cast<int>(c)].peek();
  return m != nullptr ? *m : create_channel(c);
}

}  // namespace internal

// One accessor per channel of the program. Each creates its channel on first call and
// returns the same object for the rest of the process's life.
namespace channels {
inline Monitor& warning() { return internal::channel(internal::Channel::warning); }
inline Monitor& fatal() { return internal::channel(internal::Channel::fatal); }
inline Monitor& inheritance() { return internal::channel(internal::Channel::inheritance); }
inline Monitor& tes_client() { return internal::channel(internal::Channel::tes_client); }
inline Monitor& lock() { return internal::channel(internal::Channel::lock); }
inline Monitor& writer_debug() { return internal::channel(internal::Channel::writer_debug); }
inline Monitor& auth() { return internal::channel(internal::Channel::auth); }
inline Monitor& advert() { return internal::channel(internal::Channel::advert); }
inline Monitor& client() { return internal::channel(internal::Channel::client); }
inline Monitor& server() { return internal::channel(internal::Channel::server); }
inline Monitor& srm() { return internal::channel(internal::Channel::srm); }
inline Monitor& file() { return internal::channel(internal::Channel::file); }
inline Monitor& udp() { return internal::channel(internal::Channel::udp); }
inline Monitor& inet() { return internal::channel(internal::Channel::inet); }
inline Monitor& lock_debug() { return internal::channel(internal::Channel::lock_debug); }
inline Monitor& trace_config_protocol() {
  return internal::channel(internal::Channel::trace_config_protocol);
}
}  // namespace channels

}  // namespace VUtil
