// JPEG encoding of rendered frames (libjpeg-turbo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace movrek::sim {

class JpegEncoder {
 public:
  // Quality 80 is what LeRobot's own camera server sends.
  explicit JpegEncoder(int quality = 80);
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes `width`×`height` packed 8-bit pixels, three a pixel, rows from the bottom up as
  // OpenGL reads them. `swap_red_blue` writes the first and third channels the other way round
  // (see sim/README.md: LeRobot's camera stream stores them so). The bytes stay valid until the
  // next call; empty on failure.
  std::span<const uint8_t> encode_bottom_up(std::span<const uint8_t> pixels, int width, int height,
                                            bool swap_red_blue);

 private:
  void* handle_;
  int quality_;
  std::vector<uint8_t> buffer_;
};

}  // namespace movrek::sim
