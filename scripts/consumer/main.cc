// Uses a few layers of the installed runtime: the configuration layer's start-up, the
// wire form in a memory buffer, and a monitor line.
#include <cstdio>
#include <string>

#include "vornhalt/config/startup.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/type/memory_source.h"
#include "vornhalt/util/monitor.h"

int main() {
  VConfig::startup();
  VType::DynamicMemoryBuffer buffer(64);
  VType::MemorySink sink(&buffer, false);
  sink.put_uint32(0x01020304);
  sink.put_string("consumer");
  VType::MemorySource source(&buffer, false);
  uint32_t number = 0;
  std::string text;
  if (!source.get_uint32(number) || !source.get_string(text) || number != 0x01020304 ||
      text != "consumer") {
    std::fprintf(stderr, "consumer: wire form round trip failed\n");
    return 1;
  }
  VUtil::MonitorLine(VUtil::channels::warning())
      << "consumer: linked against the installed runtime";
  return 0;
}
