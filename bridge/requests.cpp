// The request topic: one text request at a time on the service thread, one reply each.
#include <charconv>
#include <iterator>
#include <sstream>

#include "bridge.hpp"

namespace movrek::bridge {
namespace {

size_t word_count(std::string_view text) {
  std::istringstream words{std::string(text)};
  return size_t(
      std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()));
}

std::optional<usb::MotorControlMode> control_mode_named(const std::string& name) {
  for (const auto& [mode, mode_name] : usb::kMotorControlModeNames)
    if (name == mode_name) return mode;
  return std::nullopt;
}

std::optional<uint8_t> joint_numbered(const std::string& text) {
  unsigned joint = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), joint);
  if (error != std::errc() || end != text.data() + text.size() || joint >= usb::kJointCount)
    return std::nullopt;
  return uint8_t(joint);
}

}  // namespace

std::span<const Bridge::Request> Bridge::requests() {
  static const Request table[] = {
      {"home", "", &Bridge::home},
      {"clear_faults", "", &Bridge::clear_faults},
      {"session_start", "", &Bridge::start_session},
      {"session_stop", "", &Bridge::stop_session},
      {"mode", "J MODE", &Bridge::set_mode},  // J a joint, MODE mit, posvel, vel or hybrid
  };
  return table;
}

// Replies "TEXT: ok, T ms", "TEXT: failed, T ms" or "TEXT: unknown request".
void Bridge::run_request(const std::string& text) {
  std::istringstream split(text);
  const std::vector<std::string> words{std::istream_iterator<std::string>(split),
                                       std::istream_iterator<std::string>()};
  const auto start = Clock::now();
  std::optional<bool> ok;
  for (const Request& request : requests()) {
    if (!words.empty() && words[0] == request.word && words.size() - 1 == word_count(request.arguments))
      ok = (this->*request.call)(Arguments(words).subspan(1));
  }
  if (!ok) return reply(text + ": unknown request", "unknown request");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  reply(text + ": " + (*ok ? "ok" : "failed") + ", " + one_decimal(ms) + " ms");
}

// Homing and leaving the session take the joints from the set-points: a trajectory ends first.
std::optional<bool> Bridge::home(Arguments) {
  take_over("home request");
  return arm_.homeAll(kRequestTimeout);
}

// Joint commands wait after an emergency stop until a clear_faults sent after it has succeeded.
std::optional<bool> Bridge::clear_faults(Arguments) {
  const uint64_t stops = stops_sent_;
  const bool ok = arm_.clearFaults(kRequestTimeout);
  if (ok && stops_cleared_.exchange(stops) != stops) log("faults cleared: joint commands are taken again");
  return ok;
}

std::optional<bool> Bridge::start_session(Arguments) {
  session_wanted_ = true;
  return arm_.startSession(kRequestTimeout);
}

std::optional<bool> Bridge::stop_session(Arguments) {
  session_wanted_ = false;
  take_over("session_stop request");
  return arm_.stopSession(kRequestTimeout);
}

std::optional<bool> Bridge::set_mode(Arguments arguments) {
  const auto joint = joint_numbered(arguments[0]);
  const auto mode = control_mode_named(arguments[1]);
  if (!joint || !mode) return std::nullopt;
  return arm_.setMotorControlMode(*joint, *mode, kRequestTimeout);
}

}  // namespace movrek::bridge
