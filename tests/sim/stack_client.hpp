// A minimal host built from the protocol stack and the serial library: one worker
// thread running the stack's cycle, requests through the reliable session,
// telemetry and the firmware's HomeDone collected for the test, and every raw
// byte kept for the independent decoder.
#pragma once

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "movrek/usb/packets.hpp"
#include "movrek/usb/serial.hpp"
#include "protocol/frame.hpp"
#include "protocol/protocol_stack.hpp"

namespace movrek::sim::testing {

// Runs the protocol stack against a serial device on one worker thread, so a test can act as the
// arm's host. Test threads never touch the stack: request() and send() post jobs, and the worker
// runs them in its cycle and hands results back through futures. The stack's handlers and the
// serial callback collect statuses, HomeDone ids and raw bytes, which the accessors return as
// copies taken under the same mutex. A test has to check is_open() first, because no worker starts
// when the device fails to open.
class StackClient {
 public:
  using Stack = usb::CatalogueStack<std::chrono::steady_clock>;

  explicit StackClient(const std::string& device) : stack_(std::make_unique<Stack>(Stack::Config{})) {
    stack_->session().seed_request_ids(1000);
    stack_->set_handler(usb::ArmStatus::cmd, [this](uint16_t, uint32_t, const uint8_t* data, size_t) {
      usb::ArmStatus status;
      std::memcpy(&status, data, sizeof status);
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    });
    stack_->set_handler(usb::HomeDoneRequestPacket::cmd,
                        [this](uint16_t, uint32_t id, const uint8_t*, size_t) {
                          std::lock_guard lock(mutex_);
                          home_done_ids_.push_back(id);
                        });
    auto opened = usb::Serial::builder().buad_rate(115200).open(device);
    if (!opened) return;
    serial_ = std::move(opened.value());
    // Serial's write gives a value that tests true on failure, hence the negation: the stack's
    // writer reports true for success.
    stack_->set_writer([this](const uint8_t* data, size_t len) { return !serial_->write({data, len}); });
    serial_->on_data([this](std::span<const uint8_t> chunk) {
      stack_->rx_push(chunk);
      std::lock_guard lock(mutex_);
      raw_.insert(raw_.end(), chunk.begin(), chunk.end());
    });
    // Started last, because the worker uses serial_ and the handlers without a lock.
    worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
  }

  ~StackClient() {
    // The worker goes first, so that no job or transmit can still use the port when it is closed.
    worker_ = {};  // joins
    if (serial_) serial_->close();
  }

  bool is_open() const { return serial_.has_value(); }

  // The response payload, or nothing when the session gave up or `timeout` passed first.
  std::optional<std::vector<uint8_t>> request(uint16_t cmd, std::vector<uint8_t> fields,
                                              std::chrono::milliseconds timeout) {
    using Reply = std::optional<std::vector<uint8_t>>;
    // Shared because std::function needs a copyable callable and a promise is not one. It also
    // outlives this call, so an answer arriving after the timeout still has a promise to set.
    auto reply = std::make_shared<std::promise<Reply>>();
    std::future<Reply> answered = reply->get_future();
    post([this, cmd, fields, reply] {
      auto& session = stack_->session();
      // The id goes in front of the fields: id 1000 with one field byte 0 gives the payload E8 03
      // 00 00 00. The reply is expected under the next command number, such as 0x6202 for 0x6201.
      const uint32_t id = session.take_request_id();
      std::vector<uint8_t> payload(sizeof id);
      std::memcpy(payload.data(), &id, sizeof id);
      payload.insert(payload.end(), fields.begin(), fields.end());
      session.register_pending(
          id, cmd, uint16_t(cmd + 1), payload.data(), payload.size(),
          [reply](const uint8_t* data, size_t len) {
            reply->set_value(std::vector<uint8_t>(data, data + len));
          },
          [reply](usb::SessionError) { reply->set_value(std::nullopt); }, session.config().timeout,
          session.config().max_retries);
    });
    // Giving up here does not withdraw the request; it stays registered with the session.
    if (answered.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return answered.get();
  }

  // A fire-and-forget frame, sequence byte 0, written by the worker; false when the write failed.
  template <class Packet>
  bool send(const Packet& packet) {
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> result = written->get_future();
    post([this, packet, written] { written->set_value(!serial_->write(usb::frame_packet(packet))); });
    return result.get();
  }

  std::vector<usb::ArmStatus> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  size_t status_count() const {
    std::lock_guard lock(mutex_);
    return statuses_.size();
  }
  std::vector<uint32_t> home_done_ids() const {
    std::lock_guard lock(mutex_);
    return home_done_ids_;
  }
  std::vector<uint8_t> raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  size_t raw_size() const {
    std::lock_guard lock(mutex_);
    return raw_.size();
  }

 private:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }

  // The client's cycle: jobs, receive, admit, retransmit, transmit one frame, wait 1 ms.
  void work(std::stop_token stop) {
    stack_->bind_to_current_thread();
    uint8_t chunk[256];
    while (!stop.stop_requested()) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex_);
        // Swapped out so the jobs run with the mutex free: handlers and post() take it too, and it
        // is not recursive. A job posted meanwhile waits for the next cycle.
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      while (size_t n = stack_->rx_pop(chunk, sizeof chunk)) stack_->feed(chunk, n);
      stack_->admit_waiting();
      for (const auto& again : stack_->session().poll())
        stack_->enqueue_pending_frame(again.cmd, again.payload, again.len);
      stack_->transmit_one();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::unique_ptr<Stack> stack_;
  std::optional<usb::Serial> serial_;
  // Guards jobs_, statuses_, home_done_ids_ and raw_, but not stack_ or serial_.
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::vector<usb::ArmStatus> statuses_;
  std::vector<uint32_t> home_done_ids_;
  std::vector<uint8_t> raw_;
  std::jthread worker_;
};

}  // namespace movrek::sim::testing
