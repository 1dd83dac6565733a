// BinarySource: a Source that reads the binary wire form through one raw byte operation.
//
// Subclasses provide available, get_bytes and at_end; a get_bytes that cannot supply
// all the bytes records ReadError and returns false (the subclass decides whether the
// bytes it had were consumed). Every typed operation reads its width with get_bytes and
// converts (integers from big-endian). A subclass may override the typed operations with
// a faster path that gives the same results.
//
// The source may own its target; an owned target is deleted when the source is
// destroyed, after the subclass's destructor has run.
//
// Thread safety: none.
#pragma once

#include <cstdint>
#include <string>

#include "type/source.h"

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

 private:
  template <class I>
  bool get_integer(I& value);
  bool get_string_bytes(std::string& value, uint32_t length);

  bool owns_target_ = false;
  void* target_ = nullptr;
  void (*delete_target_)(void*) = nullptr;
};

}  // namespace VType
