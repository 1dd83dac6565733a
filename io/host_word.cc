/*
 * Answers with the port layer's primary interface address, passed on unchanged.
 */
#include "vornhalt/io/host_word.h"

#include "vornhalt/port/interface_address.h"

namespace VIO {

uint32_t machine_host_word() { return port::primary_interface_address(); }

}  // namespace VIO
