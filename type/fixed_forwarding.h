// The typed operations of a sink or source whose every fixed-size value takes one path.
//
// A sink (source) that moves fixed-size values itself, without the raw call of
// BinarySink (BinarySource), derives from FixedSink<Derived> (FixedSource<Derived>)
// and provides
//
//   template <class T> bool put_fixed(T value);    // the wire form of value, as put_bytes
//   template <class T> bool get_fixed(T& value);   // as get_bytes, then the value
//
// (befriending the base when they are private). Every typed operation is then final
// and one direct call of that member, so calls through the derived type inline. A bool
// is one byte, 1 for true; a byte other than 0 or 1 is read as bool_from_byte says.
//
// Thread safety: as the derived class.
#pragma once

#include <cstdint>

#include "vornhalt/type/binary_sink.h"
#include "vornhalt/type/binary_source.h"

namespace VType {

template <class Derived>
class FixedSink : public BinarySink {
 public:
  bool put_bool(bool value) final { return self().template put_fixed<uint8_t>(value ? 1 : 0); }
  bool put_double(double value) final { return self().put_fixed(value); }
  bool put_float(float value) final { return self().put_fixed(value); }
  bool put_uint64(const uint64_t& value) final { return self().put_fixed(value); }
  bool put_int64(const int64_t& value) final { return self().put_fixed(value); }
  bool put_uint16(uint16_t value) final { return self().put_fixed(value); }
  bool put_int16(int16_t value) final { return self().put_fixed(value); }
  bool put_uint8(uint8_t value) final { return self().put_fixed(value); }
  bool put_int8(int8_t value) final { return self().put_fixed(value); }
  bool put_uint32(uint32_t value) final { return self().put_fixed(value); }
  bool put_int32(int32_t value) final { return self().put_fixed(value); }

 protected:
  using BinarySink::BinarySink;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

template <class Derived>
class FixedSource : public BinarySource {
 public:
  bool get_bool(bool& value) final {
    uint8_t byte;
    return self().get_fixed(byte) && bool_from_byte(byte, value);
  }
  bool get_double(double& value) final { return self().get_fixed(value); }
  bool get_float(float& value) final { return self().get_fixed(value); }
  bool get_uint64(uint64_t& value) final { return self().get_fixed(value); }
  bool get_int64(int64_t& value) final { return self().get_fixed(value); }
  bool get_uint16(uint16_t& value) final { return self().get_fixed(value); }
  bool get_int16(int16_t& value) final { return self().get_fixed(value); }
  bool get_uint8(uint8_t& value) final { return self().get_fixed(value); }
  bool get_int8(int8_t& value) final { return self().get_fixed(value); }
  bool get_uint32(uint32_t& value) final { return self().get_fixed(value); }
  bool get_int32(int32_t& value) final { return self().get_fixed(value); }

 protected:
  using BinarySource::BinarySource;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace VType
