// Runs a piece of a test in a forked child, as Python's multiprocessing does by default.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace movrek::testing {

// The child's exit code (0 when body returns true), or 128 + the signal that ended it. A child
// that hangs is ended by SIGALRM after alarm_seconds, so a hang fails instead of blocking.
inline int run_in_forked_child(const std::function<bool()>& body, unsigned alarm_seconds = 20) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(alarm_seconds);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Leaves the process a couple of MB of address space to grow into: too little for a thread's
// stack, so starting a thread fails with std::system_error. For a forked child only.
inline void limit_address_space_growth() {
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (1u << 20);
  const rlimit address_space{limit, limit};
  ::setrlimit(RLIMIT_AS, &address_space);
}

// True in builds whose sanitizer runtime reserves address space or intercepts fork and threads.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace movrek::testing
