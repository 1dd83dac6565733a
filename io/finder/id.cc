/*
 * Makes Ids and turns them into their wire and text forms. The first Id::unique() builds one
 * generator for the process, which fixes the host word, start time and process id; after that only
 * the sequence changes from one Id to the next. The wire functions must keep the same word order
 * as each other.
 */
#include "vornhalt/io/finder/id.h"

#include <cstdio>

#include "vornhalt/config/parameters.h"
#include "vornhalt/io/finder/host_word.h"
#include "vornhalt/port/process.h"
#include "vornhalt/thread/singleton.h"
#include "vornhalt/util/monitor.h"

namespace VIO {

namespace {

constexpr VThread::Time kNanosPerSecond = 1'000'000'000;

// Initialised at compile time, so Id::unique() can be called even from the constructor of another
// static object.
constinit VThread::Singleton<IdGenerator> the_generator;

// An unset serial and an empty one are treated alike: both lead to the machine's address.
std::unique_ptr<IdGenerator> make_generator() {
  const char* serial = VConfig::params::platform_serial.get_local();
  const uint32_t host = IdGenerator::host_word(serial != nullptr ? serial : "", &machine_host_word);
  return std::make_unique<IdGenerator>(host, VThread::now(), port::process_id());
}

}  // namespace

Id Id::unique() { return IdGenerator::instance().next(); }

bool Id::serialise(VType::Sink& sink) const {
  sink.put_begin();
  sink.put_uint32(host);
  sink.put_uint32(seconds);
  sink.put_uint32(nanoseconds);
  sink.put_uint32(process);
  sink.put_uint32(sequence);
  sink.put_end();
  return sink.ok();
}

bool Id::deserialise(VType::Source& source) {
  source.expect_begin();
  source.get_uint32(host);
  source.get_uint32(seconds);
  source.get_uint32(nanoseconds);
  source.get_uint32(process);
  source.get_uint32(sequence);
  source.expect_end();
  return source.ok();
}

std::string id_text(const Id& id) {
  // The number's bits from the least significant end: word 0 is `sequence`.
  const uint32_t words[5] = {id.sequence, id.process, id.nanoseconds, id.seconds, id.host};
  std::string text(kIdTextLength, '0');
  for (size_t digit = 0; digit < kIdTextLength; ++digit) {
    // Digit 5 starts at bit 30: word 0, shift 30. Two of its bits come from `sequence`, and the
    // next word shifted left by 2 supplies the other four. Digit 26 starts at bit 156 and finds
    // just the top four bits of `host`.
    const size_t bit = digit * 6;
    const size_t w = bit / 32;
    const size_t shift = bit % 32;
    uint32_t value = words[w] >> shift;
    // A digit that straddles two words takes its high bits from the next one; above
    // the top word the number's bits are zero.
    if (shift > 26 && w + 1 < 5) value |= words[w + 1] << (32 - shift);
    text[kIdTextLength - 1 - digit] = kIdDigits[value & 0x3F];
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const Id& id) { return out << id_text(id); }

IdGenerator::IdGenerator(uint32_t host, VThread::Time start, uint32_t process)
    : host_(host),
      seconds_(static_cast<uint32_t>(start / kNanosPerSecond)),
      nanoseconds_(static_cast<uint32_t>(start % kNanosPerSecond)),
      process_(process) {}

IdGenerator& IdGenerator::instance() { return the_generator.get(make_generator); }

Id IdGenerator::next() {
  Id id{host_, seconds_, nanoseconds_, process_, 0};
  // The other words never change, so the lock is needed for the counter alone.
  VThread::ScopedLock hold(lock_);
  id.sequence = ++count_;
  return id;
}

uint32_t IdGenerator::serial_hash(std::string_view serial) {
  uint32_t h = 0;
  // The cast to int8_t gives the same hash whether plain char is signed or not. "AB" gives 65 *
  // 133 + 66 = 8711.
  for (char c : serial) h = h * 133u + static_cast<uint32_t>(static_cast<int8_t>(c));
  return h;
}

uint32_t IdGenerator::host_word(std::string_view serial, uint32_t (*machine_word)()) {
  if (!serial.empty()) return serial_hash(serial);
  // Called only without a serial, so a machine that has no usable address can still make Ids once
  // a serial is set.
  const uint32_t host = machine_word();
  if (host == 0)
    VUtil::channels::fatal() << "Id::unique() cannot get local IP address" << VUtil::end_fatal;
  return host;
}

const std::string& client_description() {
  static constinit VThread::Singleton<std::string> description;
  return description.get([] {
    char text[256];
    std::snprintf(text, sizeof text, "unknown client (pid:%u)", port::process_id());
    return std::make_unique<std::string>(text);
  });
}

}  // namespace VIO
