#include "thread/time.h"

#include <chrono>
#include <thread>

namespace VThread {

Time from_seconds(double s) { return static_cast<Time>(s * 1e9); }

double to_seconds(Time t) {
  return static_cast<double>(static_cast<int32_t>(t % 1000000000)) / 1e9 +
         static_cast<double>(t / 1000000000);
}

Time now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sleep(Time d) {
  if (d > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(d));
}

}  // namespace VThread
