#include "vornhalt/io/network_outputs.h"

namespace VIO {

// The network monitor output is not part of the build yet; until it is, the start-up
// creates nothing here.
void create_network_outputs() {}

}  // namespace VIO
