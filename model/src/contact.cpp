// The momentum observer, its thresholds, and the monitor that runs it on an Arm's stream.
#include "movrek/model/contact.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace movrek::model {

namespace {

constexpr size_t kJoints = usb::kJointCount;

// y = A·x for a row-major 6×6 A; transposed: y = Aᵀ·x.
JointVector times(const Matrix6& a, const JointVector& x, bool transposed = false) {
  JointVector y{};
  for (size_t i = 0; i < kJoints; ++i)
    for (size_t j = 0; j < kJoints; ++j)
      y[i] += (transposed ? a[j * kJoints + i] : a[i * kJoints + j]) * x[j];
  return y;
}

}  // namespace

// Returns an empty string when all is well, else the first problem found. Equal lower and upper
// thresholds pass, and so does a zero acceleration_fraction, which switches off the raise in
// judge.
std::string checkThresholds(const ContactThresholds& t) {
  // NaN needs the isfinite test, because v <= 0 is false for it.
  const auto bad = [](double v) { return !std::isfinite(v) || v <= 0; };
  for (size_t j = 0; j < kJoints; ++j) {
    const std::string joint = "joint " + std::to_string(j) + ": ";
    if (bad(t.lower[j]))
      return joint + "lower threshold " + std::to_string(t.lower[j]) + " N·m is not a positive number";
    if (bad(t.upper[j]))
      return joint + "upper threshold " + std::to_string(t.upper[j]) + " N·m is not a positive number";
    if (t.upper[j] < t.lower[j])
      return joint + "upper threshold " + std::to_string(t.upper[j]) + " N·m is below the lower " +
             std::to_string(t.lower[j]);
  }
  if (!std::isfinite(t.acceleration_fraction) || t.acceleration_fraction < 0)
    return "acceleration_fraction " + std::to_string(t.acceleration_fraction) + " is not zero or more";
  return {};
}

// Expects one line per joint, in any order: "joint_2 1.5 3.0" sets lower[2] to 1.5 and upper[2] to
// 3.0. A repeated joint overwrites the earlier line, text after the second number is ignored, and
// without an acceleration_fraction line the struct's default stays.
std::variant<ContactThresholds, std::string> readThresholds(const std::string& path) {
  std::ifstream file(path);
  if (!file) return "cannot read the threshold file " + path;
  ContactThresholds t;
  std::array<bool, kJoints> seen{};
  std::string line;
  // Counts blank and comment lines too, so that the number in a message matches the line in the
  // file.
  for (int number = 1; std::getline(file, line); ++number) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string name;
    if (!(words >> name)) continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (name == "acceleration_fraction") {
      if (!(words >> t.acceleration_fraction)) return where + "acceleration_fraction needs a number";
      continue;
    }
    // kJoints stands for "no match" until the name proves to be joint_ and a single digit in
    // range; joint_6 and joint_12 are both refused.
    size_t joint = kJoints;
    if (name.rfind("joint_", 0) == 0 && name.size() == 7 && name[6] >= '0' && name[6] < '0' + int(kJoints))
      joint = size_t(name[6] - '0');
    if (joint == kJoints) return where + "'" + name + "' is not joint_0 .. joint_5 or acceleration_fraction";
    std::string lower, upper;
    if (!(words >> lower >> upper)) return where + name + " needs a lower and an upper threshold (N·m)";
    // strtod, unlike >>, reads "nan" and "inf", which checkThresholds then refuses by name.
    t.lower[joint] = std::strtod(lower.c_str(), nullptr);
    // Text that is no number reads as 0, which checkThresholds refuses as not positive.
    t.upper[joint] = std::strtod(upper.c_str(), nullptr);
    seen[joint] = true;
  }
  for (size_t j = 0; j < kJoints; ++j)
    if (!seen[j]) return path + ": no line for joint_" + std::to_string(j);
  if (auto reason = checkThresholds(t); !reason.empty()) return path + ": " + reason;
  return t;
}

