// The emergency stop as a latch: it reaches a device that parses as the firmware does behind a cut
// frame and behind stale output, nothing requested before it follows it, and neither a disconnect,
// a pulled cable nor an outage's backlog loses or delays it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "arm/arm_access.hpp"
#include "arm_test_support.hpp"
#include "movrek/usb/motor_feedback.hpp"
#include "movrek/usb/telemetry_stream.hpp"
#include "parsing_device.hpp"

namespace movrek::usb::testing {
namespace {

// Calls `send(i)` about every millisecond from a thread of its own until stopped.
class CommandStream {
 public:
  template <class Send>
  explicit CommandStream(Send send)
      : thread_([this, send] {
          for (int i = 0; streaming_; ++i) {
            send(i);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~CommandStream() { stop(); }
  void stop() {
    streaming_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> streaming_{true};
  std::thread thread_;
};

// MIT set-points, which share the latest-value slot.
CommandStream mit_stream(Arm& arm) {
  return CommandStream([&arm](int i) {
    float q[kJointCount] = {}, zero[kJointCount] = {}, kp[kJointCount], kd[kJointCount];
    std::fill_n(kp, kJointCount, 20.0f);
    std::fill_n(kd, kJointCount, 1.0f);
    q[0] = 0.001f * float(i % 500);
    arm.sendMitCommand(q, zero, zero, kp, kd, kControlMit);
  });
}

// Gripper commands, which are queued jobs.
CommandStream gripper_stream(Arm& arm) {
  return CommandStream(
      [&arm](int i) { arm.sendGripperCommand(0.01f * float(i % 100), 0, 0, 5, 0.1f, kControlMit); });
}

// A device that stalls while set-points stream leaves a write cut part-way: the device's parser
// holds the cut frame's first bytes and waits for its declared length. After the stop the host
// sends nothing more, so the stop must carry what runs that length out. Where a write is cut
// depends on the driver's room; here the line ends in the first 40 bytes of an MIT frame.
TEST(EmergencyStop, IsParsedBehindACutFrameWithNothingAfterIt) {
  ParsingDevice device;
  Arm::Config config;
  config.device = device.device();
  Arm arm(config);
  ASSERT_TRUE(arm.connect());

  CommandStream stream = mit_stream(arm);
  ASSERT_TRUE(eventually([&] { return !device.parsed(JointCommandPacket::cmd).empty(); }));
  device.stall();
  ASSERT_TRUE(eventually([&] { return commandCounts(arm).dropped > 0; }, 20s)) << "no write timed out";
  stream.stop();
  device.read_freely();
  const auto settled = [&] {
    return eventually([&] {
      const size_t read = device.bytes_read();
      std::this_thread::sleep_for(50ms);
      return device.bytes_read() == read;
    });
  };
  ASSERT_TRUE(settled()) << "the device never caught up";  // the last set-point is out too
  // Whatever the time-outs left on the line is run out first; then the line ends in the cut.
  const std::array<uint8_t, kMaxFrameSize> no_start{};
  device.write_as_host(no_start);
  const auto cut = frame_packet(JointCommandPacket{});
  device.write_as_host(std::span(cut).first(40));
  ASSERT_TRUE(settled());
  arm.emergencyStop();

  EXPECT_TRUE(eventually([&] { return !device.parsed(EmergencyStopPacket::cmd).empty(); }))
      << "the stop waits inside a cut frame for bytes that never come";
}

// A device reading 64 bytes every 20 ms behind a 1 kHz gripper stream: the operating system's queue
// holds seconds of frames it has not read. The stop discards them, and reaches the device after
// what the driver no longer holds (a pseudo-terminal keeps up to 4 kB on its far side), not after
// the whole backlog. The discarded frames leave the written count, and the stream says where.
TEST(EmergencyStop, GoesAheadOfStaleOutputOnACongestedPort) {
  ParsingDevice device;
  device.pace(64, 20ms);
  Arm::Config config;
  config.device = device.device();
  Arm arm(config);
  ASSERT_TRUE(arm.connect());
  TelemetryReader reader(arm);

  CommandStream stream = gripper_stream(arm);
  ASSERT_TRUE(eventually([&] { return commandCounts(arm).dropped > 0; }, 20s)) << "the line never filled";
  std::this_thread::sleep_for(200ms);  // the queue is full, and stays so
  const size_t read_before_stop = device.bytes_read();
  arm.emergencyStop();
  ASSERT_TRUE(eventually([&] { return !device.parsed(EmergencyStopPacket::cmd).empty(); }, 60s));
  stream.stop();

  const size_t read_for_stop = device.parsed(EmergencyStopPacket::cmd).front().bytes_read - read_before_stop;
  EXPECT_LT(read_for_stop, 4096u + 2 * kMaxFrameSize) << "the stop waited behind the whole backlog";

  std::vector<TelemetryRecord> records(kStreamCapacity);
  bool marked = false;
  for (int i = 0; i < 20 && !marked; ++i) {
    const auto batch = reader.read(records, 100ms);
    for (size_t r = 0; r < batch.count; ++r) marked = marked || records[r].is<OutputDiscarded>();
  }
  EXPECT_TRUE(marked) << "the discard left no mark in the stream";
}

// A request's frame lost on the way (the firmware never answers): a stop then ends it, and neither
// its retransmission nor a request frame still queued behind the stop reaches the firmware after
// the stop. A ClearFaults arriving there would enable the motors again.
TEST(EmergencyStop, NoRequestHandedInBeforeItFollowsIt) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
  Arm::Config config = config_for(firmware);
  config.session_timeout_ms = 30ms;
  Arm arm(config);
  ASSERT_TRUE(arm.connect());

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    firmware.clear_received();
    if (round % 2 == 0) {
      // Sent, unanswered, waiting for its retransmission; its caller waits on.
      auto clear_faults = std::async(std::launch::async, [&] { return arm.clearFaults(10s); });
      ASSERT_EQ(firmware.wait_for(ClearFaultsRequestPacket::cmd, 1, kPatience).size(), 1u);
      arm.emergencyStop();
      ASSERT_EQ(clear_faults.wait_for(kPatience), std::future_status::ready) << "the request was not ended";
      EXPECT_FALSE(clear_faults.get());
    } else {
      // Handed in just before the stop (its caller gave up at once): perhaps not even registered
      // with the session yet, perhaps queued for the port.
      EXPECT_FALSE(arm.clearFaults(0ms));
      std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
      arm.emergencyStop();
    }
    ASSERT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, 1, kPatience).size(), 1u);
    std::this_thread::sleep_for(4 * config.session_timeout_ms);  // past every retransmission's deadline

    const auto commands = client_commands(firmware);
    const auto stop = std::find(commands.begin(), commands.end(), EmergencyStopPacket::cmd);
    EXPECT_EQ(std::count(stop, commands.end(), ClearFaultsRequestPacket::cmd), 0);
  }
}

// Every shutdown path: emergencyStop(), then disconnect() or the Arm's end at once. The stop is
// written before the port closes, and the close does not take it back.
TEST(EmergencyStop, IsWrittenByADisconnectRightAfterIt) {
  VirtualArm firmware(SimOptions{.status_hz = 500});
  constexpr int kCycles = 100;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Arm arm(config_for(firmware));
    ASSERT_TRUE(arm.connect());
    arm.emergencyStop();
    if (cycle % 2 == 0) arm.disconnect();  // else the Arm's destructor disconnects
  }
  EXPECT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, kCycles, kPatience).size(), size_t(kCycles));
}

