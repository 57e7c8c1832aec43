// Blocking requests against the virtual arm: payloads on the wire, results for accepted and
// refused requests, silence, acknowledgements, concurrent callers and request numbering.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include "arm_test_support.hpp"
#include "movrek/usb/log.hpp"
#include "movrek/usb/motor_feedback.hpp"

namespace movrek::usb::testing {
namespace {

// Runs Arm's request calls against a simulated firmware and checks both ends: what the caller gets
// back and which frames arrived. Each test that talks to the firmware builds the VirtualArm first,
// because the Arm's configuration comes from it, and connects before it sends a request. Two
// clocks run for a request: the caller's wait, passed to the call, and the session's own time-out
// with its retries, set in the configuration. Tests that need exact control over a reply make the
// firmware silent and either answer by hand with the request's id or let the time-outs run out.
// Calls that must block while the test answers run in std::async.
constexpr auto kWait = 2000ms;

// One row of the table below. The call is a plain function pointer, so its lambda can capture
// nothing and gets the Arm as an argument.
struct RequestCase {
  const char* name;
  uint16_t request_cmd;
  std::vector<uint8_t> fields;  // payload bytes after the request id
  bool (*call)(Arm&);
  bool result_when_refused;  // only setZero and setMotorControlMode look at the status
};

// The field bytes must match the arguments in the lambda beside them: setZero(9) sends the single
// byte 9, and setMotorControlMode(1, HYBRID) sends 1 and then 4. A new request gets both its
// accepted and its refused run from one row here.
const RequestCase kRequests[] = {
    {"startSession", 0x620F, {0}, [](Arm& a) { return a.startSession(kWait); }, true},
    {"stopSession", 0x6211, {0}, [](Arm& a) { return a.stopSession(kWait); }, true},
    {"homeAll", 0x6201, {0}, [](Arm& a) { return a.homeAll(kWait); }, true},
    {"clearFaults", 0x6205, {0}, [](Arm& a) { return a.clearFaults(kWait); }, true},
    {"setZero", 0x6107, {9}, [](Arm& a) { return a.setZero(9, kWait); }, false},
    {"setMotorControlMode",
     0x6215,
     {1, 4},
     [](Arm& a) { return a.setMotorControlMode(1, MotorControlMode::HYBRID, kWait); },
     false},
};

// Runs each row twice on one connection, first accepted with status 0 and then refused with status
// 3. The ids are collected across all rows, so the numbering is checked over different kinds of
// request as well.
TEST(Requests, PayloadsAndResultsForAcceptedAndRefusedRequests) {
  CerrCapture cerr;
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());

  std::vector<uint32_t> ids;
  for (const RequestCase& request : kRequests) {
    SCOPED_TRACE(request.name);
    for (const uint8_t status : {0, 3}) {
      // The status has to be set before the call, since the call returns only once the answer is
      // in or the wait is over.
      firmware.set_response_status(request.request_cmd, status);
      const bool result = request.call(arm);
      // A refusal is still an answer: homeAll refused with 3 returns true, while setZero refused
      // with 3 returns false.
      EXPECT_EQ(result, status == 0 ? true : request.result_when_refused) << "status " << int(status);

      // No wait is needed here: an answered call means that the firmware already has the request.
      // The last frame is the one just sent, as the accepted run left an earlier one with the same
      // command.
      const auto sent = frames_of(firmware, request.request_cmd);
      ASSERT_FALSE(sent.empty());
      const auto& payload = sent.back().payload;
      // The request id takes the first 4 bytes, so setMotorControlMode with its two fields makes a
      // payload of 6 bytes.
      ASSERT_EQ(payload.size(), 4 + request.fields.size());
      EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 4, payload.end()), request.fields);
      ids.push_back(request_id_of(sent.back()));
    }
  }
  // Six rows with two runs each give 12 ids in a row. A refused request uses up one number, just
  // like an accepted one.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1) << "request " << i;
}

// A scripted firmware: silent, answered by hand with a known feedback record.
TEST(Requests, MotorFeedbackIsTheResponsesRecord) {
  // Silence keeps the simulated arm from answering first, so the record that comes back can only
  // be the one built below.
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());

  // The call blocks until the answer arrives, and this thread has to send that answer, so the call
  // runs on another one.
  auto feedback = std::async(std::launch::async, [&] { return arm.getMotorFeedback(kWait); });
  const auto request = firmware.wait_for(GetMotorFeedbackRequestPacket::cmd, 1, kPatience);
  ASSERT_EQ(request.size(), 1u);
  GetMotorFeedbackResponsePacket response{};
  // The response must carry the id of the request that is waiting.
  response.request_id = request_id_of(request[0]);
  for (uint8_t motor = 0; motor < 7; ++motor) {
    // The low three bits of the flags hold the motor's number and 0x80 is set on top, so motor 3
    // gets 0x83. Position and temperature differ per motor too, so that a mixed-up or shifted
    // record would show.
    response.feedback.motors[motor].flags = uint8_t(0x80 | motor);
    response.feedback.motors[motor].position_rad = 0.5f * motor;
    response.feedback.motors[motor].temp_c = 30.0f + motor;
  }
  firmware.send_frame(GetMotorFeedbackResponsePacket::cmd, bytes_of(response));
  // Comparing bytes covers every field of all seven records at once.
  EXPECT_EQ(bytes_of(feedback.get()), bytes_of(response.feedback));
}

