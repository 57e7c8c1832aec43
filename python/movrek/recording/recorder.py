"""movrek.Recorder: a recording of everything an Arm receives and sends, made while your own
program drives the arm."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path
from types import TracebackType
from typing import Any

import movrek_usb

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

    The recording belongs to the process that started it: a forked child's copy records nothing,
    its with-block ends without touching the recording, and stop() there raises RuntimeError."""

    def __init__(self, arm: movrek_usb.Arm, path: str | os.PathLike[str]) -> None:
        self.arm = arm
        self.path = Path(path)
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
        self.path.mkdir()
        self._owner = os.getpid()
        self._written_before = command_counts(self.arm)["written"]
        self._feed = Feed(self.arm, [sys.executable, "-m", f"{__package__}.writer", str(self.path)])

    def stop(self) -> dict[str, Any]:
        """Stops recording and waits until the folder is finished; returns the summary."""
        if os.getpid() != self._owner:
            raise RuntimeError("the recording belongs to the process that started it")
        if self._feed is None:
            raise RuntimeError("the Recorder is not recording")
        feed, self._feed = self._feed, None
        pumped, output = feed.finish()
        if feed.process.returncode != 0:
            raise RuntimeError(f"{self.path}: the recording writer failed (exit status {feed.process.returncode})")
        self.summary = {
            **json.loads(output),
            "commands_written": command_counts(self.arm)["written"] - self._written_before,
            "lost": pumped["lost"],
        }
        return self.summary
