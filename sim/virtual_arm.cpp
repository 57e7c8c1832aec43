#include "virtual_arm.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "arm_model.hpp"
#include "fault_dice.hpp"
#include "frame_log.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_parser.hpp"
#include "pseudo_terminal.hpp"
#ifdef MOVREK_HAVE_MUJOCO
#include "mujoco_physics.hpp"
#endif

namespace movrek::sim {
namespace {

using namespace movrek::usb;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(1);
constexpr auto kStallResync = std::chrono::milliseconds(100);  // give up catching up after a stall
// The longest the reader goes without looking at running and the port again, even if nothing wakes
// it.
constexpr int kReadPollMs = 100;
constexpr size_t kReadChunk = 256;
constexpr uint32_t kFirstHomeDoneId = 0x40000001;

uint32_t read_request_id(const uint8_t* payload) {
  uint32_t id;
  // Copied rather than cast, since the payload need not be aligned for a uint32_t. The caller must
  // make sure that four bytes are there.
  std::memcpy(&id, payload, sizeof id);
  return id;
}

// A due time on a fixed rate over the ticks' instants: one beat on the first tick due at or after
// each, so that ticks run back to back after a late one keep their beats; it resyncs when the
// rate is above the tick rate, or when the ticker gave up catching up after a stall.
struct RateSchedule {
  Clock::time_point due;

  bool take(Clock::time_point now, double hz) {
    // A rate of 0 turns the schedule off and also keeps 1 / hz below from dividing by zero.
    if (hz <= 0 || now < due) return false;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / hz));
    // At 100 Hz with due at 10 ms, a call at 13 ms sets due to 20 ms, so lateness does not add up.
    // A call at 25 ms sets it to 25 ms, and the beats missed before that are not made up.
    due = due + period <= now ? now : due + period;
    return true;
  }
};

struct Response {
  uint16_t cmd = 0;
  // Zeroed, so reply bytes that answer() does not fill go out as 0.
  std::array<uint8_t, kMaxPayload> payload{};
  size_t len = 0;
};

struct DelayedResponse {
  Clock::time_point due;
  Response response;
  int copies;
};

// A homing notice that is sent again and again until the client acknowledges its request_id.
struct HomeDone {
  uint32_t request_id;
  Clock::time_point due;
};

struct LateStatus {
  Clock::time_point due;
  ArmStatus status;
};

#ifndef MOVREK_HAVE_MUJOCO
struct MujocoPhysics {};
#endif

struct ChosenPhysics {
  std::unique_ptr<Physics> physics;
  MujocoPhysics* mujoco = nullptr;  // the same object, when it is the physical model
  std::string note;
};

ChosenPhysics choose_physics(const SimOptions& options) {
  ChosenPhysics chosen;
  if (options.physics == PhysicsModel::Mujoco) {
#ifdef MOVREK_HAVE_MUJOCO
    auto mujoco = std::make_unique<MujocoPhysics>(options.scene);
    chosen.mujoco = mujoco.get();
    chosen.physics = std::move(mujoco);
    return chosen;
#else
    chosen.note = "built without MuJoCo: running the simple model";
#endif
  }
  chosen.physics = std::make_unique<SimplePhysics>();
  return chosen;
}

}  // namespace

// Two threads of its own: the reader (reader_loop: receives, records, answers at once) and the
// ticker (ticker_loop: the firmware clock, telemetry, delayed answers, HomeDone); the public
// methods run on the callers' threads. Each lock guards its group of fields below, and no thread
// holds two at once: a frame is built under behaviour_mutex (corruption) and written under
// port_mutex after it is released.
//   behaviour_mutex  options, dice, forced_status   reader (requests), ticker (rates), both
//                                                   when writing a frame, callers (set_options,
//                                                   set/reset_response_status)
//   model_mutex      model, status_seq, home_done,  reader (commands, requests, HomeDone acks),
//                    last_tick                      ticker (tick, telemetry), callers (state, hand)
//   response_mutex   delayed_responses              reader (queues), ticker (sends when due)
//   port_mutex       port, its generation, device,  reader (read), every writer, callers
//                    link                           (device, unplug, replug, set_link)
//   the FrameLog's   received frames and bytes      reader (records), callers (received, wait_for)
struct VirtualArm::Impl {
  explicit Impl(const SimOptions& initial, ChosenPhysics chosen);
  ~Impl();

