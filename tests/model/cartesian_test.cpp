// Cartesian moves: the plan alone (its set-points on the line, its refusals), then a line run by the
// Runner on an in-process virtual arm.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "motion/motion_test_support.hpp"
#include "movrek/model/cartesian.hpp"

namespace movrek::model {
namespace {

using namespace std::chrono_literals;
using motion::testing::joint_commands_when_quiet;
using motion::testing::measured_positions;

const JointVector kRestPose{0, 0.4, -0.6, 0, 0.3, 0};  // the virtual arm's power-up pose

Model load() {
  return std::get<Model>(Model::load());
}

Pose shifted(const Pose& pose, const Vector3& by) {
  Pose moved = pose;
  for (int i = 0; i < 3; ++i) moved.position[i] += by[i];
  return moved;
}

// How far p is from the segment a–b.
double offLine(const Vector3& p, const Vector3& a, const Vector3& b) {
  Vector3 ab, ap;
  double length2 = 0, along = 0;
  for (int i = 0; i < 3; ++i) {
    ab[i] = b[i] - a[i];
    ap[i] = p[i] - a[i];
    length2 += ab[i] * ab[i];
    along += ab[i] * ap[i];
  }
  const double s = length2 > 0 ? std::clamp(along / length2, 0.0, 1.0) : 0;
  return std::hypot(ap[0] - s * ab[0], ap[1] - s * ab[1], ap[2] - s * ab[2]);
}

TEST(LinearPlan, EverySetPointIsOnTheLineWithinTheLimits) {
  Model model = load();
  const Pose start = model.toolPose(kRestPose);
  const Pose target = Pose::fromXyzRpy(
      {start.position[0] + 0.08, start.position[1] - 0.06, start.position[2] - 0.05, 0.2, 0.3, -0.2});
  auto planned = planLinear(model, kRestPose, target, {.speed = 0.1});
  ASSERT_TRUE(std::holds_alternative<LinearPath>(planned)) << std::get<std::string>(planned);
  const auto& path = std::get<LinearPath>(planned);
  const motion::Plan& plan = path.plan;
  // 0.114 m at 0.1 m/s and 0.5 m/s² (or the turn at 0.5 rad/s): a little over the cruise time.
  EXPECT_GT(plan.duration(), 1.14);
  double worst = 0, fastest = 0;
  for (double t = 0; t <= plan.duration(); t += 0.001) {
    const motion::Sample sample = plan.sample(t);
    const Pose at = model.toolPose(sample.position);
    worst = std::max(worst, offLine(at.position, start.position, target.position));
    double speed = 0;
    const Matrix6 j = model.jacobian(sample.position);
    for (int r = 0; r < 3; ++r) {
      double v = 0;
      for (int c = 0; c < 6; ++c) v += j[6 * r + c] * sample.velocity[c];
      speed += v * v;
    }
    fastest = std::max(fastest, std::sqrt(speed));
    for (size_t k = 0; k < 6; ++k) {
      const auto& limits = model.limits().joints[k];
      ASSERT_LE(std::abs(sample.velocity[k]), limits.max_velocity) << k << " at " << t;
      ASSERT_LE(std::abs(sample.acceleration[k]), limits.max_acceleration) << k << " at " << t;
    }
  }
  EXPECT_LT(worst, 1e-3);
  EXPECT_LT(fastest, 0.1 * 1.02);
  const Pose end = model.toolPose(plan.sample(plan.duration()).position);
  EXPECT_LT(distance(end, target), 1e-5);
  EXPECT_LT(angle(end, target), 1e-4);
}

TEST(LinearPlan, RefusalsNameThePointAlongTheLine) {
  Model model = load();
  Workspace workspace;
  workspace.min[2] = 0.5;
  model.setWorkspace(workspace);
  const Pose start = model.toolPose(kRestPose);
  const struct {
    Pose target;
    std::string reason;
  } cases[] = {
      // Through a floor at 0.5 m (below): halfway down.
      {shifted(start, {0, 0, -0.2}), "the line cannot be followed, at 7"},
      {shifted(start, {0, 0, -0.2}), "outside the workspace"},
      // Out of reach, past 0.6 m from the shoulder.
      {shifted(start, {0.5, 0, 0}), "the line cannot be followed, at "},
      {start, "already at the target"},
  };
  for (const auto& c : cases) {
    auto planned = planLinear(model, kRestPose, c.target);
    ASSERT_TRUE(std::holds_alternative<std::string>(planned)) << c.reason;
    EXPECT_NE(std::get<std::string>(planned).find(c.reason), std::string::npos)
        << std::get<std::string>(planned);
  }
}

// A line along which the wrist passes its singular alignment (joint 4 through 0: joints 3 and 5 on
// one axis): refused for a joint's velocity at a point on the line, or else within every limit.
TEST(LinearPlan, ThroughTheWristsSingularAlignmentRefusedNeverJumping) {
  Model model = load();
  const JointVector from{0.2, 0.3, 0.9, 0.6, 0.35, -0.3}, to{0.2, 0.3, 0.9, 0.6, -0.35, -0.3};
  const Pose target = model.toolPose(to);
  auto planned = planLinear(model, from, target, {.speed = 0.1});
  if (auto* reason = std::get_if<std::string>(&planned)) {
    EXPECT_NE(reason->find("along the line"), std::string::npos) << *reason;
    EXPECT_NE(reason->find("joint "), std::string::npos) << *reason;
    std::printf("refused: %s\n", reason->c_str());
    return;
  }
  const motion::Plan& plan = std::get<LinearPath>(planned).plan;
  EXPECT_EQ(motion::checkPlan(plan, model.limits()), "");
  std::printf("accepted, %.2f s\n", plan.duration());
}

TEST(LinearMove, RunsOnTheVirtualArm) {
  usb::testing::VirtualArm sim;
  usb::Arm arm{motion::testing::config_for(sim)};
  motion::testing::start_session(arm);
  motion::Runner runner(arm, {motion::testing::patient_limits(), {}, 1000us});
  // Reaching forward, away from the base's axis and the wrist's alignment.
  const JointVector reaching{0.3, 0.6, 0.9, 0.2, 0.8, 0};
  ASSERT_EQ(runner.moveTo(reaching, 2.0), "");
  ASSERT_TRUE(runner.wait(5s));
  ASSERT_TRUE(usb::testing::eventually([&] {
    const JointVector q = measured_positions(sim);
    for (size_t j = 0; j < 6; ++j)
      if (std::abs(q[j] - reaching[j]) > 0.002) return false;
    return true;
  }));
  Model model = load();
  const Pose start = model.toolPose(measured_positions(sim));
  const Pose target = shifted(start, {-0.06, 0.05, 0.04});
  sim.clear_received();
  ASSERT_EQ(moveLinear(runner, arm, model, target, {.speed = 0.1}), "");
  ASSERT_TRUE(runner.wait(10s));
  const motion::MotionStatus status = runner.status();
  ASSERT_EQ(status.state, motion::MotionState::Done) << status.reason;
  // The arm lagged its set-points by no more than the runner allows.
  EXPECT_LE(status.peak_tracking_error, runner.config().limits.max_tracking_error);
  const auto commands = joint_commands_when_quiet(sim);
  ASSERT_GT(commands.size(), 100u);
  double worst = 0;
  for (const auto& command : commands) {
    JointVector q;
    for (size_t j = 0; j < 6; ++j) q[j] = command.q[j];
    worst = std::max(worst, offLine(model.toolPose(q).position, start.position, target.position));
  }
  EXPECT_LT(worst, 1e-3);
  // At rest the arm's own tool comes to the target.
  EXPECT_TRUE(usb::testing::eventually(
      [&] { return distance(model.toolPose(measured_positions(sim)), target) < 2e-3; }));
}

}  // namespace
}  // namespace movrek::model
