/*
 * Builds the replicated inheritance schema and ties its client to it. The caching implementation
 * hooks a row store and two indexes onto the table, connect() installs a client that works on that
 * database, and assert_inheritance() sends pairs through the same client. schema() hands out one
 * shared instance, connected while it is being created.
 */
#include "vornhalt/tes/internal/db_schema.h"

#include "vornhalt/tes/client_messages.h"
#include "vornhalt/thread/rwlock.h"
#include "vornhalt/thread/singleton.h"
#include "vornhalt/type/memory_buffer.h"
#include "vornhalt/type/memory_sink.h"
#include "vornhalt/util/monitor.h"

namespace VTESInternal::DB {

EventImpl::EventImpl() : inherits(database) {}
// Runs before the members are destroyed, so an owned client goes while the database it refers to
// still exists.
EventImpl::~EventImpl() { set_client(nullptr, false); }

void EventImpl::set_client(VTES::Client* client, bool owned) {
  // Passing the current client changes only its ownership; without this test an owned client would
  // be deleted and then kept.
  if (client_ == client) {
    owns_client_ = owned;
    return;
  }
  if (owns_client_) delete client_;
  client_ = client;
  owns_client_ = owned;
}

CacheImpl::CacheImpl()
    : store(inherits.table_index(), &database), _pair_idx(store), _inv_idx(store) {
  inherits.set_store(&store);
  inherits.add_listener(&_pair_idx);
  inherits.add_listener(&_inv_idx);
}

// The base destructor calls set_client again, which then finds null and does nothing.
CacheImpl::~CacheImpl() {
  // The client's receiver applies transactions to the store and the indexes: it stops
  // before they go.
  set_client(nullptr, false);
  // The store and the indexes go before the table does; leave it an event table.
  inherits.remove_listener(&_inv_idx);
  inherits.remove_listener(&_pair_idx);
  inherits.set_store(nullptr);
}

EventSchema::EventSchema(std::unique_ptr<EventImpl> impl) : impl_(std::move(impl)) {
  if (impl_ == nullptr)
    VUtil::channels::fatal() << "EventSchema received null impl" << VUtil::end_fatal;
}

EventSchema::~EventSchema() = default;

// Without a transport the previous client stays in place. Once the new client is installed it
// remains so even if sync() fails; with sync unset, true means only that it was installed.
bool EventSchema::connect(const std::string& service_name, VTES::Client::Handler failure_handler,
                          bool sync) {
  VThread::ScopedReadWriteLock hold(database().lock(), VThread::kExclusive);
  std::unique_ptr<VTES::ClientTransport> transport = VTES::make_transport(service_name);
  if (transport == nullptr) return false;
  auto* client =
      new VTES::Client(database(), service_name, std::move(transport), std::move(failure_handler));
  impl_->set_client(client, true);
  return sync ? client->sync() : true;
}

bool EventSchema::assert_inheritance(const PairSet& pairs) {
  VTES::Client* client = impl_->client();
  if (client == nullptr) return false;
  VType::DynamicMemoryBuffer request(1024);
  {
    // The scope ends the sink's life before invoke() reads the buffer.
    VType::MemorySink sink(&request, false);
    write_assert_inheritance_request(sink, pairs);
  }
  std::unique_ptr<VType::Source> reply =
      client->invoke(request, false, VTES::kUpdateKey, VTES::kUpdateOperation);
  return VTES::read_update_reply(reply.get());
}

// The base is constructed first, so impl() already returns the CacheImpl made here and the
// downcast holds.
CacheSchema::CacheSchema()
    : EventSchema(std::make_unique<CacheImpl>()), cache_(static_cast<CacheImpl*>(impl())) {}

namespace {

constinit VThread::Singleton<CacheSchema> the_schema;

std::unique_ptr<CacheSchema> make_schema() {
  auto created = std::make_unique<CacheSchema>();
  VUtil::Monitor& log = VUtil::channels::inheritance();
  if (VUtil::MonitorLine line{log})
    line << "client: trying to connect to global inheritance server ";
  created->connect(kServiceName, {}, true);
  if (VUtil::MonitorLine line{log}) line << "client: connected to global inheritance server ";
  return created;
}

}  // namespace

CacheSchema& schema() { return the_schema.get(make_schema); }

}  // namespace VTESInternal::DB
