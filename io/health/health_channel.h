// The process-wide channel that sends health event datagrams.
//
// Created at the first send: enabled when health_mcast_port is not 0, in which case it
// holds one socket (time-to-live 16) bound to an ephemeral port and the destination
// health_mcast_addr:health_mcast_port (address 0 when the name does not resolve; the
// datagram then goes nowhere). Health events are best effort: a failed send is ignored.
//
// Thread safety: sends of all threads are serialised on the channel's mutex.
#pragma once

#include <cstdint>
#include <span>

#include "vornhalt/type/memory_buffer.h"

namespace VIO {

// Sends one health event datagram (io/health/health_event.h builds them).
void send_health_datagram(const VType::MemoryBuffer& datagram);

// True once the channel exists (and with it its socket when enabled).
bool health_channel_created();

// Test seam: while a hook is installed every datagram goes to it instead of the channel,
// which is then not created. nullptr removes the hook.
using HealthSendHook = void (*)(std::span<const uint8_t> datagram);
void TEST_set_health_send_hook(HealthSendHook hook);

}  // namespace VIO
