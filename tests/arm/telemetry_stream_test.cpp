// The telemetry stream: every status received and every command written reaches every reader,
// oldest first, numbered; a reader that falls behind the ring is told what it lost, and nobody
// waits for a reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "arm_test_support.hpp"
#include "movrek/usb/arm_status_wait.hpp"
#include "movrek/usb/telemetry_stream.hpp"

namespace movrek::usb::testing {
namespace {

constexpr float kZeros[6] = {};

// Reads until `done` holds for what was read, or patience runs out.
template <class Done>
std::vector<TelemetryRecord> read_until(TelemetryReader& reader, Done&& done,
                                        std::chrono::milliseconds pause = 0ms) {
  std::vector<TelemetryRecord> records;
  std::vector<TelemetryRecord> buffer(512);
  const auto deadline = std::chrono::steady_clock::now() + 4 * kPatience;
  while (!done(records) && std::chrono::steady_clock::now() < deadline) {
    const auto batch = reader.read(buffer, 100ms);
    records.insert(records.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(batch.count));
    std::this_thread::sleep_for(pause);
  }
  return records;
}

template <class Packet>
std::vector<TelemetryRecord> only(const std::vector<TelemetryRecord>& records) {
  std::vector<TelemetryRecord> selected;
  std::copy_if(records.begin(), records.end(), std::back_inserter(selected),
               [](const TelemetryRecord& record) { return record.is<Packet>(); });
  return selected;
}

template <class Packet>
auto count_of(size_t wanted) {
  return [wanted](const std::vector<TelemetryRecord>& records) {
    return only<Packet>(records).size() >= wanted;
  };
}

ArmStatus numbered_status(uint32_t seq) {
  ArmStatus status{};
  status.mode = uint8_t(FirmwareMode::Session);
  status.seq = seq;
  status.timestamp_us = 1000ull * seq;
  for (size_t j = 0; j < kJointCount; ++j) status.q[j] = float(seq) + 0.1f * float(j);
  status.gripper.q = -float(seq);
  return status;
}

// Sends ArmStatus records seq = first..last as the firmware would, a few at a time: a burst
// larger than the free part of the client's 4096-byte receive ring is dropped whole before
// parsing, by design, and these tests are about what comes after.
void send_statuses(VirtualArm& firmware, const Arm& arm, uint32_t first, uint32_t last,
                   uint32_t gripper_every = 0) {
  ArmStatus ignored;
  for (uint32_t seq = first; seq <= last; ++seq) {
    firmware.send_frame(ArmStatus::cmd, bytes_of(numbered_status(seq)));
    if (gripper_every != 0 && seq % gripper_every == 0) {
      GripperStatus gripper{};
      gripper.q = float(seq);
      firmware.send_frame(GripperStatus::cmd, bytes_of(gripper));
    }
    if (seq % 8 == 0 || seq == last) {
      ASSERT_TRUE(eventually([&] { return waitForArmStatus(arm, 0, ignored, 0ms) >= seq; }));
    }
  }
}

// What the firmware sent arrives in the stream in order and byte for byte: ArmStatus numbered
// as waitForArmStatus numbers it, GripperStatus frames numbered on their own.
TEST(TelemetryStream, StatusesArriveInOrderWithTheirBytesNumbersAndTimes) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  TelemetryReader reader(arm);

  constexpr uint32_t kStatuses = 300;
  send_statuses(firmware, arm, 1, kStatuses, 10);
  // The last status and the last gripper frame may come in separate reads.
  const auto records = read_until(reader, [&](const std::vector<TelemetryRecord>& read) {
    return count_of<ArmStatus>(kStatuses)(read) && count_of<GripperStatus>(kStatuses / 10)(read);
  });
  const auto statuses = only<ArmStatus>(records);
  const auto grippers = only<GripperStatus>(records);
  ASSERT_EQ(statuses.size(), kStatuses);
  ASSERT_EQ(grippers.size(), kStatuses / 10);
  EXPECT_EQ(reader.lost(), 0u);
  for (uint32_t i = 0; i < kStatuses; ++i) {
    EXPECT_EQ(statuses[i].number, i + 1);
    EXPECT_EQ(statuses[i].size, sizeof(ArmStatus));
    EXPECT_EQ(bytes_of(statuses[i].as<ArmStatus>()), bytes_of(numbered_status(i + 1)));
  }
  for (size_t i = 0; i < grippers.size(); ++i) {
    EXPECT_EQ(grippers[i].number, i + 1);
    EXPECT_EQ(grippers[i].as<GripperStatus>().q, float(10 * (i + 1)));
  }
  EXPECT_TRUE(std::is_sorted(records.begin(), records.end(),
                             [](const auto& a, const auto& b) { return a.host_time_ns < b.host_time_ns; }));
  // The gripper frame after the 10th status follows it in the stream.
  EXPECT_EQ(records[10].cmd, GripperStatus::cmd);

