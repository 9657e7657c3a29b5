#pragma once
// Awaiting a thread that is to block: a test that must act while another
// thread waits inside a call (a reader waiting for bytes) waits until that
// thread sleeps in the kernel, instead of sleeping and hoping it does.
#include <sys/types.h>

#include <chrono>

namespace korvan::test {

// The calling thread's id as the kernel knows it.
pid_t current_thread_id();

// True once the thread sleeps in the kernel (blocked in a wait); false when it
// has not within the timeout, or has ended.
bool wait_until_blocked(pid_t thread, std::chrono::milliseconds timeout);

}  // namespace korvan::test