  MujocoPhysics& physical(const char* what) const;

  // Everything that leaves the simulator goes through here, whole frames under port_mutex.
  void write_bytes(std::span<const uint8_t> bytes);
  void write_frame(uint16_t cmd, const uint8_t* payload, size_t len);
  template <class Packet>
  void write_packet(const Packet& packet) {
    write_frame(Packet::cmd, reinterpret_cast<const uint8_t*>(&packet), sizeof packet);
  }

  void reader_loop();
  void ticker_loop();
  void wake_reader() const;

  void on_frame(uint16_t cmd, const uint8_t* payload, size_t len, Clock::time_point arrival);
  void handle_request(uint16_t cmd, const uint8_t* payload, size_t len);
  Response answer(uint16_t cmd, const uint8_t* payload, size_t len, std::optional<uint8_t> forced_status);
  void acknowledge_home_done(uint32_t request_id);

  uint64_t firmware_us(Clock::time_point now) const;
  void send_telemetry(Clock::time_point tick);  // the status of the tick due at `tick`
  void send_late_statuses(Clock::time_point before);
  void send_due_responses(Clock::time_point now);
  void send_home_done(Clock::time_point now);

  const Clock::time_point started = Clock::now();
  const double firmware_rate;  // firmware µs per host µs

  std::deque<LateStatus> late_statuses;  // the ticker's own, in stamp order

  mutable std::mutex behaviour_mutex;
  SimOptions options;
  FaultDice dice;
  std::unordered_map<uint16_t, uint8_t> forced_status;

  // Fixed for the arm's life: the physical model, when the arm runs it, inside `model`.
  MujocoPhysics* const mujoco;
  const std::string physics_note;

  mutable std::mutex model_mutex;
  ArmModel model;
  uint32_t status_seq = 0;
  Clock::time_point last_tick = started;  // the instant of the tick the model's state comes from
  uint32_t next_home_done_id = kFirstHomeDoneId;
  std::optional<HomeDone> home_done;

  std::mutex response_mutex;
  std::deque<DelayedResponse> delayed_responses;

  mutable std::mutex port_mutex;
  // Null while unplugged.
  std::unique_ptr<PseudoTerminal> port;
  // Goes up whenever port is removed or replaced, so the reader can tell that a descriptor it
  // noted earlier is no longer the current one.
  uint64_t port_generation = 0;
  // Keeps the last path while unplugged, until replug() sets a new one.
  std::string device;
  std::optional<DeviceLink> link;

  FrameLog log;

  mutable std::mutex lateness_mutex;  // the ticker, callers (tick_lateness_us)
  std::array<float, kLatenessSamples> lateness_us{};
  uint64_t ticks_measured = 0;

  std::atomic<bool> running{true};
  int wake_fd = -1;
  std::thread reader;
  std::thread ticker;
};

VirtualArm::Impl::Impl(const SimOptions& initial, ChosenPhysics chosen)
    : firmware_rate(1 + initial.clock_drift_ppm * 1e-6),
      options(initial),
      dice(initial.seed),
      mujoco(chosen.mujoco),
      physics_note(std::move(chosen.note)),
      model(std::move(chosen.physics)),
      port(std::make_unique<PseudoTerminal>()),
      device(port->device()) {
  wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  reader = std::thread([this] { reader_loop(); });
  ticker = std::thread([this] { ticker_loop(); });
}

VirtualArm::Impl::~Impl() {
  // The flag must be cleared before the wake, or the reader could wake, still see true and go back
  // to waiting. The ticker sees it at its next tick.
  running = false;
  wake_reader();
  reader.join();
  ticker.join();
  ::close(wake_fd);
}

void VirtualArm::Impl::wake_reader() const {
  const uint64_t one = 1;
  // The result can be ignored: an eventfd refuses a write only when its counter is full, and then
  // it is readable already.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
}

