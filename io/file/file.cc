/*
 * Puts one 8,192-byte buffer between callers and a file descriptor, so that the logical position
 * follows from the disk pointer and the buffer together. The inline read and write in the header
 * handle what the buffer can serve; the rest comes to read_through and write_through, which change
 * direction, refill or drain. Both call flush_record before changing direction, and on success it
 * leaves the buffer empty and the disk pointer at the logical position. Record's reading flag
 * decides what the buffered bytes mean, and reader_ and writer_ must change together with it.
 */
#include "vornhalt/io/file/file.h"

#include <cstring>
#include <optional>

#include "vornhalt/io/file/memory_set.h"
#include "vornhalt/io/health/latency_timer.h"
#include "vornhalt/port/file.h"
#include "vornhalt/thread/time.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/util/monitor.h"

namespace VIO {

namespace {

constexpr uint64_t kMaxFileSize = UINT32_MAX;

VUtil::Monitor& channel() { return VUtil::channels::file(); }

// The descriptor as the "file" lines show a handle.
const void* handle_text(int fd) { return reinterpret_cast<const void*>(static_cast<intptr_t>(fd)); }

// Truncation counts only together with create and write access: with readonly it falls through to
// open_always, so existing contents stay.
port::FileOpenMode open_mode(bool locked, bool create, bool readonly, bool truncate) {
  port::FileOpenMode mode;
  mode.read_write = !readonly;
  mode.exclusive = locked;
  if (!create) {
    mode.disposition = port::FileDisposition::open_existing;
  } else if (truncate && !readonly) {
    mode.disposition = port::FileDisposition::create_always;
  } else {
    mode.disposition = port::FileDisposition::open_always;
  }
  mode.sequential = true;
  mode.create_mode = readonly ? 0444 : 0666;
  return mode;
}

}  // namespace

struct File::Record {
  Record(const std::string& file_name, int fd, bool read_only)
      : name(file_name),
        handle(fd),
        buffer(kBufferSize),
        writer(&buffer, false),
        latency(),
        readonly(read_only) {
    reader.emplace(&buffer, false);
  }

  // Unread read-ahead while reading, pending write-behind otherwise.
  uint32_t unread() { return reader->available(); }
  // While reading this is the whole fill, bytes already handed out included, so it stands for
  // pending output only when reading is false.
  uint32_t buffered() const { return buffer.length(); }

  // Empties the buffer; the reader starts again at its front.
  void clear() {
    buffer.set_length(0);
    reader.emplace(&buffer, false);
  }

  // The start of a line about this file on "file": the name, " (", the handle, "): ".
  // Starts a line of the file: its name and handle.
  VUtil::MonitorLine& begin(VUtil::MonitorLine& line) const {
    return line << name << " (" << handle_text(handle) << "): ";
  }

