// Thread creation and identity for the library's own threads.
#pragma once

#include <pthread.h>
#include <stddef.h>

// Starts fn(arg) on a new thread with stack_size bytes (0: default); every
// thread gets an alternate signal stack for the crash reporter. 0, or -1
// after a level-0 log line.
int ruxi_thread_create(pthread_t* id, size_t stack_size, void* (*fn)(void*), void* arg);
// The negated result of pthread_join.
int ruxi_thread_join(pthread_t id);
inline pthread_t ruxi_thread_self() { return pthread_self(); }
inline bool ruxi_thread_equal(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }
// Gives the calling thread an alternate signal stack (kept until it ends).
void ruxi_thread_altstack();
