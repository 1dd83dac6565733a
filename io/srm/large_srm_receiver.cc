/*
 * Joins the fragments that an SRMReceiver delivers into whole messages and hands those to the
 * added callbacks. on_data() checks a fragment's framing, then appends it to the one partial
 * message or drops that message, and calls out once a message is complete. partial_lock_ covers
 * the message being built and is released before lock_ is taken for the callbacks, so the two are
 * not held together. A failure, a new session or a rejoin drops the partial message first.
 */
#include "vornhalt/io/srm/large_srm_receiver.h"

#include <algorithm>
#include <utility>

#include "vornhalt/io/srm/srm_trace.h"
#include "vornhalt/type/byte_order.h"
#include "vornhalt/util/monitor.h"

namespace VIO {

namespace {

// The first allocation for a message in several fragments; it grows with the bytes
// that arrive, so a lying total cannot make the receiver reserve it all at once.
constexpr uint32_t kFirstPartialCapacity = 64 * 1024;

}  // namespace

LargeSRMReceiver::LargeSRMReceiver(const InetAddress& group)
    : LargeSRMReceiver(group, SRMTransport{}, SRMReceiverSettings::from_parameters()) {}

LargeSRMReceiver::LargeSRMReceiver(const InetAddress& group, SRMTransport transport,
                                   SRMReceiverSettings settings)
    : receiver_(group, std::move(transport), settings) {
  // Done in the body because receiver_ is the first member: a call that arrives from now on finds
  // the locks and the other members already built.
  receiver_.add_callback(this);
}

LargeSRMReceiver::~LargeSRMReceiver() {
  // Must come first: the locks and the partial message are destroyed before receiver_, and a later
  // call would still use them.
  receiver_.remove_callback(this);
  VThread::ScopedLock p(partial_lock_);
  partial_.reset();
}

void LargeSRMReceiver::add_callback(SRMCallback* callback) {
  VThread::ScopedLock l(lock_);
  callbacks_.insert(callback);
  // Called under lock_, so the callback hears of the session before to_callbacks() can bring it
  // any data. Adding a pointer twice keeps one entry but announces the session again.
  callback->on_new_session(receiver_.group(), receiver_.session_text());
}

void LargeSRMReceiver::remove_callback(SRMCallback* callback) {
  VThread::ScopedLock l(lock_);
  callbacks_.erase(callback);
}

bool LargeSRMReceiver::rejoin(const InetAddress& group) {
  {
    VThread::ScopedLock p(partial_lock_);
    if (partial_ != nullptr) drop_partial("rejoin");
  }
  return receiver_.rejoin(group);
}

template <class Call>
void LargeSRMReceiver::to_callbacks(Call&& call) {
  VThread::ScopedLock l(lock_);
  for (SRMCallback* cb : callbacks_) call(*cb);
}

// partial_session_ keeps its old text; it is compared only while partial_ is set, and the next
// message's first fragment overwrites it.
void LargeSRMReceiver::drop_partial(const char* why) {
  const uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  srm_trace("LargeSRMReceiver dropped a message of ", partial_total_, " bytes with ",
            (partial_ != nullptr ? partial_->length() : 0), " received (", why,
            "), dropped so far ", n);
  partial_.reset();
  partial_total_ = 0;
}

void LargeSRMReceiver::on_data(const InetAddress& group, const std::string& session,
                               const VType::MemoryBuffer& data) {
  if (data.length() < kSRMFragmentHeaderSize) return;
  const uint8_t* p = data.data();
  const uint32_t total = VType::load_big_endian<uint32_t>(p);
  const uint32_t offset = VType::load_big_endian<uint32_t>(p + 4);
  // Also turns away a total of 0, as no offset is below it. Such a packet leaves the partial
  // message and the drop count alone.
  if (offset >= total) return;
  const uint8_t* bytes = p + kSRMFragmentHeaderSize;
  const uint32_t length = data.length() - kSRMFragmentHeaderSize;

  std::unique_ptr<VType::DynamicMemoryBuffer> whole;
  {
    VThread::ScopedLock pl(partial_lock_);
    // Added in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits and seem
    // to fit.
    if (uint64_t{offset} + length > total) {
      // A fragment that claims bytes past its own message: the message cannot be right.
      if (partial_ != nullptr) {
        drop_partial("fragment past the total");
      } else {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        srm_trace("LargeSRMReceiver dropped a fragment past its total ", offset, " ", length, " ",
                  total);
      }
      return;
    }
    if (offset == 0 && length == total) {
      // A message in one packet. One in the middle of another means the other was cut.
      if (partial_ != nullptr) drop_partial("cut short");
    } else {
      if (partial_ != nullptr && session != partial_session_) {
        // With 1400 of 3000 bytes held, the one fragment that continues the message has offset
        // 1400, total 3000 and the same session.
        drop_partial("other session");
      } else if (partial_ != nullptr && (offset != partial_->length() || total != partial_total_)) {
        drop_partial(total != partial_total_ ? "total changed" : "fragment out of place");
        // A fragment at offset 0 then starts the next message.
      }
      if (partial_ == nullptr) {
        // Not counted: after a drop, the remaining fragments of the same message end here, and
        // counting them would count that message again.
        if (offset != 0) return;  // the start was missed
        partial_ =
            std::make_unique<VType::DynamicMemoryBuffer>(std::min(total, kFirstPartialCapacity));
        partial_total_ = total;
        partial_session_ = session;
      }
      VType::DynamicMemoryBuffer& m = *partial_;
      const uint32_t at = m.length();
      // The sum cannot overflow: `at` equals `offset` here, and offset + length is known to be at
      // most `total`.
      if (!m.reserve(at + length)) {
        drop_partial("out of memory");
        return;
      }
      std::copy_n(bytes, length, m.data() + at);
      m.set_length(at + length);
      if (m.length() != partial_total_) return;
      // Moving it out leaves partial_ null, so the callbacks can run without partial_lock_ and the
      // next fragment starts afresh.
      whole = std::move(partial_);
      partial_total_ = 0;
    }
  }
  if (whole != nullptr) {
    to_callbacks([&](SRMCallback& cb) { cb.on_data(group, session, *whole); });
  } else {
    // Reached only by a message in one packet, as the other paths returned or filled `whole`. The
    // view borrows the packet's bytes without a copy, so a callback that keeps them must copy
    // them.
    VType::ExternalMemoryBuffer view(length, const_cast<uint8_t*>(bytes), length, false);
    to_callbacks([&](SRMCallback& cb) { cb.on_data(group, session, view); });
  }
}

void LargeSRMReceiver::on_failure(const InetAddress& group, const std::string& session) {
  {
    VThread::ScopedLock pl(partial_lock_);
    if (partial_ != nullptr) drop_partial("stream failed");
  }
  to_callbacks([&](SRMCallback& cb) { cb.on_failure(group, session); });
}

void LargeSRMReceiver::on_new_session(const InetAddress& group, const std::string& session) {
  {
    VThread::ScopedLock pl(partial_lock_);
    if (partial_ != nullptr) drop_partial("new session");
  }
  to_callbacks([&](SRMCallback& cb) { cb.on_new_session(group, session); });
}

}  // namespace VIO