  std::string name;
  int handle;
  SetMemoryBuffer buffer;
  std::optional<SetMemorySource> reader;  // re-made whenever the buffer is refilled
  VType::MemorySink writer;
  // An open file starts as reading with nothing buffered, so the first write goes through
  // write_through, which sets writer_.
  bool reading = true;
  DiskLatencyStats latency;
  bool readonly;
};

File::File(const std::string& name, bool locked, bool create, bool readonly, bool truncate) {
  VUtil::Monitor& log = channel();
  if (VUtil::MonitorLine line{log}) {
    line << "Creating file " << name << " " << (locked ? "locked" : "unlocked") << " "
         << (create ? "create" : "existing") << " " << (readonly ? "readonly" : "read/write") << " "
         << (truncate ? "truncate" : "keepdata");
  }
  int os_error = 0;
  int fd = port::file_open(name, open_mode(locked, create, readonly, truncate), os_error);
  uint64_t physical_size = 0;
  if (fd >= 0 && (!port::file_size(fd, physical_size, os_error) || physical_size > kMaxFileSize)) {
    port::file_close(fd);
    fd = -1;
  }
  if (fd < 0) {
    if (VUtil::MonitorLine line{log}) {
      line << (create ? "Cannot create " : "Cannot open ") << name;
    }
    set_error(create ? kCannotCreateError : kCannotOpenError);
    return;
  }
  record_ = std::make_unique<Record>(name, fd, readonly);
  // Refills and clear() re-make the reader inside the same optional, so this pointer stays good
  // for as long as the record does.
  reader_ = &*record_->reader;
  if (VUtil::MonitorLine line{log}) {
    line << "Opened file " << name << " handle " << handle_text(fd);
  }
}

File::~File() {
  if (record_ == nullptr) return;
  flush_record();
  VUtil::Monitor& log = channel();
  if (VUtil::MonitorLine line{log}) {
    line << handle_text(record_->handle) << ": closing file";
  }
  port::file_close(record_->handle);
}

std::string File::error_text() const {
  switch (error()) {
    case kReadError:
      return "ReadError";
    case kWriteError:
      return "WriteError";
    case kCannotCreateError:
      return "CannotCreateError";
    case kCannotOpenError:
      return "CannotOpenError";
    case kCannotLockError:
      return "CannotLockError";
    default:
      return DeferredError::error_text();
  }
}

bool File::flush() { return record_ != nullptr && flush_record(); }

// Does not look at the deferred error, so a failed write can be tried again. On failure the buffer
// keeps what is still owed.
bool File::flush_record() {
  Record& r = *record_;
  int os_error = 0;
  if (r.reading) {
    const uint32_t u = r.unread();
    // After 10 bytes of an 8,192-byte fill, the disk pointer is at 8,192 with 8,182 unread; moving
    // back 8,182 puts it at 10. The count is widened before the minus, since negating a uint32_t
    // would wrap.
    if (u > 0 && !port::file_seek_relative(r.handle, -int64_t{u}, os_error)) {
      if (VUtil::MonitorLine line{channel()}) {
        r.begin(line) << "seek error";
      }
      set_error(kReadError);
      return false;
    }
  } else if (r.buffered() > 0) {
    const uint32_t n = r.buffered();
    uint32_t written = 0;
    bool ok;
    {
      LatencyTimer timer(r.latency, r.name, r.handle, "WriteFile");
      ok = write_to_disk(r.buffer.data(), n, written);
    }
    if (!ok) {
      // What did reach the disk leaves the buffer, so a later flush writes only the rest
      // and writes it where it belongs.
      std::memmove(r.buffer.data(), r.buffer.data() + written, n - written);
      // If 2,000 of 8,000 bytes got out, 6,000 remain at the front and the disk pointer has moved
      // by 2,000, so position() gives the same answer as before.
      r.buffer.set_length(n - written);
      return false;
    }
    if (VUtil::MonitorLine line{channel()}) {
      r.begin(line) << "wrote " << written << " bytes";
    }
  }
  r.clear();
  return true;
}

// One write to the disk. On failure: the "write error" line and error 2.
bool File::write_to_disk(const void* src, uint32_t n, uint32_t& written) {
  Record& r = *record_;
  written = 0;
  int os_error = 0;
  uint64_t at = 0;
  // The limit is checked before writing, so a write that would cross it puts nothing on disk. The
  // sum is 64-bit and cannot wrap back under the limit.
  bool ok = port::file_position(r.handle, at, os_error) && at + n <= kMaxFileSize &&
            port::file_write(r.handle, src, n, written, os_error);
  if (!ok) {
    if (VUtil::MonitorLine line{channel()}) {
      r.begin(line) << "write error";
    }
    set_error(kWriteError);
  }
  return ok;
}

bool File::read_through(void* dest, uint32_t n, uint32_t& got) {
  got = 0;
  if (record_ == nullptr || !ok()) return false;
  Record& r = *record_;
  if (!r.reading) {
    // Must run while the flag still says writing, because flush_record chooses between seeking
    // back and writing out by it.
    if (!flush_record()) return false;
    r.reading = true;
    writer_ = nullptr;
    reader_ = &*r.reader;
  }
  auto* out = static_cast<uint8_t*>(dest);
  int os_error = 0;
  while (n > 0) {
    uint32_t unread = r.unread();
    if (unread == 0) {
      uint32_t came = 0;
      // Judged on what is still wanted: with 8,092 bytes unread, a 9,000-byte read takes those
      // first and its last 908 come through a refill.
      const bool direct = n > kBufferSize;
      const bool ok = direct
                          ? port::file_read(r.handle, out, n, came, os_error)
                          : port::file_read(r.handle, r.buffer.data(), kBufferSize, came, os_error);
      // Zero bytes means the end of the file; since bytes are still wanted, that is an error as
      // well.
      if (!ok || came == 0) {
        if (VUtil::MonitorLine line{channel()}) {
          r.begin(line) << (ok ? "read eof" : "read error");
        }
        if (direct) got += came;
        set_error(kReadError);
        return false;
      }
      if (direct) {
        got += came;
        out += came;
        n -= came;
        continue;
      }
      r.buffer.set_length(came);
      r.reader.emplace(&r.buffer, false);
      unread = came;
    }
    const uint32_t k = unread < n ? unread : n;
    r.reader->get_bytes(k, out);
    got += k;
    out += k;
    n -= k;
  }
  return true;
}

bool File::write_through(const void* src, uint32_t n, uint32_t& written) {
  written = 0;
  if (record_ == nullptr || !ok()) return false;
  Record& r = *record_;
  if (r.readonly) {
    if (VUtil::MonitorLine line{channel()}) {
      r.begin(line) << "write error";
    }
    set_error(kWriteError);
    return false;
  }
  if (r.reading) {
    if (!flush_record()) return false;
    r.reading = false;
    reader_ = nullptr;
    writer_ = &r.buffer;
  }
  // An exact fill counts as overflow: 8,191 pending plus 1 drains first, so fewer than 8,192 bytes
  // are pending after a successful write.
  if (uint64_t{n} + r.buffered() >= kBufferSize) {
    if (!flush_record()) return false;
    if (n >= kBufferSize) {
      VUtil::Monitor& log = channel();
      if (VUtil::MonitorLine line{log}) {
        r.begin(line) << "writing " << n << " bytes";
      }
      if (!write_to_disk(src, n, written)) return false;
      if (VUtil::MonitorLine line{log}) {
        r.begin(line) << "written " << written << " bytes";
      }
      return true;
    }
  }
  r.writer.put_bytes(n, src);
  written = n;
  return true;
}

uint32_t File::position() {
  if (record_ == nullptr) return 0;
  Record& r = *record_;
  uint64_t at = 0;
  int os_error = 0;
  if (!port::file_position(r.handle, at, os_error)) return 0;
  // The disk pointer runs ahead of the caller by the unread bytes, or behind by the pending ones.
  at = r.reading ? at - r.unread() : at + r.buffered();
  return static_cast<uint32_t>(at);
}

uint32_t File::size() {
  if (record_ == nullptr) return 0;
  Record& r = *record_;
  uint64_t physical = 0;
  int os_error = 0;
  if (!port::file_size(r.handle, physical, os_error)) return 0;
  if (!r.reading && r.buffered() > 0) {
    // Once flushed, the file reaches at least to the end of the write-behind.
    uint64_t at = 0;
    // Pending bytes may land inside the file, so they extend the size only past its end: 4 bytes
    // pending at 9,000 in an empty file give 9,004.
    if (port::file_position(r.handle, at, os_error) && at + r.buffered() > physical) {
      physical = at + r.buffered();
    }
  }
  return static_cast<uint32_t>(physical);
}

bool File::at_end() {
  if (record_ == nullptr) return true;
  return position() >= size();
}

uint32_t FileSource::available() {
  const uint32_t size = file_->size();
  const uint32_t position = file_->position();
  // The position can exceed the size after the file was cut, and the unsigned difference would
  // then wrap to a huge count.
  return size > position ? size - position : 0;
}

bool FileSource::at_end() { return file_->at_end(); }

}  // namespace VIO
