"""movrek.LiveView: the arm live in Foxglove, beside your own program.

    with movrek.LiveView(arm) as view:      # ws://127.0.0.1:8765, Foxglove's default
        ...                                 # your control loop, as fast as it was

A native thread copies the Arm's telemetry stream to a server process of its own (Foxglove's
SDK, `pip install foxglove-sdk`), as the Recorder's writer is fed: the program's interpreter
does none of the work. Channels: /joint_states and /joint_command (sensor_msgs/msg/JointState
in CDR, as in a recording's ROS 2 bag) with /external_effort and /contact_state (the contact
monitor's estimates, where one runs), /movrek/state (each status's seq and mode, as JSON),
/movrek/contact (each estimate per joint against its thresholds, as JSON) and
every record in the firmware's own terms (/movrek/arm_status, /movrek/mit_command, ..., CDR as
in movrek.mcap); with cameras, each as in a recording: /camera/NAME/image/compressed
(sensor_msgs/msg/CompressedImage) and /camera/NAME/camera_info, stamped at capture."""

from __future__ import annotations

import ipaddress
import json
import os
import select
import sys
import threading
import warnings
from types import TracebackType
from typing import Any

from .. import _native
from ..cameras import Cameras
from ..feed import Feed
from ..recording.firmware_mcap import topic  # a record kind's channel, as in movrek.mcap
from ..recording.ros2_bag import live_view_topics
from ..stream import KINDS

__all__ = ["CONTACT_TOPIC", "LiveView", "NOTES", "STOP_TOPIC", "STOP_TOPICS", "advertised_topics", "motors_note", "topic"]
STOP_TOPIC = "emergency_stop"  # a client's message on it is a stop request
# The names a client may publish a stop on: the bare one and the one a user types beside the
# channels the view advertises, which all start with "/". /movrek/emergency_stop is not one: it is
# the server's own channel of the stops the arm received.
STOP_TOPICS = (STOP_TOPIC, "/" + STOP_TOPIC)
STATE_TOPIC = "/movrek/state"
# Each contact estimate per joint (JSON): the estimate, its size and both thresholds, for the plots.
CONTACT_TOPIC = "/movrek/contact"
# The arm's links placed by the model (foxglove.FrameTransforms), and the URDF the 3D panel loads,
# served through the assets capability.
TF_TOPIC = "/tf"
URDF_URL = "package://movrek_description/urdf/movrek_arm.urdf"
# What the program notes beside the stream (LiveView.note), each on /movrek/<name>, as JSON.
NOTES: dict[str, dict[str, Any]] = {
    "link": {"type": "object", "properties": {"up": {"type": "boolean"}, "device": {"type": "string"}}},
    "motors": {"type": "object", "properties": {"motors": {"type": "array", "items": {"type": "object", "properties": {
        "joint_id": {"type": "integer"}, "temp_c": {"type": "number"}, "device_status": {"type": "integer"},
        "enabled": {"type": "boolean"}}}}}},
    "motion": {"type": "object", "properties": {
        "state": {"type": "string"}, "progress": {"type": "number"}, "elapsed_s": {"type": "number"},
        "duration_s": {"type": "number"}, "tracking_error": {"type": "array", "items": {"type": "number"}},
        "peak_tracking_error": {"type": "number"}, "reason": {"type": "string"}}},
}


def motors_note(feedback: list[dict[str, Any]]) -> dict[str, Any]:
    """The motors note from the records of a motor feedback answer (movrek.connection.read_feedback):
    the fields its schema names, each of the schema's type."""
    fields = NOTES["motors"]["properties"]["motors"]["items"]["properties"]
    return {"motors": [{name: bool(record[name]) if field["type"] == "boolean" else record[name]
                        for name, field in fields.items()} for record in feedback]}


# The native pump hands the stream to the server this often. Shorter is sooner but costs the server
# more wake-ups: at 500 statuses/s, 5 ms gave a p50 of 4 ms at 10 % of a core, 20 ms 11 ms at 4 %
# (bench/view/view_bench.py).
PUMP_PACE_SECONDS = 0.02
MOTION_SECONDS = 0.1  # how often the status of a runner or teleoperation given to LiveView goes out
START_SECONDS = 30.0  # for the server to import the SDK and listen, on a busy machine


def advertised_topics(cameras: list[str] | tuple[str, ...] = ()) -> list[str]:
    """Every channel the server advertises, with these cameras."""
    return [*(ros2.name for ros2 in live_view_topics(cameras)), STATE_TOPIC, CONTACT_TOPIC, TF_TOPIC,
            *(topic(name) for name in [*KINDS, *NOTES])]


