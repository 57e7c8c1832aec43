// Runs a piece of a test in a forked child, as Python's multiprocessing does by default.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <functional>
#include <string>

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

// ThreadSanitizer refuses to start threads in a child forked from a threaded process.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadsAfterFork = false;
#else
inline constexpr bool kThreadsAfterFork = true;
#endif

// A user and group id that no account on the machine has, so it owns no process but ours.
inline constexpr uid_t kNoOnesId = 54321;

// Makes this single-threaded process an unprivileged user that may start only `threads` more
// threads (RLIMIT_NPROC), so that the next std::thread throws std::system_error; `device` is
// first opened to everyone so that it can still be used. Needs root; for a forked child only.
// False when that could not be arranged.
inline bool limit_new_threads(const std::string& device, rlim_t threads) {
  const rlimit tasks{threads + 1, threads + 1};
  return ::getuid() == 0 && ::chmod(device.c_str(), 0666) == 0 && ::setrlimit(RLIMIT_NPROC, &tasks) == 0 &&
         ::setgid(kNoOnesId) == 0 && ::setuid(kNoOnesId) == 0;
}

}  // namespace movrek::testing