// The one rule for "did the arm answer": every record numbered as its motor.
TEST(Requests, MotorFeedbackAnsweredOnlyWhenEveryRecordIsNumbered) {
  // The good answer that each case starts from: flags 0x80 to 0x86, one number per record.
  MotorFeedbackArray answer{};
  for (uint8_t motor = 0; motor < 7; ++motor) answer.motors[motor].flags = uint8_t(0x80 | motor);
  struct Case {
    const char* what;
    void (*spoil)(MotorFeedbackArray&);
    bool answered;
  };
  // Only the low three bits count. Setting 0x78 turns 0x82 into 0xFA, which still reads as 2,
  // while masking with 0xF8 turns 0x83 into 0x80, which reads as 0 in place of 3. In the all-zero
  // value record 0 happens to match its own number, so it takes the other records to tell silence
  // from an answer.
  const Case cases[] = {
      {"the firmware's answer", [](MotorFeedbackArray&) {}, true},
      {"driver states and enable bits do not number",
       [](MotorFeedbackArray& f) { f.motors[2].flags |= 0x78; }, true},
      {"the all-zero value of no answer", [](MotorFeedbackArray& f) { f = {}; }, false},
      {"a joint's record numbered 0", [](MotorFeedbackArray& f) { f.motors[3].flags &= 0xF8; }, false},
      {"two records swapped", [](MotorFeedbackArray& f) { std::swap(f.motors[0], f.motors[1]); }, false},
      {"only the gripper numbered",
       [](MotorFeedbackArray& f) {
         f = {};
         f.motors[6].flags = 6;
       },
       false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one case's damage does not carry over into the next.
    MotorFeedbackArray feedback = answer;
    c.spoil(feedback);
    EXPECT_EQ(motorFeedbackAnswered(feedback), c.answered) << c.what;
  }
}

TEST(Requests, MotorFeedbackOfTheVirtualArmIsAnsweredAndSilenceIsNot) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  EXPECT_TRUE(motorFeedbackAnswered(arm.getMotorFeedback(kWait)));
  // The switch to silence happens on the open connection, so the second call differs from the
  // first only in the missing reply and its shorter wait.
  firmware.set_options(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
  EXPECT_FALSE(motorFeedbackAnswered(arm.getMotorFeedback(100ms)));
}

// A wait of zero or less returns at once with the value of no answer: an all-zero record for
// getMotorFeedback, false for homeAll.
TEST(Requests, ZeroTimeoutDoesNotWait) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bytes_of(arm.getMotorFeedback(0ms)), bytes_of(MotorFeedbackArray{}));
  EXPECT_FALSE(arm.homeAll(-5ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // the session gives up only after 2 s
}

TEST(Requests, StartSessionLogsItsOutcome) {
  CerrCapture cerr;
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  EXPECT_TRUE(arm.startSession(500ms));
  // The whole text is compared, so a line logged by connect() or an extra one from startSession
  // would fail this too.
  EXPECT_EQ(cerr.text(), "[Arm] startSession: sending UsbSessionStart...\n[Arm] startSession: response OK\n");
}

// A sink takes each line whole, as std::cerr would have had it, and nothing reaches std::cerr;
// nullptr puts std::cerr back.
std::mutex sunk_mutex;
// The sink captures nothing, so it needs a string at file scope to write to. Hold sunk_mutex for
// every access.
std::string sunk;

TEST(Requests, AnInstalledLogSinkTakesTheLinesAndNullptrRestoresCerr) {
  CerrCapture cerr;
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  const LogSink previous = setLogSink([](std::string_view line) {
    std::lock_guard lock(sunk_mutex);
    sunk += line;
  });
  // setLogSink returns the sink it replaces; null means that none was installed and lines were
  // going to std::cerr.
  EXPECT_EQ(previous, nullptr);
  EXPECT_TRUE(arm.startSession(500ms));
  EXPECT_TRUE(arm.stopSession(500ms));  // logs nothing
  EXPECT_NE(setLogSink(nullptr), nullptr);
  {
    std::lock_guard lock(sunk_mutex);
    EXPECT_EQ(sunk, "[Arm] startSession: sending UsbSessionStart...\n[Arm] startSession: response OK\n");
  }
  EXPECT_EQ(cerr.text(), "");
  EXPECT_TRUE(arm.startSession(500ms));
  EXPECT_EQ(cerr.text(), "[Arm] startSession: sending UsbSessionStart...\n[Arm] startSession: response OK\n");
}

// The caller's time-out ends only the caller's wait; the session fails the request later,
// after 1 + max_retries transmissions of the same request.
TEST(Requests, SilentFirmwareTimesOutTheCallerThenFailsTheRequest) {
  CerrCapture cerr;
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
  Arm::Config config = config_for(firmware);
  // With 100 ms per try and two retries, the request goes out at about 0, 100 and 200 ms and fails
  // at about 300 ms. The caller's 150 ms ends in between, so its time-out line comes before the
  // session's error line.
  config.session_timeout_ms = 100ms;
  config.max_retries = 2;
  Arm arm(config);
  ASSERT_TRUE(arm.connect());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(arm.startSession(150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(cerr.text(),
            "[Arm] startSession: sending UsbSessionStart...\n[Arm] startSession: timeout after 150ms\n");

  ASSERT_TRUE(cerr.wait_for("[Arm] startSession: error 1\n"));
  EXPECT_EQ(cerr.text(),
            "[Arm] startSession: sending UsbSessionStart...\n[Arm] startSession: timeout after 150ms\n"
            "[Arm] startSession: error 1\n");
  // Waits for the third transmission, then counts again to make sure that there are exactly three.
  ASSERT_EQ(firmware.wait_for(UsbSessionStartRequestPacket::cmd, 3, kPatience).size(), 3u);
  const auto sent = frames_of(firmware, UsbSessionStartRequestPacket::cmd);
  ASSERT_EQ(sent.size(), 3u);
  // Equal payloads mean that the id is repeated as well: a retry is the same request and not a new
  // one.
  for (const auto& frame : sent) EXPECT_EQ(frame.payload, sent[0].payload);
}

TEST(Requests, RetryLimitIsTheLowByteOfTheConfiguredOne) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
  Arm::Config config = config_for(firmware);
  config.session_timeout_ms = 50ms;
  // 257 is 0x101 and its low byte is 1, which makes two transmissions in all.
  config.max_retries = 257;  // one retransmission
  Arm arm(config);
  ASSERT_TRUE(arm.connect());
  // The caller leaves at once, but the request stays with the session, which goes on to retransmit
  // it.
  EXPECT_FALSE(arm.homeAll(0ms));
  ASSERT_EQ(firmware.wait_for(HomeAllRequestPacket::cmd, 2, kPatience).size(), 2u);
  std::this_thread::sleep_for(300ms);  // several time-outs more
  EXPECT_EQ(frames_of(firmware, HomeAllRequestPacket::cmd).size(), 2u);
}

// An acknowledgement restarts the wait: with no retries left, only the acknowledgement keeps
// the request alive until its late answer.
TEST(Requests, AcknowledgementKeepsARequestAlive) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
  Arm::Config config = config_for(firmware);
  config.session_timeout_ms = 600ms;
  // Without retries the request would fail 600 ms after it was sent. The acknowledgement at 300 ms
  // moves that to about 900 ms, so the answer at 750 ms falls between the old deadline and the new
  // one.
  config.max_retries = 0;
  Arm arm(config);
  ASSERT_TRUE(arm.connect());

  auto homed = std::async(std::launch::async, [&] { return arm.homeAll(kWait); });
  const auto request = firmware.wait_for(HomeAllRequestPacket::cmd, 1, kPatience);
  ASSERT_EQ(request.size(), 1u);
  const uint32_t id = request_id_of(request[0]);
  // Both sleeps count from the request's arrival, so a delay in the first does not push back the
  // second.
  std::this_thread::sleep_until(request[0].arrival + 300ms);
  firmware.send_frame(AckPacket::cmd, bytes_of(AckPacket{id, HomeAllRequestPacket::cmd, 0}));
  std::this_thread::sleep_until(request[0].arrival + 750ms);  // past the unacknowledged deadline
  firmware.send_frame(HomeAllResponsePacket::cmd, bytes_of(HomeAllResponsePacket{id, 0}));
  EXPECT_TRUE(homed.get());
}

TEST(Requests, AnswerLaterThanTheSessionTimeoutStillCounts) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .ack_first = true, .reply_delay_ms = 700});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  EXPECT_TRUE(arm.clearFaults(kWait));
}

