"""The live view's server: a process of its own that reads raw telemetry-stream records from its
standard input (the native pump's pipe) and serves them to Foxglove over Foxglove's WebSocket
protocol, with Foxglove's own SDK (`foxglove-sdk`). The SDK's binding takes the interpreter lock
for every message, which is why this runs here and not in the program that drives the arm.

    python -m movrek.view.server --host 127.0.0.1 --port 8765 [--notes-fd N] [--stop-fd N] [--rate HZ]
                                 [--cameras-fd N --cameras NAME ...]

It prints `listening PORT` once it listens, and a summary (one JSON line) when its input ends.
With --notes-fd, it also serves what the program notes beside the stream, one JSON line each
({"topic": "link", "message": {...}}): the link's state and the motors' feedback, on the NOTES
channels.
With --cameras-fd, it serves the frames the cameras' capture process (movrek.cameras) writes
there, for the cameras NAME ... in their order, as a recording holds them.
With --stop-fd, clients may publish on `emergency_stop` or `/emergency_stop`; each such message
writes one byte to that descriptor, a pipe to a native thread of the program that calls the Arm's
emergencyStop(). Each request and its outcome (whether the arm reported its emergency stop within
STOP_REPORT_SECONDS) is logged on standard error and sent to the clients as a status message; a
client's message on any other channel is answered with a status message saying it was not taken."""

from __future__ import annotations

import argparse
import json
import os
import select
import signal
import sys
import threading
import time
from typing import Any

import numpy as np

from ..cartesian import link_frames, load_model
from ..clock import ArmClock
from ..firmware import FirmwareMode, firmware_mode_name
from ..recording import cdr
from ..cameras import FrameRecords
from ..recording.ros2_bag import CONTACT_ESTIMATE, FrameRow, camera_kind, contact_levels, live_view_topics, topics_of
from ..stream import ARM_STATUS, KINDS, WholeRows, by_kind
from . import CONTACT_TOPIC, NOTES, STATE_TOPIC, STOP_TOPICS, TF_TOPIC, URDF_URL, topic

try:
    import foxglove
    from foxglove import Channel, Schema
    from foxglove.websocket import Capability, ServerListener, StatusLevel
except ImportError:
    sys.exit("movrek view needs Foxglove's SDK: pip install foxglove-sdk")

# Records waiting to be served at most: past this, the oldest are dropped (and counted), so a
# server that falls behind shows the present rather than an ever older past.
BACKLOG_RECORDS = 4096
# Messages a client's connection may hold before the SDK drops the oldest for it.
CLIENT_BACKLOG_MESSAGES = 4096
READ_BYTES = 1 << 20
# A stop request whose outcome is not known yet is looked at this often, records or not (the arm
# may have stopped streaming).
STOP_CHECK_SECONDS = 0.1
STOP_REPORT_SECONDS = 1.0  # how long the arm has to report its emergency stop after a request
STATE_SCHEMA = {
    "type": "object",
    "properties": {
        "seq": {"type": "integer", "description": "the ArmStatus's seq, one state per status"},
        "mode": {"type": "integer", "description": "firmware mode: 0 idle, 1 session, 2 homing, 3 emergency stop"},
        "mode_name": {"type": "string", "description": "the firmware mode's name: idle, session, homing, emergency stop"},
        "emergency_stop": {"type": "boolean"},
        "dropped": {"type": "integer", "description": "records this server dropped so far, having fallen behind"},
    },
}

# Each contact estimate per joint, for the plots: the size of the estimate (what the thresholds judge)
# beside both thresholds, in N·m.
CONTACT_SCHEMA = {
    "type": "object",
    "properties": {
        "status_number": {"type": "integer", "description": "the ArmStatus it was estimated from"},
        "joints": {"type": "array", "items": {"type": "object", "properties": {
            "estimate": {"type": "number", "description": "N·m from outside, signed"},
            "size": {"type": "number", "description": "|estimate|: above lower a contact, above upper a collision"},
            "lower": {"type": "number"}, "upper": {"type": "number"},
            "state": {"type": "string", "description": "none, contact or collision"}}}},
    },
}


