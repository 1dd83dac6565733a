// File: one open file with an 8,192-byte buffer that serves alternately as read-ahead and
// as write-behind.
//
// The buffer holds either bytes read ahead of the caller or bytes written by the caller
// and not yet on disk, never both. Switching direction flushes it: unread read-ahead is
// given back by moving the file pointer back over it, so the next write lands right after
// the last byte the caller read; pending write-behind is written out. Write-behind also
// goes out when the buffer would overflow, before a write of a buffer's size or more
// (which then goes straight to the disk, as does a read of more than a buffer), on
// flush(), and when the File is destroyed. Each write of buffered data is timed for the
// disk latency reports (io/health/latency_timer.h, operation "WriteFile").
//
// Opening takes four choices. `readonly` gives read access only, else read and write;
// without `create` the file must exist; with `create` it is created when missing, and
// with `truncate` (and not `readonly`) an existing file is emptied; `locked` keeps every
// other open of the file out for as long as this one lasts, and fails when the file is
// already held; unlocked opens share the file with each other only (see port/file.h: the
// lock is advisory). A file created read-only gets read permission only. The file is read
// front to back by preference (the system is advised so).
//
// Errors are deferred (DeferredError): 1 "ReadError" (a failed read, or the end of the
// file before all bytes came), 2 "WriteError", 3 "CannotCreateError" (a failed open with
// `create`), 4 "CannotOpenError" (a failed open without it), 5 "CannotLockError" (not set
// by this class). After an error read and write do nothing and return false, while
// flush() and the destructor still try to write what a failed flush left in the buffer;
// size, position and at_end still answer (0, 0 and true for a file that did not open).
// Every step is logged on the monitor channel "file" when it is enabled.
//
// Positions and sizes are 32-bit: a file of 4 GiB or more is not opened (error 3 or 4),
// and a write that would take the file to that size fails with error 2.
//
// Thread safety: none; a File belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "vornhalt/type/byte_order.h"
#include "vornhalt/type/deferred_error.h"
#include "vornhalt/type/fixed_forwarding.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace VIO {

class File : public VType::DeferredError {
 public:
  static constexpr int32_t kReadError = 1;
  static constexpr int32_t kWriteError = 2;
  static constexpr int32_t kCannotCreateError = 3;
  static constexpr int32_t kCannotOpenError = 4;
  static constexpr int32_t kCannotLockError = 5;

  static constexpr uint32_t kBufferSize = 8192;

  // `name` is a path in UTF-8.
  File(const std::string& name, bool locked, bool create, bool readonly, bool truncate);
  // Flushes, then closes.
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::string error_text() const override;

  bool is_open() const { return record_ != nullptr; }

  // Reads n bytes; true only when all n came. `got` counts the bytes delivered, also on
  // failure (at the end of the file they are the bytes that were left).
  bool read(void* dest, uint32_t n, uint32_t& got) {
    // The common case inline: the read-ahead holds all n bytes.
    if (reader_ != nullptr && error_ == kNoError && reader_->available() >= n) {
      reader_->get_bytes(n, dest);
      got = n;
      return true;
    }
    return read_through(dest, n, got);
  }

  // Writes n bytes; true when they were taken (into the buffer, or onto the disk for a
  // large write). `written` counts them; after a failed direct write, the bytes that did
  // reach the disk. A file opened read-only refuses every write at once.
  bool write(const void* src, uint32_t n, uint32_t& written) {
    // The common case inline: the bytes fit in the write-behind without filling it.
    if (writer_ != nullptr && error_ == kNoError && uint64_t{n} + writer_->length() < kBufferSize) {
      const uint32_t at = writer_->length();
      if (n > 0) std::memcpy(writer_->data() + at, src, n);
      writer_->set_length(at + n);
      written = n;
      return true;
    }
    return write_through(src, n, written);
  }

  // Writes pending write-behind to the disk (or gives back unread read-ahead). False,
  // with error 2, when the disk refused it. A write reported as done is on disk only
  // after a flush: a caller that must know it arrived flushes before letting the File go,
  // since a failure inside the destructor can only be logged.
  bool flush();

  // Logical values, counting what the buffer holds: the position the next read or write
  // uses, the size the file has once the buffer is flushed, and whether the position is
  // at (or, in a file cut short by someone else, past) the end.
  uint32_t size();
  uint32_t position();
  bool at_end();

 private:
  struct Record;

  bool read_through(void* dest, uint32_t n, uint32_t& got);
  bool write_through(const void* src, uint32_t n, uint32_t& written);
  bool flush_record();
  bool write_to_disk(const void* src, uint32_t n, uint32_t& written);

  std::unique_ptr<Record> record_;
  // The record's reader while reading, its buffer while writing (null otherwise): the
  // inline paths of read and write.
  VType::MemorySource* reader_ = nullptr;
  VType::MemoryBuffer* writer_ = nullptr;
};

// A Sink writing the wire form to a File. A failed write records error 1.
class FileSink : public VType::FixedSink<FileSink> {
 public:
  // REQUIRES: `file` outlives the sink unless `owns_target`, in which case the sink
  // deletes it.
  FileSink(File* file, bool owns_target) : FixedSink(file, owns_target), file_(file) {}

  bool put_bytes(uint32_t length, const void* bytes) final {
    uint32_t written;
    if (error_ != kNoError) return false;
    if (file_->write(bytes, length, written)) return true;
    error_ = kWriteFailed;
    return false;
  }

  File* file() const { return file_; }

 private:
  friend class VType::FixedSink<FileSink>;

  // The typed values go to the file without a second virtual call.
  template <class T>
  bool put_fixed(T value) {
    uint8_t bytes[sizeof(T)];
    VType::store_wire(bytes, value);
    return FileSink::put_bytes(sizeof bytes, bytes);
  }

  File* file_;
};

// A Source reading the wire form from a File. A failed read records error 1; the bytes
// it had delivered are consumed.
class FileSource : public VType::FixedSource<FileSource> {
 public:
  // REQUIRES: as FileSink.
  FileSource(File* file, bool owns_target) : FixedSource(file, owns_target), file_(file) {}

  // size() - position() of the file (0 when the position is past the end).
  uint32_t available() final;
  bool get_bytes(uint32_t length, void* dest) final {
    uint32_t got;
    if (error_ != kNoError) return false;
    if (file_->read(dest, length, got)) return true;
    error_ = kReadError;
    return false;
  }
  bool at_end() final;

  File* file() const { return file_; }

 private:
  friend class VType::FixedSource<FileSource>;

  // The typed values come from the file without a second virtual call.
  template <class T>
  bool get_fixed(T& value) {
    uint8_t bytes[sizeof(T)] = {};  // filled by the read; zeroed for the compiler
    if (!FileSource::get_bytes(sizeof bytes, bytes)) return false;
    value = VType::load_wire<T>(bytes);
    return true;
  }

  File* file_;
};

}  // namespace VIO