// The cable is out, but the worker is still up on the dead port: the stop's write fails there. It
// stays first in line and goes out first when the arm is back.
TEST(EmergencyStop, CalledWhileTheCableIsOutGoesOutFirstOnTheNextConnection) {
  VirtualArm firmware(SimOptions{.status_hz = 500});
  Arm::Config config = config_by_link(firmware, "movrek_stop_unplug_" + std::to_string(::getpid()));
  Arm arm(config);
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));

  firmware.unplug();
  ASSERT_TRUE(eventually([&] { return !arm.isConnected(); }));
  arm.emergencyStop();
  arm.sendGripperCommand(0.5f, 0, 0, 5, 0.1f, kControlMit);
  std::this_thread::sleep_for(100ms);  // the worker has tried, and failed, to write both
  firmware.replug();
  firmware.clear_received();
  ASSERT_TRUE(arm.connect());

  ASSERT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, 1, kPatience).size(), 1u) << "the stop was lost";
  const auto commands = client_commands(firmware);
  EXPECT_EQ(commands.front(), EmergencyStopPacket::cmd);
  firmware.set_link("");
}

// An outage's gripper commands: consecutive ones coalesce into the newest, keeping their place
// among other queued work, so a stop called after them is not preceded by the outage's backlog.
TEST(EmergencyStop, AnOutagesGripperCommandsCoalesceIntoTheNewest) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  arm.disconnect();

  constexpr int kOutageCommands = 5000;
  for (int i = 1; i <= kOutageCommands; ++i)
    arm.sendGripperCommand(0.0001f * float(i), 0, 0, 5, 0.1f, kControlMit);
  arm.emergencyStop();
  arm.sendGripperCommand(0.25f, 0, 0, 5, 0.1f, kControlMit);
  arm.sendGripperCommand(0.75f, 0, 0, 5, 0.1f, kControlMit);
  ASSERT_TRUE(arm.connect());

  const auto grippers = firmware.wait_for(GripperCommandPacket::cmd, 2, kPatience);
  ASSERT_EQ(grippers.size(), 2u);
  std::this_thread::sleep_for(100ms);  // anything else queued would have arrived by now
  const std::vector<uint16_t> expected = {GripperCommandPacket::cmd, EmergencyStopPacket::cmd,
                                          GripperCommandPacket::cmd};
  EXPECT_EQ(client_commands(firmware), expected);
  EXPECT_FLOAT_EQ(unpacked(decode<GripperCommandPacket>(grippers[0]).q), 0.0001f * float(kOutageCommands));
  EXPECT_FLOAT_EQ(unpacked(decode<GripperCommandPacket>(grippers[1]).q), 0.75f);
  const CommandCounts counts = commandCounts(arm);
  EXPECT_EQ(counts.replaced, uint64_t(kOutageCommands));  // all but the newest of the outage, and 0.25
}

