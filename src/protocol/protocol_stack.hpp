// The protocol engine of one connection.
//
// The serial I/O thread pushes received chunks into a single-producer
// single-consumer ring; the worker pops them, feeds the frame parser and routes
// each packet by command id: acknowledgements refresh the deadline of the host's
// outstanding request, responses go to the reliable session, the firmware's own
// requests are acknowledged, screened for repeats and handed to a handler, and
// telemetry goes to its handler. Outgoing requests and acknowledgements are framed
// with the stack's sequence counter into a bounded transmit queue that the worker
// writes out one frame per cycle. Apart from rx_push, everything runs on the worker.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <utility>

#include "catalogue.hpp"
#include "dense_map.hpp"
#include "frame.hpp"
#include "frame_parser.hpp"
#include "reliable_session.hpp"

namespace movrek::usb {

using PacketHandler = std::function<void(uint16_t cmd, uint32_t request_id, const uint8_t* data, size_t len)>;

// The packet callback of the current thread. The parser calls it for every valid
// frame; the only callback ever installed is ProtocolStack::route_packet.
struct ProtocolDispatch {
  using Callback = void (*)(uint16_t cmd, const void* data, size_t len);
  static Callback& on_packet() {
    thread_local Callback callback = nullptr;
    return callback;
  }
};

template <class Clock, class... Packets>
class alignas(64) ProtocolStack {
 public:
  struct Config {
    typename ReliableSession<Clock>::Config session{};
    size_t rx_capacity = 4096;
    size_t tx_queue_limit = 16;
  };

  static constexpr size_t kRingSize = 4096;
  static constexpr size_t kTxFrameSize = 512;
  static constexpr uint16_t kAckCmd = AckPacket::cmd;

  struct TxEntry {
    uint8_t data[kTxFrameSize];  // the frame, zero-filled after its end
    size_t len;
    bool droppable;  // telemetry family: may be displaced from a full queue
    bool request;    // the session's request (or its retransmission), not an acknowledgement
  };

  explicit ProtocolStack(const Config& config) : config_(config), session_(config.session) {
    bind_to_current_thread();
  }

  ~ProtocolStack() {
    if (instance() == this) {
      instance() = nullptr;
      ProtocolDispatch::on_packet() = nullptr;
    }
  }

  ProtocolStack(const ProtocolStack&) = delete;
  ProtocolStack& operator=(const ProtocolStack&) = delete;

  static ProtocolStack*& instance() {
    thread_local ProtocolStack* bound = nullptr;
    return bound;
  }

  void bind_to_current_thread() {
    instance() = this;
    ProtocolDispatch::on_packet() = &route_packet;
  }

  void set_handler(uint16_t cmd, PacketHandler handler) {
    handlers_.insert_or_assign(cmd, std::move(handler));
  }

  void set_writer(std::function<bool(const uint8_t*, size_t)> writer) { writer_ = std::move(writer); }

