#include "vornhalt/tes/stream_handler.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vornhalt/auth/cipher_source.h"
#include "vornhalt/auth/random.h"
#include "vornhalt/tes/base_table.h"
#include "vornhalt/tes/client_messages.h"
#include "vornhalt/tes/database_dump.h"
#include "vornhalt/tes/writer.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_source.h"

namespace VTES {

StreamHandler::StreamHandler(Database& database, std::string service_name,
                             std::function<VAuth::Decrypter()> read_key, Resync resync)
    : database_(database),
      service_name_(std::move(service_name)),
      read_key_(std::move(read_key)),
      resync_(std::move(resync)) {}

StreamHandler::Outcome StreamHandler::on_data(const uint8_t* data, uint32_t size) {
  VType::ExternalMemoryBuffer buffer(size, const_cast<uint8_t*>(data), size, false);
  VType::MemorySource source(&buffer, false);
  uint8_t kind = 0xFF;
  source.get_uint8(kind);
  switch (kind) {
    case kEstablishMessage:
      client_note(service_name_, "Received establish state from server");
      return on_establish(source);
    case kTransactionMessage:
      client_note(service_name_, "Received transaction from server");
      return on_transaction(source);
    default:
      client_note(service_name_, "Ignoring unknown message from server");
      return Outcome::kIgnored;
  }
}

StreamHandler::Outcome StreamHandler::on_establish(VType::Source& source) {
  client_note(service_name_, "Read state from establish message");
  VAuth::CipherSource body(source, read_key_());
  Writer writer(database_);
  session_restarted_ = false;
  client_note(service_name_, "Database has old transaction ", database_.transaction_number());
  writer.notify_before_reload(true);
  // A dump that breaks off would leave some tables reloaded and others partly read,
  // under the new transaction number: the replica would go on as if it were in step.
  // It is resynchronised instead.
  const bool loaded = read_database_dump(database_, body) && body.ok();
  // Nor is the dump's number kept for tables that hold only part of it: the replica
  // takes a number no server gave, as a fresh one has.
  if (!loaded) database_.set_transaction_number(VAuth::random_u32());
  writer.notify_reloaded(true);
  client_note(service_name_, "Database now has transaction ", database_.transaction_number());
  if (loaded) return Outcome::kEstablished;
  client_note(service_name_, "Establish message could not be read -- resynchronising");
  resync_(true);
  return Outcome::kEstablishFailed;
}

StreamHandler::Outcome StreamHandler::on_transaction(VType::Source& source) {
  uint64_t number = 0;
  if (!source.get_uint64(number)) return Outcome::kIgnored;
  // An empty transaction may come without a body at all.
  const bool has_body = source.available() > 0;
  std::optional<VAuth::CipherSource> body;
  if (has_body) body.emplace(source, read_key_());
  Writer writer(database_);
  const bool restarted = session_restarted_;
  session_restarted_ = false;
  const uint64_t expected = database_.transaction_number();

  if (number < expected) {
    if (!restarted && expected - number <= 1000) {
      client_note(service_name_, "Discarding old transaction from server", " expecting ", expected,
                  " got ", number);
      return Outcome::kDiscardedOld;
    }
    client_note(service_name_, "Received very old transaction from server", " expecting ", expected,
                " got ", number);
    resync_(false);
    return Outcome::kResynced;
  }
  if (number > expected) {
    client_note(service_name_, "Received wrong transaction from server", " expecting ", expected,
                " got ", number);
    resync_(false);
    return Outcome::kResynced;
  }

  // The changes are read whole before any is applied, so that the writer can look for
  // their rows side by side. Those before a change that cannot be read are still
  // applied, and then rolled back with the rest, as when each is applied as it is read.
  std::vector<std::unique_ptr<BaseChange>> changes;
  bool valid = true;
  while (has_body && !body->at_end()) {
    bool more = false;
    if (!body->get_bool(more)) break;
    if (!more) {
      // The closing false ends the body: anything after it but the padding is not what
      // the server sent (a body read with another key than it was sealed with).
      if (!body->at_end()) valid = false;
      break;
    }
    BaseChange header;
    std::unique_ptr<BaseChange> change;
    if (header.read(*body)) {
      BaseTable* table = database_.table(header.table_index(), true);
      if (table != nullptr) change = table->read_change(header, *body);
    }
    if (change == nullptr) {
      valid = false;
      break;
    }
    changes.push_back(std::move(change));
  }
  const Writer::Added added = writer.add_changes(changes, true, false);
  if (added.failed) valid = false;
  const size_t applied = added.applied;
  // A body that breaks off (a "more" that cannot be read, bad padding: a damaged
  // message or a wrong key) is not a transaction the server sent; committing the part
  // before the damage would leave the replica out of step without anyone noticing.
  if (has_body && !body->ok()) valid = false;

  if (!valid) {
    client_note(service_name_, "Received invalid or partial transaction");
    client_note(service_name_, "Undecoded transaction received -- rolling back");
    writer.rollback(true);
    return Outcome::kRolledBack;
  }
  if (applied >= 1) {
    client_note(service_name_, "Committing received transaction (change count = ", applied, ")");
    writer.commit(true, false);
    client_note(service_name_, "Committed received transaction");
    return Outcome::kCommitted;
  }
  client_note(service_name_, "Closing transaction (change count = ", applied, ")");
  writer.commit(false, true);
  client_note(service_name_, "Closed received transaction");
  return Outcome::kClosed;
}

}  // namespace VTES
