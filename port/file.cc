/*
 * Turns descriptor system calls into calls that report success by their return value and copy
 * errno into the caller's `error`. An open goes through fixed steps (open, directory check, lock,
 * mode change, truncation), so an existing file's contents are touched last. Reads and writes loop
 * over short transfers and interrupted calls. Writes also draw on one process-wide atomic budget,
 * claimed before the system call and handed back for whatever part was not written.
 */
#include "vornhalt/port/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace port {

const int kErrorNoSpace = ENOSPC;
const int kErrorWouldBlock = EWOULDBLOCK;
const int kErrorIsDirectory = EISDIR;
const int kErrorNotPermitted = EPERM;

namespace {

// The test limit on bytes written: negative means none.
std::atomic<int64_t> write_space{-1};

// Takes up to n bytes of the test's write space; all n when there is no limit.
size_t claim_write_space(size_t n) {
  int64_t space = write_space.load(std::memory_order_relaxed);
  // A failed exchange reloads `space`, so the share is worked out afresh from what other threads
  // left. With 5 left, a claim of 3 gets 3, a following claim of 4 gets 2, and the one after that
  // gets 0.
  while (space >= 0) {
    const int64_t take = static_cast<int64_t>(n) < space ? static_cast<int64_t>(n) : space;
    if (write_space.compare_exchange_weak(space, space - take, std::memory_order_relaxed)) {
      return static_cast<size_t>(take);
    }
  }
  return n;
}

// Gives back space that was claimed but not written.
void return_write_space(size_t n) {
  int64_t space = write_space.load(std::memory_order_relaxed);
  // A negative value means that there is no limit now; adding to it would turn "none" into a small
  // limit.
  while (space >= 0 && !write_space.compare_exchange_weak(space, space + static_cast<int64_t>(n),
                                                          std::memory_order_relaxed)) {
  }
}

int open_flags(const FileOpenMode& mode) {
  // The lock belongs to the open file description, so a descriptor inherited across exec would
  // keep it held after this process closed its own. O_CLOEXEC prevents that.
  int flags = (mode.read_write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  // An emptying open does not truncate here: the lock comes first (see file_open).
  if (mode.disposition != FileDisposition::open_existing) flags |= O_CREAT;
  return flags;
}

int fail(int fd, int& error) {
  // errno is saved first because close may overwrite it.
  error = errno;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

int file_open(const std::string& path, const FileOpenMode& mode, int& error) {
  if (mode.disposition == FileDisposition::create_always && !mode.read_write) {
    error = EINVAL;  // emptying a file needs write access
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags(mode), static_cast<mode_t>(mode.create_mode & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(fd, error);

  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(fd, error);
  // The system lets a directory be opened read-only, so the type is checked here. errno is set by
  // hand because fail() takes the error from it.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return fail(fd, error);
  }

  int rc;
  do {
    rc = ::flock(fd, (mode.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(fd, error);

  if (mode.disposition == FileDisposition::create_always) {
    const mode_t wanted = static_cast<mode_t>(mode.create_mode & 07777);
    // A file that already has the wanted bits skips fchmod, so a user who may write the file but
    // does not own it can still empty it.
    if (mode.tighten_mode && (st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) {
      return fail(fd, error);
    }
    if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) return fail(fd, error);
  }

  if (mode.sequential) {
    // Advice only: a file system that ignores it reads as before.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return fd;
}

bool file_read(int fd, void* dest, uint32_t n, uint32_t& got, int& error) {
  got = 0;
  auto* p = static_cast<char*>(dest);
  while (got < n) {
    const ssize_t k = ::read(fd, p + got, n - got);
    if (k < 0) {
      // An interrupted read delivered nothing, so the loop asks again for the same bytes.
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (k == 0) break;
    got += static_cast<uint32_t>(k);
  }
  return true;
}

bool file_write(int fd, const void* src, uint32_t n, uint32_t& written, int& error) {
  written = 0;
  const auto* p = static_cast<const char*>(src);
  while (written < n) {
    // The space is claimed before the write, so threads writing at the same time cannot exceed the
    // limit together.
    const size_t allowed = claim_write_space(n - written);
    if (allowed == 0) {
      error = ENOSPC;
      return false;
    }
    const ssize_t k = ::write(fd, p + written, allowed);
    if (k < 0) {
      // errno is set aside before the space goes back. An interrupted write then makes a fresh
      // claim on the next round.
      const int e = errno;
      return_write_space(allowed);
      if (e == EINTR) continue;
      error = e;
      return false;
    }
    // With 4096 bytes allowed and 1000 written, 3096 go back to the budget and the loop carries on
    // with the rest.
    if (static_cast<size_t>(k) < allowed) return_write_space(allowed - static_cast<size_t>(k));
    written += static_cast<uint32_t>(k);
  }
  return true;
}

bool file_seek_relative(int fd, int64_t delta, int& error) {
  // A move to before the start of the file fails with EINVAL and leaves the pointer where it was.
  if (::lseek(fd, static_cast<off_t>(delta), SEEK_CUR) < 0) {
    error = errno;
    return false;
  }
  return true;
}

bool file_position(int fd, uint64_t& position, int& error) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) {
    error = errno;
    return false;
  }
  position = static_cast<uint64_t>(at);
  return true;
}

bool file_size(int fd, uint64_t& size, int& error) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

void file_close(int fd) {
  // A negative descriptor is ignored, so the -1 of a failed open may be passed here.
  if (fd >= 0) ::close(fd);
}

bool file_ownership(const std::string& path, FileOwnership& ownership, int& error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  ownership.uid = st.st_uid;
  ownership.gid = st.st_gid;
  ownership.mode = st.st_mode & 07777;
  return true;
}

std::string system_error_text(int error) {
  char text[256];
  // The GNU form returns the text, which may or may not be in the buffer.
  const char* message = ::strerror_r(error, text, sizeof text);
  std::string s = message != nullptr ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void TEST_set_write_space(std::optional<uint64_t> bytes) {
  // A new limit replaces what was left of an earlier one; the two are not added.
  write_space.store(bytes ? static_cast<int64_t>(*bytes) : -1, std::memory_order_relaxed);
}

}  // namespace port
