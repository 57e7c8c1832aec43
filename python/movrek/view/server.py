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

from ..clock import ArmClock
from ..firmware import FirmwareMode
from ..recording import cdr
from ..cameras import FrameRecords
from ..recording.ros2_bag import FrameRow, camera_kind, topics_of, topics_with_cameras
from ..stream import ARM_STATUS, KINDS, WholeRows, by_kind
from . import NOTES, STATE_TOPIC, STOP_TOPIC, topic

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
    def __init__(self, host: str, port: int, stop_fd: int | None, rate_hz: float | None,
                 cameras: list[str] | None = None) -> None:
        self.cameras = list(cameras or [])
        self.topics = topics_with_cameras(self.cameras)
        self.listener = Listener(stop_fd)
        self.server = foxglove.start_server(
            name="movrek", host=host, port=port, server_listener=self.listener,
            capabilities=[Capability.ClientPublish] if stop_fd is not None else [],
            supported_encodings=["json"], message_backlog_size=CLIENT_BACKLOG_MESSAGES)
        self.ros2 = {ros2.name: Channel(ros2.name, message_encoding="cdr", schema=Schema(
            name=ros2.type, encoding="ros2msg", data=ros2.definition.encode())) for ros2 in self.topics}
        self.state = Channel(STATE_TOPIC, schema=STATE_SCHEMA, message_encoding="json")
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
        for kind, rows in by_kind(records):
            if kind == ARM_STATUS and self.period_ns:
                rows = rows[self._kept(rows["host_time_ns"])]
            if not len(rows):
                continue
            if kind == ARM_STATUS:
                log_times = self.clock.stamps(rows)
                self._states(rows, log_times)
                self.statuses += len(rows)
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


def serve(server: Server, source: int, notes: int | None, cameras: int | None = None) -> None:
    """Serves what arrives on `source` until its end, keeping at most BACKLOG_RECORDS waiting,
    and the notes and camera frames that arrive meanwhile."""
    os.set_blocking(source, False)
    inputs = [source, *(extra for extra in (notes, cameras) if extra is not None)]
    rows, pending_notes, frames = WholeRows(), b"", FrameRecords()
    while True:
        ready = select.select(inputs, [], [])[0]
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
