"""The recording writer: a process of its own that turns raw telemetry-stream records, read from
its standard input, into a recording folder, and finishes the folder when its input closes.

The Recorder starts it (`python -m movrek.recording.writer FOLDER [--cameras-fd N NAME[:swapped] ...]`) on
a pipe that a native thread fills from the stream, so the program that drives the arm spends no
interpreter time on encoding. With cameras, a second input comes from the cameras' capture
process (movrek.cameras): its frame records, for the cameras NAME ... in their order, each frame
a CompressedImage and a CameraInfo stamped with its capture instant (`:swapped`: a camera whose
JPEGs hold red and blue swapped, said on its channel). Both inputs are pipes, so
bounded: a writer that lags holds up the capture, which then drops frames (and counts them). It ignores Ctrl-C (the program's to handle) and finishes on end of input, which also
comes when that program is killed: the recording is readable however the program ends. SIGTERM
(`systemctl stop`, which signals every process of the service at once) finishes it too, with
what is in the pipe by then. A file it cannot write (a full disk, a file-size limit) ends the
recording where the file does: it says so on its standard error, reads its input to the end
and exits with status 1. It prints a summary, one JSON line, on its standard output."""

from __future__ import annotations

import argparse
import json
import os
import select
import signal
import sys
import time
from pathlib import Path
from collections.abc import Collection
from typing import Any

import numpy as np

from ..stream import ARM_STATUS, KINDS, WholeRows, by_kind
from ..telemetry import StatusCounts
from ..cameras import FrameRecords
from .firmware_mcap import FILE_NAME, FirmwareMcap
from .ros2_bag import FrameRow, Ros2Bag, camera_kind, topics_with_cameras, use_arm_model

READ_BYTES = 1 << 20
# The writer waits this long between reads, so each read brings a batch and the per-batch costs
# stay small.
BATCH_SECONDS = 0.1


class RecordingWriter:
    """A recording folder: the ROS 2 bag (metadata.yaml and its MCAP file) and movrek.mcap."""

    def __init__(self, folder: Path, cameras: list[str] | tuple[str, ...] = (),
                 swapped_red_blue: Collection[str] = ()) -> None:
        self.cameras = list(cameras)
        self.ros2 = Ros2Bag(folder, topics_with_cameras(self.cameras, swapped_red_blue))
        self.frames = dict.fromkeys(self.cameras, 0)
        self.firmware = FirmwareMcap(folder / FILE_NAME, {kind: dtype for kind, (_, dtype) in KINDS.items()})
        self.counts = dict.fromkeys(KINDS, 0)
        self.statuses = StatusCounts()
        # The stream's times are the monotonic clock's; a recording's are the wall clock's.
        self.wall_minus_monotonic_ns = time.time_ns() - time.monotonic_ns()

    def add(self, records: np.ndarray) -> None:
        for kind, rows in by_kind(records):
            stamps = rows["host_time_ns"] + self.wall_minus_monotonic_ns
            self.firmware.write(kind, rows, stamps)
            self.ros2.write(kind, rows, stamps)
            if kind == ARM_STATUS:
                self.statuses.add(rows)
            self.counts[kind] += len(rows)

    def add_frames(self, frames: list[tuple[int, int, int, int, int, bytes]]) -> None:
        """Frame records (camera index, seq, capture_ns, width, height, jpeg), stamped with their
        capture instants."""
        for index, camera in enumerate(self.cameras):
            mine = [frame for frame in frames if frame[0] == index]
            if mine:
                stamps = np.array([frame[2] for frame in mine], np.int64) + self.wall_minus_monotonic_ns
                self.ros2.write(camera_kind(camera), [FrameRow(w, h, jpeg) for _, _, _, w, h, jpeg in mine], stamps)
                self.frames[camera] += len(mine)

    def finish(self) -> dict[str, Any]:
        self.firmware.finish()
        self.ros2.finish()
        return {
            "records": self.counts,
            "topics": self.ros2.counts,
            "frames": self.frames,
            "statuses": {
                "received": self.statuses.received,
                "missing": self.statuses.missing,
                "lost": self.statuses.lost,
                "first_seq": self.statuses.first_seq,
                "last_seq": self.statuses.last_seq,
                "link_outages": self.statuses.link_outages,
            },
        }


