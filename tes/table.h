// Table<Row>: one table of a database, of one row type.
//
// A table applies changes after asking its validators, keeps its rows in a RowStore
// (none for an event table), tells its listeners (the indexes) about every applied
// change, passes committed changes to its commit observers, and writes and reads its
// whole contents as a dump. See base_table.h for the operations' contracts.
//
// Listeners, validators and the store are not owned and must outlive their
// registration; commit observers may be owned. Register them before the table is in
// use (registration is not locked).
//
// Thread safety: as BaseTable.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "vornhalt/tes/base_table.h"
#include "vornhalt/tes/change.h"
#include "vornhalt/tes/listener.h"
#include "vornhalt/tes/observers.h"
#include "vornhalt/tes/row_store.h"
#include "vornhalt/tes/validator.h"

namespace VTES {

template <class Row>
class Table : public BaseTable {
 public:
  using RowType = Row;
  using ChangeType = Change<Row>;

  explicit Table(Database& database, RowStore<Row>* store = nullptr)
      : BaseTable(database), store_(store) {}
  ~Table() override { unregister(); }

  // Gives the table its row store (null makes it an event table).
  void set_store(RowStore<Row>* store) { store_ = store; }
  RowStore<Row>* store() const { return store_; }

  void add_listener(Listener<Row>* listener) { listeners_.push_back(listener); }
  void remove_listener(Listener<Row>* listener) { std::erase(listeners_, listener); }
  const std::vector<Listener<Row>*>& listeners() const { return listeners_; }
  void add_validator(Validator<Row>* validator) { validators_.push_back(validator); }
  void remove_validator(Validator<Row>* validator) { std::erase(validators_, validator); }
  // The validator that refused the most recent checked change, or null.
  Validator<Row>* refused_by() const { return refused_by_; }

  // Commit observers are called in registration order; adding one that is already
  // registered keeps its place (and makes the table own it when owned is set). An owned
  // observer is deleted when it is removed or when the table goes.
  void add_commit_observer(CommitObserver<Row>* observer, bool owned) {
    if (observer == nullptr) return;
    auto it = std::find_if(commit_observers_.begin(), commit_observers_.end(),
                           [&](const auto& e) { return e.observer == observer; });
    if (it == commit_observers_.end()) {
      commit_observers_.push_back(CommitEntry{observer, nullptr});
      it = commit_observers_.end() - 1;
    }
    if (owned && it->owned == nullptr) it->owned.reset(observer);
  }
  void remove_commit_observer(CommitObserver<Row>* observer) {
    std::erase_if(commit_observers_, [&](const auto& e) { return e.observer == observer; });
  }

  // The change that read_change starts from (its rows are the placeholders read over).
  void set_prototype(std::unique_ptr<Change<Row>> prototype) { prototype_ = std::move(prototype); }

  // Convenience for readers: the stored row of id, or null.
  const Row* find(uint64_t id) const { return store_ ? store_->find(id) : nullptr; }

  bool validate_all() override {
    Validator<Row>* refused = nullptr;
    auto ask = [&](uint64_t id, const Row& row) {
      if (refused != nullptr) return;
      for (Validator<Row>* v : validators_) {
        if (!v->allow_existing(id, row)) {
          refused = v;
          return;
        }
      }
    };
    // An event table has no rows to refuse, but still clears an earlier refusal.
    if (store_ != nullptr) store_->for_each(ask);
    refused_by_ = refused;
    return refused == nullptr;
  }

  bool is_event_table() const override { return store_ == nullptr; }
  uint64_t row_count() const override { return store_ ? store_->size() : 0; }
  uint64_t content_checksum() const override { return store_ ? store_->checksum() : 0; }

  void prefetch_slot(const BaseChange& change) const override {
    if (store_ != nullptr) store_->prefetch(change.id());
  }