class LiveView:
    """Serves the Arm's telemetry to Foxglove at ws://host:port until close() (or the end of the
    with-block). `port` 0 takes a free port (see `.port`). Only `host` "127.0.0.1" (the default)
    keeps it to this machine. With `allow_stop`, a message a client publishes on the
    `emergency_stop` (or `/emergency_stop`) channel calls the Arm's emergency_stop(), from a
    native thread; without it the server does not take client messages. `rate` (Hz) sends at most that many statuses a
    second; by default every one goes out. `motion`, a movrek.Runner or movrek.Teleop: its status
    ten times a second on /movrek/motion. `cameras`, {name: source string} (movrek.cameras): their
    frames, read by a capture process of their own and handed straight to the server (CameraError
    naming a camera that cannot be opened). It never reconnects the Arm (`movrek view` does)."""

    def __init__(self, arm: Any, port: int = 8765, host: str = "127.0.0.1", allow_stop: bool = False,
                 rate: float | None = None, motion: Any = None, cameras: dict[str, str] | None = None) -> None:
        if allow_stop and not ipaddress.ip_address(host if host != "localhost" else "127.0.0.1").is_loopback:
            warnings.warn(f"emergency stops allowed from any client that reaches {host}:{port}", stacklevel=2)
        notes_read, self._notes = os.pipe()
        os.set_blocking(self._notes, False)
        argv = [sys.executable, "-m", f"{__package__}.server", "--host", host, "--port", str(port),
                "--notes-fd", str(notes_read)]
        if rate:
            argv += ["--rate", str(rate)]
        self._owner = os.getpid()
        self._relay: Any = None
        self._capture = Cameras(cameras) if cameras else None
        passed = [notes_read]
        if self._capture is not None:
            self._capture.start()
            assert self._capture.output is not None
            passed.append(self._capture.output)
            argv += ["--cameras-fd", str(self._capture.output), "--cameras", *self._capture.names]
        stop_read = stop_write = -1
        if allow_stop:
            stop_read, stop_write = os.pipe()
            argv += ["--stop-fd", str(stop_write)]
        try:
            self._feed = Feed(arm, argv, pass_fds=(*passed, stop_write) if allow_stop else tuple(passed),
                              pace=PUMP_PACE_SECONDS)
        finally:
            os.close(notes_read)
            if self._capture is not None:
                self._capture.close_output()  # the server's alone
            if allow_stop:
                os.close(stop_write)  # the server's alone: the relay ends when the server does
        if allow_stop:
            self._relay = _native.StopRelay(arm, stop_read)
            self._stop_read = stop_read
        self.summary: dict[str, Any] | None = None
        self._motion_stopped = threading.Event()
        self._motion_thread: threading.Thread | None = None
        self.port = self._listening()
        if motion is not None:
            self._motion_thread = threading.Thread(target=self._serve_motion, args=(motion,), daemon=True,
                                                   name="movrek-live-view-motion")
            self._motion_thread.start()

    def _serve_motion(self, motion: Any) -> None:
        while not self._motion_stopped.wait(MOTION_SECONDS):
            status = motion.status
            self.note("motion", {"state": status.state, "progress": status.progress, "elapsed_s": status.elapsed_s,
                                 "duration_s": status.duration_s, "tracking_error": status.tracking_error.tolist(),
                                 "peak_tracking_error": status.peak_tracking_error, "reason": status.reason})

    def _listening(self) -> int:
        output = self._feed.process.stdout
        assert output is not None
        if select.select([output], [], [], START_SECONDS)[0]:
            line = output.readline().decode()
            if line.startswith("listening "):
                return int(line.split()[1])
        self.close()
        raise RuntimeError("the live view's server did not start (is foxglove-sdk installed? is the port free?)")

    def note(self, name: str, message: dict[str, Any]) -> bool:
        """Serves `message` on /movrek/<name>, a channel of NOTES; False when the server could not
        take it now (it is behind): a note is dropped rather than keep the caller waiting."""
        if name not in NOTES:
            raise ValueError(f"no such channel: {name} (one of {', '.join(NOTES)})")
        try:
            return os.write(self._notes, json.dumps({"topic": name, "message": message}).encode() + b"\n") > 0
        except BlockingIOError:
            return False

    def close(self) -> dict[str, Any]:
        """Stops serving; returns {'statuses', 'dropped', 'stop_requests', 'lost'}."""
        if os.getpid() != self._owner:
            raise RuntimeError("the live view belongs to the process that started it")
        if self.summary is not None:
            return self.summary
        self._motion_stopped.set()
        if self._motion_thread is not None:
            self._motion_thread.join()
        os.close(self._notes)
        cameras = self._capture.stop() if self._capture is not None else {}
        pumped, output = self._feed.finish()
        if self._relay is not None:
            self._relay.join()
            os.close(self._stop_read)
        lines = output.decode().splitlines()
        self.summary = {**(json.loads(lines[-1]) if lines else {}), "lost": pumped["lost"]}
        if cameras:
            self.summary["cameras"] = cameras
        return self.summary

    def __enter__(self) -> LiveView:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if os.getpid() == self._owner:
            self.close()
