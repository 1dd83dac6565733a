// The requests to stop a program: SIGINT and SIGTERM.
//
// A program that wants a clean stop blocks both signals before it starts any thread
// (threads inherit the mask, so no thread is interrupted by them) and then waits for
// one on the thread that coordinates the stop.
//
// Thread safety: block_stop_signals() belongs at the start of main(), before other
// threads exist; wait_for_stop_signal() may be called from any one thread.
#pragma once

namespace port {

// Blocks SIGINT and SIGTERM in the calling thread (and in the threads it starts later).
void block_stop_signals();

// Waits up to timeout_ms for SIGINT or SIGTERM to arrive while blocked. Returns the
// signal's number, or 0 when none came in time.
int wait_for_stop_signal(int timeout_ms);

// Sends SIGTERM to the calling process (tests of the stop path).
void raise_stop_signal();

}  // namespace port