TEST(Requests, ConcurrentCallersGetTheirOwnResults) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  // Only the mode request is refused, so its false must reach that caller and none of the other
  // three.
  firmware.set_response_status(SetMotorControlModeRequestPacket::cmd, 3);
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());

  auto zero = std::async(std::launch::async, [&] { return arm.setZero(1, kWait); });
  auto mode = std::async(std::launch::async,
                         [&] { return arm.setMotorControlMode(2, MotorControlMode::VEL, kWait); });
  auto home = std::async(std::launch::async, [&] { return arm.homeAll(kWait); });
  auto feedback = std::async(std::launch::async, [&] { return arm.getMotorFeedback(kWait); });
  EXPECT_TRUE(zero.get());
  EXPECT_FALSE(mode.get());
  EXPECT_TRUE(home.get());
  EXPECT_EQ(feedback.get().motors[6].flags & 0x07, 6);  // the gripper's record, from a real reply

  std::vector<uint32_t> ids;
  for (const auto& frame : firmware.received())
    if (frame.cmd != AckPacket::cmd) ids.push_back(request_id_of(frame));
  ASSERT_EQ(ids.size(), 4u);
  // The four threads may send in any order, so the ids are sorted before checking that they are
  // distinct and without gaps.
  std::sort(ids.begin(), ids.end());
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0] + i);
}

}  // namespace
}  // namespace movrek::usb::testing
