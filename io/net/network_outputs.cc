#include "vornhalt/io/net/network_outputs.h"

#include "vornhalt/io/net/multicast_monitor_output.h"

namespace VIO {

void create_network_outputs() { MulticastMonitorOutput::instance(); }

}  // namespace VIO