// The result can be read back by readThresholds, with thresholds rounded to three decimals. Every
// line of the comment gets its own #, so none of them can be taken for a joint's line.
std::string formatThresholds(const ContactThresholds& t, std::string_view comment) {
  std::ostringstream out;
  std::istringstream lines{std::string(comment)};
  for (std::string line; std::getline(lines, line);) out << "# " << line << "\n";
  out << "#\n# joint    lower   upper   (N·m)\n";
  char row[64];
  for (size_t j = 0; j < kJoints; ++j) {
    std::snprintf(row, sizeof row, "joint_%zu  %6.3f  %6.3f\n", j, t.lower[j], t.upper[j]);
    out << row;
  }
  out << "acceleration_fraction " << t.acceleration_fraction << "\n";
  return out.str();
}

std::string defaultThresholdsFile() {
  return descriptionFile("movrek_arm_contact.txt");
}

// The file is named after the URDF's stem: /opt/arms/left.urdf gives movrek/contact/left.txt in
// the configuration folder, so URDFs with the same file name in different folders share it. An
// empty XDG_CONFIG_HOME counts as unset.
std::string userThresholdsFile(const std::string& urdf) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::filesystem::path folder =
      config && *config ? std::filesystem::path(config) : std::filesystem::path(home ? home : "") / ".config";
  const std::filesystem::path name = urdf.empty() ? descriptionFile("movrek_arm.urdf") : urdf;
  return (folder / "movrek" / "contact" / name.stem()).string() + ".txt";
}

// The order matters: a file the caller names wins, without a check that it exists; then the user's
// own file, if there is one; then the default, but only for the default URDF. Any other URDF gets
// an empty path and a note, since thresholds made for one arm say little about another.
ThresholdFile thresholdFileFor(const std::string& urdf, const std::string& file) {
  if (!file.empty()) return {file, {}};
  if (std::string user = userThresholdsFile(urdf); std::filesystem::is_regular_file(user)) return {user, {}};
  // With an error code, equivalent returns false for a missing URDF instead of throwing, and the
  // note is returned.
  std::error_code error;
  if (urdf.empty() || std::filesystem::equivalent(urdf, descriptionFile("movrek_arm.urdf"), error))
    return {defaultThresholdsFile(), {}};
  return {{},
          "contact detection off: no threshold file for " + urdf + " (give one, or make " +
              userThresholdsFile(urdf) + " with movrek calibrate-contact: docs/contact.md)"};
}

// Keeps two failures apart: note means there is no file to use, refused means the chosen file
// could not be read or holds bad values.
ThresholdChoice thresholdsFor(const ModelConfig& config, const std::string& file) {
  ThresholdChoice choice;
  const ThresholdFile chosen = thresholdFileFor(config.urdf, file);
  if (chosen.path.empty()) {
    choice.note = chosen.note;
    return choice;
  }
  auto read = readThresholds(chosen.path);
  if (auto* reason = std::get_if<std::string>(&read))
    choice.refused = std::move(*reason);
  else
    choice.thresholds = std::get<ContactThresholds>(read);
  return choice;
}

MomentumObserver::MomentumObserver(Model model, double gain, bool with_friction)
    : model_(std::move(model)), gain_(gain), with_friction_(with_friction) {}

// tanh replaces the sign of dq so that the Coulomb term passes smoothly through zero and does not
// flip with velocity noise at rest. At dq equal to kCoulombSmoothing it gives about 76 % of the
// full Coulomb torque.
JointVector MomentumObserver::friction(const JointVector& dq) const {
  const auto& motors = model_.motorDynamics();
  JointVector torques;
  for (size_t j = 0; j < kJoints; ++j)
    torques[j] = motors[j].viscous * dq[j] + motors[j].coulomb * std::tanh(dq[j] / kCoulombSmoothing);
  return torques;
}

