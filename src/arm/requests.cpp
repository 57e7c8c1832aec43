// Blocking requests: the caller posts a job and waits on a future with its own time-out; the
// job registers the request with the reliable session, which sends, retransmits and finally
// completes the promise from the worker thread through the reply or the error callback.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>

#include "arm/arm_impl.hpp"
#include "arm/log.hpp"

namespace movrek::usb {
namespace {

// Any matching response counts, whatever its status.
bool reply_arrived(const uint8_t*, size_t) {
  return true;
}

// Status byte after the request id; 0 is success.
bool reply_status_ok(const uint8_t* data, size_t len) {
  return len > 4 && data[4] == 0;
}

MotorFeedbackArray reply_feedback(const uint8_t* data, size_t len) {
  MotorFeedbackArray feedback{};
  if (len >= sizeof(GetMotorFeedbackResponsePacket))
    std::memcpy(&feedback, data + offsetof(GetMotorFeedbackResponsePacket, feedback), sizeof feedback);
  return feedback;
}

}  // namespace

// Shared by all seven requests. A value-initialised Result (false, all-zero feedback) stands
// for failure. log_name, when given, adds the diagnostic lines.
template <class Response, class Request, class Result>
Result Arm::Impl::request(Request packet, Result (*read_reply)(const uint8_t*, size_t),
                          std::chrono::milliseconds timeout, const char* log_name) {
  auto promise = std::make_shared<std::promise<Result>>();
  std::future<Result> result = promise->get_future();

  post_job([this, packet, promise, read_reply, log_name]() mutable {
    auto on_ok = [promise, read_reply, log_name](const uint8_t* data, size_t len) {
      if (log_name) write_log(std::string("[Arm] ") + log_name + ": response OK\n");
      promise->set_value(read_reply(data, len));
    };
    auto on_error = [promise, log_name](SessionError error) {
      if (log_name)
        write_log(std::string("[Arm] ") + log_name + ": error " + std::to_string(int(error)) + "\n");
      promise->set_value(Result{});
    };
    auto& session = stack->session();
    packet.request_id = session.take_request_id();
    session.register_pending(packet.request_id, Request::cmd, Response::cmd,
                             reinterpret_cast<const uint8_t*>(&packet), sizeof packet, std::move(on_ok),
                             std::move(on_error), session_timeout(config), uint8_t(config.max_retries));
  });

  // The request lives on after a time-out: a late reply sets a promise nobody waits for.
  // An absolute deadline that saturates: milliseconds::max() means "for ever", where wait_for
  // would overflow and return at once.
  const auto deadline = deadline_after(ArmClock::now(), std::max(timeout, std::chrono::milliseconds(0)));
  if (result.wait_until(deadline) != std::future_status::ready) {
    if (log_name)
      write_log(std::string("[Arm] ") + log_name + ": timeout after " + std::to_string(timeout.count()) +
                "ms\n");
    return Result{};
  }
  return result.get();
}

bool Arm::Impl::startSession(std::chrono::milliseconds timeout) {
  write_log("[Arm] startSession: sending UsbSessionStart...\n");
  return request<UsbSessionStartResponsePacket>(UsbSessionStartRequestPacket{0, 0}, reply_arrived, timeout,
                                                "startSession");
}

bool Arm::Impl::stopSession(std::chrono::milliseconds timeout) {
  return request<UsbSessionStopResponsePacket>(UsbSessionStopRequestPacket{0, 0}, reply_arrived, timeout);
}

bool Arm::Impl::homeAll(std::chrono::milliseconds timeout) {
  return request<HomeAllResponsePacket>(HomeAllRequestPacket{0, 0}, reply_arrived, timeout);
}

bool Arm::Impl::clearFaults(std::chrono::milliseconds timeout) {
  return request<ClearFaultsResponsePacket>(ClearFaultsRequestPacket{0, 0}, reply_arrived, timeout);
}

bool Arm::Impl::setZero(uint8_t joint_id, std::chrono::milliseconds timeout) {
  return request<SetZeroResponsePacket>(SetZeroRequestPacket{0, joint_id}, reply_status_ok, timeout);
}

bool Arm::Impl::setMotorControlMode(uint8_t joint_id, MotorControlMode mode,
                                    std::chrono::milliseconds timeout) {
  return request<SetMotorControlModeResponsePacket>(
      SetMotorControlModeRequestPacket{0, joint_id, uint8_t(mode)}, reply_status_ok, timeout);
}

MotorFeedbackArray Arm::Impl::getMotorFeedback(std::chrono::milliseconds timeout) {
  return request<GetMotorFeedbackResponsePacket>(GetMotorFeedbackRequestPacket{0, 0}, reply_feedback,
                                                 timeout);
}

}  // namespace movrek::usb
