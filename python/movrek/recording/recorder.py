"""movrek.Recorder: a recording of everything an Arm receives and sends, made while your own
program drives the arm."""

from __future__ import annotations

import fcntl
import json
import os
import subprocess
import sys
from pathlib import Path
from types import TracebackType
from typing import Any

import movrek_usb

from .. import _native
from ..stream import command_counts

# Room in the pipe for the records of the writer's start-up (a few seconds at 2000 records/s).
PIPE_BYTES = 1 << 20

# The write ends of the pipes to running writers. The writer finishes when every copy of its write
# end is closed, so a forked child closes its copies at once: otherwise stop() in the parent would
# wait for as long as the child lives.
_write_ends: set[int] = set()


def _close_write_ends_in_child() -> None:
    for descriptor in _write_ends:
        os.close(descriptor)
    _write_ends.clear()


os.register_at_fork(after_in_child=_close_write_ends_in_child)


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
        self._writer: subprocess.Popen[bytes] | None = None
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
        read_end, self._write_end = os.pipe()
        _write_ends.add(self._write_end)
        try:
            fcntl.fcntl(self._write_end, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        except OSError:
            pass  # above the system's limit: the default pipe then
        # A process group of its own: Ctrl-C at the terminal is this program's to handle, and the
        # writer finishes the folder when the pipe closes.
        self._writer = subprocess.Popen(
            [sys.executable, "-m", f"{__package__}.writer", str(self.path)],
            stdin=read_end,
            stdout=subprocess.PIPE,
            process_group=0,
        )
        os.close(read_end)
        self._written_before = command_counts(self.arm)["written"]
        self._pump = _native.RecordPump(self.arm, self._write_end)

    def stop(self) -> dict[str, Any]:
        """Stops recording and waits until the folder is finished; returns the summary."""
        if os.getpid() != self._owner:
            raise RuntimeError("the recording belongs to the process that started it")
        if self._writer is None:
            raise RuntimeError("the Recorder is not recording")
        pumped = self._pump.stop()
        _write_ends.discard(self._write_end)
        os.close(self._write_end)  # the writer's end of input
        output, _ = self._writer.communicate()
        status, self._writer = self._writer.returncode, None
        if status != 0:
            raise RuntimeError(f"{self.path}: the recording writer failed (exit status {status})")
        self.summary = {
            **json.loads(output),
            "commands_written": command_counts(self.arm)["written"] - self._written_before,
            "lost": pumped["lost"],
        }
        return self.summary
