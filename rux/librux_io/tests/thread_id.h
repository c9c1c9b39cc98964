// The calling thread's kernel id, read through a system call on every call: unlike
// std::this_thread::get_id() or pthread_self(), which the compiler may fold into one call, it is
// right across a coroutine's migration to another thread.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace ruxtest {

inline pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

} // namespace ruxtest
