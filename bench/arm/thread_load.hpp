// CPU and scheduling of chosen threads of this process, read from /proc/self/task.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_threads.hpp"
#include "support/statistics.hpp"

namespace movrek::bench {

// CPU time and times scheduled of the threads of this process that `counted` picks.
struct ThreadUsage {
  double cpu_ns = 0;
  double runs = 0;
};

template <class Counted>
inline ThreadUsage thread_usage(const Counted& counted) {
  ThreadUsage usage;
  DIR* tasks = ::opendir("/proc/self/task");
  while (const dirent* task = ::readdir(tasks)) {
    const pid_t tid = pid_t(std::atoi(task->d_name));
    if (tid == 0 || !counted(tid)) continue;
    std::ifstream schedstat(std::string("/proc/self/task/") + task->d_name + "/schedstat");
    double on_cpu = 0, waiting = 0, runs = 0;
    if (schedstat >> on_cpu >> waiting >> runs) {
      usage.cpu_ns += on_cpu;
      usage.runs += runs;
    }
  }
  ::closedir(tasks);
  return usage;
}

// CPU (% of one core) and scheduling (per second) of the counted threads over `period`.
struct Load {
  double cpu_percent;
  double wakeups_per_s;
};

template <class Counted>
inline Load load_of(const Counted& counted, std::chrono::milliseconds period) {
  const ThreadUsage before = thread_usage(counted);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(period);
  const ThreadUsage after = thread_usage(counted);
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  return {(after.cpu_ns - before.cpu_ns) / 1e7 / wall_s, (after.runs - before.runs) / wall_s};
}

// The client's threads (its worker and serial I/O threads): every thread that is not the bench's.
inline Load client_load(std::chrono::milliseconds period) {
  return load_of([](pid_t tid) { return !bench_threads.contains(tid); }, period);
}

// The load of median CPU among `loads`.
inline Load median(std::vector<Load> loads) {
  std::ranges::sort(loads, {}, &Load::cpu_percent);
  return loads[loads.size() / 2];
}

}  // namespace movrek::bench
