// Uses the installed motion headers and library the way an application would: README's Runner on
// an Arm, which refuses to move an arm it hears nothing from.
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <movrek/motion/runner.hpp>
#include <movrek/usb/arm.hpp>

int main() {
  const movrek::motion::JointVector target{0.1, 0.2, 0.3, 0.1, 0.2, 0.3};
  const auto planned = movrek::motion::planMove({}, target, 2.0, movrek::motion::Limits{});
  if (!std::holds_alternative<movrek::motion::Plan>(planned)) {
    std::puts("a move well within the default limits was refused");
    return 1;
  }

  movrek::usb::Arm::Config config;
  config.device = "/nonexistent/movrek-motion-install-check";
  movrek::usb::Arm arm(config);
  movrek::motion::Runner runner(arm);
  const std::vector<double> joints(target.begin(), target.end());
  const std::string refused = runner.moveTo(joints, 2.0);
  if (refused.empty() || !runner.wait(std::chrono::seconds(1))) {
    std::puts("the runner accepted a move for an arm that sends no status");
    return 1;
  }
  std::printf("installed movrek_motion works: a %.1f s move planned; without a link: %s\n",
              std::get<movrek::motion::Plan>(planned).duration(), refused.c_str());
  return 0;
}
