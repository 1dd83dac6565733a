/*
 * Takes the effective ids straight from the system and resolves accounts through the reentrant
 * database calls. Those place an entry's strings in a buffer that the shared helper owns, which
 * decides what each caller may still read once the helper has returned.
 */
#include "vornhalt/port/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace port {

namespace {

// Runs a reentrant account lookup with a buffer that grows while the system asks for more.
template <class Entry, class Lookup>
bool lookup(Entry& entry, Lookup&& call) {
  std::vector<char> buffer(1024);
  for (;;) {
    Entry* result = nullptr;
    const int rc = call(&entry, buffer.data(), buffer.size(), &result);
    // ERANGE means that the buffer was too small. Doubling from 1024 stops at 1 MiB, where a
    // further ERANGE counts as a failed lookup.
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && result != nullptr;
  }
}

}  // namespace

uint32_t current_user_id() { return ::geteuid(); }
uint32_t current_group_id() { return ::getegid(); }

std::optional<std::string> current_user_name() {
  passwd pw;
  std::string name;
  const uid_t uid = ::geteuid();
  if (!lookup(pw, [&](passwd* e, char* b, size_t n, passwd** r) {
        const int rc = ::getpwuid_r(uid, e, b, n, r);
        // pw_name points into the helper's buffer, which is freed on return, so the text is copied
        // while the buffer still exists.
        if (rc == 0 && *r != nullptr) name = e->pw_name;
        return rc;
      })) {
    return std::nullopt;
  }
  return name;
}

std::optional<uint32_t> user_id_of(const std::string& name) {
  passwd pw;
  if (!lookup(pw, [&](passwd* e, char* b, size_t n, passwd** r) {
        return ::getpwnam_r(name.c_str(), e, b, n, r);
      })) {
    return std::nullopt;
  }
  // The id is a number stored in the entry itself, so it outlives the buffer.
  return pw.pw_uid;
}

std::optional<uint32_t> group_id_of(const std::string& name) {
  group gr;
  if (!lookup(gr, [&](group* e, char* b, size_t n, group** r) {
        return ::getgrnam_r(name.c_str(), e, b, n, r);
      })) {
    return std::nullopt;
  }
  return gr.gr_gid;
}

}  // namespace port
