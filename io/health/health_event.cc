/*
 * Serialises an event into buffer_ through sink_ and hands the finished bytes to the health
 * channel. The add methods all pass through begin_field, which drops the field when the event is
 * off and otherwise clears sent_. Because sent_ starts out true, an event holding nothing but its
 * header is not sent.
 */
#include "vornhalt/io/health/health_event.h"

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/health/health_channel.h"
#include "vornhalt/io/health/health_format.h"
#include "vornhalt/io/net/inet_address.h"
#include "vornhalt/thread/singleton.h"

namespace VIO {
namespace {

// The member initialiser does the lookup, so constructing the singleton is what triggers it.
struct HostText {
  std::string text = host_address_text("");
};
constinit VThread::Singleton<HostText> host_text;

}  // namespace

const std::string& health_host_text() { return host_text.get().text; }

// The add calls return a reference to the temporary event, which lives to the end of the
// statement; its destructor then finds sent_ set and does nothing. The host text is an argument,
// so it is looked up even when events are off.
void send_rpc_no_buffers_event(std::string_view socket) {
  HealthEvent()
      .add_text("host", health_host_text())
      .add_text("socket", socket)
      .add_count("rpc_send_no_buffers", 1)
      .send();
}

HealthEvent::HealthEvent() : enabled_(VConfig::params::health_mcast_port.get() != 0) {
  if (!enabled_) return;
  sink_.put_int16(kHealthMagic);
  sink_.put_int16(kHealthVersion);
}

HealthEvent::~HealthEvent() { send(); }

// A string in the wire form without building a std::string: the length and the bytes.
void HealthEvent::put_text(std::string_view text) {
  // "host" becomes 00 00 00 04 68 6F 73 74; there is no terminator.
  sink_.put_uint32(static_cast<uint32_t>(text.size()));
  sink_.put_bytes(static_cast<uint32_t>(text.size()), text.data());
}

// The kind byte and, for the keyed kinds, the key; false when the event is off.
bool HealthEvent::begin_field(HealthFieldKind kind, std::string_view key) {
  if (!enabled_) return false;
  sink_.put_int8(static_cast<int8_t>(kind));
  if (kind != HealthFieldKind::kTime) put_text(key);
  sent_ = false;
  return true;
}

HealthEvent& HealthEvent::add_time(VThread::Time t) {
  if (begin_field(HealthFieldKind::kTime, {})) sink_.put_int64(t);
  return *this;
}

HealthEvent& HealthEvent::add_text(std::string_view key, std::string_view value) {
  if (begin_field(HealthFieldKind::kText, key)) put_text(value);
  return *this;
}

HealthEvent& HealthEvent::add_double(std::string_view key, double value) {
  if (begin_field(HealthFieldKind::kDouble, key)) sink_.put_double(value);
  return *this;
}

HealthEvent& HealthEvent::add_count(std::string_view key, uint32_t value) {
  if (begin_field(HealthFieldKind::kCount, key)) sink_.put_uint32(value);
  return *this;
}

void HealthEvent::send() {
  if (!enabled_ || sent_) return;
  // Set before the hand-over, so the destructor does not send the same datagram again.
  sent_ = true;
  send_health_datagram(buffer_);
}

}  // namespace VIO
