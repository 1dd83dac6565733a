/*
 * Ties an output to one registry for life; the registering constructors add it at once, the
 * Unattached ones leave that to attach().
 */
#include "vornhalt/util/monitor_output.h"

#include "vornhalt/util/monitor_registry.h"

namespace VUtil {

MonitorOutput::MonitorOutput() : MonitorOutput(MonitorRegistry::instance()) {}

MonitorOutput::MonitorOutput(MonitorRegistry& registry) : registry_(registry) {
  registry_.add_output(*this);
}

MonitorOutput::MonitorOutput(Unattached) : registry_(MonitorRegistry::instance()) {}

MonitorOutput::MonitorOutput(MonitorRegistry& registry, Unattached) : registry_(registry) {}

void MonitorOutput::attach() { registry_.add_output(*this); }

void MonitorOutput::detach() { registry_.remove_output(*this); }

// A derived destructor may have detached already, so remove_output must accept an output it no
// longer holds.
MonitorOutput::~MonitorOutput() { detach(); }

}  // namespace VUtil
