// A device link that misbehaves the way real USB devices do: a device that stops reading, a
// second client on the same device, a pulled cable, a silent device after reconnecting, waits
// "for ever", a forked child, no thread to be had. None of them may hang the caller or report
// a success that did not happen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <future>
#include <optional>

#include "arm_test_support.hpp"
#include "movrek/usb/telemetry_stream.hpp"
#include "protocol/frame.hpp"
#include "serial/serial_test_support.hpp"
#include "support/forked.hpp"

namespace movrek::usb::testing {
namespace {

using movrek::testing::limit_new_threads;
using movrek::testing::run_in_forked_child;

template <class F>
std::chrono::steady_clock::duration time_of(F&& f) {
  const auto started = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - started;
}

const float kZeros[6] = {};

// Nobody reads the far end of this pty: the line's buffer fills and every write then stalls.
TEST(LinkLiveness, DeviceThatStopsReadingNeverHoldsTheCaller) {
  PseudoTerminal stuck;
  Arm::Config config;
  config.device = stuck.device();
  config.session_timeout_ms = 50ms;
  std::optional<Arm> arm(config);
  ASSERT_TRUE(arm->connect());

  // Streaming stores a slot and returns; gripper commands and the stop are only queued.
  const auto streaming = time_of([&] {
    for (int i = 0; i < 2000; ++i) {
      arm->sendMitCommand(kZeros, kZeros, kZeros, kZeros, kZeros, 0);
      if (i % 100 == 0) arm->sendGripperCommand(0, 0, 0, 0, 0, 0);
      std::this_thread::sleep_for(100us);
    }
    arm->emergencyStop();
  });
  EXPECT_LT(streaming, kPatience);
  EXPECT_GT(stuck.unread_output(), 4000);  // the writes did fill the line

  const auto request = time_of([&] { EXPECT_FALSE(arm->homeAll(200ms)); });
  EXPECT_LT(request, 200ms + kPatience);
  EXPECT_LT(time_of([&] { arm->disconnect(); }), 1s + 500ms);  // at most one bounded write left
  ASSERT_TRUE(arm->connect());
  EXPECT_LT(time_of([&] { arm.reset(); }), 1s + 500ms);
}

TEST(LinkLiveness, SecondClientOnTheSameDeviceIsRefusedAndTheFirstWorksOn) {
  VirtualArm firmware;
  Arm first(config_for(firmware));
  Arm second(config_for(firmware));
  ASSERT_TRUE(first.connect());
  EXPECT_FALSE(second.connect());
  EXPECT_FALSE(second.isConnected());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(first.clearFaults(kPatience));

  first.disconnect();  // the lock goes with the port
  EXPECT_TRUE(second.connect());
  EXPECT_TRUE(second.clearFaults(kPatience));
}

// A pulled cable: the link is down at once, not a second later, and connect() opens the device
// again by the same path once it is back.
TEST(LinkLiveness, PulledCableIsSeenAtOnceAndConnectBringsTheDeviceBack) {
  VirtualArm firmware;
  Arm arm(config_by_link(firmware, "movrek-liveness-link"));
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));

  firmware.unplug();
  const auto unplugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !arm.isConnected(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 900ms);  // the status is still fresh
  EXPECT_FALSE(arm.connect());                                     // nothing at the path yet
  EXPECT_FALSE(arm.homeAll(100ms));

  firmware.replug();
  ASSERT_TRUE(arm.connect());
  EXPECT_TRUE(eventually([&] { return arm.isConnected(); }));
  EXPECT_TRUE(arm.homeAll(kPatience));
  EXPECT_TRUE(arm.connect());  // a live connection is left as it is
  EXPECT_TRUE(arm.isConnected());
  firmware.set_link("");
}

