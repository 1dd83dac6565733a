// The platform peer: a stand-in for the platform's services, for running and testing
// programs on one machine. Services join the program by registering themselves (see
// peer/service.h); this file hands over the command line, to one of the peer's own
// commands (peer/commands.h) when it names one.
#include <iostream>
#include <string>
#include <vector>

#include "vornhalt/peer/commands.h"
#include "vornhalt/peer/frame.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (std::optional<int> status = VPeer::run_command(args, std::cin, std::cout, std::cerr))
    return *status;
  return VPeer::peer_main(args);
}
