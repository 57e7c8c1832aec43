// Turns the received byte stream into validated frames.
//
// The 1024-byte parse buffer holds up to two regions: region A, the oldest
// unparsed bytes, and region B at offset 0, bytes that arrived when there was no
// room after A. The unparsed stream is A followed by B, so nothing is ever moved:
// a frame may straddle the two regions and is checked where it lies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "catalogue.hpp"
#include "frame.hpp"

namespace movrek::usb {

template <class... Packets>
class FrameParser {
 public:
  static constexpr size_t kBufferSize = 1024;
  static constexpr size_t kMaxChunk = 256;

  // Appends the bytes and calls on_frame(cmd, payload, len) for every valid frame
  // of a catalogue command id now complete, in stream order; len is always the
  // catalogue size (short payloads zero-extended, long ones cut). Input longer
  // than one receive chunk is taken 256 bytes at a time, so none of it is lost.
  template <class OnFrame>
  void feed(const uint8_t* bytes, size_t n, OnFrame&& on_frame) {
    while (n > 0) {
      const size_t chunk = std::min(n, kMaxChunk);
      append(bytes, chunk);
      parse(on_frame);
      bytes += chunk;
      n -= chunk;
    }
  }

  size_t buffered() const { return a_size_ + b_size_; }

 private:
  using Known = Catalogue<Packets...>;

  // A chunk goes after A if it fits, else before it at offset 0; otherwise it is
  // discarded whole. With chunks of at most 256 bytes and at most one partial
  // frame (< 136 bytes) left after each parse, one of the two always fits.
  void append(const uint8_t* bytes, size_t n) {
    if (b_size_ > 0) {
      if (b_size_ + n <= a_start_) {
        std::memcpy(buffer_ + b_size_, bytes, n);
        b_size_ += n;
      }
    } else if (kBufferSize - (a_start_ + a_size_) >= n) {
      std::memcpy(buffer_ + a_start_ + a_size_, bytes, n);
      a_size_ += n;
    } else if (a_start_ >= n) {
      std::memcpy(buffer_, bytes, n);
      b_size_ = n;
    }
  }

  void drop(size_t k) {
    const size_t from_a = std::min(k, a_size_);
    a_start_ += from_a;
    a_size_ -= from_a;
    k -= from_a;
    if (a_size_ == 0) {
      // B becomes A; whatever is left of k comes off its front.
      a_start_ = k;
      a_size_ = b_size_ - k;
      b_size_ = 0;
      if (a_size_ == 0) a_start_ = 0;
    }
  }

  // Pointer to stream bytes [from, from + n) when they lie in region A, else null.
  const uint8_t* contiguous(size_t from, size_t n) const {
    return from + n <= a_size_ ? buffer_ + a_start_ + from : nullptr;
  }

  void copy_out(size_t from, size_t n, uint8_t* out) const {
    if (from < a_size_) {
      const size_t in_a = std::min(n, a_size_ - from);
      std::memcpy(out, buffer_ + a_start_ + from, in_a);
      out += in_a;
      n -= in_a;
      from = a_size_;
    }
    if (n > 0) std::memcpy(out, buffer_ + (from - a_size_), n);
  }

  // CRC-16 over stream bytes [0, n), continued across the A/B boundary.
  uint16_t stream_crc16(size_t n) const {
    const size_t in_a = std::min(n, a_size_);
    const uint16_t crc = crc16(buffer_ + a_start_, in_a);
    return n > in_a ? crc16_update(crc, buffer_, n - in_a) : crc;
  }

  template <class OnFrame>
  void parse(OnFrame& on_frame) {
    for (;;) {
      if (buffered() == 0) return;

      const uint8_t* region_a = buffer_ + a_start_;
      const auto* start = static_cast<const uint8_t*>(std::memchr(region_a, kFrameStart, a_size_));
      if (start == nullptr) {
        drop(a_size_);
        continue;
      }
      if (start != region_a) drop(size_t(start - region_a));

      if (buffered() < kFrameHeaderSize) return;
      uint8_t header[kFrameHeaderSize];
      copy_out(0, kFrameHeaderSize, header);
      const size_t data_length = size_t(header[1]) | size_t(header[2]) << 8;
      if (crc8_header(header) != header[4] || data_length > kMaxPayload) {
        drop(1);
        continue;
      }

      const size_t frame_size = data_length + kFrameOverhead;
      if (buffered() < frame_size) return;
      const size_t covered = kFrameHeaderSize + data_length;
      uint8_t trailer[2];
      copy_out(covered, 2, trailer);
      if (stream_crc16(covered) != (uint16_t(trailer[0]) | uint16_t(trailer[1]) << 8)) {
        drop(1);
        continue;
      }

      dispatch(uint16_t(header[5] | header[6] << 8), data_length, on_frame);
      drop(frame_size);
    }
  }

  // Presents exactly the catalogue size: in place when the payload lies in A and
  // is long enough, else assembled here and zero-extended.
  template <class OnFrame>
  void dispatch(uint16_t cmd, size_t data_length, OnFrame& on_frame) {
    const size_t size = Known::size_of(cmd);
    if (size == 0) return;
    if (data_length >= size) {
      if (const uint8_t* payload = contiguous(kFrameHeaderSize, size)) {
        on_frame(cmd, payload, size);
        return;
      }
    }
    uint8_t payload[Known::max_size];
    const size_t present = std::min(size, data_length);
    copy_out(kFrameHeaderSize, present, payload);
    std::memset(payload + present, 0, size - present);
    on_frame(cmd, static_cast<const uint8_t*>(payload), size);
  }

  uint8_t buffer_[kBufferSize];
  size_t a_start_ = 0;
  size_t a_size_ = 0;
  size_t b_size_ = 0;
};

template <class List>
struct FrameParserFor;
template <class... Packets>
struct FrameParserFor<TypeList<Packets...>> {
  using type = FrameParser<Packets...>;
};

using CatalogueFrameParser = FrameParserFor<CataloguePackets>::type;

}  // namespace movrek::usb
