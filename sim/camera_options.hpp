// What the simulator's cameras publish: which, on which ports, how large and how often. Plain
// data, so that the command line takes these options in builds without cameras too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace movrek::sim {

struct CameraOptions {
  static constexpr uint16_t kDefaultFirstPort = 5560;
  std::vector<std::string> names;           // the model's cameras to publish, in port order
  uint16_t first_port = kDefaultFirstPort;  // camera i on first_port + i; 0: ports the system picks
  int width = 640;
  int height = 480;
  double fps = 30;
};

}  // namespace movrek::sim
