// The example configuration service: joins the platform, announces itself, echoes its
// command line and the lines of the configuration file named by argument index 3 on
// the "warning" channel, then idles until it is killed.

#include <fstream>
#include <string>

#include "vornhalt/base/registration.h"
#include "vornhalt/config/startup.h"
#include "vornhalt/io/global/global_configuration.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/util/monitor.h"

int main(int argc, char** argv) {
  VConfig::startup();
  // Parameters may come from the platform's configuration server from here on; the
  // first lookup that may use it waits until a server answers.
  VIO::install_global_configuration();
  VBase::assert_local_pairs();

  VUtil::Monitor& warning = VUtil::channels::warning();
  if (VUtil::MonitorLine line{warning}) line << "EXAMPLE CONFIGURATION SERVICE";
  for (int i = 0; i < argc; ++i) {
    if (VUtil::MonitorLine line{warning}) line << "argv[" << i << "] = \"" << argv[i] << '"';
  }

  std::string path;
  if (argc > 3) path = argv[3];
  if (path.empty()) {
    if (VUtil::MonitorLine line{warning}) line << "NO CONFIG FILE SET";
  } else {
    if (VUtil::MonitorLine line{warning}) line << "USING " << path << " AS CONFIG FILE";
    // Files are opened for shared reading on this platform: others may read and write
    // the file meanwhile. A file that cannot be opened or read echoes nothing.
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      // Text mode on the platform the files come from reads a CR LF line end as a line
      // end: drop the CR before a LF (a line ended by the end of the file keeps it).
      if (!file.eof() && !line.empty() && line.back() == '\r') line.pop_back();
      if (VUtil::MonitorLine out{warning}) out << path << ": " << line;
    }
  }

  for (;;) VThread::sleep(VThread::from_seconds(10.0));
}
