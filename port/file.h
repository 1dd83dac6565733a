// Open files of the operating system: opening with explicit access, disposition and
// sharing, reading, writing, moving the file pointer and asking for sizes.
//
// A file is named by its descriptor (an int, -1 for none). Every call that can fail
// returns false and gives the operating system's error number (errno) in `error`.
//
// Open modes:
//   access       read only, or read and write;
//   disposition  open_existing  the file must exist;
//                create_always  create it, or empty an existing one (needs read and
//                               write access: EINVAL otherwise);
//                open_always    create it if missing, else open it as it is;
//   sharing      exclusive  no other holder at the same time (see Locking);
//                shared     other shared holders are fine;
//   new files    the mode `create_mode` (narrowed by the process's umask), given at
//                creation, so no wider mode is ever visible. With `tighten_mode` an
//                existing file that create_always empties gets exactly `create_mode`
//                before it is emptied; when that fails (a file of another owner) the
//                open fails and the file is left as it was.
//   advice       with `sequential` the system is told that the file is read front to
//                back (read-ahead).
// A directory is refused (EISDIR), whatever the mode.
//
// Locking: an open takes a whole-file lock without waiting, exclusive for an exclusive
// open and shared otherwise (flock), and fails with EWOULDBLOCK when a conflicting one is
// held; so an exclusive holder keeps out every other open of this layer, in this process
// or another, and an exclusive open fails while anyone else holds the file. The lock is
// released when the descriptor is closed. It is advisory: programs that open the file
// without taking a lock (other tools, a plain open) are not kept out, and it is not
// carried by every network file system. A create_always open takes the lock before it
// empties the file, so a refused open leaves an existing file's contents alone.
//
// Thread safety: the calls keep no state of their own; a descriptor is used by one
// thread at a time. The write space limit below is process-wide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace port {

enum class FileDisposition { open_existing, create_always, open_always };

struct FileOpenMode {
  bool read_write = false;
  FileDisposition disposition = FileDisposition::open_existing;
  bool exclusive = false;
  bool sequential = true;
  uint32_t create_mode = 0666;
  bool tighten_mode = false;
};

// Opens `path`. Returns the descriptor, or -1 with `error` set.
int file_open(const std::string& path, const FileOpenMode& mode, int& error);

// Reads up to n bytes at the file pointer, going on after short reads until n bytes
// came or the end of the file was reached; `got` is the count (0 at the end). False on
// a failed read (with `got` the bytes read before it).
bool file_read(int fd, void* dest, uint32_t n, uint32_t& got, int& error);

// Writes all n bytes at the file pointer, going on after short writes. False when a
// write fails (a full disk: ENOSPC), with `written` the bytes that did reach the file.
bool file_write(int fd, const void* src, uint32_t n, uint32_t& written, int& error);

// Moves the file pointer by `delta` bytes from where it is.
bool file_seek_relative(int fd, int64_t delta, int& error);

// The file pointer; the size of the file.
bool file_position(int fd, uint64_t& position, int& error);
bool file_size(int fd, uint64_t& size, int& error);

// Closes the descriptor (and releases its lock). Nothing to report: a close of a file
// that failed to take written data would have shown in file_write.
void file_close(int fd);

// The owner's user and group ids and the permission bits (the low 12 bits of the mode)
// of the file at `path`, as the system reports them (not following a final symbolic
// link). False when the file cannot be examined.
struct FileOwnership {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
};
bool file_ownership(const std::string& path, FileOwnership& ownership, int& error);

// The system's message text for an error number (without a final line break).
std::string system_error_text(int error);

// Error numbers that callers test for.
extern const int kErrorNoSpace;     // the disk is full
extern const int kErrorWouldBlock;  // a lock is held by another opener
extern const int kErrorIsDirectory;
extern const int kErrorNotPermitted;

// Test seam: from now on file_write lets only `bytes` more bytes reach files (counted
// over every file of the process), writing what fits and then failing with ENOSPC, as a
// full disk does. nullopt lifts the limit.
void TEST_set_write_space(std::optional<uint64_t> bytes);

}  // namespace port
