// DeferredError: the first error of a long-lived object, kept for the caller to test later.
//
// Sinks, sources, files and sockets do not fail operation by operation. The first failure
// is recorded here as a code; every later operation of the object does nothing and
// returns false, so a caller writes or reads a whole structure and tests once at the end.
// Code 0 means no error. Once recorded an error stays: there is no reset.
//
// Thread safety: none. An object with a deferred error is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace VType {

class DeferredError {
 public:
  static constexpr int32_t kNoError = 0;

  DeferredError() = default;
  DeferredError(const DeferredError&) = delete;
  DeferredError& operator=(const DeferredError&) = delete;
  // Inline so that a sink or source on the stack does not escape into an out-of-line
  // destructor, which would keep its fields from living in registers.
  virtual ~DeferredError() = default;

  // "[NoError]" for 0, "[InvalidErrorCode]" for any other code; subclasses that define
  // codes override it.
  virtual std::string error_text() const;

  // The recorded code, 0 when there is none.
  int32_t error() const { return error_; }
  bool ok() const { return error_ == 0; }

  // Records `code` unless an error is already recorded (the first error is the one kept).
  // A code of 0 is ignored. Public so that a parser reading through a source can defer
  // its own protocol errors in the same place.
  void set_error(int32_t code) {
    if (error_ == 0) error_ = code;
  }

 protected:
  int32_t error_ = kNoError;
};

}  // namespace VType