// Estimates the torque on each joint that the motors and the model do not explain, by comparing
// the measured momentum with the one integrated from the modelled rate. The first call only
// records the starting state and returns zeros without using dt; later calls divide by dt, so it
// must be above 0. The reference returned is to a member that the next call overwrites.
const JointVector& MomentumObserver::update(const JointVector& q, const JointVector& dq,
                                            const JointVector& tau, double gripper, double dt) {
  const Matrix6 mass = model_.massMatrix(q, gripper);
  const JointVector momentum = times(mass, dq);
  // The momentum's rate of change from the model and the motors: τ_m + Cᵀ·dq − g − τ_f.
  const JointVector coriolis_t = times(model_.coriolis(q, dq, gripper), dq, /*transposed=*/true);
  const JointVector gravity = model_.gravity(q, gripper);
  const JointVector fric = with_friction_ ? friction(dq) : JointVector{};
  JointVector rate;
  for (size_t j = 0; j < kJoints; ++j) rate[j] = tau[j] + coriolis_t[j] - gravity[j] - fric[j];
  if (!started_) {
    started_ = true;
    initial_momentum_ = momentum;
    integral_ = {};
    estimate_ = {};
    previous_rate_ = rate;
    previous_dq_ = dq;
    acceleration_ = {};
    inertial_ = {};
    return estimate_;
  }
  // The model's terms by the trapezoid between the two statuses, the estimate's own implicitly,
  // so that the update is exact for a constant external torque and stable for any gain·dt.
  const double blend = std::min(1.0, gain_ * dt);
  for (size_t j = 0; j < kJoints; ++j) {
    const double modelled = 0.5 * (rate[j] + previous_rate_[j]) * dt;
    // The estimate's own share of the integral, estimate·dt, is on both sides of the equation;
    // solving for it gives the divisor. With gain 50 and dt 0.002 s, a constant 1 N·m from outside
    // reads 0.091 after one update and 0.174 after two, closing 1/11 of the remaining gap each
    // time.
    estimate_[j] = gain_ * (momentum[j] - initial_momentum_[j] - integral_[j] - modelled) / (1 + gain_ * dt);
    integral_[j] += modelled + estimate_[j] * dt;
    // The acceleration the thresholds are raised by, low-passed at the observer's own bandwidth.
    acceleration_[j] += blend * ((dq[j] - previous_dq_[j]) / dt - acceleration_[j]);
  }
  previous_rate_ = rate;
  previous_dq_ = dq;
  const JointVector inertial = times(mass, acceleration_);
  // The sign is dropped because judge uses this as a margin that widens the thresholds in both
  // directions.
  for (size_t j = 0; j < kJoints; ++j) inertial_[j] = std::abs(inertial[j]);
  return estimate_;
}

FrictionFit fitFriction(std::span<const double> velocity, std::span<const double> friction, double slowest) {
  // Normal equations of friction ≈ viscous·v + coulomb·s, s = sign(v).
  double vv = 0, vs = 0, ss = 0, vy = 0, sy = 0;
  size_t forward = 0, backward = 0;
  FrictionFit fit;
  for (size_t i = 0; i < std::min(velocity.size(), friction.size()); ++i) {
    const double v = velocity[i];
    // Near zero speed the sign of v, which carries the Coulomb term, is unreliable. The negated
    // comparison also drops a NaN velocity.
    if (!(std::abs(v) > slowest) || !std::isfinite(friction[i])) continue;
    const double s = v > 0 ? 1 : -1;
    (v > 0 ? forward : backward)++;
    vv += v * v;
    vs += v * s;
    ss += 1;
    vy += v * friction[i];
    sy += s * friction[i];
  }
  fit.samples = forward + backward;
  // Both directions are needed: with one alone s is constant, and any offset in the torque would
  // be counted as Coulomb friction.
  if (forward < 10 || backward < 10) {
    fit.reason = "too few samples faster than " + std::to_string(slowest) + " rad/s in each direction (" +
                 std::to_string(forward) + " forward, " + std::to_string(backward) + " backward)";
    return fit;
  }
  // vs² equals vv·ss when all speeds have the same size, whatever their direction, and the
  // determinant is then zero. Comparing it with vv·ss makes the test independent of the number of
  // samples and their scale.
  const double det = vv * ss - vs * vs;
  if (!(std::abs(det) > 1e-12 * vv * ss)) {
    fit.reason = "every sample at one speed: viscous and Coulomb friction cannot be told apart";
    return fit;
  }
  // Cramer's rule. Ten samples each at ±1 and ±2 rad/s, with friction ±1.2 and ±1.4, give vv 100,
  // vs 60, ss 40, vy 80 and sy 52: det is 400, viscous 0.2 and coulomb 1.
  fit.viscous = (vy * ss - vs * sy) / det;
  fit.coulomb = (vv * sy - vs * vy) / det;
  return fit;
}

