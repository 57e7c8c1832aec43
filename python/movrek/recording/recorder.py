"""movrek.Recorder: a recording of everything an Arm receives and sends, made while your own
program drives the arm."""

from __future__ import annotations

import json
import os
import shutil
import sys
from collections.abc import Mapping, Sequence
from pathlib import Path
from types import TracebackType
from typing import Any

import movrek_usb

from ..cameras import CameraError, Cameras
from ..feed import Feed
from ..stream import command_counts


class Recorder:
    """Records every ArmStatus and GripperStatus the Arm receives and every joint command,
    gripper command and emergency stop it writes to the port, into the folder `path` (made
    here; it must not exist yet), laid out as a ROS 2 bag:

        with movrek.Recorder(arm, "run1") as recording:
            ...  # your control loop, as fast as it was
        print(recording.summary)

    A native thread copies the Arm's telemetry stream into a pipe without taking the interpreter
    lock, and a writer process of its own encodes it: the program's interpreter does none of the
    work, and its loop never waits for the recording. The folder
    is finished when the with-block ends, however it ends (an exception, Ctrl-C), and even when
    this program is killed. `summary`: what was recorded, and what went missing on the wire.

    `cameras`, {name: source string} (movrek.cameras.sources), records those cameras too: a
    capture process of their own hands each frame to the writer, which writes it as the JPEG the
    camera made on /camera/NAME/image/compressed, stamped with its capture instant. start() raises
    CameraError naming a camera that cannot be opened (and makes no folder); a camera that dies
    while recording ends its topic there, and stop() raises RuntimeError naming it once the folder
    is finished. `summary["cameras"]`: each camera's frames recorded, duplicated, dropped, and
    the worst age at hand-over.

    `urdf` (with `joints` and `gripper` as movrek.load_model takes them) is the arm's own model,
    which /robot_description, /tf_static and /tf carry; the virtual arm's by default.

    The recording belongs to the process that started it: a forked child's copy records nothing,
    its with-block ends without touching the recording, and stop() there raises RuntimeError."""

    def __init__(self, arm: movrek_usb.Arm, path: str | os.PathLike[str],
                 cameras: Mapping[str, str] | None = None, urdf: str | os.PathLike[str] | None = None,
                 joints: Sequence[str] | None = None, gripper: str = "gripper") -> None:
        self.arm = arm
        self.path = Path(path)
        self.cameras = dict(cameras or {})
        self._model_arguments = [*(["--urdf", os.fspath(urdf)] if urdf is not None else []),
                                 *(["--joints", ",".join(joints)] if joints is not None else []),
                                 "--gripper", gripper]
        self._capture: Cameras | None = None
        self.summary: dict[str, Any] | None = None
        self._feed: Feed | None = None
        self._owner = os.getpid()

    def __enter__(self) -> Recorder:
        self.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if os.getpid() == self._owner:
            self.stop()

    def start(self) -> None:
        capture = Cameras(self.cameras) if self.cameras else None
        self.path.mkdir()
        if capture is not None:
            try:
                capture.start()
            except CameraError:
                shutil.rmtree(self.path)
                raise
        self._owner = os.getpid()
        self._written_before = command_counts(self.arm)["written"]
        argv = [sys.executable, "-m", f"{__package__}.writer", str(self.path), *self._model_arguments]
        if capture is not None:
            assert capture.output is not None
            argv += ["--cameras-fd", str(capture.output),
                     *(f"{name}:swapped" if name in capture.swapped_red_blue else name for name in capture.names)]
        try:
            self._feed = Feed(self.arm, argv, pass_fds=(capture.output,) if capture is not None else ())
        except BaseException:
            if capture is not None:
                capture.stop()
            raise
        if capture is not None:
            capture.close_output()  # the writer's now
        self._capture = capture

    def stop(self) -> dict[str, Any]:
        """Stops recording and waits until the folder is finished; returns the summary."""
        if os.getpid() != self._owner:
            raise RuntimeError("the recording belongs to the process that started it")
        if self._feed is None:
            raise RuntimeError("the Recorder is not recording")
        feed, self._feed = self._feed, None
        capture, self._capture = self._capture, None
        camera_stats, camera_failure = {}, None
        if capture is not None:  # first: the writer takes the last frames, then the input ends
            try:
                camera_stats = capture.stop()
            except CameraError as error:
                camera_failure = error
                camera_stats = error.stats
        pumped, output = feed.finish()
        if feed.process.returncode != 0:
            raise RuntimeError(f"{self.path}: the recording writer failed (exit status {feed.process.returncode})")
        summary = json.loads(output)
        frames = summary.pop("frames")
        self.summary = {
            **summary,
            "commands_written": command_counts(self.arm)["written"] - self._written_before,
            "lost": pumped["lost"],
        }
        if self.cameras:
            self.summary["cameras"] = {name: {"recorded": frames.get(name, 0), **camera_stats.get(name, {})}
                                       for name in self.cameras}
        if camera_failure is not None:
            raise RuntimeError(f"{self.path}: {camera_failure} (the folder is finished, with its frames until then)")
        return self.summary
