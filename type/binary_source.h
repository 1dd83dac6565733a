// BinarySource: a Source that reads the binary wire form through one raw byte operation.
//
// Subclasses provide available, get_bytes and at_end; a get_bytes that cannot supply
// all the bytes records ReadError and returns false (the subclass decides whether the
// bytes it had were consumed). Every typed operation reads its width with get_bytes and
// converts (integers from big-endian). A subclass may override the typed operations with
// a faster path that gives the same results; both get_string forms read their length
// with get_uint32 and their characters with get_characters, so a subclass with a faster
// path for the characters overrides only that.
//
// The source may own its target; an owned target is deleted when the source is
// destroyed, after the subclass's destructor has run.
//
// Thread safety: none.
#pragma once

#include <cstdint>
#include <string>

#include "vornhalt/type/source.h"

namespace VType {

class BinarySource : public Source {
 public:
  ~BinarySource() override {
    if (owns_target_) delete_target_(target_);
  }

  bool get_bool(bool& value) override;
  bool get_double(double& value) override;
  bool get_float(float& value) override;
  bool get_uint64(uint64_t& value) override;
  bool get_int64(int64_t& value) override;
  bool get_uint16(uint16_t& value) override;
  bool get_int16(int16_t& value) override;
  bool get_uint8(uint8_t& value) override;
  bool get_int8(int8_t& value) override;
  bool get_uint32(uint32_t& value) override;
  bool get_int32(int32_t& value) override;
  // The 4-byte length, then the characters. A failed read leaves `value` as it was.
  bool get_string(std::string& value) override;
  bool get_string(std::string& value, uint32_t max_length) override;

  bool owns_target() const { return owns_target_; }
  void* target() const { return target_; }

 protected:
  BinarySource() = default;
  // `target` is deleted as a T by the destructor when `owns_target` is set.
  template <class T>
  BinarySource(T* target, bool owns_target)
      : owns_target_(owns_target && target != nullptr),
        target_(target),
        delete_target_([](void* p) { delete static_cast<T*>(p); }) {}

  // The `length` characters of a string whose length has been read. Called with no error
  // recorded. On failure the error is recorded and `value` is left as it was.
  virtual bool get_characters(std::string& value, uint32_t length);

  // The byte of a bool, already consumed: 0 and 1 give false and true, anything else
  // records ReadProtocolError.
  bool bool_from_byte(uint8_t byte, bool& value) {
    if (byte > 1) {
      set_error(kReadProtocolError);
      return false;
    }
    value = byte == 1;
    return true;
  }

 private:
  template <class T>
  bool get_value(T& value);

  bool owns_target_ = false;
  void* target_ = nullptr;
  void (*delete_target_)(void*) = nullptr;
};

}  // namespace VType
