// A connected Arm in steady state allocates nothing: not the callers of the joint commands and
// getters, not the worker sending them, not the receive path from the port to the status cache.
// A global operator new that counts proves it; it lives in its own binary so that the
// replacement affects no other test.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "movrek/usb/arm.hpp"
#include "protocol/frame.hpp"
#include "support/counting_new.hpp"
#include "support/pseudo_terminal.hpp"

namespace movrek::usb {
namespace {

using namespace std::chrono_literals;

// The firmware's end of a pseudo-terminal: a thread that drains and counts what the client writes.
class DrainingFirmware {
 public:
  DrainingFirmware()
      : drain_([this] {
          uint8_t buffer[4096];
          while (!stop_) {
            pollfd readable{line_.master(), POLLIN, 0};
            if (::poll(&readable, 1, 10) <= 0) continue;
            const ssize_t n = ::read(line_.master(), buffer, sizeof buffer);
            if (n > 0) received_ += size_t(n);
          }
        }) {}
  ~DrainingFirmware() {
    stop_ = true;
    drain_.join();
  }

  const std::string& device() const { return line_.device(); }
  size_t received() const { return received_; }
  void send(std::span<const uint8_t> bytes) const { ASSERT_TRUE(line_.send(bytes)); }

 private:
  movrek::testing::PseudoTerminal line_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::thread drain_;
};

TEST(SteadyState, StreamingAndTelemetryAllocateNothing) {
  DrainingFirmware firmware;
  Arm::Config config;
  config.device = firmware.device();
  Arm arm(config);
  ASSERT_TRUE(arm.connect());

  constexpr int kRounds = 200;
  std::vector<FrameBytes<ArmStatus>> telemetry(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    ArmStatus status{};
    status.seq = uint32_t(i + 1);
    telemetry[i] = frame_packet(status);
  }
  const float q[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  const float zeros[6] = {};
  // Warm up: the first read, the first write and the first cycles may set things up.
  arm.sendMitCommand(q, zeros, zeros, zeros, zeros, kControlMit);
  firmware.send(telemetry[0]);
  std::this_thread::sleep_for(50ms);

  const size_t before = movrek::testing::allocation_count();
  for (int i = 1; i < kRounds; ++i) {
    firmware.send(telemetry[i]);
    arm.sendMitCommand(q, zeros, zeros, zeros, zeros, kControlMit);
    arm.sendPosVelCommand(q, zeros, kJointMask);
    arm.sendVelocityCommand(zeros, kJointMask);
    arm.sendHybridCommand(q, zeros, zeros, kJointMask);
    (void)arm.getArmStatus();
    (void)arm.getGripperStatus();
    (void)arm.isConnected();
    std::this_thread::sleep_for(500us);
  }
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (arm.getArmStatus().seq != uint32_t(kRounds) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  const size_t during = movrek::testing::allocation_count() - before;

  const uint32_t last_seq = arm.getArmStatus().seq;
  EXPECT_EQ(last_seq, uint32_t(kRounds));                // every status frame went through
  EXPECT_GT(firmware.received(), size_t(kRounds) * 36);  // and commands reached the wire
  EXPECT_EQ(during, 0u);
}

}  // namespace
}  // namespace movrek::usb
