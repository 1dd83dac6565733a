/*
 * Fallback error text for objects that define no codes of their own.
 */
#include "vornhalt/type/deferred_error.h"

namespace VType {

std::string DeferredError::error_text() const {
  return error_ == kNoError ? "[NoError]" : "[InvalidErrorCode]";
}

}  // namespace VType