  // Producer (serial I/O thread). A chunk that does not fit is dropped whole.
  void rx_push(std::span<const uint8_t> chunk) {
    const size_t n = chunk.size();
    const uint64_t written = rx_written_.load(std::memory_order_relaxed);
    const uint64_t read = rx_read_.load(std::memory_order_acquire);
    const size_t capacity = std::min(config_.rx_capacity, kRingSize);
    if (n > capacity || n > capacity - (written - read)) {
      rx_dropped_chunks_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const size_t pos = written % kRingSize;
    const size_t first = std::min(n, kRingSize - pos);
    std::memcpy(rx_ring_ + pos, chunk.data(), first);
    std::memcpy(rx_ring_, chunk.data() + first, n - first);
    rx_written_.store(written + n, std::memory_order_release);
  }

  // Consumer (worker).
  size_t rx_pop(uint8_t* out, size_t max) {
    const uint64_t written = rx_written_.load(std::memory_order_acquire);
    const uint64_t read = rx_read_.load(std::memory_order_relaxed);
    const size_t n = size_t(std::min<uint64_t>(max, written - read));
    const size_t pos = read % kRingSize;
    const size_t first = std::min(n, kRingSize - pos);
    std::memcpy(out, rx_ring_ + pos, first);
    std::memcpy(out + first, rx_ring_, n - first);
    rx_read_.store(read + n, std::memory_order_release);
    return n;
  }

  uint64_t rx_dropped_chunks() const { return rx_dropped_chunks_.load(std::memory_order_relaxed); }

  // Parses and dispatches through this thread's packet callback, so frames reach
  // the stack bound to the calling thread.
  void feed(const uint8_t* bytes, size_t n) {
    parser_.feed(bytes, n, [](uint16_t cmd, const uint8_t* payload, size_t len) {
      if (const auto on_packet = ProtocolDispatch::on_packet()) on_packet(cmd, payload, len);
    });
  }

  // Frames one catalogue packet with tx_seq; refuses unknown ids and wrong sizes
  // without touching out_len or tx_seq.
  bool serialize_raw_to_frame(uint16_t cmd, const uint8_t* payload, size_t len, uint8_t* out,
                              size_t& out_len) {
    if (!is_catalogue_payload(cmd, len)) return false;
    out_len = build_frame(cmd, payload, len, tx_seq_++, out);
    return true;
  }

  bool enqueue_pending_frame(uint16_t cmd, const uint8_t* payload, size_t len) {
    // Checked before making room, so a refused frame displaces nothing.
    if (!is_catalogue_payload(cmd, len) || !make_room()) return false;
    uint8_t frame[kMaxFrameSize];
    size_t frame_len = 0;
    serialize_raw_to_frame(cmd, payload, len, frame, frame_len);
    append_frame(frame, frame_len, is_telemetry_command(cmd), true);
    return true;
  }

  // Drops the session's frames not yet written, first sends and retransmissions alike;
  // acknowledgements stay. For an emergency stop: nothing requested before it may follow it.
  void drop_request_frames() {
    std::erase_if(tx_queue_, [](const TxEntry& entry) { return entry.request; });
  }

  // The firmware's requests, streaming-family and telemetry packets.
  void handle_request_packet(uint16_t cmd, const uint8_t* data, size_t len) {
    const uint32_t id = extract_request_id(cmd, data, len);
    if (cmd > 0x62FF) {
      call_handler(cmd, id, data, len);  // fire-and-forget family: never acknowledged
      return;
    }
    if (id == 0) {
      // Telemetry; a request without an id can be neither acknowledged nor screened.
      if (is_telemetry_command(cmd)) call_handler(cmd, 0, data, len);
      return;
    }
    RecentKeys& window = session_.request_window();
    const uint64_t key = request_key(cmd, id);
    const bool repeat = window.contains(key);
    if (!repeat) window.remember(key);

    // Repeats are acknowledged too: the firmware resends because our ack was lost.
    const AckPacket ack{id, cmd, 0};
    uint8_t frame[sizeof(AckPacket) + kFrameOverhead];
    size_t frame_len = 0;
    serialize_raw_to_frame(kAckCmd, reinterpret_cast<const uint8_t*>(&ack), sizeof ack, frame, frame_len);
    if (make_room()) append_frame(frame, frame_len, false, false);

    if (!repeat) call_handler(cmd, id, data, len);
  }

  void admit_waiting() {
    session_.admit([this](uint16_t cmd, const uint8_t* payload, size_t len) {
      return enqueue_pending_frame(cmd, payload, len);
    });
  }

  // A refused write leaves the frame at the head for the next cycle. True when a frame went out.
  bool transmit_one() {
    if (!writer_ || tx_queue_.empty()) return false;
    const TxEntry& head = tx_queue_.front();
    if (!writer_(head.data, head.len)) return false;
    tx_queue_.pop_front();
    return true;
  }

  ReliableSession<Clock>& session() { return session_; }
  size_t tx_queue_size() const { return tx_queue_.size(); }

  // The routing rule, installed as this thread's packet callback.
  static void route_packet(uint16_t cmd, const void* data, size_t len) {
    ProtocolStack* stack = instance();
    if (stack == nullptr) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (cmd == kAckCmd) {
      if (len == sizeof(AckPacket)) stack->session_.acknowledge(read_u32(bytes));
      return;
    }
    if ((cmd & 1) != 0 || is_streaming_command(cmd)) {
      stack->handle_request_packet(cmd, bytes, len);
      return;
    }
    if (const uint32_t id = extract_request_id(cmd, bytes, len); id != 0)
      stack->session_.on_response(cmd, id, bytes, len);
  }

  // The request_id at offset 0 of acknowledgements, requests and responses of
  // their exact catalogue size; 0 ("no request id") for everything else.
  static uint32_t extract_request_id(uint16_t cmd, const uint8_t* data, size_t len) {
    const bool carries_id = cmd == kAckCmd || in_request_family(cmd);
    if (!carries_id || !is_catalogue_payload(cmd, len)) return 0;
    return read_u32(data);
  }

 private:
  using Known = Catalogue<Packets...>;

  static bool is_catalogue_payload(uint16_t cmd, size_t len) {
    const size_t size = Known::size_of(cmd);
    return size != 0 && size == len;
  }

  static uint32_t read_u32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }

  // A full queue gives up its oldest droppable frame; false when there is none.
  bool make_room() {
    if (tx_queue_.size() < config_.tx_queue_limit) return true;
    const auto droppable =
        std::find_if(tx_queue_.begin(), tx_queue_.end(), [](const TxEntry& e) { return e.droppable; });
    if (droppable == tx_queue_.end()) return false;
    tx_queue_.erase(droppable);
    return true;
  }

  void append_frame(const uint8_t* frame, size_t len, bool droppable, bool request) {
    TxEntry& entry = tx_queue_.emplace_back();  // value-initialised: zero after the frame
    std::memcpy(entry.data, frame, len);
    entry.len = len;
    entry.droppable = droppable;
    entry.request = request;
  }

  void call_handler(uint16_t cmd, uint32_t id, const uint8_t* data, size_t len) {
    if (const PacketHandler* handler = handlers_.find(cmd); handler && *handler)
      (*handler)(cmd, id, data, len);
  }

  Config config_;
  ReliableSession<Clock> session_;
  FrameParser<Packets...> parser_;
  uint8_t tx_seq_ = 0;
  uint8_t rx_ring_[kRingSize];
  std::atomic<uint64_t> rx_written_{0};
  std::atomic<uint64_t> rx_dropped_chunks_{0};
  std::atomic<uint64_t> rx_read_{0};
  std::deque<TxEntry> tx_queue_;
  std::function<bool(const uint8_t*, size_t)> writer_;
  DenseMap<uint16_t, PacketHandler> handlers_;
};

template <class Clock, class List>
struct ProtocolStackFor;
template <class Clock, class... Packets>
struct ProtocolStackFor<Clock, TypeList<Packets...>> {
  using type = ProtocolStack<Clock, Packets...>;
};

template <class Clock>
using CatalogueStack = typename ProtocolStackFor<Clock, CataloguePackets>::type;

}  // namespace movrek::usb