// Example: thresholds 2 and 4, fraction 0.1 and an inertial torque of 5 give levels 2.5 and 4.5.
// An estimate of -3 then sets the contact bit and one of 5 the collision bit; a joint is never in
// both masks, and a value equal to a level does not exceed it.
ContactLevels judge(const JointVector& estimate, const JointVector& inertial_torque,
                    const ContactThresholds& t) {
  ContactLevels levels;
  for (size_t j = 0; j < kJoints; ++j) {
    const double raise = t.acceleration_fraction * inertial_torque[j];
    levels.lower[j] = t.lower[j] + raise;
    levels.upper[j] = t.upper[j] + raise;
    const double size = std::abs(estimate[j]);
    if (size > levels.upper[j])
      levels.collision_mask |= uint8_t(1u << j);
    else if (size > levels.lower[j])
      levels.contact_mask |= uint8_t(1u << j);
  }
  return levels;
}

// What the monitor's thread shares with the callers.
struct ContactMonitor::Shared {
  Shared(const usb::Arm& arm, Model model, const ContactThresholds& thresholds, double gain)
      : arm(arm), writer(arm), observer(std::move(model), gain), thresholds(thresholds) {}

  // A reference, so the arm must outlive the monitor, whose thread reads from it until the
  // destructor has joined.
  const usb::Arm& arm;
  usb::ContactEstimateWriter writer;
  MomentumObserver observer;  // the monitor's thread only

  mutable std::mutex mutex;  // guards the rest
  ContactThresholds thresholds;
  Payload payload;
  // The observer's model belongs to the thread, so setPayload only leaves the payload here and run
  // applies it between two updates.
  bool payload_changed = false;
  usb::ContactEstimate latest{};
  std::vector<std::pair<int, Subscriber>> subscribers;
  int next_id = 1;
  // Atomic so that the destructor can stop the loop without taking the mutex.
  std::atomic<bool> running{true};
};

std::variant<std::unique_ptr<ContactMonitor>, std::string> ContactMonitor::start(
    const usb::Arm& arm, Model model, const ContactThresholds& thresholds, double gain) {
  if (auto reason = checkThresholds(thresholds); !reason.empty()) return reason;
  if (!std::isfinite(gain) || gain <= 0)
    return "observer gain " + std::to_string(gain) + " is not a positive number";
  std::unique_ptr<ContactMonitor> monitor(new ContactMonitor(arm, std::move(model), thresholds, gain));
  // Must come before the thread starts, so that a second monitor never writes estimates. Returning
  // here destroys a monitor without a thread, which the destructor's joinable test allows for.
  if (!monitor->shared_->writer.claimed()) return std::string("another contact monitor runs on this arm");
  // The raw pointer stays valid when the unique_ptr is moved to the caller, as the monitor itself
  // does not move.
  monitor->thread_ = std::thread([m = monitor.get()] { m->run(); });
  return monitor;
}

ContactMonitor::ContactMonitor(const usb::Arm& arm, Model model, const ContactThresholds& thresholds,
                               double gain)
    : shared_(std::make_unique<Shared>(arm, std::move(model), thresholds, gain)) {}

ContactMonitor::~ContactMonitor() {
  // run looks at the flag between batches, and its read is given 50 ms, so the join may have to
  // wait about that long.
  shared_->running = false;
  if (thread_.joinable()) thread_.join();
}

int ContactMonitor::subscribe(Subscriber subscriber) {
  std::lock_guard lock(shared_->mutex);
  shared_->subscribers.emplace_back(shared_->next_id, std::move(subscriber));
  return shared_->next_id++;
}

// run calls subscribers under this mutex, so once this returns the subscriber is not running and
// will not be called again. An unknown id changes nothing.
void ContactMonitor::unsubscribe(int id) {
  std::lock_guard lock(shared_->mutex);
  std::erase_if(shared_->subscribers, [id](const auto& entry) { return entry.first == id; });
}

usb::ContactEstimate ContactMonitor::latest() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->latest;
}

// A refused set leaves the old thresholds in force; an accepted one applies from the next status
// that run handles.
std::string ContactMonitor::setThresholds(const ContactThresholds& thresholds) {
  if (auto reason = checkThresholds(thresholds); !reason.empty()) return reason;
  std::lock_guard lock(shared_->mutex);
  shared_->thresholds = thresholds;
  return {};
}

void ContactMonitor::setPayload(const Payload& payload) {
  std::lock_guard lock(shared_->mutex);
  shared_->payload = payload;
  shared_->payload_changed = true;
}

