// The telemetry stream in Python: records come out as rows of a NumPy structured array whose
// dtype is the TelemetryRecord itself, and each kind's dtype views those rows with the record's
// own field names. Waiting releases the interpreter lock (without_gil: safe in a daemon thread at
// exit); so does the pump, a thread that copies the stream into a file descriptor (a pipe to a
// recording process) without ever taking it.
#include <fcntl.h>
#include <poll.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <movrek/usb/telemetry_stream.hpp>

#include "conversions.hpp"
#include "gil.hpp"
#include "native.hpp"

namespace movrek::python {
namespace {

using usb::TelemetryRecord;

struct Field {
  const char* name;
  py::object format;
  size_t offset;
};

py::dtype dtype_of(const std::vector<Field>& fields, size_t itemsize) {
  py::list names, formats, offsets;
  for (const auto& field : fields) {
    names.append(field.name);
    formats.append(field.format);
    offsets.append(field.offset);
  }
  py::dict description;
  description["names"] = names;
  description["formats"] = formats;
  description["offsets"] = offsets;
  description["itemsize"] = itemsize;
  return py::dtype::from_args(description);
}

py::object scalar(const char* format) {
  return py::str(format);
}
py::object joints(const char* format) {
  return py::make_tuple(py::str(format), py::make_tuple(usb::kJointCount));
}

#define FIELD(Packet, member, format)              \
  Field {                                          \
#member, format, offsetof(usb::Packet, member) \
  }

// The fields of each record, at their offsets in the packed wire image; reserved bytes are left out.
std::vector<Field> gripper_status_fields() {
  return {FIELD(GripperStatus, q, scalar("<f4")), FIELD(GripperStatus, dq, scalar("<f4")),
          FIELD(GripperStatus, tau, scalar("<f4")), FIELD(GripperStatus, temp_c, scalar("<f4")),
          FIELD(GripperStatus, enabled, scalar("u1"))};
}

std::vector<Field> arm_status_fields() {
  return {FIELD(ArmStatus, mode, scalar("u1")),
          FIELD(ArmStatus, seq, scalar("<u4")),
          FIELD(ArmStatus, timestamp_us, scalar("<u8")),
          FIELD(ArmStatus, q, joints("<f4")),
          FIELD(ArmStatus, dq, joints("<f4")),
          FIELD(ArmStatus, tau, joints("<f4")),
          Field{"gripper", dtype_of(gripper_status_fields(), sizeof(usb::GripperStatus)),
                offsetof(usb::ArmStatus, gripper)}};
}

std::vector<Field> mit_command_fields() {
  return {
      FIELD(JointCommandPacket, q, joints("<f4")),   FIELD(JointCommandPacket, dq, joints("<f4")),
      FIELD(JointCommandPacket, tau, joints("<f4")), FIELD(JointCommandPacket, kp, joints("<f4")),
      FIELD(JointCommandPacket, kd, joints("<f4")),  FIELD(JointCommandPacket, dt_us, scalar("<u4")),
      FIELD(JointCommandPacket, seq, scalar("<u2")), FIELD(JointCommandPacket, control_mode, scalar("u1"))};
}

std::vector<Field> posvel_command_fields() {
  return {FIELD(JointPosVelCommandPacket, q, joints("<f4")),
          FIELD(JointPosVelCommandPacket, dq, joints("<f4")),
          FIELD(JointPosVelCommandPacket, enabled_mask, scalar("u1")),
          FIELD(JointPosVelCommandPacket, seq, scalar("<u2"))};
}

std::vector<Field> velocity_command_fields() {
  return {FIELD(JointVelocityCommandPacket, dq, joints("<f4")),
          FIELD(JointVelocityCommandPacket, enabled_mask, scalar("u1")),
          FIELD(JointVelocityCommandPacket, seq, scalar("<u2"))};
}

std::vector<Field> hybrid_command_fields() {
  return {FIELD(JointHybridCommandPacket, q, joints("<f4")),
          FIELD(JointHybridCommandPacket, dq_limit, joints("<f4")),
          FIELD(JointHybridCommandPacket, current_limit_norm, joints("<f4")),
          FIELD(JointHybridCommandPacket, enabled_mask, scalar("u1")),
          FIELD(JointHybridCommandPacket, seq, scalar("<u2"))};
}

std::vector<Field> gripper_command_fields() {
  return {FIELD(GripperCommandPacket, q, scalar("<f4")),
          FIELD(GripperCommandPacket, dq, scalar("<f4")),
          FIELD(GripperCommandPacket, tau, scalar("<f4")),
          FIELD(GripperCommandPacket, kp, scalar("<f4")),
          FIELD(GripperCommandPacket, kd, scalar("<f4")),
          FIELD(GripperCommandPacket, dt_us, scalar("<u4")),
          FIELD(GripperCommandPacket, seq, scalar("<u2")),
          FIELD(GripperCommandPacket, control_mode, scalar("u1"))};
}

std::vector<Field> emergency_stop_fields() {
  return {FIELD(EmergencyStopPacket, reason, scalar("u1"))};
}

std::vector<Field> output_discarded_fields() {
  return {FIELD(OutputDiscarded, frames, scalar("<u4")), FIELD(OutputDiscarded, bytes, scalar("<u4"))};
}

std::vector<Field> contact_estimate_fields() {
  return {FIELD(ContactEstimate, status_number, scalar("<u8")),
          FIELD(ContactEstimate, timestamp_us, scalar("<u8")),
          FIELD(ContactEstimate, external_torque, joints("<f4")),
          FIELD(ContactEstimate, lower, joints("<f4")),
          FIELD(ContactEstimate, upper, joints("<f4")),
          FIELD(ContactEstimate, contact_mask, scalar("u1")),
          FIELD(ContactEstimate, collision_mask, scalar("u1"))};
}

#undef FIELD

// One record kind's rows: the record's number and time, then its own fields inside the payload.
py::dtype row_dtype(std::vector<Field> payload_fields) {
  std::vector<Field> fields{{"number", scalar("<u8"), offsetof(TelemetryRecord, number)},
                            {"host_time_ns", scalar("<i8"), offsetof(TelemetryRecord, host_time_ns)}};
  for (auto& field : payload_fields) {
    field.offset += offsetof(TelemetryRecord, payload);
    fields.push_back(std::move(field));
  }
  return dtype_of(fields, sizeof(TelemetryRecord));
}

py::dtype record_dtype() {
  const std::string payload = "V" + std::to_string(usb::kStreamPayloadSize);
  return dtype_of({{"number", scalar("<u8"), offsetof(TelemetryRecord, number)},
                   {"host_time_ns", scalar("<i8"), offsetof(TelemetryRecord, host_time_ns)},
                   {"cmd", scalar("<u2"), offsetof(TelemetryRecord, cmd)},
                   {"size", scalar("<u2"), offsetof(TelemetryRecord, size)},
                   {"payload", py::str(payload), offsetof(TelemetryRecord, payload)}},
                  sizeof(TelemetryRecord));
}

py::dict kinds() {
  py::dict kinds;
  const auto add = [&](const char* name, uint16_t cmd, std::vector<Field> fields) {
    kinds[name] = py::make_tuple(cmd, row_dtype(std::move(fields)));
  };
  add("arm_status", usb::ArmStatus::cmd, arm_status_fields());
  add("gripper_status", usb::GripperStatus::cmd, gripper_status_fields());
  add("mit_command", usb::JointCommandPacket::cmd, mit_command_fields());
  add("posvel_command", usb::JointPosVelCommandPacket::cmd, posvel_command_fields());
  add("velocity_command", usb::JointVelocityCommandPacket::cmd, velocity_command_fields());
  add("hybrid_command", usb::JointHybridCommandPacket::cmd, hybrid_command_fields());
  add("gripper_command", usb::GripperCommandPacket::cmd, gripper_command_fields());
  add("emergency_stop", usb::EmergencyStopPacket::cmd, emergency_stop_fields());
  // Not a wire record: output discarded unread ahead of an emergency stop, whose command frames
  // the records before it showed as written.
  add("output_discarded", usb::OutputDiscarded::cmd, output_discarded_fields());
  // Not a wire record: the contact observer's estimate for one ArmStatus, where one runs.
  add("contact_estimate", usb::ContactEstimate::cmd, contact_estimate_fields());
  return kinds;
}

// A reader with its own buffer; read() hands out a fresh array of what it copied.
class Reader {
 public:
  Reader(py::object arm, size_t capacity) : arm_(std::move(arm)), reader_(arm_of(arm_)), buffer_(capacity) {
    if (capacity == 0) throw py::value_error("capacity must be at least 1");
  }

