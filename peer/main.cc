// The platform peer: a stand-in for the platform's services, for running and testing
// programs on one machine. Services join the program by registering themselves (see
// peer/service.h); this file only hands over the command line.
#include <string>
#include <vector>

#include "vornhalt/peer/frame.h"

int main(int argc, char** argv) {
  return VPeer::peer_main(std::vector<std::string>(argv + 1, argv + argc));
}
