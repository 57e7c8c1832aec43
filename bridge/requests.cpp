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

std::optional<uint8_t> joint_numbered(const std::string& text, size_t joints) {
  unsigned joint = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), joint);
  if (error != std::errc() || end != text.data() + text.size() || joint >= joints) return std::nullopt;
  return uint8_t(joint);
}

// The words of a request as given, or nullopt unless `words` begins with them and then holds
// exactly its arguments.
std::optional<std::span<const std::string>> arguments_of(std::span<const std::string> words,
                                                         std::string_view name, std::string_view arguments) {
  const size_t name_words = word_count(name);
  if (name_words == 0 || words.size() != name_words + word_count(arguments)) return std::nullopt;
  std::istringstream split{std::string(name)};
  for (size_t i = 0; i < name_words; ++i) {
    std::string word;
    split >> word;
    if (words[i] != word) return std::nullopt;
  }
  return words.subspan(name_words);
}

}  // namespace

std::span<const Bridge::Request> Bridge::requests() {
  // Spelled as the movrek command line spells them; the bridge's earlier words still work.
  static const Request table[] = {
      {"home", "", "", &Bridge::home},
      {"clear-faults", "clear_faults", "", &Bridge::clear_faults},
      {"session start", "session_start", "", &Bridge::start_session},
      {"session stop", "session_stop", "", &Bridge::stop_session},
      {"zero", "", "J", &Bridge::set_zero},       // J a joint 0..5, or 6 the gripper
      {"mode", "", "J MODE", &Bridge::set_mode},  // J a joint, MODE mit, posvel, vel or hybrid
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
    auto arguments = arguments_of(Arguments(words), request.words, request.arguments);
    if (!arguments) arguments = arguments_of(Arguments(words), request.old_words, request.arguments);
    if (arguments) ok = (this->*request.call)(*arguments);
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

// Joint commands wait after an emergency stop until a clear-faults sent after it has succeeded.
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
  take_over("session stop request");
  return arm_.stopSession(kRequestTimeout);
}

std::optional<bool> Bridge::set_zero(Arguments arguments) {
  const auto joint = joint_numbered(arguments[0], usb::kMotorCount);
  if (!joint) return std::nullopt;
  return arm_.setZero(*joint, kRequestTimeout);
}

std::optional<bool> Bridge::set_mode(Arguments arguments) {
  const auto joint = joint_numbered(arguments[0], usb::kJointCount);
  const auto mode = usb::motorControlModeNamed(arguments[1]);
  if (!joint || !mode) return std::nullopt;
  return arm_.setMotorControlMode(*joint, *mode, kRequestTimeout);
}

}  // namespace movrek::bridge