  ArmStatus latest{};
  EXPECT_EQ(waitForArmStatus(arm, 0, latest, 0ms), kStatuses);
  EXPECT_EQ(bytes_of(latest), bytes_of(arm.getArmStatus()));
  EXPECT_EQ(latest.seq, kStatuses);
}

// A reader that sleeps 100 ms between reads still gets every status of a 1 kHz stream, and so
// does a second reader that reads as fast as it can: both see the same records.
TEST(TelemetryStream, SleepyAndBusyReadersBothMissNothingAt1kHz) {
  VirtualArm firmware(SimOptions{.status_hz = 1000, .gripper_hz = 100});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));
  TelemetryReader sleepy(arm), busy(arm);

  constexpr size_t kStatuses = 1500;
  auto busy_records =
      std::async(std::launch::async, [&] { return read_until(busy, count_of<ArmStatus>(kStatuses)); });
  const auto records = read_until(sleepy, count_of<ArmStatus>(kStatuses), 100ms);
  const auto statuses = only<ArmStatus>(records);
  ASSERT_GE(statuses.size(), kStatuses);
  EXPECT_EQ(sleepy.lost(), 0u);
  for (size_t i = 1; i < statuses.size(); ++i) {
    ASSERT_EQ(statuses[i].number, statuses[i - 1].number + 1) << "at " << i;
    ASSERT_EQ(statuses[i].as<ArmStatus>().seq, statuses[i - 1].as<ArmStatus>().seq + 1) << "at " << i;
  }

  const auto other = only<ArmStatus>(busy_records.get());
  EXPECT_EQ(busy.lost(), 0u);
  ASSERT_GE(other.size(), kStatuses);
  for (size_t i = 0; i < kStatuses; ++i) {
    ASSERT_EQ(other[i].number, statuses[i].number);
    ASSERT_EQ(bytes_of(other[i].as<ArmStatus>()), bytes_of(statuses[i].as<ArmStatus>()));
  }
}

// A reader that stops reading is lapped by the ring: its next read says how much it lost and
// goes on from what is still held; a reader that keeps up loses nothing meanwhile.
TEST(TelemetryStream, ReaderThatFallsBehindIsToldItsLoss) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  TelemetryReader stalled(arm), keeping_up(arm);

  constexpr uint32_t kStatuses = kStreamCapacity + 1000;
  auto kept = std::async(std::launch::async, [&] {
    return only<ArmStatus>(read_until(keeping_up, count_of<ArmStatus>(kStatuses)));
  });
  send_statuses(firmware, arm, 1, kStatuses);
  EXPECT_EQ(kept.get().size(), kStatuses);
  EXPECT_EQ(keeping_up.lost(), 0u);

  std::vector<TelemetryRecord> buffer(kStreamCapacity + 1000);
  const auto batch = stalled.read(buffer, 0ms);
  EXPECT_GE(batch.lost, kStatuses - kStreamCapacity);
  EXPECT_EQ(batch.lost + batch.count, kStatuses);
  ASSERT_GT(batch.count, 0u);
  EXPECT_EQ(buffer[0].number, batch.lost + 1);  // on from the oldest still held
  EXPECT_EQ(buffer[batch.count - 1].number, kStatuses);
  EXPECT_EQ(stalled.lost(), batch.lost);
}

// An empty stream waits for at most the time-out, and a record arriving meanwhile ends the wait.
TEST(TelemetryStream, ReadWaitsForTheNextRecordOrTheTimeOut) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  TelemetryReader reader(arm);
  std::vector<TelemetryRecord> buffer(4);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.read(buffer, 100ms).count, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  auto read = std::async(std::launch::async, [&] { return reader.read(buffer, 60s).count; });
  std::this_thread::sleep_for(50ms);
  firmware.send_frame(ArmStatus::cmd, bytes_of(numbered_status(1)));
  ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready) << "the arrival did not end the wait";
  EXPECT_EQ(read.get(), 1u);
}

// Commands are in the stream once written, with the bytes that went out; joint commands replaced
// before the worker took them never went out and are counted instead.
TEST(TelemetryStream, CommandsWrittenAreInTheStreamAndReplacedOnesAreCounted) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  TelemetryReader reader(arm);
  for (int i = 0; i < 3; ++i) {  // merged into the last one: only it is written after connect()
    const float q[6] = {float(i), 0, 0, 0, 0, 0};
    arm.sendMitCommand(q, kZeros, kZeros, kZeros, kZeros, kControlMit);
  }
  ASSERT_TRUE(arm.connect());
  ASSERT_EQ(firmware.wait_for(JointCommandPacket::cmd, 1, kPatience).size(), 1u);
  arm.sendGripperCommand(0.25f, 0, 0, 3, 0.1f, kControlMit);
  const float q[6] = {7, 0, 0, 0, 0, 0};
  ASSERT_TRUE(eventually([&] {  // stored after the worker took the first one: written on its own
    return commandCounts(arm).written >= 2;
  }));
  arm.sendPosVelCommand(q, kZeros, kJointMask);
  arm.emergencyStop();
  ASSERT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, 1, kPatience).size(), 1u);
  ASSERT_EQ(firmware.wait_for(JointPosVelCommandPacket::cmd, 1, kPatience).size(), 1u);

  const auto records = read_until(reader, count_of<EmergencyStopPacket>(1));
  const auto wire = client_commands(firmware);
  std::vector<uint16_t> streamed;
  for (const auto& record : records) streamed.push_back(record.cmd);
  // The stop is a job and goes before the cycle's joint command; the wire has the same order.
  EXPECT_EQ(streamed, wire);
  for (const uint16_t cmd : {JointCommandPacket::cmd, GripperCommandPacket::cmd,
                             JointPosVelCommandPacket::cmd, EmergencyStopPacket::cmd}) {
    SCOPED_TRACE(cmd);
    const auto frames = frames_of(firmware, cmd);
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.cmd == cmd; });
    ASSERT_NE(it, records.end());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(it->payload, it->payload + it->size), frames[0].payload);
  }
  const auto joint = only<JointCommandPacket>(records);
  EXPECT_EQ(joint[0].as<JointCommandPacket>().q[0], 2.0f);
  EXPECT_EQ(joint[0].number, 1u);
  EXPECT_EQ(only<JointPosVelCommandPacket>(records)[0].number, 2u);  // the joint kinds share numbers
  const CommandCounts counts = commandCounts(arm);
  EXPECT_EQ(counts.written, 4u);
  EXPECT_EQ(counts.replaced, 2u);
  EXPECT_EQ(counts.dropped, 0u);
}

}  // namespace
}  // namespace movrek::usb::testing
