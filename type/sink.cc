/*
 * Both record markers go through the virtual put_int8, errors included.
 */
#include "vornhalt/type/sink.h"

namespace VType {

Sink& Sink::put_begin() {
  put_int8(0x5B);
  return *this;
}

Sink& Sink::put_end() {
  put_int8(0x5D);
  return *this;
}

}  // namespace VType
