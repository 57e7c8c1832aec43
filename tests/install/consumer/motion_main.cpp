// Uses the installed motion headers and library the way an application would.
#include <cstdio>
#include <variant>

#include <movrek/motion/runner.hpp>

int main() {
  const movrek::motion::JointVector target{0.1, 0.2, 0.3, 0.1, 0.2, 0.3};
  const auto planned = movrek::motion::planMove({}, target, 2.0, movrek::motion::Limits{});
  if (!std::holds_alternative<movrek::motion::Plan>(planned)) {
    std::puts("a move well within the default limits was refused");
    return 1;
  }
  std::printf("installed movrek_motion works: a %.1f s move planned\n",
              std::get<movrek::motion::Plan>(planned).duration());
  return 0;
}