# foxglove.FrameTransforms, as JSON: what the 3D panel places the URDF's links by.
FRAME_TRANSFORMS_SCHEMA = {
    "type": "object",
    "properties": {"transforms": {"type": "array", "items": {"type": "object", "properties": {
        "timestamp": {"type": "object", "properties": {"sec": {"type": "integer"}, "nsec": {"type": "integer"}}},
        "parent_frame_id": {"type": "string"}, "child_frame_id": {"type": "string"},
        "translation": {"type": "object", "properties": {k: {"type": "number"} for k in "xyz"}},
        "rotation": {"type": "object", "properties": {k: {"type": "number"} for k in "xyzw"}}}}}},
}


class Transforms:
    """Each link's pose relative to its parent, from the arm's model (the URDF the view serves)."""

    def __init__(self) -> None:
        self.model = load_model()
        with open(self.model.urdf_path, "rb") as urdf:
            self.urdf = urdf.read()
        self.pairs = [(parent, child) for parent, child, _ in link_frames(self.model)]

    def asset(self, uri: str) -> bytes | None:
        return self.urdf if uri == URDF_URL else None

    def of(self, q: np.ndarray, gripper: float, log_time: int) -> dict[str, Any]:
        stamp = {"sec": log_time // 1_000_000_000, "nsec": log_time % 1_000_000_000}
        transforms = []
        for (parent, child), pose in zip(self.pairs, self.model.link_poses(q, gripper)):
            x, y, z = pose.position.tolist()
            qx, qy, qz, qw = pose.quaternion().tolist()
            transforms.append({"timestamp": stamp, "parent_frame_id": parent, "child_frame_id": child,
                               "translation": {"x": x, "y": y, "z": z},
                               "rotation": {"x": qx, "y": qy, "z": qz, "w": qw}})
        return {"transforms": transforms}


class Clock:
    """Maps the firmware's timestamp_us onto the host's wall clock (movrek.clock: the line under
    the least delayed statuses, with the arm's drift), so statuses and camera frames pair by when
    they were taken."""

    def __init__(self) -> None:
        self.arm = ArmClock()
        self.wall_minus_monotonic_ns = time.time_ns() - time.monotonic_ns()

    def stamps(self, rows: np.ndarray) -> np.ndarray:
        self.arm.add(rows["timestamp_us"], rows["host_time_ns"])
        return self.arm.to_host_ns(rows["timestamp_us"]) + self.wall_minus_monotonic_ns

    def estimate_stamps(self, rows: np.ndarray) -> np.ndarray:
        """Contact estimates at the instant of the status each was made from, so that they plot
        beside it; before any status, when they were made."""
        if self.arm.fit is None:
            return rows["host_time_ns"] + self.wall_minus_monotonic_ns
        return self.arm.to_host_ns(rows["timestamp_us"]) + self.wall_minus_monotonic_ns


def say(server: Any, text: str, level: Any) -> None:
    """One line on standard error and the same as a status message to every client."""
    print(f"movrek view: {text}", file=sys.stderr, flush=True)
    server.publish_status(text, level)


class StopRequests:
    """The stop requests whose outcome is not known yet: each is settled by the first ArmStatus in
    emergency stop received after it, or by STOP_REPORT_SECONDS passing without one. Requests come
    on the SDK's thread, statuses on the serving one."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.waiting: list[tuple[int, int]] = []  # (client id, time.monotonic_ns() of the request)
        self.server: Any = None

    def add(self, client_id: int) -> None:
        with self.lock:
            self.waiting.append((client_id, time.monotonic_ns()))

    def settle(self, stopped_ns: list[int], now_ns: int) -> None:
        """`stopped_ns`: when the statuses in emergency stop just served were received (the client's
        monotonic clock, as time.monotonic_ns())."""
        with self.lock:
            waiting, self.waiting = self.waiting, []
        still = []
        for client_id, asked_ns in waiting:
            reported = next((t for t in stopped_ns if t >= asked_ns), None)
            if reported is not None:
                say(self.server, f"emergency stop reported by the arm {(reported - asked_ns) / 1e6:.0f} ms after "
                                 f"client {client_id}'s request", StatusLevel.Info)
            elif now_ns - asked_ns >= STOP_REPORT_SECONDS * 1e9:
                say(self.server, f"the arm did not report an emergency stop within {STOP_REPORT_SECONDS:g} s of "
                                 f"client {client_id}'s request", StatusLevel.Error)
            else:
                still.append((client_id, asked_ns))
        with self.lock:
            self.waiting[:0] = still


class Listener(ServerListener):
    """Client publishing: a message on `emergency_stop` or `/emergency_stop` is a stop request, when
    stops are allowed; a message on any other channel is answered (once per channel) that it was not
    taken. A client that subscribes to a note's channel gets its latest note at once (`latch`): the
    link changes seldom, and a client that connects later would otherwise see nothing of it."""

    def __init__(self, stop_fd: int | None, stops: StopRequests) -> None:
        self.stop_fd = stop_fd
        self.stops = stops
        self.topics: dict[tuple[int, int], str] = {}
        self.answered: set[tuple[int, int]] = set()
        self.requests = 0
        self.latch: Any = None

    def on_subscribe(self, client: Any, channel: Any) -> None:
        if self.latch is not None:
            self.latch(channel.topic)

    def on_client_advertise(self, client: Any, channel: Any) -> None:
        self.topics[(client.id, channel.id)] = channel.topic

    def on_client_unadvertise(self, client: Any, client_channel_id: int) -> None:
        self.topics.pop((client.id, client_channel_id), None)
        self.answered.discard((client.id, client_channel_id))

    def on_message_data(self, client: Any, client_channel_id: int, data: bytes) -> None:
        if self.stop_fd is None:
            return
        key = (client.id, client_channel_id)
        name = self.topics.get(key, "")
        if name in STOP_TOPICS:
            os.write(self.stop_fd, b"S")
            self.requests += 1
            self.stops.add(client.id)
            say(self.stops.server, f"emergency stop requested by client {client.id} on {name}", StatusLevel.Warning)
        elif key not in self.answered:
            self.answered.add(key)
            say(self.stops.server, f"client {client.id}'s message on {name or 'an unadvertised channel'} was not "
                                   f"taken: stops go on {' or '.join(STOP_TOPICS)}", StatusLevel.Warning)


class Server:
    def __init__(self, host: str, port: int, stop_fd: int | None, rate_hz: float | None,
                 cameras: list[str] | None = None) -> None:
        self.cameras = list(cameras or [])
        self.topics = live_view_topics(self.cameras)
        self.stops = StopRequests()
        self.listener = Listener(stop_fd, self.stops)
        self.links = Transforms()
        self.server = foxglove.start_server(
            name="movrek", host=host, port=port, server_listener=self.listener, asset_handler=self.links.asset,
            capabilities=[Capability.ClientPublish] if stop_fd is not None else [],
            supported_encodings=["json"], message_backlog_size=CLIENT_BACKLOG_MESSAGES)
        self.ros2 = {ros2.name: Channel(ros2.name, message_encoding="cdr", schema=Schema(
            name=ros2.type, encoding="ros2msg", data=ros2.definition.encode())) for ros2 in self.topics}
        self.state = Channel(STATE_TOPIC, schema=STATE_SCHEMA, message_encoding="json")
        self.contact = Channel(CONTACT_TOPIC, schema=CONTACT_SCHEMA, message_encoding="json")
        self.transforms = Channel(TF_TOPIC, message_encoding="json", schema=Schema(
            name="foxglove.FrameTransforms", encoding="jsonschema", data=json.dumps(FRAME_TRANSFORMS_SCHEMA).encode()))
        self.records = {
            kind: Channel(topic(kind), message_encoding="cdr",
                          schema=Schema(name=cdr.type_name(kind), encoding="ros2msg",
                                        data=cdr.definition(dtype).encode()))
            for kind, (_, dtype) in KINDS.items()}
        self.notes = {name: Channel(topic(name), schema=schema, message_encoding="json")
                      for name, schema in NOTES.items()}
        self.stops.server = self.server
        self.latest_notes: dict[str, tuple[Any, dict[str, Any], int]] = {}  # by topic: channel, message, log time
        self.listener.latch = self._resend_note
        self.clock = Clock()
        self.period_ns = int(1e9 / rate_hz) if rate_hz else 0
        self.last_slot = -1
        self.statuses = 0
        self.dropped = 0

    def serve(self, records: np.ndarray) -> None:
        for kind, rows in by_kind(records):
            if kind == ARM_STATUS and self.period_ns:
                rows = rows[self._kept(rows["host_time_ns"])]
            if not len(rows):
                continue
            if kind == ARM_STATUS:
                stopped = rows["host_time_ns"][rows["mode"] == FirmwareMode.EMERGENCY_STOP]
                self.stops.settle(stopped.tolist(), time.monotonic_ns())
                log_times = self.clock.stamps(rows)
                self._states(rows, log_times)
                # The links of each batch's latest status (a batch every PUMP_PACE_SECONDS).
                latest = rows[-1]
                self.transforms.log(self.links.of(latest["q"], float(latest["gripper"]["q"]), int(log_times[-1])),
                                    log_time=int(log_times[-1]))
                self.statuses += len(rows)
            elif kind == CONTACT_ESTIMATE:
                log_times = self.clock.estimate_stamps(rows)
                self._contacts(rows, log_times)
            else:
                log_times = rows["host_time_ns"] + self.clock.wall_minus_monotonic_ns
            self._topics(kind, rows, log_times)
            self._log(self.records[kind], log_times, cdr.encode(rows))

    def _topics(self, kind: str, rows: Any, log_times: np.ndarray) -> None:
        for ros2 in topics_of(kind, self.topics):
            for chosen, messages in ros2.convert(kind, rows, log_times):
                self._log(self.ros2[ros2.name], log_times[chosen], messages)

    def serve_frames(self, frames: list[tuple[int, int, int, int, int, bytes]]) -> None:
        """Frame records of the capture process, each at its capture instant."""
        for camera, _, capture_ns, width, height, jpeg in frames:
            stamp = np.array([capture_ns + self.clock.wall_minus_monotonic_ns], np.int64)
            self._topics(camera_kind(self.cameras[camera]), [FrameRow(width, height, jpeg)], stamp)

    def _kept(self, host_times: np.ndarray) -> np.ndarray:
        """With --rate: the first status of each period."""
        slots = host_times // self.period_ns
        kept = np.diff(slots, prepend=self.last_slot) != 0
        self.last_slot = int(slots[-1])
        return kept

    def _states(self, rows: np.ndarray, log_times: np.ndarray) -> None:
        for seq, mode, log_time in zip(rows["seq"].tolist(), rows["mode"].tolist(), log_times.tolist()):
            self.state.log({"seq": seq, "mode": mode, "mode_name": firmware_mode_name(mode),
                            "emergency_stop": mode == FirmwareMode.EMERGENCY_STOP, "dropped": self.dropped},
                           log_time=log_time)

    def _contacts(self, rows: np.ndarray, log_times: np.ndarray) -> None:
        for row, log_time in zip(rows, log_times.tolist()):
            estimate, lower, upper = (row[field].tolist() for field in ("external_torque", "lower", "upper"))
            self.contact.log({"status_number": int(row["status_number"]), "joints": [
                {"estimate": estimate[j], "size": abs(estimate[j]), "lower": lower[j], "upper": upper[j], "state": word}
                for j, (_, word) in enumerate(contact_levels(row))]}, log_time=log_time)

    @staticmethod
    def _log(channel: Any, log_times: np.ndarray, messages: np.ndarray) -> None:
        for log_time, message in zip(log_times.tolist(), messages):
            channel.log(message.tobytes(), log_time=log_time)

    def note(self, line: bytes) -> None:
        note = json.loads(line)
        if note.get("topic") in self.notes:
            channel, message, log_time = self.notes[note["topic"]], note["message"], time.time_ns()
            self.latest_notes[topic(note["topic"])] = (channel, message, log_time)
            channel.log(message, log_time=log_time)

    def _resend_note(self, channel_topic: str) -> None:
        """On the SDK's thread, when a client subscribes: the channel's latest note again, as it
        was (the other subscribers get it twice, the same message at the same log time)."""
        if latest := self.latest_notes.get(channel_topic):
            channel, message, log_time = latest
            channel.log(message, log_time=log_time)

    def stop(self) -> None:
        self.server.stop()


def serve(server: Server, source: int, notes: int | None, cameras: int | None = None) -> None:
    """Serves what arrives on `source` until its end, keeping at most BACKLOG_RECORDS waiting,
    and the notes and camera frames that arrive meanwhile."""
    os.set_blocking(source, False)
    inputs = [source, *(extra for extra in (notes, cameras) if extra is not None)]
    rows, pending_notes, frames = WholeRows(), b"", FrameRecords()
    while True:
        ready = select.select(inputs, [], [], STOP_CHECK_SECONDS)[0]
        if notes in ready:
            chunk = os.read(notes, READ_BYTES)
            if not chunk:
                inputs.remove(notes)
            *lines, pending_notes = (pending_notes + chunk).split(b"\n")
            for line in lines:
                server.note(line)
        if cameras in ready:
            chunk = os.read(cameras, READ_BYTES)
            if not chunk:
                inputs.remove(cameras)
            server.serve_frames(list(frames.add(chunk)))
        if source not in ready:
            server.stops.settle([], time.monotonic_ns())  # no statuses: perhaps the arm has stopped streaming
            continue
        ended, chunks = False, []
        while True:  # everything there is now
            try:
                chunk = os.read(source, READ_BYTES)
            except BlockingIOError:
                break
            if not chunk:
                ended = True
                break
            chunks.append(chunk)
        records = rows.add(b"".join(chunks))
        if len(records) > BACKLOG_RECORDS:
            server.dropped += len(records) - BACKLOG_RECORDS
            records = records[-BACKLOG_RECORDS:]
        if len(records):
            server.serve(records)
        if ended:
            return


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m movrek.view.server")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--notes-fd", type=int)
    parser.add_argument("--stop-fd", type=int)
    parser.add_argument("--rate", type=float)
    parser.add_argument("--cameras-fd", type=int)
    parser.add_argument("--cameras", nargs="*", default=[])
    args = parser.parse_args()
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the program's to handle; the server ends with its input
    try:
        server = Server(args.host, args.port, args.stop_fd, args.rate, args.cameras)
    except Exception as error:  # the SDK's own error: an address in use, a bad host
        print(f"movrek view: cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr)
        return 1
    print(f"listening {server.server.port}", flush=True)
    try:
        serve(server, sys.stdin.fileno(), args.notes_fd, args.cameras_fd)
    finally:
        server.stop()
    try:
        print(json.dumps({"statuses": server.statuses, "dropped": server.dropped,
                          "stop_requests": server.listener.requests}), flush=True)
    except BrokenPipeError:
        pass  # the program that started us is gone
    return 0


if __name__ == "__main__":
    sys.exit(main())