void VirtualArm::Impl::write_bytes(std::span<const uint8_t> out) {
  std::lock_guard lock(port_mutex);
  // Bytes written while unplugged are dropped silently. The lock also keeps unplug() from
  // destroying the port in the middle of a write.
  if (port) port->write_all(out);
}

void VirtualArm::Impl::write_frame(uint16_t cmd, const uint8_t* payload, size_t len) {
  std::array<uint8_t, kMaxFrameSize> frame;
  const size_t size = build_frame(cmd, payload, len, 0, frame.data());
  {
    std::lock_guard lock(behaviour_mutex);
    // Applied to the finished frame, so build_frame does not take the damage into account.
    dice.maybe_corrupt({frame.data(), size}, options.corrupt);
  }
  write_bytes({frame.data(), size});
}

// ---- receiving ----

void VirtualArm::Impl::reader_loop() {
  CatalogueFrameParser parser;
  uint64_t parser_generation = 0;
  std::array<uint8_t, kReadChunk> chunk;
  while (running) {
    int fd;
    uint64_t generation;
    {
      std::lock_guard lock(port_mutex);
      // The lock covers only this snapshot, so writers are not held up during the poll. While
      // unplugged fd is -1, which poll ignores, and only the wake or the time-out ends the wait.
      fd = port ? port->master() : -1;
      generation = port_generation;
    }
    // Bytes of a half-received frame die with the old device.
    if (generation != parser_generation) {
      parser = CatalogueFrameParser{};
      parser_generation = generation;
    }
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, kReadPollMs) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      // Reading resets the counter; otherwise every later poll would return at once. The loop then
      // takes a new snapshot of the port.
      [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
      continue;
    }
    if (!(fds[1].revents & POLLIN)) {
      // A hang-up without data cannot happen while we hold the slave open, but
      // must not turn into a busy loop if it does.
      if (fds[1].revents) std::this_thread::sleep_for(kTick);
      continue;
    }
    ssize_t n;
    {
      std::lock_guard lock(port_mutex);
      // Once unplugged, the descriptor is closed and its number may already belong to something
      // else. Checking and reading under one lock leaves no gap for that, and the lock is held
      // only briefly because the master is non-blocking.
      if (generation != port_generation) continue;  // unplugged while polling
      n = ::read(fd, chunk.data(), chunk.size());
    }
    if (n <= 0) continue;
    const Clock::time_point arrival = Clock::now();
    log.record_bytes({chunk.data(), size_t(n)});
    // One read may complete several frames, which then share an arrival time, or none; the parser
    // keeps a partial frame for the next read. No lock is held here, as on_frame takes its own.
    parser.feed(chunk.data(), size_t(n), [&](uint16_t cmd, const uint8_t* payload, size_t len) {
      on_frame(cmd, payload, len, arrival);
    });
  }
}

void VirtualArm::Impl::on_frame(uint16_t cmd, const uint8_t* payload, size_t len, Clock::time_point arrival) {
  // Logged before it takes effect, so a test woken by wait_for may look at the model before the
  // command has been applied. Requests lost to the drop option are in the log too.
  log.record_frame(cmd, {payload, len}, arrival);

  if (cmd == AckPacket::cmd) {
    AckPacket ack;
    std::memcpy(&ack, payload, sizeof ack);
    // The client may confirm a HomeDone with a plain ack or with the full response; either one
    // stops the repeats.
    if (ack.cmd_id == HomeDoneRequestPacket::cmd) acknowledge_home_done(ack.request_id);
  } else if (cmd == HomeDoneResponsePacket::cmd) {
    acknowledge_home_done(read_request_id(payload));
  } else if (is_request_command(cmd)) {
    handle_request(cmd, payload, len);
  } else if (is_streaming_command(cmd)) {
    // Streaming commands get no answer, and the silent and drop options do not touch them.
    std::lock_guard lock(model_mutex);
    model.handle_command(cmd, {payload, len});
  }
}

