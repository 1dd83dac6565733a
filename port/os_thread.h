// Operating-system threads.
//
// Thread safety: every function may be called from any thread; a handle is joined
// exactly once, by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace port {

// Identifies a joinable thread until it is joined.
using ThreadHandle = uint64_t;
using ThreadProc = void* (*)(void* argument);

// Starts proc(argument) on a new thread with the given stack size (0: the system
// default). A joinable thread's handle is stored in *handle before the call returns
// (the new thread may already be running); a detached thread cleans up after itself
// and handle may be null. Returns false when no thread could be created.
bool start_thread(ThreadProc proc, void* argument, size_t stack_size, bool joinable,
                  ThreadHandle* handle);

// Waits without time limit for a joinable thread to end and releases its handle.
void join_thread(ThreadHandle handle);

}  // namespace port
