// Contact and collision detection from the arm's model: the torque from outside on each joint,
// estimated from every ArmStatus (positions, velocities and the motor torques the firmware
// reports) by a generalized-momentum observer, and judged against thresholds per joint.
//
// The observer needs the mass matrix, the Coriolis terms and gravity (the Model, with the payload
// it holds) and each joint's friction (the companion file's viscous and Coulomb terms), but no
// acceleration:
//
//   r_k = K_O · (M(q_k)·dq_k − p_0 − Σ (τ_m + C(q, dq)ᵀ·dq − g(q) − τ_f(dq) + r) · dt)
//
// r follows the external torque through a first-order lag of time constant 1/K_O. Below a joint's
// lower threshold nothing is said, between lower and upper it is a contact, above upper a
// collision. While the arm accelerates both thresholds are raised by a fraction of the inertial
// torque M·q̈ (q̈ filtered from the reported velocities), so that an inertia the model has a little
// wrong is not taken for a hit in fast moves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include <movrek/model/model.hpp>
#include <movrek/motion/collision.hpp>
#include <movrek/usb/telemetry_stream.hpp>

namespace movrek::model {

struct ContactThresholds {
  JointVector lower{};  // N·m: above it a contact
  JointVector upper{};  // N·m: above it a collision
  // Both raised by this fraction of |M·q̈| on each joint while the arm accelerates.
  double acceleration_fraction = 0.25;
};

// Why the thresholds cannot be used ("joint 2: lower threshold nan N·m is not a positive
// number", "joint 0: upper 1.0 below lower 2.0"), or empty.
std::string checkThresholds(const ContactThresholds& thresholds);

// A threshold file: "joint_N lower upper" a line for each of the six joints (N·m), and optionally
// "acceleration_fraction F"; '#' starts a comment. The thresholds, or why the file cannot be used.
std::variant<ContactThresholds, std::string> readThresholds(const std::string& path);
// The same text as readThresholds reads, with `comment` on top.
std::string formatThresholds(const ContactThresholds& thresholds, std::string_view comment);

// The thresholds shipped for the virtual arm's URDF (descriptionFile("movrek_arm_contact.txt")).
std::string defaultThresholdsFile();

// Where a user's own thresholds for a URDF live (a calibration run writes them there):
// $XDG_CONFIG_HOME/movrek/contact/<the URDF's file name without .urdf>.txt, ~/.config when it is
// unset; for an empty `urdf`, the virtual arm's.
std::string userThresholdsFile(const std::string& urdf);

// The threshold file contact detection on `urdf` uses: `file` when one is given, else the user's
// own for that URDF when there is one, else the shipped one for the virtual arm's URDF (empty, or
// that very file). A user's own URDF without a file has none: `path` is empty and `note` says so
// in one line.
struct ThresholdFile {
  std::string path;
  std::string note;
};
ThresholdFile thresholdFileFor(const std::string& urdf, const std::string& file = {});

// The thresholds a model's contact detection runs with: those of thresholdFileFor(config.urdf,
// file). Without a file detection is off, and `note` says so in one line. A file that cannot be
// used is refused: `refused` is its reason.
struct ThresholdChoice {
  std::optional<ContactThresholds> thresholds;
  std::string note;     // detection off: why, in one line
  std::string refused;  // the file given is unusable: why
};
ThresholdChoice thresholdsFor(const ModelConfig& config, const std::string& file = {});

// The observer's pure core: one update per status, no threads, no allocation.
class MomentumObserver {
 public:
  static constexpr double kDefaultGain = 100;  // 1/s: a 10 ms time constant
  // Below this speed (rad/s) Coulomb friction is taken as proportional, not as its full value.
  static constexpr double kCoulombSmoothing = 0.02;

  // Without friction the estimate carries the joints' own friction too (as minus it, at rest from
  // outside): what identifying friction fits (fitFriction).
  explicit MomentumObserver(Model model, double gain = kDefaultGain, bool with_friction = true);

  // One status: joints, their velocities, the motor torques as reported, the gripper's angle, and
  // the seconds since the previous update (ignored on the first update after reset()). Returns the
  // external torque estimate.
  const JointVector& update(const JointVector& q, const JointVector& dq, const JointVector& tau,
                            double gripper, double dt);
  // The next update starts afresh (zero estimate): after a gap in the statuses.
  void reset() { started_ = false; }