  py::tuple read(double timeout_seconds) {
    const auto timeout = usb::python::seconds_to_timeout(timeout_seconds);
    const auto batch = without_gil([&] { return reader_.read(buffer_, timeout); });
    py::array records(record_dtype_, std::vector<py::ssize_t>{py::ssize_t(batch.count)});
    std::memcpy(records.mutable_data(), buffer_.data(), batch.count * sizeof(TelemetryRecord));
    return py::make_tuple(records, batch.lost);
  }

  uint64_t lost() const { return reader_.lost(); }

 private:
  py::object arm_;  // keeps the Arm alive while the reader is
  usb::TelemetryReader reader_;
  std::vector<TelemetryRecord> buffer_;
  py::dtype record_dtype_ = record_dtype();
};

// Copies the stream into a file descriptor (a pipe to a recording process) from a thread of its
// own, until stopped or until the descriptor refuses (the reading process has gone). It takes
// what the stream holds every `pace`, so it wakes tens of times a second rather than once per
// record (the reading process's cost per wake-up is what the pace trades against its latency),
// and keeps in memory whatever the pipe cannot take yet: a reader that falls behind for a while
// (a writer process run only on idle CPU time, on a busy machine) loses nothing, up to
// kBacklogLimit bytes.
class Pump {
 public:
  static constexpr size_t kBacklogLimit = size_t(512) << 20;

