// The registry of the bench's own threads, so that the client's threads can be told apart.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace movrek::bench {

inline pid_t this_thread_id() {
  return pid_t(::syscall(SYS_gettid));
}

// The bench's own threads, left out when the client's threads are measured.
class BenchThreads {
 public:
  void add(pid_t tid) {
    std::lock_guard lock(mutex_);
    tids_.insert(tid);
  }
  bool contains(pid_t tid) const {
    std::lock_guard lock(mutex_);
    return tids_.contains(tid);
  }

 private:
  mutable std::mutex mutex_;
  std::set<pid_t> tids_;
};

inline BenchThreads bench_threads;

}  // namespace movrek::bench