TEST(LinkLiveness, NewConnectionIsLiveOnlyOnceItsOwnStatusArrives) {
  VirtualArm firmware;
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));

  // Silenced while still connected, and settled: a status the firmware was already sending
  // arrives on this connection, not on the next.
  SimOptions silent = firmware.options();
  silent.status_hz = 0;
  firmware.set_options(silent);
  ArmStatus cached = arm.getArmStatus();
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(50ms);
    const ArmStatus latest = arm.getArmStatus();
    const bool settled = latest.seq == cached.seq;
    cached = latest;
    return settled;
  }));

  arm.disconnect();
  // Sent while no one was connected: the line holds it, and the next open discards it.
  ArmStatus stale = cached;
  stale.seq = cached.seq + 1000;
  firmware.send_frame(ArmStatus::cmd, bytes_of(stale));
  ASSERT_TRUE(arm.connect());
  std::this_thread::sleep_for(100ms);  // time for the worker to read what the line holds
  EXPECT_FALSE(arm.isConnected());
  EXPECT_EQ(bytes_of(arm.getArmStatus()), bytes_of(cached));  // the cached values stay

  firmware.set_options(SimOptions{});
  EXPECT_TRUE(eventually([&] { return arm.isConnected(); }));
}

// milliseconds::max() waits for the request's outcome: here the session's last retry.
TEST(LinkLiveness, WaitingForEverWaitsForTheOutcome) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
  Arm::Config config = config_for(firmware);
  config.session_timeout_ms = 100ms;
  config.max_retries = 4;  // five tries: a loaded machine (sanitizers) still answers one in time
  Arm arm(config);
  ASSERT_TRUE(arm.connect());
  EXPECT_GE(time_of([&] { EXPECT_FALSE(arm.homeAll(std::chrono::milliseconds::max())); }), 450ms);

  firmware.set_options(SimOptions{.status_hz = 0, .gripper_hz = 0});
  EXPECT_TRUE(arm.homeAll(std::chrono::milliseconds::max()));
}

// A request the session holds when the connection ends can no longer be answered: its caller
// gets false at once, even one waiting for ever, and the next connection does not send it again.
// The same holds when the device goes (a pulled cable) while the worker still runs.
TEST(LinkLiveness, RequestInFlightFailsAtOnceWhenItsConnectionEnds) {
  for (const bool unplug : {false, true}) {
    SCOPED_TRACE(unplug ? "pulled cable" : "disconnect()");
    VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
    Arm::Config config = config_by_link(firmware, "movrek-liveness-in-flight");
    config.session_timeout_ms = 60s;  // only the end of the connection can end the request
    Arm arm(config);
    ASSERT_TRUE(arm.connect());
    auto outcome =
        std::async(std::launch::async, [&] { return arm.homeAll(std::chrono::milliseconds::max()); });
    ASSERT_EQ(firmware.wait_for(HomeAllRequestPacket::cmd, 1, kPatience).size(), 1u);

    if (unplug) {
      firmware.unplug();
    } else {
      arm.disconnect();
    }
    ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready) << "the caller still waits";
    EXPECT_FALSE(outcome.get());

    if (unplug) firmware.replug();
    firmware.set_options(SimOptions{.status_hz = 0, .gripper_hz = 0});
    firmware.clear_received();
    ASSERT_TRUE(arm.connect());
    EXPECT_TRUE(arm.clearFaults(kPatience));  // the new connection works, and sent nothing before this
    EXPECT_EQ(client_commands(firmware), std::vector<uint16_t>{ClearFaultsRequestPacket::cmd});
    firmware.set_link("");
  }
}