  Pump(py::object arm, int fd, double pace_seconds)
      : arm_(std::move(arm)),
        reader_(arm_of(arm_)),
        fd_(fd),
        pace_(usb::python::seconds_to_timeout(pace_seconds)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~Pump() { finish(); }

  py::dict stop() {
    without_gil([&] { finish(); });
    py::dict summary;
    summary["records"] = records_.load();
    summary["lost"] = reader_.lost() + overflowed_;
    summary["error"] = error_ == 0 ? py::object(py::none()) : py::object(py::str(std::strerror(error_)));
    return summary;
  }

 private:
  void finish() {
    // A forked child has a copy of the handle but no thread behind it; joining would wait for ever.
    if (::getpid() != owner_) {
      if (thread_.joinable()) thread_.detach();
      return;
    }
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Records read after stop() was called still go out, and stop() waits until the reading
  // process has taken everything: nothing taken from the stream is lost.
  void run() {
    std::vector<TelemetryRecord> records(usb::kStreamCapacity);
    for (;;) {
      const bool last = stopping_;
      const auto batch =
          reader_.read(records, last ? std::chrono::milliseconds(0) : std::chrono::milliseconds(100));
      keep(records.data(), batch.count);
      if (!send(last)) return;
      if (last && batch.count == 0) return;
      if (batch.count > 0 && !last) std::this_thread::sleep_for(pace_);  // let the next batch gather
    }
  }

  void keep(const TelemetryRecord* records, size_t count) {
    const size_t bytes = count * sizeof(TelemetryRecord);
    if (backlog_.size() - sent_ + bytes > kBacklogLimit) {
      overflowed_ += count;
      return;
    }
    const auto* first = reinterpret_cast<const uint8_t*>(records);
    backlog_.insert(backlog_.end(), first, first + bytes);
    records_ += count;
  }

  // Writes what the pipe takes now, or, with `drain`, everything (waiting for room).
  bool send(bool drain) {
    while (sent_ < backlog_.size()) {
      const ssize_t written = ::write(fd_, backlog_.data() + sent_, backlog_.size() - sent_);
      if (written > 0) {
        sent_ += size_t(written);
      } else if (written < 0 && errno == EAGAIN) {
        if (!drain) break;
        pollfd room{fd_, POLLOUT, 0};
        ::poll(&room, 1, -1);
      } else if (!(written < 0 && errno == EINTR)) {
        error_ = errno;
        return false;
      }
    }
    if (sent_ == backlog_.size() || sent_ > backlog_.size() / 2) {
      backlog_.erase(backlog_.begin(), backlog_.begin() + std::ptrdiff_t(sent_));
      sent_ = 0;
    }
    return true;
  }

  py::object arm_;
  usb::TelemetryReader reader_;
  int fd_;
  std::chrono::milliseconds pace_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> records_{0};
  // The pump thread's own until stop() has joined it.
  std::vector<uint8_t> backlog_;
  size_t sent_ = 0;
  uint64_t overflowed_ = 0;
  int error_ = 0;
  const pid_t owner_ = ::getpid();
  std::thread thread_;
};

// Calls emergencyStop() on the Arm for what a process asks over a pipe (the live view's server,
// for its clients), from a thread of its own that never takes the interpreter lock: a stop goes
// out however busy the program's interpreter is. Each byte read is one request; the thread ends
// when every copy of the pipe's writing end is closed (the server has exited), or at once when
// the relay is dropped without join(): at the interpreter's exit the server is still running
// (its input ends only with the program), so waiting for it there would never end.
class StopRelay {
 public:
  StopRelay(py::object arm, int fd)
      : arm_(std::move(arm)), client_(arm_of(arm_)), fd_(fd), quit_(::eventfd(0, EFD_CLOEXEC)) {
    if (quit_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { run(); });
  }
  ~StopRelay() {
    if (::getpid() == owner_) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t woken = ::write(quit_, &one, sizeof one);  // a counter far from full
    }
    finish();
    ::close(quit_);
  }

  uint64_t join() {
    without_gil([&] { finish(); });
    return requests_;
  }

  uint64_t requests() const { return requests_; }

 private:
  void run() {
    char bytes[64];
    for (;;) {
      pollfd ready[2] = {{fd_, POLLIN, 0}, {quit_, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready[1].revents != 0) return;
      const ssize_t got = ::read(fd_, bytes, sizeof bytes);
      if (got > 0) {
        client_.emergencyStop();  // once for requests that came together: a stop is a stop
        requests_ += uint64_t(got);
      } else if (!(got < 0 && errno == EINTR)) {
        return;
      }
    }
  }

  void finish() {
    // A forked child has a copy of the handle but no thread behind it; joining would wait for ever.
    if (::getpid() != owner_) {
      if (thread_.joinable()) thread_.detach();
      return;
    }
    if (thread_.joinable()) thread_.join();
  }

  py::object arm_;  // keeps the Arm alive while the relay is
  usb::Arm& client_;
  int fd_;
  int quit_;  // written when the relay is dropped
  std::atomic<uint64_t> requests_{0};
  const pid_t owner_ = ::getpid();
  std::thread thread_;
};

}  // namespace

void bind_stream(py::module_& module) {
  module.attr("RECORD") = record_dtype();
  module.attr("KINDS") = kinds();
  module.attr("STREAM_CAPACITY") = usb::kStreamCapacity;

  py::class_<Reader>(module, "TelemetryReader")
      .def(py::init<py::object, size_t>(), py::arg("arm"), py::arg("capacity") = usb::kStreamCapacity,
           "A cursor into the Arm's telemetry stream, starting at the next record.")
      .def("read", &Reader::read, py::arg("timeout"),
           "Records since the last read (at most `capacity`), oldest first, as an array of RECORD rows, "
           "and how many the ring dropped before this reader got to them. Waits up to `timeout` seconds "
           "for one, without the interpreter lock.")
      .def_property_readonly("lost", &Reader::lost, "Records lost since the reader was made.");

  py::class_<Pump>(module, "RecordPump")
      .def(py::init<py::object, int, double>(), py::arg("arm"), py::arg("fd"), py::arg("pace") = 0.02,
           "Starts a thread that writes every record of the Arm's stream from now on, as raw RECORD rows, "
           "to the file descriptor `fd` (made non-blocking; what it cannot take yet waits in memory), the "
           "records gathered over `pace` seconds at a time. The caller keeps it open until stop().")
      .def("stop", &Pump::stop,
           "Writes what is left (waiting until the reading end has taken it), stops the thread and returns "
           "{'records', 'lost', 'error'}; 'error' is None unless a write failed (the reading end closed). A "
           "forked child's copy has no thread: dropping it there joins nothing.");

  py::class_<StopRelay>(module, "StopRelay")
      .def(py::init<py::object, int>(), py::arg("arm"), py::arg("fd"),
           "Starts a thread that calls the Arm's emergency_stop() for every byte it reads from the file "
           "descriptor `fd`, without the interpreter lock, until the writing end closes.")
      .def("join", &StopRelay::join,
           "Waits until the writing end has closed and the thread has ended; returns the requests it read.")
      .def_property_readonly("requests", &StopRelay::requests, "Stop requests read so far.");

  module.def(
      "command_counts",
      [](py::handle arm) {
        const auto counts = usb::commandCounts(arm_of(arm));
        py::dict result;
        result["written"] = counts.written;
        result["replaced"] = counts.replaced;
        result["dropped"] = counts.dropped;
        return result;
      },
      py::arg("arm"),
      "Commands written to the port, joint commands replaced by a newer one before they were written, and "
      "command frames the port did not take, since the Arm was made.");
}

}  // namespace movrek::python
