/*
 * Binds each thread object to its running thread through one thread-local pointer, which the start
 * procedures set before run() and the registry's own objects set in their constructors. A joinable
 * object lives until join() deletes it, while a detached one deletes itself on its own thread.
 * Constructing either kind creates the registry first, so the main thread is settled before the
 * new thread runs.
 */
#include "vornhalt/thread/thread.h"

#include "vornhalt/port/sync.h"
#include "vornhalt/thread/singleton.h"

namespace VThread {

namespace internal {
constinit thread_local Thread* current_thread = nullptr;
}  // namespace internal

namespace {
constinit Singleton<ThreadRegistry> the_registry;
}  // namespace

Thread::~Thread() = default;

void Thread::finish() { delete this; }

void Thread::attach_to_current_thread() {
  internal::current_thread = this;
  id_.store(port::current_thread_id(), std::memory_order_relaxed);
  // Stored last with release order, so a reader that sees kRunning through state() also sees the
  // id.
  state_.store(kRunning, std::memory_order_release);
}

Thread& Thread::current_slow() {
  ThreadRegistry& registry = ThreadRegistry::instance();
  // Creating the registry makes the creating thread the main thread.
  if (Thread* t = internal::current_thread) return *t;
  return registry.add_external();
}

ThreadRegistry& ThreadRegistry::instance() {
  return the_registry.get([] { return std::unique_ptr<ThreadRegistry>(new ThreadRegistry); });
}

ThreadRegistry::ThreadRegistry() : main_(new MainThread) {}

ExternalThread& ThreadRegistry::add_external() {
  // The constructor already binds the object to the calling thread, so the lock covers only the
  // shared vector.
  auto t = std::unique_ptr<ExternalThread>(new ExternalThread);
  ExternalThread& result = *t;
  std::lock_guard<std::mutex> l(external_mutex_);
  external_.push_back(std::move(t));
  return result;
}

JoinableThread::JoinableThread() { ThreadRegistry::instance(); }

bool JoinableThread::start(void* argument) {
  argument_ = argument;
  started_ = port::start_thread(&JoinableThread::procedure, this,
                                ThreadRegistry::instance().stack_size(), true, &handle_);
  return started_;
}

void* JoinableThread::procedure(void* self) {
  auto* t = static_cast<JoinableThread*>(self);
  t->attach_to_current_thread();
  t->argument_ = t->run(t->argument_);
  t->set_finished();
  return nullptr;
}

void* JoinableThread::join() {
  // Without a successful start there is no thread to wait for, and argument_ still holds start()'s
  // argument, or null if start() was never called.
  if (started_) port::join_thread(handle_);
  void* result = argument_;
  delete this;
  return result;
}

DetachedThread::DetachedThread() { ThreadRegistry::instance(); }

bool DetachedThread::start() {
  if (port::start_thread(&DetachedThread::procedure, this, ThreadRegistry::instance().stack_size(),
                         false, nullptr))
    return true;
  // No thread took over the object, so it is deleted here. After a successful start it may already
  // be gone, hence no member is touched on that path.
  finish();
  return false;
}

void* DetachedThread::procedure(void* self) {
  auto* t = static_cast<DetachedThread*>(self);
  t->attach_to_current_thread();
  t->run();
  t->finish();
  // The object is gone: a later Thread::current() on this thread (from a thread-local
  // destructor, say) must not find it.
  internal::current_thread = nullptr;
  return nullptr;
}

}  // namespace VThread
