// The idle cost against movrek-sim's own streams, beside a bare reader of another.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "arm_sections.hpp"
#include "movrek/usb/arm.hpp"
#include "support/bench_threads.hpp"
#include "support/fake_firmware.hpp"
#include "thread_load.hpp"
extern char** environ;

namespace movrek::bench {
namespace {

// --- idle on movrek-sim: the virtual arm streams ArmStatus (500 Hz) and GripperStatus (100 Hz) ---

// A movrek-sim process with default options but no cameras (their rendering is measured in
// bench/sim); its device is the path it prints first.
class SimProcess {
 public:
  SimProcess() {
    int out[2];
    if (::pipe(out) != 0) std::perror("pipe");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(MOVREK_SIM_PATH), const_cast<char*>("--cameras"),
                    const_cast<char*>("none"), nullptr};
    if (::posix_spawn(&pid_, MOVREK_SIM_PATH, &actions, nullptr, argv, environ) != 0)
      std::perror("movrek-sim");
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) device_ += c;
    output_ = out[0];  // kept open: the simulator's later lines must not meet a closed pipe
  }
  ~SimProcess() { stop(); }
  void stop() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);  // its end of the line closes: reads of the device then fail
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
    pid_ = 0;
  }
  const std::string& device() const { return device_; }

 private:
  pid_t pid_ = 0;
  int output_ = -1;
  std::string device_;
};

// A thread that only read()s the simulator's device, raw, as fast as it can: the floor of being
// woken by each chunk it writes.
class BareReader {
 public:
  explicit BareReader(SimProcess& sim) : sim_(sim), fd_(::open(sim.device().c_str(), O_RDWR | O_NOCTTY)) {
    termios raw{};
    ::tcgetattr(fd_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd_, TCSANOW, &raw);
    thread_ = std::thread([this] {
      bench_threads.add(tid_ = this_thread_id());
      uint8_t buffer[4096];
      while (::read(fd_, buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~BareReader() {
    sim_.stop();
    thread_.join();
    ::close(fd_);
  }
  Load load(std::chrono::milliseconds period) const {
    return load_of([this](pid_t tid) { return tid == tid_; }, period);
  }

 private:
  SimProcess& sim_;
  int fd_;
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

struct SimIdle {
  Load arm;
  Load bare_reader;
};

SimIdle sim_idle() {
  SimProcess arm_sim, reader_sim;
  const auto arm = connected_arm(arm_sim.device());
  BareReader reader(reader_sim);
  std::this_thread::sleep_for(300ms);
  std::vector<Load> arm_loads, reader_loads;
  for (int turn = 0; turn < 5; ++turn) {
    arm_loads.push_back(client_load(1s));
    reader_loads.push_back(reader.load(1s));
  }
  return {median(arm_loads), median(reader_loads)};
}

}  // namespace

void print_sim_idle() {
  const SimIdle idle = sim_idle();
  std::printf(
      "\nidle cost against movrek-sim (500 Hz ArmStatus, 100 Hz GripperStatus; 5 alternating turns)\n");
  std::printf(
      "  connected Arm                         %6.2f %% of a core %8.1f wake-ups/s   %.2fx the floor (target "
      "<= 2x)\n",
      idle.arm.cpu_percent, idle.arm.wakeups_per_s, idle.arm.cpu_percent / idle.bare_reader.cpu_percent);
  std::printf("    floor: one thread blocked in read() %6.2f %% of a core %8.1f wake-ups/s\n",
              idle.bare_reader.cpu_percent, idle.bare_reader.wakeups_per_s);
}

}  // namespace movrek::bench