constexpr float kZeros[kJointCount] = {};

// A USB CDC ACM port's driver counts its unfinished write blocks (TIOCOUTQ); a pseudo-terminal
// always reports 0. This one reports `blocks` blocks of 1280 bytes for `pending` after each write
// the port took: a device that takes one write in that time.
class SlowDriver : public OutputQueue {
 public:
  SlowDriver(size_t blocks, std::chrono::microseconds pending) : depth_(blocks * 1280), pending_(pending) {}
  size_t queued(int) const override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::now() < drained_at_ ? depth_ : 0;
  }
  void wrote(size_t) override {
    std::lock_guard lock(mutex_);
    drained_at_ = std::chrono::steady_clock::now() + pending_;
  }

 private:
  const size_t depth_;
  const std::chrono::microseconds pending_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point drained_at_{};
};

// An Arm on the virtual arm whose port's output queue is what `driver` reports.
Arm connected_through(const VirtualArm& firmware, SlowDriver& driver) {
  Arm arm(config_for(firmware));
  detail::ArmAccess::impl(arm).output_queue = &driver;
  EXPECT_TRUE(arm.connect());
  return arm;
}

size_t count_of(const std::vector<uint16_t>& commands, uint16_t cmd) {
  return size_t(std::count(commands.begin(), commands.end(), cmd));
}

// While the driver reports queued output, a streaming frame waits: the joint commands in their
// slot and the gripper commands at the head of the jobs, each newer one replacing the one
// waiting. So a device that takes one write every 40 ms gets one set-point of each kind per
// write, not one per call; what was called after a held gripper command (a request) follows it;
// and after the stop nothing that was waiting goes out.
TEST(CongestedUsbPort, HoldsAtMostOneStreamingFrameOfEachKind) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  SlowDriver driver(8, 40ms);
  Arm arm = connected_through(firmware, driver);

  CommandStream joints = mit_stream(arm);
  CommandStream gripper = gripper_stream(arm);
  std::this_thread::sleep_for(400ms);
  joints.stop();
  gripper.stop();
  arm.sendGripperCommand(0.5f, 0, 0, 5, 0.1f, kControlMit);
  EXPECT_TRUE(motorFeedbackAnswered(arm.getMotorFeedback(2s)));
  arm.sendMitCommand(kZeros, kZeros, kZeros, kZeros, kZeros, kControlMit);  // held, then stopped
  arm.emergencyStop();
  ASSERT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, 1, kPatience).size(), 1u);
  std::this_thread::sleep_for(100ms);  // anything still waiting would have arrived by now

  const std::vector<uint16_t> commands = client_commands(firmware);
  const size_t writes = 2 * size_t(400 / 40) + 8;  // of each kind, generously
  EXPECT_LE(count_of(commands, JointCommandPacket::cmd), writes);
  EXPECT_LE(count_of(commands, GripperCommandPacket::cmd), writes);
  EXPECT_GE(commandCounts(arm).replaced, 400u) << "the 1 kHz streams were not held back";
  // The request went out after the gripper command called before it, and the stop last.
  const auto request = std::find(commands.begin(), commands.end(), GetMotorFeedbackRequestPacket::cmd);
  ASSERT_NE(request, commands.end());
  ASSERT_NE(request, commands.begin());
  EXPECT_EQ(*std::prev(request), GripperCommandPacket::cmd);
  EXPECT_EQ(decode<GripperCommandPacket>(frames_of(firmware, GripperCommandPacket::cmd).back()).q, 0.5f);
  EXPECT_EQ(commands.back(), EmergencyStopPacket::cmd);
}

// A device that finishes each write within half a millisecond has an empty queue by the next
// command of a 1 kHz stream: every command goes out.
TEST(CongestedUsbPort, AQueueThatDrainsWithinHalfAMillisecondKeepsEvery1kHzCommand) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  SlowDriver driver(1, 500us);
  Arm arm = connected_through(firmware, driver);

  std::atomic<uint64_t> sent{0};
  CommandStream joints([&](int i) {
    const float q[kJointCount] = {0.001f * float(i % 500)};
    arm.sendMitCommand(q, kZeros, kZeros, kZeros, kZeros, kControlMit);
    ++sent;
  });
  std::this_thread::sleep_for(500ms);
  joints.stop();
  arm.emergencyStop();
  ASSERT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, 1, kPatience).size(), 1u);

  // A worker kept from running for a millisecond and more (two loaded cores) merges two; rarely.
  const uint64_t received = frames_of(firmware, JointCommandPacket::cmd).size();
  EXPECT_GE(received + sent / 50, sent.load());
  EXPECT_LE(commandCounts(arm).replaced, sent / 50);
}

}  // namespace
}  // namespace movrek::usb::testing
