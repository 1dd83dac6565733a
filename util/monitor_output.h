// Receivers of finished monitor lines.
//
// A MonitorOutput registers itself with a registry when constructed and unregisters
// when destroyed. The registry calls write_line for each finished line of a channel,
// one line at a time under the registry's lock, so an output needs no lock against
// other lines; it needs one only for resources it shares with code outside the
// monitor. An output that returns true from claims_channel receives that channel's
// lines exclusively.
//
// Thread safety: write_line and claims_channel are called from whichever thread ended
// the line. Lines an output writes to a monitor channel from within write_line are
// dropped.
//
// Registration normally happens in the base constructor and removal in the base
// destructor, so an output constructed that way must finish its own set-up before lines
// can arrive (construct it at start). An output that may be created while other threads
// write lines (the process-wide ones) is constructed unattached and attached once it is
// complete, so no line reaches an object still being built; likewise it detaches first
// in its destructor, so no line reaches an object partly destroyed.
#pragma once

#include <string_view>

namespace VUtil {

class MonitorRegistry;

class MonitorOutput {
 public:
  // Registers with the process registry.
  MonitorOutput();
  // Registers with another registry (tests). REQUIRES: registry outlives the output.
  explicit MonitorOutput(MonitorRegistry& registry);
  virtual ~MonitorOutput();

  MonitorOutput(const MonitorOutput&) = delete;
  MonitorOutput& operator=(const MonitorOutput&) = delete;

  // One finished line, without its newline. Both texts are arbitrary bytes.
  virtual void write_line(std::string_view channel, std::string_view line) = 0;

  virtual bool claims_channel(std::string_view channel) { return false; }

 protected:
  struct Unattached {};
  // Does not register yet: attach() does, once the derived object is complete.
  explicit MonitorOutput(Unattached);
  MonitorOutput(MonitorRegistry& registry, Unattached);
  // Registers with the registry; once only.
  void attach();
  // Unregisters; when it returns no line is being written to this output, and none will be.
  // A derived output whose lines can come from other threads calls it first in its own
  // destructor: the base destructor runs only after the derived members are gone.
  void detach();

 private:
  MonitorRegistry& registry_;
};

}  // namespace VUtil
