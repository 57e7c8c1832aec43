/*
 * Wraps a turbojpeg compressor that lives as long as the encoder and writes each frame into one
 * reused buffer.
 */
#include "jpeg.hpp"

#include <turbojpeg.h>

#include <new>

namespace movrek::sim {

JpegEncoder::JpegEncoder(int quality) : handle_(tjInitCompress()), quality_(quality) {
  if (handle_ == nullptr) throw std::bad_alloc();
}

JpegEncoder::~JpegEncoder() {
  tjDestroy(handle_);
}

std::span<const uint8_t> JpegEncoder::encode_bottom_up(std::span<const uint8_t> pixels, int width, int height,
                                                       bool swap_red_blue) {
  // A 640x480 frame needs 921600 bytes. The casts come before the multiplication so that it is not
  // done in int.
  if (width <= 0 || height <= 0 || pixels.size() < size_t(width) * size_t(height) * 3) return {};
  // Encoding into a buffer of the worst-case size never reallocates inside turbojpeg.
  buffer_.resize(tjBufSize(width, height, TJSAMP_420));
  unsigned char* out = buffer_.data();
  unsigned long size = buffer_.size();
  // Pitch 0 means rows without padding. size goes in as the buffer's capacity and comes back as
  // the JPEG's length.
  if (tjCompress2(handle_, pixels.data(), width, 0, height, swap_red_blue ? TJPF_BGR : TJPF_RGB, &out, &size,
                  TJSAMP_420, quality_, TJFLAG_BOTTOMUP | TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0)
    return {};
  return {buffer_.data(), size};
}

}  // namespace movrek::sim
