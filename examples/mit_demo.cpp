// Streams a two-second 1 kHz MIT trajectory to the arm and reports how closely it followed.
//
//   mit_demo [device]      default /dev/ttyACM0; `movrek-sim` prints a device to use
//
// Connects, starts a control session, homes, switches the six joints to MIT, streams a smooth
// swing on every joint, stops the session and disconnects. Exits 1 with one line on failure.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include <movrek/usb/arm.hpp>

namespace {

using namespace std::chrono_literals;
using movrek::usb::Arm;
using movrek::usb::ArmStatus;
using movrek::usb::kJointCount;
using Clock = std::chrono::steady_clock;

constexpr int kRateHz = 1000;
constexpr int kSteps = 2 * kRateHz;
constexpr uint8_t kMitWithGravity = movrek::usb::kControlMit | movrek::usb::kGravityCompensation;
constexpr float kAmplitude[kJointCount] = {0.6f, 0.5f, 0.4f, 0.8f, 0.6f, 1.0f};  // rad
constexpr float kPeriod[kJointCount] = {2.0f, 2.0f, 1.0f,
                                        2.0f, 1.0f, 2.0f};  // s: each joint ends where it began
constexpr float kPi = 3.14159265f;

int fail(const std::string& what) {
  std::fprintf(stderr, "mit_demo: %s\n", what.c_str());
  return 1;
}

template <class Condition>
bool wait_until(Condition&& condition, Clock::duration patience) {
  const auto deadline = Clock::now() + patience;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

float largest_position(const ArmStatus& status) {
  float largest = 0;
  for (float q : status.q) largest = std::max(largest, std::fabs(q));
  return largest;
}

// Out and back from 0, starting and ending at rest.
void trajectory(float t, float* q, float* dq) {
  for (size_t j = 0; j < kJointCount; ++j) {
    const float omega = 2 * kPi / kPeriod[j];
    q[j] = kAmplitude[j] / 2 * (1 - std::cos(omega * t));
    dq[j] = kAmplitude[j] / 2 * omega * std::sin(omega * t);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arm::Config config;
  if (argc > 1) config.device = argv[1];
  Arm arm(config);

  std::printf("connecting to %s\n", config.device.c_str());
  if (!arm.connect()) return fail("cannot open " + config.device);
  if (!wait_until([&] { return arm.isConnected(); }, 2s)) return fail("no telemetry from the arm within 2 s");
  if (!arm.startSession(1000ms)) return fail("the arm did not start a control session");
  std::printf("homing\n");
  if (!arm.homeAll(1000ms)) return fail("the arm refused to home");
  if (!wait_until([&] { return largest_position(arm.getArmStatus()) < 0.01f; }, 5s))
    return fail("the arm did not reach its home position within 5 s");
  for (uint8_t joint = 0; joint < kJointCount; ++joint)
    if (!arm.setMotorControlMode(joint, movrek::usb::MotorControlMode::MIT, 1000ms))
      return fail("joint " + std::to_string(joint) + " did not switch to MIT");

  std::printf("streaming MIT commands at %d Hz for %d s\n", kRateHz, kSteps / kRateHz);
  const float zeros[kJointCount] = {};
  float kp[kJointCount], kd[kJointCount];
  std::fill_n(kp, kJointCount, 40.0f);
  std::fill_n(kd, kJointCount, 2.0f);
  double squared_error[kJointCount] = {};
  const auto start = Clock::now();
  for (int step = 0; step < kSteps; ++step) {
    std::this_thread::sleep_until(start + step * 1ms);  // absolute: a late step does not delay the rest
    float q[kJointCount], dq[kJointCount];
    trajectory(float(step) / kRateHz, q, dq);
    arm.sendMitCommand(q, dq, zeros, kp, kd, kMitWithGravity);

    const ArmStatus status = arm.getArmStatus();
    float worst = 0;
    for (size_t j = 0; j < kJointCount; ++j) {
      const float error = status.q[j] - q[j];
      squared_error[j] += double(error) * error;
      worst = std::max(worst, std::fabs(error));
    }
    if (step % 250 == 0) {
      const uint32_t status_seq = status.seq;
      std::printf("  t=%5.2f s  status seq=%u  tracking error=%.4f rad\n",
                  std::chrono::duration<double>(Clock::now() - start).count(), status_seq, worst);
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("streamed %d commands in %.2f s (%.1f Hz)\n", kSteps, elapsed, kSteps / elapsed);

  if (!arm.stopSession(1000ms)) return fail("the arm did not stop the control session");
  arm.disconnect();
  std::printf("joint  RMS tracking error (rad)\n");
  for (size_t j = 0; j < kJointCount; ++j)
    std::printf("  %zu    %.4f\n", j, std::sqrt(squared_error[j] / kSteps));
  return 0;
}
