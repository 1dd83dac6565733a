#include "vornhalt/tes/internal/db_schema.h"

#include "vornhalt/util/monitor.h"

namespace VTESInternal::DB {

EventImpl::EventImpl() : inherits(database) {}
EventImpl::~EventImpl() = default;

CacheImpl::CacheImpl()
    : store(inherits.table_index(), &database), _pair_idx(store), _inv_idx(store) {
  inherits.set_store(&store);
  inherits.add_listener(&_pair_idx);
  inherits.add_listener(&_inv_idx);
}

CacheImpl::~CacheImpl() {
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

CacheSchema::CacheSchema()
    : EventSchema(std::make_unique<CacheImpl>()), cache_(static_cast<CacheImpl*>(impl())) {}

}  // namespace VTESInternal::DB
