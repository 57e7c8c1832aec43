// movrek-bridge's command line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace movrek::bridge {

struct Options {
  std::string device;
  std::string name_space = "movrek";  // topics are rt/<name_space>/...
  uint32_t domain = 0;
  std::array<float, 6> kp{20, 20, 20, 20, 20, 20};
  std::array<float, 6> kd{1, 1, 1, 1, 1, 1};
  std::chrono::milliseconds command_timeout{100};
};

extern const char* const kUsage;

// nullopt (after printing why on standard error) when the arguments are not usable.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace movrek::bridge
