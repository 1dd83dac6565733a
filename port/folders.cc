/*
 * Names data folders from the environment, with the account database as a fallback, and creates
 * chains of folders from the top down. Naming a folder neither creates it nor checks that it
 * exists.
 */
#include "vornhalt/port/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vornhalt/port/env.h"

namespace port {
namespace {

std::optional<std::string> home_folder() {
  std::optional<std::string> home = get_env("HOME");
  if (home && !home->empty()) return home;
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A lookup can return 0 without finding an entry, which leaves `found` null, so the return code
  // alone is not enough.
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return std::nullopt;
  return std::string(found->pw_dir);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> user_data_folder() {
  std::optional<std::string> xdg = get_env("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && xdg->front() == '/') return xdg;
  std::optional<std::string> home = home_folder();
  if (!home) return std::nullopt;
  return *home + "/.local/share";
}

std::string system_data_folder() { return "/var/lib"; }

bool make_folders(const std::string& path, uint32_t mode, int& error) {
  error = 0;
  if (path.empty()) {
    error = ENOENT;
    return false;
  }
  // Starting at 1 keeps a leading '/' from producing an empty part. "/a/b" gives "/a" and then
  // "/a/b"; a doubled or final slash merely names an existing folder again.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      error = errno;
      return false;
    }
  }
  // mkdir reports EEXIST for a plain file too, so the loop can finish without `path` being a
  // folder.
  if (!is_folder(path)) {
    error = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace port
