#include "vornhalt/util/cerr_monitor_output.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vornhalt/thread/singleton.h"
#include "vornhalt/util/monitor_registry.h"
#include "vornhalt/util/platform_monitor.h"

namespace VUtil {

CerrMonitorOutput& CerrMonitorOutput::instance() {
  // Never destroyed, so lines written while the process exits still appear.
  static constinit VThread::Singleton<CerrMonitorOutput> the_output;
  CerrMonitorOutput& output = the_output.get([] {
    std::unique_ptr<CerrMonitorOutput> made(new CerrMonitorOutput);
    made->attach();  // complete before any line can reach it
    return made;
  });
  // The start-up setting is applied after the output is published, by the first caller
  // only: reading "platform_monitor" may itself create and write to channels, which
  // come back here on the same thread and go on. Other threads wait until it is
  // applied, so that a channel they use in the meantime is already switched as the
  // setting says (a line they write is not lost to a channel still off). A channel
  // registered before the setting is applied is switched by it like any other.
  // The reader must therefore not wait for other threads.
  static std::atomic<int> state{0};  // 0 not applied, 1 being applied, 2 applied
  static thread_local bool applying = false;
  if (state.load(std::memory_order_acquire) != 2 && !applying) {
    int expected = 0;
    if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      applying = true;
      std::string setting =
          monitor_start_setting(read_platform_monitor(true), std::getenv("VMONITOR"));
      MonitorRegistry::instance().apply_setting(setting);
      applying = false;
      state.store(2, std::memory_order_release);
    } else {
      while (state.load(std::memory_order_acquire) != 2) VThread::yield();
    }
  }
  return output;
}

void CerrMonitorOutput::write_line(std::string_view channel, std::string_view line) {
  VThread::ScopedLock hold(mutex_);
  // The text of "%s: %s\n", written by length so that a line holding a zero byte (a
  // binary configuration file echoed, say) is not cut short. One write per line keeps
  // it whole against other writers of standard error. Write errors are ignored.
  text_.assign(channel);
  text_ += ": ";
  text_ += line;
  text_ += '\n';
  std::fwrite(text_.data(), 1, text_.size(), stderr);
  std::fflush(stderr);
}

}  // namespace VUtil
