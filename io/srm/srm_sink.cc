#include "vornhalt/io/srm/srm_sink.h"

#include <memory>

#include "vornhalt/thread/singleton.h"

namespace VIO {

SRMSink::SRMSink() : MonitorSink("srm") {}

SRMSink& SRMSink::instance() {
  static constinit VThread::Singleton<SRMSink> the_sink;
  return the_sink.get([] { return std::make_unique<SRMSink>(); });
}

}  // namespace VIO