  const JointVector& estimate() const { return estimate_; }
  // |M·q̈| per joint (N·m), q̈ filtered over the observer's own time constant.
  const JointVector& inertialTorque() const { return inertial_; }
  Model& model() { return model_; }
  double gain() const { return gain_; }

 private:
  JointVector friction(const JointVector& dq) const;

  Model model_;
  double gain_;
  bool with_friction_;
  bool started_ = false;
  JointVector initial_momentum_{}, integral_{}, estimate_{}, previous_rate_{}, previous_dq_{},
      acceleration_{}, inertial_{};
};

// Viscous and Coulomb friction of one joint fitted by least squares to samples of its velocity and
// its friction torque (τ_f = viscous·dq + coulomb·sign(dq)), from samples faster than
// `slowest` rad/s only. Needs samples in both directions.
struct FrictionFit {
  double viscous = 0;  // N·m·s/rad
  double coulomb = 0;  // N·m
  size_t samples = 0;  // used
  std::string reason;  // why there is no fit, or empty
};
FrictionFit fitFriction(std::span<const double> velocity, std::span<const double> friction,
                        double slowest = 0.1);

// The levels of an estimate against the thresholds, raised by the inertial torque.
struct ContactLevels {
  JointVector lower{}, upper{};  // in force
  uint8_t contact_mask = 0;      // bit j: lower < |r_j| <= upper
  uint8_t collision_mask = 0;    // bit j: |r_j| > upper
};
ContactLevels judge(const JointVector& estimate, const JointVector& inertial_torque,
                    const ContactThresholds& thresholds);

// One observer per Arm, on a thread of its own that reads the Arm's telemetry stream: every
// ArmStatus gives a ContactEstimate, which goes into the same stream (so recordings, the live view
// and Python see it) and to every subscriber, on this thread, without allocation. A gap in the
// statuses (lost records, a reconnect, more than kMaxGap between them) restarts the observer.
class ContactMonitor {
 public:
  static constexpr double kMaxGap = 0.05;  // s
  using Subscriber = std::function<void(const usb::ContactEstimate&)>;

  // Runs until destroyed; the Arm must outlive it. Refused (the reason) with bad thresholds or
  // while another monitor writes this Arm's stream.
  static std::variant<std::unique_ptr<ContactMonitor>, std::string> start(
      const usb::Arm& arm, Model model, const ContactThresholds& thresholds,
      double gain = MomentumObserver::kDefaultGain);
  ~ContactMonitor();

  // Called on the monitor's thread for every estimate until unsubscribed; it must not block nor
  // call back into the monitor.
  int subscribe(Subscriber subscriber);
  void unsubscribe(int id);

  // The newest estimate (all zero before the first status).
  usb::ContactEstimate latest() const;
  // Both take effect at the next status. setThresholds refuses bad ones (the reason).
  std::string setThresholds(const ContactThresholds& thresholds);
  void setPayload(const Payload& payload);
  ContactThresholds thresholds() const;

 private:
  struct Shared;
  ContactMonitor(const usb::Arm& arm, Model model, const ContactThresholds& thresholds, double gain);
  void run();

  std::unique_ptr<Shared> shared_;
  std::thread thread_;
};

// Why contact detection cannot run on the monitor's arm, or empty. Waits (at most `timeout`) for
// kSettleStatuses estimates, enough for the observer to settle; when a joint then reads above its
// upper threshold while no joint moves faster than kAtRestSpeed, the model does not describe the
// arm's torques (movrek-sim --physics simple runs every joint as an independent body, not the
// URDF's chain), or the arm rests against something. Empty too when no statuses come in time.
constexpr uint64_t kSettleStatuses = 60;  // 120 ms at 500 Hz: a dozen of the observer's time constants
constexpr double kAtRestSpeed = 0.05;     // rad/s
std::string collisionAtRest(const usb::Arm& arm, const ContactMonitor& monitor,
                            std::chrono::milliseconds timeout = std::chrono::seconds(1));

}  // namespace movrek::model