def write(folder: Path, source: int, cameras_source: int | None = None, cameras: list[str] | None = None,
          swapped_red_blue: Collection[str] = ()) -> dict[str, Any]:
    """Reads raw RECORD rows from the file descriptor `source`, and frame records from
    `cameras_source` (if any), until the end of both, or after SIGTERM until the pipes hold no
    more; returns the summary. OSError: a file of the folder could not be written (the inputs are
    read to their ends first, so that the processes feeding them are not held up)."""
    terminated = False
    inputs = [source] if cameras_source is None else [source, cameras_source]

    def on_terminate(signal_number: int, frame: Any) -> None:
        nonlocal terminated
        terminated = True
        for descriptor in inputs:
            os.set_blocking(descriptor, False)  # a read waiting for a pipe, retried, now returns at once

    signal.signal(signal.SIGTERM, on_terminate)
    writer = RecordingWriter(folder, cameras or [], swapped_red_blue)
    rows, frames = WholeRows(), FrameRecords()
    open_inputs = list(inputs)
    try:
        while open_inputs:
            ready = open_inputs if terminated else select.select(open_inputs, [], [], BATCH_SECONDS)[0]
            for descriptor in ready:
                if not (chunk := _read(descriptor)):
                    open_inputs.remove(descriptor)
                elif descriptor == source:
                    writer.add(rows.add(chunk))
                else:
                    writer.add_frames(list(frames.add(chunk)))
            if not terminated:
                time.sleep(BATCH_SECONDS)
    except OSError:
        while not terminated and open_inputs:
            open_inputs = [descriptor for descriptor in open_inputs if _read(descriptor)]
        raise
    except BaseException:
        writer.finish()  # with what was read, whatever else stopped the reading
        raise
    return writer.finish()


def _read(source: int) -> bytes:
    """What the pipe holds (b"": its end, or an empty pipe after SIGTERM)."""
    try:
        return os.read(source, READ_BYTES)
    except BlockingIOError:
        return b""


def main() -> int:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A file past the size limit fails its write (EFBIG) rather than kill the writer.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    # Only CPU time nobody else wants: the program driving the arm is never kept waiting by the
    # encoding, and what the writer has not taken yet waits in the pipe and the pump's memory.
    os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
    parser = argparse.ArgumentParser(prog="movrek recording writer")
    parser.add_argument("folder", type=Path)
    parser.add_argument("cameras", nargs="*", help="NAME, or NAME:swapped for JPEGs with red and blue swapped")
    parser.add_argument("--cameras-fd", type=int)
    parser.add_argument("--urdf")
    parser.add_argument("--joints", type=lambda text: text.split(","))
    parser.add_argument("--gripper", default="gripper")
    arguments = parser.parse_intermixed_args()
    folder = arguments.folder
    use_arm_model(arguments.urdf, arguments.joints, arguments.gripper)
    cameras = [argument.partition(":") for argument in arguments.cameras]
    try:
        summary = write(folder, sys.stdin.fileno(), arguments.cameras_fd, [name for name, _, _ in cameras],
                        {name for name, _, mark in cameras if mark == "swapped"})
    except OSError as error:
        print(f"movrek recording writer: {error.filename or folder}: {error.strerror}: the recording ends where "
              f"the file does (`movrek recover {folder}` finishes it once there is room)", file=sys.stderr)
        return 1
    try:
        print(json.dumps(summary), flush=True)
    except BrokenPipeError:
        pass  # the program that started us is gone; the recording is finished all the same
    return 0


if __name__ == "__main__":
    sys.exit(main())
