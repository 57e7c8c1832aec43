// Helpers for the client's tests: an Arm wired to an in-process virtual arm, decoding of the
// frames the virtual arm received, and a thread-safe capture of std::cerr.
#pragma once

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "movrek/usb/arm.hpp"
#include "sim/virtual_arm.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/virtual_arm_physics.hpp"

namespace movrek::usb::testing {

using namespace std::chrono_literals;
using sim::ReceivedFrame;
using sim::SimOptions;
using sim::VirtualArm;

using movrek::testing::eventually;
using movrek::testing::kPatience;

inline Arm::Config config_for(const VirtualArm& firmware) {
  Arm::Config config;
  config.device = firmware.device();
  return config;
}

// Gives the virtual arm a stable path, as a udev name would, and a config that opens it.
inline Arm::Config config_by_link(VirtualArm& firmware, const std::string& name) {
  const std::string link = (std::filesystem::temp_directory_path() / name).string();
  firmware.set_link(link);
  Arm::Config config;
  config.device = link;
  return config;
}

template <class Packet>
Packet decode(const ReceivedFrame& frame) {
  Packet packet{};
  std::memcpy(&packet, frame.payload.data(), std::min(frame.payload.size(), sizeof packet));
  return packet;
}

// A copy of a packed field: gtest's macros would bind a reference to its unaligned address.
template <class T>
T unpacked(T value) {
  return value;
}

using movrek::testing::bytes_of;

inline uint32_t request_id_of(const ReceivedFrame& frame) {
  uint32_t id = 0;
  std::memcpy(&id, frame.payload.data(), sizeof id);
  return id;
}

// The frames of one command id, in arrival order.
inline std::vector<ReceivedFrame> frames_of(const VirtualArm& firmware, uint16_t cmd) {
  std::vector<ReceivedFrame> selected;
  for (auto& frame : firmware.received())
    if (frame.cmd == cmd) selected.push_back(std::move(frame));
  return selected;
}

// The frames the client sent on its own, without the acknowledgements of the firmware's requests.
inline std::vector<uint16_t> client_commands(const VirtualArm& firmware) {
  std::vector<uint16_t> commands;
  for (const auto& frame : firmware.received())
    if (frame.cmd != AckPacket::cmd) commands.push_back(frame.cmd);
  return commands;
}

inline size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Replaces std::cerr's buffer for its lifetime. Lines come from the caller and the worker
// thread, so the buffer locks. Create it before the Arm and let it outlive it.
class CerrCapture {
 public:
  CerrCapture() : previous_(std::cerr.rdbuf(&buffer_)) {}
  ~CerrCapture() { std::cerr.rdbuf(previous_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  std::string text() const { return buffer_.text(); }
  bool wait_for(const std::string& part, std::chrono::milliseconds timeout = kPatience) const {
    return eventually([&] { return text().find(part) != std::string::npos; }, timeout);
  }

 private:
  class LockedBuffer : public std::streambuf {
   public:
    std::string text() const {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      std::lock_guard lock(mutex_);
      text_.push_back(traits_type::to_char_type(c));
      return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize n) override {
      std::lock_guard lock(mutex_);
      text_.append(data, size_t(n));
      return n;
    }

   private:
    mutable std::mutex mutex_;
    std::string text_;
  };

  LockedBuffer buffer_;
  std::streambuf* previous_;
};

}  // namespace movrek::usb::testing
