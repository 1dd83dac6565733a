#include "vornhalt/thread/executable.h"

namespace VThread {

void* ExecutableThread::run(void* argument) {
  Executable& o = owner_;
  ScopedLock l(o.mutex_);
  while (o.stopping_ == 0) o.execute();
  o.threads_.remove(this);
  o.left_.signal(o.mutex_);
  return argument;
}

Executable::~Executable() { stop(); }

void Executable::start_threads(int count) {
  ScopedLock l(mutex_);
  for (int i = 0; i < count; ++i) {
    auto* t = new ExecutableThread(*this);
    threads_.push_back(t);
    if (!t->start(nullptr)) {
      threads_.pop_back();
      t->join();  // deletes a thread that never ran
    }
  }
}

void Executable::stop() {
  ScopedLock l(mutex_);
  stopping_ = 1;
  // The workers remove themselves from threads_ as they leave; the copy keeps them for
  // the joins.
  const std::list<ExecutableThread*> workers = threads_;
  while (!threads_.empty()) {
    wake();
    left_.wait(mutex_);
  }
  for (ExecutableThread* t : workers) t->join();
  stopping_ = 0;
}

}  // namespace VThread
