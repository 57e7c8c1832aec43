// The virtual hand from outside the process: movrek-sim --hand PATH makes a FIFO at PATH and
// reads one command a line from whoever writes to it (a test, `echo ... > PATH`):
//   hand MOTOR TARGET STIFFNESS   a spring of STIFFNESS N·m/rad pulls MOTOR towards TARGET rad
//   release MOTOR                 takes the hand away
//   wall MOTOR POSITION STIFFNESS a one-sided wall in MOTOR's travel (STIFFNESS 0 removes it)
//   push BODY FX,FY,FZ SECONDS    a force in N on a body of the physical model, for SECONDS
// MOTOR is a joint 0..5 or the gripper (`gripper` or 6). The rules are in sim/README.md.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "virtual_arm.hpp"

namespace movrek::sim {

inline constexpr double kMaxHandStiffness = 1000;  // N·m/rad: stiff, and stable at the 100 µs substep

struct HandCommand {
  size_t motor;
  double target;     // rad
  double stiffness;  // N·m/rad; 0 releases
};

inline constexpr double kMaxPushForce = 1000;  // N
inline constexpr double kMaxPushSeconds = 60;

struct WallCommand {
  size_t motor;
  double position;   // rad
  double stiffness;  // N·m/rad; 0 removes the wall
};

struct PushCommand {
  std::string body;
  std::array<double, 3> force;  // N, world frame
  double seconds;
};

// A hand or release line of the FIFO, or why it is not one.
std::variant<HandCommand, std::string> parse_hand_command(std::string_view line);
// A wall or push line of the FIFO, or why it is not one.
std::variant<WallCommand, PushCommand, std::string> parse_scene_command(std::string_view line);

// Reads the FIFO on a thread of its own and applies each command to the arm; a bad line is
// reported on standard error and skipped.
class HandFifo {
 public:
  // Makes the FIFO at `path`, or takes the FIFO already there; throws std::system_error when
  // neither works (the path is something else, or its folder cannot be written).
  HandFifo(std::string path, VirtualArm& arm);
  ~HandFifo();  // stops reading; removes the FIFO when this made it
  HandFifo(const HandFifo&) = delete;
  HandFifo& operator=(const HandFifo&) = delete;

 private:
  void read_lines();
  std::string apply(const std::string& line);  // what went wrong, or ""
  void close_all();

  std::string path_;
  VirtualArm& arm_;
  bool made_ = false;
  int fifo_ = -1;
  int stop_ = -1;  // an eventfd that ends the reader's poll
  std::thread reader_;
};

}  // namespace movrek::sim