// A firmware that has stopped reading while a 1 kHz gripper loop fills the line, then reads again,
// slowly: the emergency stop called meanwhile times out on its first writes. It is still written,
// first in line, once there is room, and arrives behind what the line already held; the gripper
// frames that could not be written are counted.
TEST(LinkLiveness, EmergencyStopReachesASlowReaderBehindAGripperStream) {
  PseudoTerminal slow;
  Arm::Config config;
  config.device = slow.device();
  Arm arm(config);
  ASSERT_TRUE(arm.connect());

  std::atomic<bool> streaming{true};
  std::thread gripper_loop([&] {
    for (int i = 0; streaming; ++i) {
      arm.sendGripperCommand(0.01f * float(i % 100), 0, 0, 5, 0.1f, kControlMit);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Once it reads, about 25 kB/s, below the 36 kB/s of the gripper frames; it looks for the stop.
  const auto stop_frame = frame_packet(EmergencyStopPacket{0});
  std::promise<void> stop_seen;
  std::atomic<bool> reading{false}, done{false};
  std::thread reader([&] {
    std::vector<uint8_t> seen;
    uint8_t chunk[256];
    while (!done) {
      std::this_thread::sleep_for(10ms);
      if (!reading) continue;
      const ssize_t got = ::read(slow.master(), chunk, sizeof chunk);
      if (got <= 0) continue;
      seen.insert(seen.end(), chunk, chunk + got);
      if (std::search(seen.begin(), seen.end(), stop_frame.begin(), stop_frame.end()) != seen.end()) {
        stop_seen.set_value();
        return;
      }
      if (seen.size() > 4096) seen.erase(seen.begin(), seen.end() - stop_frame.size());
    }
  });

  ASSERT_TRUE(eventually([&] { return commandCounts(arm).dropped > 0; }, 10s)) << "the line never filled";
  arm.emergencyStop();
  std::this_thread::sleep_for(10 * Serial::kWriteTimeout);  // every write of the stop times out meanwhile
  reading = true;
  const bool arrived = stop_seen.get_future().wait_for(20s) == std::future_status::ready;
  streaming = false;
  done = true;
  gripper_loop.join();
  reader.join();
  EXPECT_TRUE(arrived) << "the emergency stop was dropped";
}

// A child forked from a process with a connected Arm (Python's multiprocessing), or a program it
// starts, holds copies of the port's descriptor and with them its lock: the parent must still be
// able to reconnect while they live. The child's copy of the connection is not usable there.
TEST(LinkLiveness, ParentReconnectsWhileAForkedChildAndASpawnedProgramLive) {
  VirtualArm firmware;
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));

  int hold[2];  // the child lives until the parent closes its end
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);
    ::alarm(20);
    const bool refused = !arm.connect() && !arm.isConnected();
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(refused ? 0 : 1);
  }
  ::close(hold[0]);
  pid_t program = 0;
  char sleep_name[] = "sleep", seconds[] = "30";
  char* argv[] = {sleep_name, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&program, "sleep", nullptr, nullptr, argv, environ), 0);

  arm.disconnect();
  EXPECT_TRUE(arm.connect());
  EXPECT_TRUE(arm.clearFaults(kPatience));

  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could use the parent's connection";
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
}

// isConnected() from one thread while another reconnects (a watchdog beside a reconnect loop).
TEST(LinkLiveness, IsConnectedWhileAnotherThreadReconnects) {
  VirtualArm firmware;
  Arm arm(config_for(firmware));
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) (void)arm.isConnected();
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(arm.connect());
    arm.disconnect();
  }
  done = true;
  watcher.join();
  EXPECT_FALSE(arm.isConnected());
}

// As Python's multiprocessing does: the child drops its copy of a connected Arm and exits,
// without joining threads that exist only in the parent; the parent works on.
TEST(LinkLiveness, ForkedChildDropsItsCopyWithoutTouchingTheParent) {
  VirtualArm firmware;
  std::optional<Arm> arm(config_for(firmware));
  ASSERT_TRUE(arm->connect());
  ASSERT_TRUE(arm->homeAll(kPatience));

  EXPECT_EQ(run_in_forked_child([&] {
              arm.reset();
              return true;
            }),
            0);
  EXPECT_TRUE(arm->homeAll(kPatience));
  EXPECT_TRUE(eventually([&] { return arm->isConnected(); }));
}

// No thread for the port (0 allowed) or for the worker (1 allowed): connect() says so and
// leaves nothing running; isConnected() stays false.
TEST(LinkLiveness, NoThreadToBeHadFailsTheConnect) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to drop to a user without threads";
  if (!movrek::testing::kThreadsAfterFork) GTEST_SKIP() << "no threads after fork under this sanitizer";
  VirtualArm firmware;
  for (const rlim_t threads : {0, 1}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(run_in_forked_child([&] {
                if (!limit_new_threads(firmware.device(), threads)) return false;
                Arm arm(config_for(firmware));
                return !arm.connect() && !arm.isConnected() && thread_count() == 1 && !arm.connect();
              }),
              0);
  }
}

}  // namespace
}  // namespace movrek::usb::testing
