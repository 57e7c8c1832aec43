"""The live view's server: a process of its own that reads raw telemetry-stream records from its
standard input (the native pump's pipe) and serves them to Foxglove over Foxglove's WebSocket
protocol, with Foxglove's own SDK (`foxglove-sdk`). The SDK's binding takes the interpreter lock
for every message, which is why this runs here and not in the program that drives the arm.

    python -m movrek.view.server --host 127.0.0.1 --port 8765 [--notes-fd N] [--stop-fd N] [--rate HZ]

It prints `listening PORT` once it listens, and a summary (one JSON line) when its input ends.
With --notes-fd, it also serves what the program notes beside the stream, one JSON line each
({"topic": "link", "message": {...}}): the link's state and the motors' feedback, on the NOTES
channels.
With --stop-fd, clients may publish on `emergency_stop`; each such message writes one byte to
that descriptor, a pipe to a native thread of the program that calls the Arm's emergencyStop()."""

from __future__ import annotations

import argparse
import json
import os
import select
import signal
import sys
import time
from typing import Any

import numpy as np

from ..cartesian import load_model
from ..firmware import FirmwareMode
from ..recording import cdr
from ..recording.ros2_bag import (JOINT_COMMAND_TOPIC, JOINT_STATE_DEFINITION, JOINT_STATE_TYPE, JOINT_STATES_TOPIC,
                                  joint_commands_of, joint_states_of)
from ..stream import KINDS, RECORD
from . import NOTES, STATE_TOPIC, STOP_TOPIC, TF_TOPIC, URDF_URL, topic

try:
    import foxglove
    from foxglove import Channel, Schema
    from foxglove.websocket import Capability, ServerListener
except ImportError:
    sys.exit("movrek view needs Foxglove's SDK: pip install foxglove-sdk")

