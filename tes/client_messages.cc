/*
 * Encodes and decodes the messages between the database service and its clients. Each structure's
 * read and write go through its fields in the same order, and a chain stops at the first field
 * that fails. The two multicast writers put the kind byte in clear and send the rest through a
 * CipherSink, apart from the transaction number, which also stays in clear.
 */
#include "vornhalt/tes/client_messages.h"

#include "vornhalt/auth/cipher_sink.h"

namespace VTES {

std::string WireAddress::text() const {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(bytes[i]);
  }
  out += ':';
  out += std::to_string(port());
  return out;
}

bool StartPosition::read(VType::Source& source) {
  present = false;
  // A reply without a position has only the 12 bytes of hints here, so nothing is consumed and
  // true lets the caller read them next. A position takes 4 + 1 + 20 + 1 = 26 bytes.
  if (source.available() <= 25) return true;
  if (!source.get_int32(next_seq) || !source.expect_begin()) return false;
  for (uint32_t& word : session) {
    if (!source.get_uint32(word)) return false;
  }
  if (!source.expect_end()) return false;
  present = true;
  return true;
}

bool StartPosition::write(VType::Sink& sink) const {
  sink.put_int32(next_seq);
  sink.put_begin();
  for (uint32_t word : session) sink.put_uint32(word);
  sink.put_end();
  return sink.ok();
}

bool GroupHead::read(VType::Source& source) {
  return group.read(source) && source.get_uint64(transaction_number) &&
         source.get_uint64(schema_version);
}

bool GroupHead::write(VType::Sink& sink) const {
  return group.write(sink) && sink.put_uint64(transaction_number) &&
         sink.put_uint64(schema_version);
}

bool BufferHints::read(VType::Source& source) {
  return source.get_int32(socket_buffer) && source.get_int32(receive_buffer) &&
         source.get_int32(repair_window);
}

bool BufferHints::write(VType::Sink& sink) const {
  return sink.put_int32(socket_buffer) && sink.put_int32(receive_buffer) &&
         sink.put_int32(repair_window);
}

// Client::sync_attempt reads these parts one by one from the same reply, so their order must match
// there.
bool GroupReply::read(VType::Source& source) {
  return head.read(source) && position.read(source) && hints.read(source);
}

bool GroupReply::write(VType::Sink& sink) const {
  return head.write(sink) && position.write(sink) && hints.write(sink);
}

bool write_transaction_message(VType::Sink& sink, uint64_t number, const VAuth::Encrypter& read_key,
                               const std::vector<const BaseChange*>& changes) {
  if (!sink.put_uint8(kTransactionMessage) || !sink.put_uint64(number)) return false;
  VAuth::CipherSink body(sink, read_key);
  for (const BaseChange* change : changes) {
    if (!body.put_bool(true) || !change->write(body)) return false;
  }
  body.put_bool(false);
  // The closing false must be written before finish, which completes the encrypted body.
  return body.finish() && sink.ok();
}

bool write_establish_message(VType::Sink& sink, const VAuth::Encrypter& read_key,
                             const std::function<bool(VType::Sink&)>& dump) {
  if (!sink.put_uint8(kEstablishMessage)) return false;
  VAuth::CipherSink body(sink, read_key);
  if (!dump(body)) return false;
  return body.finish() && sink.ok();
}

bool read_update_reply(VType::Source* reply) {
  bool result = false;
  // An unreadable reply counts as a refusal.
  if (reply == nullptr || !reply->get_bool(result)) return false;
  return result;
}

}  // namespace VTES
