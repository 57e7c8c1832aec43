/*
 * Turns lines of text arriving on a FIFO into calls on the virtual arm. A reader thread polls the
 * FIFO together with an eventfd, cuts the bytes into lines and hands those that are not blank to
 * apply, which picks one of two parsers by the first word. The parsers do not touch the arm: they
 * return a checked command or a sentence saying why the line was refused. The destructor signals
 * the eventfd and joins the thread before the descriptors close.
 */
#include "hand_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace movrek::sim {
namespace {

constexpr const char* kForm = "expected 'hand MOTOR TARGET STIFFNESS' or 'release MOTOR'";

std::optional<size_t> parse_motor(const std::string& word) {
  if (word == "gripper") return usb::kGripperMotor;
  if (word.size() == 1 && word[0] >= '0' && size_t(word[0] - '0') < usb::kMotorCount)
    return size_t(word[0] - '0');
  return std::nullopt;
}

std::optional<double> parse_number(const std::string& word) {
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  // strtod leaves end on the terminator of an empty word, so that case needs its own test. The
  // finite check turns away nan, inf and overflowing input such as 1e999.
  if (word.empty() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool in_range(const std::optional<double>& value, double low, double high) {
  return value && *value >= low && *value <= high;
}

// "FX,FY,FZ", each finite.
std::optional<std::array<double, 3>> parse_force(const std::string& word) {
  std::array<double, 3> force{};
  size_t start = 0;
  for (size_t axis = 0; axis < 3; ++axis) {
    // The last field runs to the end of the word, so with 1,2,3,4 parse_number gets 3,4 and
    // refuses it; 1,2 fails earlier, when no second comma is found.
    const size_t end = axis < 2 ? word.find(',', start) : word.size();
    if (end == std::string::npos) return std::nullopt;
    const std::optional<double> value = parse_number(word.substr(start, end - start));
    if (!value) return std::nullopt;
    force[axis] = *value;
    start = end + 1;
  }
  return force;
}

}  // namespace

std::variant<WallCommand, PushCommand, std::string> parse_scene_command(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string verb, subject, value_word, amount_word, extra;
  if (!(in >> verb >> subject >> value_word >> amount_word) || (in >> extra) ||
      (verb != "wall" && verb != "push"))
    return "'" + std::string(line) +
           "': expected 'wall MOTOR POSITION STIFFNESS' or 'push BODY FX,FY,FZ SECONDS'";
  const std::optional<double> amount = parse_number(amount_word);
  if (verb == "wall") {
    const std::optional<size_t> motor = parse_motor(subject);
    if (!motor) return "no motor '" + subject + "': 0 to 5 or gripper";
    const std::optional<double> position = parse_number(value_word);
    if (!position) return "position '" + value_word + "' is not a finite number";
    if (!in_range(amount, 0, kMaxHandStiffness))
      return "stiffness '" + amount_word + "' is not from 0 to 1000";
    return WallCommand{*motor, *position, *amount};
  }
  const std::optional<std::array<double, 3>> force = parse_force(value_word);
  // The limit is on the length of the vector, not on each axis: 600,800,0 is exactly 1000 N and
  // passes, while 800,800,0 is about 1131 N and is refused.
  if (!force || std::hypot((*force)[0], (*force)[1], (*force)[2]) > kMaxPushForce)
    return "force '" + value_word + "' is not FX,FY,FZ in N, at most 1000 N";
  if (!in_range(amount, 0, kMaxPushSeconds) || *amount == 0)
    return "seconds '" + amount_word + "' is not above 0 and at most 60";
  return PushCommand{subject, *force, *amount};
}

std::variant<HandCommand, std::string> parse_hand_command(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string verb, motor_word, target_word, stiffness_word, extra;
  in >> verb >> motor_word;
  // A bad motor is reported only once the rest of the line has the right form, so a misspelt verb
  // gets the usage text instead.
  const std::optional<size_t> motor = parse_motor(motor_word);
  if (verb == "release" && !(in >> extra)) {
    if (!motor) return "no motor '" + motor_word + "': 0 to 5 or gripper";
    return HandCommand{*motor, 0, 0};
  }
  if (verb != "hand" || !(in >> target_word >> stiffness_word) || (in >> extra))
    return "'" + std::string(line) + "': " + kForm;
  if (!motor) return "no motor '" + motor_word + "': 0 to 5 or gripper";
  const std::optional<double> target = parse_number(target_word);
  if (!target) return "target '" + target_word + "' is not a finite number";
  const std::optional<double> stiffness = parse_number(stiffness_word);
  // Zero is refused because a HandCommand with stiffness 0 is what release produces.
  if (!stiffness || *stiffness <= 0 || *stiffness > kMaxHandStiffness)
    return "stiffness '" + stiffness_word + "' is not above 0 and at most 1000";
  return HandCommand{*motor, *target, *stiffness};
}

HandFifo::HandFifo(std::string path, VirtualArm& arm) : path_(std::move(path)), arm_(arm) {
  if (::mkfifo(path_.c_str(), 0600) == 0) {
    made_ = true;
  } else {
    struct stat info {};
    if (errno != EEXIST || ::stat(path_.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode))
      throw std::system_error(errno ? errno : EEXIST, std::system_category(), "hand FIFO " + path_);
  }
  // Opened for writing too, so that the FIFO never reads as ended between two writers.
  fifo_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fifo_ < 0 || stop_ < 0) {
    // errno is copied before close_all, whose calls may overwrite it. The cleanup happens here
    // because a constructor that throws does not get its destructor run.
    const std::system_error error(errno, std::system_category(), "hand FIFO " + path_);
    close_all();
    throw error;
  }
  reader_ = std::thread([this] { read_lines(); });
}

void HandFifo::close_all() {
  if (fifo_ >= 0) ::close(fifo_);
  if (stop_ >= 0) ::close(stop_);
  if (made_) ::unlink(path_.c_str());
}

HandFifo::~HandFifo() {
  if (reader_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    // Joined before close_all, so that the reader cannot poll a descriptor already closed or
    // reused.
    reader_.join();
  }
  close_all();
}

std::string HandFifo::apply(const std::string& line) {
  // Needs a line with something besides spaces and tabs, which read_lines ensures; otherwise
  // substr would throw. The four characters only choose the parser: wallet goes to
  // parse_scene_command, which compares the whole word and refuses it.
  const std::string verb = line.substr(line.find_first_not_of(" \t"), 4);
  if (verb != "wall" && verb != "push") {
    const auto command = parse_hand_command(line);
    if (const auto* reason = std::get_if<std::string>(&command)) return *reason;
    const HandCommand& hand = std::get<HandCommand>(command);
    arm_.hand(hand.motor, hand.target, hand.stiffness);
    return "";
  }
  const auto command = parse_scene_command(line);
  if (const auto* reason = std::get_if<std::string>(&command)) return *reason;
  try {
    if (const auto* wall = std::get_if<WallCommand>(&command)) {
      arm_.wall(wall->motor, wall->position, wall->stiffness);
    } else {
      const PushCommand& push = std::get<PushCommand>(command);
      arm_.push(push.body, push.force, push.seconds);
    }
  } catch (const std::logic_error& refused) {  // the simple model, or no such body
    return refused.what();
  }
  return "";
}

void HandFifo::read_lines() {
  std::string pending;
  char chunk[512];
  for (;;) {
    pollfd fds[2] = {{stop_, POLLIN, 0}, {fifo_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    const ssize_t n = ::read(fifo_, chunk, sizeof chunk);
    // The FIFO is non-blocking, so a read that finds nothing, as after an interrupted poll,
    // returns -1 and the loop polls again.
    if (n <= 0) continue;
    pending.append(chunk, size_t(n));
    // Erasing in the loop's step also removes the blank lines that continue skips. A tail without
    // its newline stays in pending until a later read completes it.
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (const std::string failure = apply(line); !failure.empty())
        std::cerr << "movrek-sim: hand: " << failure << "\n";
    }
  }
}

}  // namespace movrek::sim
