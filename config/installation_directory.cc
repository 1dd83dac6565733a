/*
 * Reads the installation directory from the registry, falls back to a built-in path, and can keep
 * the first result for the whole process.
 */
#include "vornhalt/config/installation_directory.h"

#include <memory>

#include "vornhalt/port/registry.h"
#include "vornhalt/thread/singleton.h"

namespace VConfig {

InstallationDirectory read_installation_directory() {
  InstallationDirectory d;
  if (!port::registry_query(port::RegistryHive::local_machine, kInstallationKey,
                            "installation_directory", d.path)) {
    d.path = kDefaultInstallationDirectory;
    d.is_default = true;
  }
  return d;
}

// The first call fixes the answer; later registry changes are seen only through
// read_installation_directory().
const InstallationDirectory& installation_directory() {
  static constinit VThread::Singleton<InstallationDirectory> the_directory;
  return the_directory.get(
      [] { return std::make_unique<InstallationDirectory>(read_installation_directory()); });
}

}  // namespace VConfig