# Records waiting to be served at most: past this, the oldest are dropped (and counted), so a
# server that falls behind shows the present rather than an ever older past.
BACKLOG_RECORDS = 4096
# Messages a client's connection may hold before the SDK drops the oldest for it.
CLIENT_BACKLOG_MESSAGES = 4096
READ_BYTES = 1 << 20
STATE_SCHEMA = {
    "type": "object",
    "properties": {
        "seq": {"type": "integer", "description": "the ArmStatus's seq, one state per status"},
        "mode": {"type": "integer", "description": "firmware mode: 0 idle, 1 session, 2 homing, 3 emergency stop"},
        "emergency_stop": {"type": "boolean"},
        "dropped": {"type": "integer", "description": "records this server dropped so far, having fallen behind"},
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
        names, parents = self.model.frame_names, self.model.link_parents
        self.pairs = [(names[parents[i]], names[i]) for i in range(1, len(names))]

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
    """Maps the firmware's timestamp_us onto the host's wall clock: the smallest offset seen
    between a status's receive time and its firmware time (the least delayed status)."""

    def __init__(self) -> None:
        self.offset_ns: int | None = None
        self.wall_minus_monotonic_ns = time.time_ns() - time.monotonic_ns()

    def stamps(self, rows: np.ndarray) -> np.ndarray:
        firmware_ns = rows["timestamp_us"].astype(np.int64) * 1000
        offsets = rows["host_time_ns"] + self.wall_minus_monotonic_ns - firmware_ns
        lowest = int(offsets.min())
        if self.offset_ns is None or lowest < self.offset_ns:
            self.offset_ns = lowest
        return firmware_ns + self.offset_ns


class Listener(ServerListener):
    """Client publishing: a message on `emergency_stop` is a stop request, when stops are allowed."""

    def __init__(self, stop_fd: int | None) -> None:
        self.stop_fd = stop_fd
        self.topics: dict[tuple[int, int], str] = {}
        self.requests = 0

    def on_client_advertise(self, client: Any, channel: Any) -> None:
        self.topics[(client.id, channel.id)] = channel.topic

    def on_client_unadvertise(self, client: Any, client_channel_id: int) -> None:
        self.topics.pop((client.id, client_channel_id), None)

    def on_message_data(self, client: Any, client_channel_id: int, data: bytes) -> None:
        if self.topics.get((client.id, client_channel_id)) == STOP_TOPIC and self.stop_fd is not None:
            os.write(self.stop_fd, b"S")
            self.requests += 1
            print(f"movrek view: emergency stop requested by client {client.id}", file=sys.stderr, flush=True)


class Server:
    def __init__(self, host: str, port: int, stop_fd: int | None, rate_hz: float | None) -> None:
        self.listener = Listener(stop_fd)
        self.frames = Transforms()
        self.server = foxglove.start_server(
            name="movrek", host=host, port=port, server_listener=self.listener, asset_handler=self.frames.asset,
            capabilities=[Capability.ClientPublish] if stop_fd is not None else [],
            supported_encodings=["json"], message_backlog_size=CLIENT_BACKLOG_MESSAGES)
        joint_state = Schema(name=JOINT_STATE_TYPE, encoding="ros2msg", data=JOINT_STATE_DEFINITION.encode())
        self.joint_states = Channel(JOINT_STATES_TOPIC, schema=joint_state, message_encoding="cdr")
        self.joint_command = Channel(JOINT_COMMAND_TOPIC, schema=joint_state, message_encoding="cdr")
        self.state = Channel(STATE_TOPIC, schema=STATE_SCHEMA, message_encoding="json")
        self.transforms = Channel(TF_TOPIC, message_encoding="json", schema=Schema(
            name="foxglove.FrameTransforms", encoding="jsonschema", data=json.dumps(FRAME_TRANSFORMS_SCHEMA).encode()))
        self.records = {
            kind: Channel(topic(kind), message_encoding="cdr",
                          schema=Schema(name=cdr.type_name(kind), encoding="ros2msg",
                                        data=cdr.definition(dtype).encode()))
            for kind, (_, dtype) in KINDS.items()}
        self.notes = {name: Channel(topic(name), schema=schema, message_encoding="json")
                      for name, schema in NOTES.items()}
        self.clock = Clock()
        self.period_ns = int(1e9 / rate_hz) if rate_hz else 0
        self.last_slot = -1
        self.statuses = 0
        self.dropped = 0

    def serve(self, records: np.ndarray) -> None:
        present = set(np.unique(records["cmd"]).tolist())
        for kind, (cmd, dtype) in KINDS.items():
            if cmd not in present:
                continue
            rows = records[records["cmd"] == cmd].view(dtype)
            if kind == "arm_status" and self.period_ns:
                rows = rows[self._kept(rows["host_time_ns"])]
            if not len(rows):
                continue
            if kind == "arm_status":
                log_times = self.clock.stamps(rows)
                self._log(self.joint_states, log_times, joint_states_of(rows, log_times))
                self._states(rows, log_times)
                # The links of each batch's latest status (a batch every PUMP_PACE_SECONDS).
                latest = rows[-1]
                self.transforms.log(self.frames.of(latest["q"], float(latest["gripper"]["q"]), int(log_times[-1])),
                                    log_time=int(log_times[-1]))
                self.statuses += len(rows)
            else:
                log_times = rows["host_time_ns"] + self.clock.wall_minus_monotonic_ns
            for chosen, messages in joint_commands_of(kind, rows, log_times):
                self._log(self.joint_command, log_times[chosen], messages)
            self._log(self.records[kind], log_times, cdr.encode(rows))

    def _kept(self, host_times: np.ndarray) -> np.ndarray:
        """With --rate: the first status of each period."""
        slots = host_times // self.period_ns
        kept = np.diff(slots, prepend=self.last_slot) != 0
        self.last_slot = int(slots[-1])
        return kept

    def _states(self, rows: np.ndarray, log_times: np.ndarray) -> None:
        for seq, mode, log_time in zip(rows["seq"].tolist(), rows["mode"].tolist(), log_times.tolist()):
            self.state.log({"seq": seq, "mode": mode, "emergency_stop": mode == FirmwareMode.EMERGENCY_STOP,
                            "dropped": self.dropped}, log_time=log_time)

    @staticmethod
    def _log(channel: Any, log_times: np.ndarray, messages: np.ndarray) -> None:
        for log_time, message in zip(log_times.tolist(), messages):
            channel.log(message.tobytes(), log_time=log_time)

    def note(self, line: bytes) -> None:
        note = json.loads(line)
        if note.get("topic") in self.notes:
            self.notes[note["topic"]].log(note["message"], log_time=time.time_ns())

    def stop(self) -> None:
        self.server.stop()


def serve(server: Server, source: int, notes: int | None) -> None:
    """Serves what arrives on `source` until its end, keeping at most BACKLOG_RECORDS waiting,
    and the notes that arrive meanwhile."""
    os.set_blocking(source, False)
    inputs = [source] if notes is None else [source, notes]
    pending, pending_notes = b"", b""
    while True:
        ready = select.select(inputs, [], [])[0]
        if notes in ready:
            chunk = os.read(notes, READ_BYTES)
            if not chunk:
                inputs.remove(notes)
            *lines, pending_notes = (pending_notes + chunk).split(b"\n")
            for line in lines:
                server.note(line)
        if source not in ready:
            continue
        ended = False
        while True:  # everything there is now
            try:
                chunk = os.read(source, READ_BYTES)
            except BlockingIOError:
                break
            if not chunk:
                ended = True
                break
            pending += chunk
        whole = len(pending) - len(pending) % RECORD.itemsize
        records = np.frombuffer(pending[:whole], RECORD)
        pending = pending[whole:]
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
    args = parser.parse_args()
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the program's to handle; the server ends with its input
    try:
        server = Server(args.host, args.port, args.stop_fd, args.rate)
    except Exception as error:  # the SDK's own error: an address in use, a bad host
        print(f"movrek view: cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr)
        return 1
    print(f"listening {server.server.port}", flush=True)
    try:
        serve(server, sys.stdin.fileno(), args.notes_fd)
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
