// BinarySink: a Sink that writes the binary wire form through one raw byte operation.
//
// Subclasses provide put_bytes (memory, files, cipher streams); every typed operation
// builds its bytes (see sink.h) and passes them to put_bytes. A subclass may override
// the typed operations with a faster path that yields the same bytes.
//
// The sink may own its target (the buffer, file or stream it writes to); an owned
// target is deleted when the sink is destroyed, after the subclass's destructor has run.
//
// Thread safety: none.
#pragma once

#include <cstdint>
#include <string>

#include "vornhalt/type/sink.h"

namespace VType {

class BinarySink : public Sink {
 public:
  ~BinarySink() override {
    if (owns_target_) delete_target_(target_);
  }

  bool put_bool(bool value) override;
  bool put_double(double value) override;
  bool put_float(float value) override;
  bool put_uint64(const uint64_t& value) override;
  bool put_int64(const int64_t& value) override;
  bool put_uint16(uint16_t value) override;
  bool put_int16(int16_t value) override;
  bool put_uint8(uint8_t value) override;
  bool put_int8(int8_t value) override;
  bool put_uint32(uint32_t value) override;
  bool put_int32(int32_t value) override;
  // The 4-byte length, then the characters; true if no error was recorded.
  bool put_string(const std::string& value) override;

  bool owns_target() const { return owns_target_; }
  void* target() const { return target_; }

 protected:
  // No target (or one the subclass manages itself).
  BinarySink() = default;
  // `target` is deleted as a T by the destructor when `owns_target` is set.
  template <class T>
  BinarySink(T* target, bool owns_target)
      : owns_target_(owns_target && target != nullptr),
        target_(target),
        delete_target_([](void* p) { delete static_cast<T*>(p); }) {}

 private:
  bool owns_target_ = false;
  void* target_ = nullptr;
  void (*delete_target_)(void*) = nullptr;
};

}  // namespace VType