ContactThresholds ContactMonitor::thresholds() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->thresholds;
}

void ContactMonitor::run() {
  Shared& s = *shared_;
  usb::TelemetryReader reader(s.arm);
  std::array<usb::TelemetryRecord, 64> records;
  uint64_t previous_us = 0;
  while (s.running.load(std::memory_order_relaxed)) {
    const auto batch = reader.read(records, std::chrono::milliseconds(50));
    // The observer integrates from status to status, so a hole in the stream would end up in its
    // estimate as a false torque.
    if (batch.lost > 0) s.observer.reset();
    for (size_t i = 0; i < batch.count; ++i) {
      const usb::TelemetryRecord& record = records[i];
      if (!record.is<usb::ArmStatus>()) continue;
      const auto status = record.as<usb::ArmStatus>();
      JointVector q, dq, tau;
      for (size_t j = 0; j < kJoints; ++j) {
        q[j] = status.q[j];
        dq[j] = status.dq[j];
        tau[j] = status.tau[j];
      }
      // On the first status, or when the timestamp has not advanced, this value means nothing; the
      // next line then resets the observer, whose first update does not use dt.
      const double dt = double(status.timestamp_us - previous_us) * 1e-6;
      if (previous_us == 0 || status.timestamp_us <= previous_us || dt > kMaxGap) s.observer.reset();
      previous_us = status.timestamp_us;

      // Copied under the lock so that the model's computation runs without it, and each status is
      // judged by one consistent set.
      ContactThresholds thresholds;
      {
        std::lock_guard lock(s.mutex);
        thresholds = s.thresholds;
        if (s.payload_changed) {
          s.observer.model().setPayload(s.payload);
          s.payload_changed = false;
        }
      }
      const JointVector& r = s.observer.update(q, dq, tau, status.gripper.q, dt);
      const ContactLevels levels = judge(r, s.observer.inertialTorque(), thresholds);
      usb::ContactEstimate estimate{};
      estimate.status_number = record.number;
      estimate.timestamp_us = status.timestamp_us;
      for (size_t j = 0; j < kJoints; ++j) {
        estimate.external_torque[j] = float(r[j]);
        estimate.lower[j] = float(levels.lower[j]);
        estimate.upper[j] = float(levels.upper[j]);
      }
      estimate.contact_mask = levels.contact_mask;
      estimate.collision_mask = levels.collision_mask;
      s.writer.write(estimate, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
      // Held while the subscribers run, so a subscriber must be quick and must not call this
      // monitor's locking methods, such as latest or unsubscribe: the mutex is not recursive and
      // the thread would block on itself.
      std::lock_guard lock(s.mutex);
      s.latest = estimate;
      for (const auto& [id, subscriber] : s.subscribers) subscriber(estimate);
    }
  }
}

// Returns an empty string when there is nothing to report: no collision bit, a moving joint, or a
// timeout before enough statuses arrived. Callers therefore cannot tell a timeout from a quiet
// arm.
std::string collisionAtRest(const usb::Arm& arm, const ContactMonitor& monitor,
                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Waits by status number rather than by time, so that a slow stream still gives the observer its
  // updates to settle.
  const uint64_t first = monitor.latest().status_number;
  usb::ContactEstimate estimate;
  while ((estimate = monitor.latest()).status_number < first + kSettleStatuses) {
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const usb::ArmStatus status = arm.getArmStatus();
  if (estimate.collision_mask == 0 || std::any_of(std::begin(status.dq), std::end(status.dq),
                                                  [](float v) { return std::abs(v) > kAtRestSpeed; }))
    return {};
  // The lowest joint in the mask is the one reported: mask 0b010100 gives joint 2. The mask is not
  // zero here, or the index would run past the arrays.
  const int joint = std::countr_zero(unsigned(estimate.collision_mask));
  char text[160];
  std::snprintf(text, sizeof text, "at rest the arm reads %.1f N·m from outside on joint %d, above %.1f",
                std::abs(estimate.external_torque[joint]), joint, estimate.upper[joint]);
  return std::string("contact detection off: ") + text +
         ": detection needs the arm's chain as its URDF describes it (movrek-sim --physics simple runs "
         "every joint as an independent body), or the arm rests against something";
}

}  // namespace movrek::model