void VirtualArm::Impl::acknowledge_home_done(uint32_t request_id) {
  std::lock_guard lock(model_mutex);
  // A late acknowledgement of an earlier homing has another id and leaves the pending notice
  // alone.
  if (home_done && home_done->request_id == request_id) home_done.reset();
}

// ---- answering ----

void VirtualArm::Impl::handle_request(uint16_t cmd, const uint8_t* payload, size_t len) {
  // A response has the command number of its request plus one. Without a catalogue entry for it,
  // or without room for a request id, there is nothing to answer with.
  if (PacketCatalogue::size_of(uint16_t(cmd + 1)) == 0 || len < sizeof(uint32_t)) return;
  bool ack_first;
  int copies;
  Clock::duration delay;
  std::optional<uint8_t> forced;
  {
    std::lock_guard lock(behaviour_mutex);
    // A lost request never reached the firmware: it has no effect either.
    if (options.silent || dice.drop_request(options.drop)) return;
    ack_first = options.ack_first;
    delay = std::chrono::milliseconds(std::max(options.reply_delay_ms, 0));
    copies = dice.duplicate_response(options.duplicate) ? 2 : 1;
    if (const auto it = forced_status.find(cmd); it != forced_status.end()) forced = it->second;
  }
  // The request takes effect now, even when its answer is delayed; the status is the one from this
  // moment.
  const Response response = answer(cmd, payload, len, forced);

  if (ack_first) write_packet(AckPacket{read_request_id(payload), cmd, 0});
  // After an ack the response goes through the queue even with no delay, so the ticker sends it on
  // a following tick. Queuing it only after the ack is written keeps the two in order.
  if (ack_first || delay > Clock::duration::zero()) {
    std::lock_guard lock(response_mutex);
    delayed_responses.push_back({Clock::now() + delay, response, copies});
    return;
  }
  // Each copy rolls for corruption by itself, so one may arrive damaged and the other intact.
  for (int i = 0; i < copies; ++i) write_frame(response.cmd, response.payload.data(), response.len);
}

Response VirtualArm::Impl::answer(uint16_t cmd, const uint8_t* payload, size_t len,
                                  std::optional<uint8_t> forced_status) {
  Response response;
  response.cmd = uint16_t(cmd + 1);
  response.len = PacketCatalogue::size_of(response.cmd);
  std::memcpy(response.payload.data(), payload, sizeof(uint32_t));  // request_id

  std::lock_guard lock(model_mutex);
  if (response.cmd == GetMotorFeedbackResponsePacket::cmd) {
    // This response has no status byte to force.
    const MotorFeedbackArray feedback = model.motor_feedback();
    std::memcpy(response.payload.data() + sizeof(uint32_t), &feedback, sizeof feedback);
    return response;
  }
  uint8_t status;
  // A forced error skips the model, so the request has no effect. A forced kStatusOk still runs it
  // and only replaces the status it returned.
  if (forced_status && *forced_status != kStatusOk) {
    status = *forced_status;
  } else {
    status = model.handle_request(cmd, {payload, len});
    if (forced_status) status = kStatusOk;
  }
  // The status is byte 4, right after the four bytes of the request id.
  response.payload[sizeof(uint32_t)] = status;
  return response;
}

// ---- the clock of the firmware ----

