"""movrek.cameras: cameras beside the arm. `Cameras({"front": "synthetic:30"})` starts a capture
process (`movrek.cameras.capture`) that reads every camera on a thread of its own and hands each
new frame over a pipe, so the program driving the arm never holds its interpreter lock for a
frame. Each frame is the JPEG as the camera made it, its capture instant on the host's monotonic
clock and a sequence number; repeats are counted, not handed over, and missing frames are
counted as dropped (see `FrameCounter`). Source strings: `movrek.cameras.sources`."""

from __future__ import annotations

import fcntl
import glob
import json
import os
import select
import subprocess
import sys
import time
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from .frames import FrameCounter, FrameRecords
from .sources import CameraError, parse_source

__all__ = ["CameraError", "Cameras", "Frame", "FrameCounter", "FrameRecords", "find_cameras", "parse_camera_option", "parse_source"]

PIPE_BYTES = 1 << 20

# The capture processes' standard inputs: a capture ends when its input does, so a forked child
# closes its copies at once (else the capture would outlive this program for as long as the child).
_inputs: set[int] = set()


def _close_inputs_in_child() -> None:
    for descriptor in _inputs:
        try:
            os.close(descriptor)
        except OSError:
            pass
    _inputs.clear()


os.register_at_fork(after_in_child=_close_inputs_in_child)
# Opening a camera: a ZMQ camera waits for its first frame, a V4L2 camera for the driver.
OPEN_TIMEOUT_S = 15.0


@dataclass(frozen=True)
class Frame:
    camera: str
    seq: int
    capture_ns: int  # the host's monotonic clock
    width: int
    height: int
    jpeg: bytes


def parse_camera_option(text: str) -> tuple[str, str]:
    """`NAME=SOURCE` (the --camera option) as (name, source); ValueError says what is wrong."""
    name, equals, source = text.partition("=")
    if not equals or not name.isidentifier():
        raise ValueError(f"--camera {text!r}: give NAME=SOURCE, e.g. front=zmq://127.0.0.1:5560/front "
                         "(NAME: letters, digits, _)")
    parse_source(source)
    return name, source


class Cameras:
    """The capture process of a set of cameras, {name: source string}. start() returns once every
    camera gave its format (CameraError naming the first that cannot be opened); `output` is
    then the pipe the frames come on: read it here with read(), or give it to another process
    (the Recorder's writer) and close_output(). stop() ends the capture and returns each camera's
    counts; a camera that died meanwhile raises CameraError naming it, after the rest stopped."""

    def __init__(self, cameras: Mapping[str, str]) -> None:
        self.sources = dict(cameras)
        for name, source in self.sources.items():
            parse_camera_option(f"{name}={source}")
        self.names = list(self.sources)
        # Those whose JPEGs hold red and blue swapped (movrek.cameras.sources.Source).
        self.swapped_red_blue = {name for name, source in self.sources.items() if parse_source(source).swapped_red_blue}
        self.formats: dict[str, dict[str, Any]] = {}
        self.output: int | None = None
        self._records = FrameRecords()
        self._process: subprocess.Popen[bytes] | None = None

    def __enter__(self) -> Cameras:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        if self._process is not None:
            self.stop()

    def start(self) -> None:
        self.output, frames_write = os.pipe()
        try:
            fcntl.fcntl(frames_write, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        except OSError:
            pass
        status_read, status_write = os.pipe()
        argv = [sys.executable, "-m", f"{__package__}.capture", "--status-fd", str(status_write),
                *(f"{name}={source}" for name, source in self.sources.items())]
        self._process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=frames_write, pass_fds=(status_write,),
                                         process_group=0)
        assert self._process.stdin is not None
        _inputs.add(self._process.stdin.fileno())
        os.close(frames_write)
        os.close(status_write)
        self._status, self._status_pending = status_read, b""
        deadline = time.monotonic() + OPEN_TIMEOUT_S
        while True:
            event = self._event(deadline - time.monotonic())
            if event is None or event["event"] == "error":
                self._abandon()
                raise CameraError(event["message"] if event else
                                  f"cameras {', '.join(self.names)}: not open after {OPEN_TIMEOUT_S:g} s")
            if event["event"] == "ready":
                return
            if event["event"] == "open":
                self.formats[event["camera"]] = {k: event[k] for k in ("source", "width", "height", "fps")}

    def _event(self, timeout: float) -> dict[str, Any] | None:
        """The capture's next status line (None: none within `timeout`, or its end). Read by hand,
        not through a buffered file: lines already buffered would not wake select()."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._status_pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self._status], [], [], remaining)[0]:
                return None
            data = os.read(self._status, 4096)
            if not data:
                return None
            self._status_pending += data
        line, _, self._status_pending = self._status_pending.partition(b"\n")
        return json.loads(line)

    def _abandon(self) -> None:
        assert self._process is not None and self._process.stdin is not None
        _inputs.discard(self._process.stdin.fileno())
        self._process.kill()
        self._process.wait()
        self._process.stdin.close()
        self._process = None
        self.close_output()
        os.close(self._status)

    def close_output(self) -> None:
        """Closes this process's end of the frames' pipe (after handing it to another process)."""
        if self.output is not None:
            os.close(self.output)
            self.output = None

    def read(self, timeout: float = 0.1) -> list[Frame]:
        """The frames that came since the last read (waits up to `timeout` while none has)."""
        assert self.output is not None
        frames: list[Frame] = []
        wait = timeout
        while select.select([self.output], [], [], wait)[0]:
            data = os.read(self.output, PIPE_BYTES)
            if not data:
                break
            frames += [Frame(self.names[camera], seq, capture_ns, width, height, jpeg)
                       for camera, seq, capture_ns, width, height, jpeg in self._records.add(data)]
            wait = 0
        return frames

    def stop(self) -> dict[str, dict[str, Any]]:
        assert self._process is not None, "the cameras are not started"
        process, self._process = self._process, None
        assert process.stdin is not None
        _inputs.discard(process.stdin.fileno())
        process.stdin.close()
        if self.output is not None:  # to the end: the capture is not held up by a full pipe
            while os.read(self.output, PIPE_BYTES):
                pass
        process.wait()
        self.close_output()
        stats, errors = {}, []
        while (event := self._event(1.0)) is not None:  # the capture has exited: its lines are all there
            if event["event"] == "stats":
                stats[event["camera"]] = {k: v for k, v in event.items() if k not in ("event", "camera")}
            elif event["event"] == "error":
                errors.append(event["message"])
        os.close(self._status)
        if errors:
            error = CameraError("; ".join(errors))
            error.stats = stats
            raise error
        return stats


def find_cameras(pattern: str = "/dev/video*") -> list[dict[str, Any]]:
    """The V4L2 devices of this machine, each with whether it can be opened (and its format) or
    why not."""
    found = []
    for path in sorted(glob.glob(pattern), key=lambda p: (len(p), p)):
        source = parse_source(f"v4l2:{path}")
        entry: dict[str, Any] = {"source": source.text, "path": path}
        try:
            fmt = source.open()
            entry.update(can_open=True, width=fmt.width, height=fmt.height, fps=fmt.fps)
        except (CameraError, OSError) as error:
            entry.update(can_open=False, problem=str(error))
        except ImportError:
            entry.update(can_open=False, problem="OpenCV is not installed (pip install 'movrek_usb[cameras]')")
        finally:
            source.close()
        found.append(entry)
    return found
