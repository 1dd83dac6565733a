/*
 * Gives both classes' virtual destructors their one out-of-line definition.
 */
#include "vornhalt/io/memory_set.h"

namespace VIO {

SetMemoryBuffer::~SetMemoryBuffer() = default;
SetMemorySource::~SetMemorySource() = default;

}  // namespace VIO