void VirtualArm::Impl::ticker_loop() {
  Clock::time_point next = Clock::now();
  RateSchedule arm_status{next};
  RateSchedule gripper_status{next};
  while (running) {
    next += kTick;
    std::this_thread::sleep_until(next);
    const Clock::time_point now = Clock::now();
    if (now - next > kStallResync) next = now;
    // The instant this tick stands for: its physics step is the one due then, however late a
    // loaded host runs it (and catches up after). The statuses are sampled and stamped on these
    // instants, not on now: a stamp from now would date the state by the host's lateness, and a
    // schedule on now would leave out the statuses of the ticks run back to back, so that one
    // status spans many ticks of changing torque. Either way an observer integrating the
    // reported torques over the stamps' spacing would see motion the torques did not make.
    const Clock::time_point tick = next;

    {
      std::lock_guard lock(model_mutex);
      if (model.tick()) home_done = HomeDone{next_home_done_id++, now};
      last_tick = tick;
    }
    double status_hz, gripper_hz;
    {
      std::lock_guard lock(behaviour_mutex);
      status_hz = options.status_hz;
      gripper_hz = options.gripper_hz;
    }
    if (arm_status.take(tick, status_hz)) send_telemetry(tick);
    if (gripper_status.take(tick, gripper_hz)) {
      GripperStatus status;
      {
        std::lock_guard lock(model_mutex);
        status = model.gripper_status();
      }
      write_packet(status);
    }
    send_due_responses(now);
    send_home_done(now);

    const float late = std::chrono::duration<float, std::micro>(Clock::now() - next).count();
    {
      std::lock_guard lock(lateness_mutex);
      lateness_us[ticks_measured++ % kLatenessSamples] = late;
    }
    send_late_statuses(next + kTick);
  }
}

uint64_t VirtualArm::Impl::firmware_us(Clock::time_point now) const {
  return uint64_t(std::chrono::duration<double, std::micro>(now - started).count() * firmware_rate);
}

void VirtualArm::Impl::send_telemetry(Clock::time_point tick) {
  ArmStatus status;
  {
    std::lock_guard lock(model_mutex);
    status = model.status();
    status.seq = status_seq++;
  }
  status.timestamp_us = firmware_us(tick);
  double delay_s;
  {
    std::lock_guard lock(behaviour_mutex);
    delay_s = dice.send_delay(options.status_jitter_ms * 1e-3);
  }
  if (delay_s == 0 && late_statuses.empty()) {
    write_packet(status);
    return;
  }
  // A status never overtakes an earlier one, as on a serial link.
  Clock::time_point due =
      tick + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay_s));
  if (!late_statuses.empty()) due = std::max(due, late_statuses.back().due);
  late_statuses.push_back({due, status});
}

// Those due before the next tick leave at their instant, the ticker sleeping until each (after
// its lateness is taken, so that the delays do not count as the tick's).
void VirtualArm::Impl::send_late_statuses(Clock::time_point before) {
  while (!late_statuses.empty() && late_statuses.front().due < before && running) {
    std::this_thread::sleep_until(late_statuses.front().due);
    write_packet(late_statuses.front().status);
    late_statuses.pop_front();
  }
}