  bool apply_change(BaseChange& base, bool notify, bool check) override {
    auto* change = dynamic_cast<Change<Row>*>(&base);
    if (change == nullptr) return false;
    const uint64_t id = change->id();
    // The store's and the indexes' memory for the change is fetched side by side, rather
    // than one miss after another as each is reached; the indexes keep where their hints
    // led, and start the change's insert and erase there instead of descending again.
    if (notify && store_ != nullptr) {
      const uint32_t kind = change->kind();
      store_->prefetch(id);
      // What the store's checksum reads of the rows that come and go (row_digest.h).
      prefetch_wire(change->row);
      if (kind == kUpdateChange) prefetch_wire(change->old_row);
      if (kind != kEraseChange) {
        for (Listener<Row>* l : listeners_) l->prefetch(change->row, kNoPosition);
      }
      // The row that goes is fetched once its slot is in, while the entries it leaves
      // are looked for.
      if (kind != kInsertChange) {
        const uint32_t position = store_->prefetch_row(id);
        const Row& gone = kind == kUpdateChange ? change->old_row : change->row;
        for (Listener<Row>* l : listeners_) l->prefetch(gone, position);
      }
    }
    switch (change->kind()) {
      case kInsertChange:
        if (check && !validate([&](Validator<Row>* v) { return v->allow_insert(id, change->row); }))
          return false;
        if (store_ != nullptr && !store_->insert(id, change->row)) return false;
        if (notify) {
          for (Listener<Row>* l : listeners_) l->on_insert(id, change->row);
        }
        return true;
      case kEraseChange:
        if (check && !validate([&](Validator<Row>* v) { return v->allow_erase(id, change->row); }))
          return false;
        // The change takes the row that was stored, which is its own row when the sender
        // is consistent: the listeners hear of it, so an index never keeps an entry for
        // a row that is gone, and undoing the change puts it back.
        if (store_ != nullptr && !store_->erase(id, &change->row)) return false;
        if (notify) {
          for (Listener<Row>* l : listeners_) l->on_erase(id, change->row);
        }
        return true;
      case kUpdateChange:
        if (check && !validate([&](Validator<Row>* v) {
              return v->allow_update(id, change->row, change->old_row);
            }))
          return false;
        // As for erase: the old row becomes the one that was stored.
        if (store_ != nullptr && !store_->update(id, change->row, &change->old_row)) return false;
        if (notify) {
          for (Listener<Row>* l : listeners_) l->on_update(id, change->row, change->old_row);
        }
        return true;
      default:
        return false;
    }
  }

  void notify_commit(const BaseChange& base) override {
    const auto* change = dynamic_cast<const Change<Row>*>(&base);
    if (change == nullptr) return;
    for (const auto& e : commit_observers_) e.observer->committed(*change);
  }

  void notify_reload() override {
    // Indexes rebuilt from the store order equal keys as the store iterates.
    if (store_ != nullptr) store_->renumber();
    for (Listener<Row>* l : listeners_) l->on_reload();
  }

  bool write_dump(VType::Sink& sink) const override {
    if (store_ == nullptr) return true;
    sink.put_begin();
    sink.put_uint32(static_cast<uint32_t>(store_->size()));
    store_->for_each([&](uint64_t id, const Row& row) {
      if (sink.ok()) {
        sink.put_uint64(id);
        row.write(sink);
      }
    });
    sink.put_end();
    return sink.ok();
  }

  bool read_dump(VType::Source& source) override {
    if (store_ == nullptr) return true;
    store_->clear();
    uint32_t count = 0;
    if (source.expect_begin() && source.get_uint32(count)) {
      // Every row takes at least its 8-byte id, so a count beyond what the source holds
      // cannot be honest; reserving for it would only let a corrupt count allocate
      // without bound.
      store_->reserve(std::min<uint64_t>(count, source.available() / 8));
      Row row;
      for (uint32_t i = 0; i < count; ++i) {
        uint64_t id = 0;
        if (!source.get_uint64(id)) break;
        // The slot is fetched while the row is parsed.
        store_->prefetch(id);
        if (!row.read(source)) break;
        // A duplicate id keeps its first row.
        store_->load(id, row);
      }
      if (source.ok()) source.expect_end();
    }
    // The rows were replaced once, however many were read: one version step.
    store_->bump_version();
    return source.ok();
  }

  void clear_rows() override {
    if (store_ != nullptr) store_->clear();
  }

  std::unique_ptr<BaseChange> read_change(const BaseChange& header,
                                          VType::Source& source) const override {
    auto change =
        prototype_ ? std::make_unique<Change<Row>>(*prototype_) : std::make_unique<Change<Row>>();
    change->set_header(header.table_index(), header.kind(), header.id());
    if (!change->read_rest(source)) return nullptr;
    return change;
  }

 private:
  struct CommitEntry {
    CommitObserver<Row>* observer;
    std::unique_ptr<CommitObserver<Row>> owned;
  };

  template <class Ask>
  bool validate(Ask ask) {
    for (Validator<Row>* v : validators_) {
      if (!ask(v)) {
        refused_by_ = v;
        return false;
      }
    }
    refused_by_ = nullptr;
    return true;
  }

  std::vector<Listener<Row>*> listeners_;
  std::vector<Validator<Row>*> validators_;
  std::vector<CommitEntry> commit_observers_;
  Validator<Row>* refused_by_ = nullptr;
  RowStore<Row>* store_;
  std::unique_ptr<Change<Row>> prototype_;
};

}  // namespace VTES
