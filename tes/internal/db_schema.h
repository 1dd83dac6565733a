// The inheritance schema: the database that replicates the platform's inheritance
// pairs, with its one table and the table's two indexes.
//
//   table 0   Inherits rows (first name derives from second name)
//   _pair_idx key (first name, second name)
//   _inv_idx  key (second name)
//
// EventSchema is the schema object and holds its implementation; CacheSchema adds the
// same implementation typed as the caching one, which keeps the rows and the indexes
// (registered as the table's listeners in that order). The indexes order names by
// identity, not alphabetically.
//
// Thread safety: the database's lock guards everything; see tes/database.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "vornhalt/base/names/interned_name.h"
#include "vornhalt/tes/client.h"
#include "vornhalt/tes/database.h"
#include "vornhalt/tes/index.h"
#include "vornhalt/tes/internal/inheritance_request.h"
#include "vornhalt/tes/internal/inherits.h"
#include "vornhalt/tes/row_store.h"
#include "vornhalt/tes/table.h"

namespace VTESInternal {

// The key projections of the Inherits table's indexes.
struct _proj_InheritsT_pair_idx {
  using Row = Inherits;
  using Fields = std::tuple<VBase::InternedName, VBase::InternedName>;
  static Fields fields(const Row& row) { return {row.first, row.second}; }
};

struct _proj_InheritsT_inv_idx {
  using Row = Inherits;
  using Fields = std::tuple<VBase::InternedName>;
  static Fields fields(const Row& row) { return {row.second}; }
};

using InheritsTable = VTES::Table<Inherits>;
using PairIndex = VTES::Index<_proj_InheritsT_pair_idx>;
using InvIndex = VTES::Index<_proj_InheritsT_inv_idx>;

namespace DB {

class EventImpl {
 public:
  EventImpl();
  EventImpl(const EventImpl&) = delete;
  EventImpl& operator=(const EventImpl&) = delete;
  // Destroys the client if owned.
  virtual ~EventImpl();

  VTES::Client* client() const { return client_; }
  // Replaces the client, destroying the previous one if it was owned.
  void set_client(VTES::Client* client, bool owned);

  VTES::Database database;
  InheritsTable inherits;  // table index 0

 private:
  VTES::Client* client_ = nullptr;
  bool owns_client_ = false;
};

class CacheImpl : public EventImpl {
 public:
  CacheImpl();
  ~CacheImpl() override;

  VTES::RowStore<Inherits> store;
  PairIndex _pair_idx;
  InvIndex _inv_idx;
};

class EventSchema {
 public:
  explicit EventSchema(std::unique_ptr<EventImpl> impl);
  EventSchema(const EventSchema&) = delete;
  EventSchema& operator=(const EventSchema&) = delete;
  virtual ~EventSchema();

  EventImpl* impl() const { return impl_.get(); }
  VTES::Database& database() const { return impl_->database; }

  // Under the database's write lock: replaces the client by a new one for the service
  // (with the failure handler, without a retry notifier) and, when sync is set, runs
  // its first synchronisation and returns its result. False when no transport can be
  // made for the service.
  bool connect(const std::string& service_name, VTES::Client::Handler failure_handler, bool sync);

  // Sends the pairs to the global inheritance server as one update. True when the
  // server stored them; false when they would have made the inheritance graph cyclic,
  // or when no reply could be read (or there is no client).
  bool assert_inheritance(const PairSet& pairs);

 private:
  std::unique_ptr<EventImpl> impl_;
};

class CacheSchema : public EventSchema {
 public:
  CacheSchema();

  CacheImpl* cache() const { return cache_; }

 private:
  CacheImpl* cache_;  // the same object as impl()
};

// The service that holds the global inheritance graph.
inline constexpr const char* kServiceName = "VTESInternal%DB";

// The process-wide schema, created on first use (and then connected to kServiceName,
// which may block until the replica is synchronised).
CacheSchema& schema();

}  // namespace DB
}  // namespace VTESInternal