void VirtualArm::Impl::send_due_responses(Clock::time_point now) {
  // Due entries are moved out first and sent after the lock is released, because write_frame takes
  // two other locks.
  std::vector<DelayedResponse> due;
  {
    std::lock_guard lock(response_mutex);
    // Kept in arrival order; a later request may carry a shorter delay, so every entry is checked.
    for (auto it = delayed_responses.begin(); it != delayed_responses.end();) {
      if (it->due <= now) {
        due.push_back(*it);
        it = delayed_responses.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const DelayedResponse& entry : due)
    for (int i = 0; i < entry.copies; ++i)
      write_frame(entry.response.cmd, entry.response.payload.data(), entry.response.len);
}

void VirtualArm::Impl::send_home_done(Clock::time_point now) {
  uint32_t request_id;
  {
    std::lock_guard lock(model_mutex);
    if (!home_done || now < home_done->due) return;
    request_id = home_done->request_id;
    // The id stays the same for each repeat, so acknowledging any one of them ends the series.
    // Repeats go on while unplugged, though nobody receives them.
    home_done->due = now + kHomeDoneRepeat;
  }
  write_packet(HomeDoneRequestPacket{request_id, 0});
}

// ---- the public face ----

VirtualArm::VirtualArm(SimOptions options)
    : impl_(std::make_unique<Impl>(options, choose_physics(options))) {}
VirtualArm::~VirtualArm() = default;

std::string VirtualArm::device() const {
  std::lock_guard lock(impl_->port_mutex);
  return impl_->device;
}

void VirtualArm::set_options(const SimOptions& options) {
  std::lock_guard lock(impl_->behaviour_mutex);
  if (options.seed != impl_->options.seed) impl_->dice.reseed(options.seed);
  const SimOptions fixed = impl_->options;
  impl_->options = options;
  impl_->options.physics = fixed.physics;
  impl_->options.scene = fixed.scene;
  impl_->options.clock_drift_ppm = fixed.clock_drift_ppm;
}

SimOptions VirtualArm::options() const {
  std::lock_guard lock(impl_->behaviour_mutex);
  return impl_->options;
}

std::vector<ReceivedFrame> VirtualArm::received() const {
  return impl_->log.frames();
}

std::vector<uint8_t> VirtualArm::received_bytes() const {
  return impl_->log.bytes();
}

void VirtualArm::clear_received() {
  impl_->log.clear();
}

std::vector<ReceivedFrame> VirtualArm::wait_for(uint16_t cmd, size_t count,
                                                std::chrono::milliseconds timeout) const {
  return impl_->log.wait_for(cmd, count, timeout);
}

void VirtualArm::set_response_status(uint16_t request_cmd, uint8_t status) {
  std::lock_guard lock(impl_->behaviour_mutex);
  // Stays in force for later requests of this command until reset. Answers already queued keep the
  // status they have.
  impl_->forced_status[request_cmd] = status;
}

void VirtualArm::reset_response_status(uint16_t request_cmd) {
  std::lock_guard lock(impl_->behaviour_mutex);
  impl_->forced_status.erase(request_cmd);
}

void VirtualArm::send_frame(uint16_t cmd, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame(payload.size() + kFrameOverhead);
  build_frame(cmd, payload.data(), payload.size(), 0, frame.data());
  // Goes straight to write_bytes, so the corrupt option does not apply. The buffer is sized from
  // the payload, not from the fixed frame size.
  impl_->write_bytes(frame);
}

void VirtualArm::send_raw(std::span<const uint8_t> bytes) {
  impl_->write_bytes(bytes);
}

void VirtualArm::unplug() {
  {
    std::lock_guard lock(impl_->port_mutex);
    if (!impl_->port) return;
    impl_->port.reset();
    ++impl_->port_generation;
    if (impl_->link) impl_->link->remove();
  }
  // Makes the reader drop its old descriptor now rather than at the end of its poll.
  impl_->wake_reader();
}

void VirtualArm::replug() {
  unplug();
  // Opened before taking the lock; if this throws, the arm is left unplugged.
  auto fresh = std::make_unique<PseudoTerminal>();
  {
    std::lock_guard lock(impl_->port_mutex);
    impl_->device = fresh->device();
    impl_->port = std::move(fresh);
    ++impl_->port_generation;
    if (impl_->link) impl_->link->point_to(impl_->device);
  }
  impl_->wake_reader();
}

bool VirtualArm::plugged() const {
  std::lock_guard lock(impl_->port_mutex);
  return impl_->port != nullptr;
}

void VirtualArm::set_link(const std::string& path) {
  std::lock_guard lock(impl_->port_mutex);
  // Destroying the old DeviceLink removes its symlink if that still names our device.
  impl_->link.reset();
  if (path.empty()) return;
  impl_->link.emplace(path);
  // While unplugged the path is only remembered, and replug() creates the link.
  if (impl_->port) impl_->link->point_to(impl_->device);
}

void VirtualArm::hand(size_t motor, double target, double stiffness) {
  std::lock_guard lock(impl_->model_mutex);
  impl_->model.set_hand(motor, Hand{target, stiffness});
}

void VirtualArm::release(size_t motor) {
  hand(motor, 0, 0);
}

void VirtualArm::wall(size_t motor, double position, double stiffness) {
  std::lock_guard lock(impl_->model_mutex);
  impl_->model.set_wall(motor, position, stiffness);
}

const char* VirtualArm::physics() const {
  return impl_->model.physics().name();
}

std::string VirtualArm::physics_note() const {
  return impl_->physics_note;
}

MujocoPhysics& VirtualArm::Impl::physical(const char* what) const {
  if (!mujoco) throw std::logic_error(std::string(what) + " needs the physical model (--physics mujoco)");
  return *mujoco;
}

#ifdef MOVREK_HAVE_MUJOCO
Pose VirtualArm::pose(const std::string& body_or_site) const {
  MujocoPhysics& physics = impl_->physical("pose");
  std::lock_guard lock(impl_->model_mutex);
  return physics.pose(body_or_site);
}

SceneSnapshot VirtualArm::snapshot(std::span<const std::string> joints,
                                   std::span<const std::string> bodies_or_sites) const {
  MujocoPhysics& physics = impl_->physical("snapshot");
  SceneSnapshot taken;
  std::lock_guard lock(impl_->model_mutex);  // no step between the values
  for (const std::string& joint : joints) taken.joints.push_back(physics.joint_position(joint));
  for (const std::string& name : bodies_or_sites) taken.poses.push_back(physics.pose(name));
  return taken;
}

std::vector<Contact> VirtualArm::contacts() const {
  MujocoPhysics& physics = impl_->physical("contacts");
  std::lock_guard lock(impl_->model_mutex);
  return physics.contacts();
}

void VirtualArm::push(const std::string& body, const std::array<double, 3>& force, double seconds) {
  MujocoPhysics& physics = impl_->physical("push");
  std::lock_guard lock(impl_->model_mutex);
  physics.push(body, force, seconds);
}

void VirtualArm::place_object(const Pose& pose) {
  MujocoPhysics& physics = impl_->physical("place_object");
  std::lock_guard lock(impl_->model_mutex);
  physics.place_object(pose);
}

const mjModel* VirtualArm::model() const {
  return impl_->mujoco ? impl_->mujoco->model_for_rendering() : nullptr;
}

bool VirtualArm::copy_scene_state(SceneState& out) const {
  if (!impl_->mujoco) return false;
  impl_->mujoco->copy_scene_state(out);
  return true;
}
#else
Pose VirtualArm::pose(const std::string&) const {
  impl_->physical("pose");
  return {};
}

SceneSnapshot VirtualArm::snapshot(std::span<const std::string>, std::span<const std::string>) const {
  impl_->physical("snapshot");
  return {};
}

std::vector<Contact> VirtualArm::contacts() const {
  impl_->physical("contacts");
  return {};
}

void VirtualArm::push(const std::string&, const std::array<double, 3>&, double) {
  impl_->physical("push");
}

void VirtualArm::place_object(const Pose&) {
  impl_->physical("place_object");
}

const mjModel* VirtualArm::model() const {
  return nullptr;
}

bool VirtualArm::copy_scene_state(SceneState&) const {
  return false;
}
#endif

std::vector<float> VirtualArm::tick_lateness_us() const {
  std::lock_guard lock(impl_->lateness_mutex);
  const uint64_t count = std::min<uint64_t>(impl_->ticks_measured, kLatenessSamples);
  std::vector<float> samples;
  samples.reserve(count);
  for (uint64_t i = impl_->ticks_measured - count; i < impl_->ticks_measured; ++i)
    samples.push_back(impl_->lateness_us[i % kLatenessSamples]);
  return samples;
}

ArmStatus VirtualArm::arm_status() const {
  std::lock_guard lock(impl_->model_mutex);
  ArmStatus status = impl_->model.status();
  status.seq = impl_->status_seq;
  status.timestamp_us = impl_->firmware_us(impl_->last_tick);
  return status;
}

std::chrono::steady_clock::time_point VirtualArm::firmware_zero() const {
  return impl_->started;
}

bool VirtualArm::session_active() const {
  std::lock_guard lock(impl_->model_mutex);
  return impl_->model.session_active();
}

MotorControlMode VirtualArm::control_mode(size_t joint) const {
  std::lock_guard lock(impl_->model_mutex);
  return impl_->model.control_mode(joint);
}

bool VirtualArm::motors_enabled() const {
  std::lock_guard lock(impl_->model_mutex);
  return impl_->model.motors_enabled();
}

bool VirtualArm::homing() const {
  std::lock_guard lock(impl_->model_mutex);
  return impl_->model.homing();
}

}  // namespace movrek::sim
