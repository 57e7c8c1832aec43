"""The recording writer: a process of its own that turns raw telemetry-stream records, read from
its standard input, into a recording folder, and finishes the folder when its input closes.

The Recorder starts it (`python -m movrek.recording.writer FOLDER`) on a pipe that a native
thread fills from the stream, so the program that drives the arm spends no interpreter time on
encoding. It ignores Ctrl-C (the program's to handle) and finishes on end of input, which also
comes when that program is killed: the recording is readable however the program ends. SIGTERM
(`systemctl stop`, which signals every process of the service at once) finishes it too, with
what is in the pipe by then. A file it cannot write (a full disk, a file-size limit) ends the
recording where the file does: it says so on its standard error, reads its input to the end
and exits with status 1. It prints a summary, one JSON line, on its standard output."""

from __future__ import annotations

import json
import os
import signal
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

from ..stream import ARM_STATUS, KINDS, WholeRows, by_kind
from ..telemetry import StatusCounts
from .firmware_mcap import FILE_NAME, FirmwareMcap
from .ros2_bag import Ros2Bag

READ_BYTES = 1 << 20
# The writer waits this long between reads, so each read brings a batch and the per-batch costs
# stay small.
BATCH_SECONDS = 0.1


class RecordingWriter:
    """A recording folder: the ROS 2 bag (metadata.yaml and its MCAP file) and movrek.mcap."""

    def __init__(self, folder: Path) -> None:
        self.ros2 = Ros2Bag(folder)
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

    def finish(self) -> dict[str, Any]:
        self.firmware.finish()
        self.ros2.finish()
        return {
            "records": self.counts,
            "topics": self.ros2.counts,
            "statuses": {
                "received": self.statuses.received,
                "missing": self.statuses.missing,
                "lost": self.statuses.lost,
                "first_seq": self.statuses.first_seq,
                "last_seq": self.statuses.last_seq,
                "link_outages": self.statuses.link_outages,
            },
        }


def write(folder: Path, source: int) -> dict[str, Any]:
    """Reads raw RECORD rows from the file descriptor `source` until its end, or after SIGTERM
    until the pipe holds no more; returns the summary. OSError: a file of the folder could not be
    written (the input is read to its end first, so that the program feeding it is not held up)."""
    terminated = False

    def on_terminate(signal_number: int, frame: Any) -> None:
        nonlocal terminated
        terminated = True
        os.set_blocking(source, False)  # a read waiting for the pipe, retried, now returns at once

    signal.signal(signal.SIGTERM, on_terminate)
    writer = RecordingWriter(folder)
    rows = WholeRows()
    try:
        while chunk := _read(source):
            writer.add(rows.add(chunk))
            if not terminated:
                time.sleep(BATCH_SECONDS)
    except OSError:
        while not terminated and _read(source):
            pass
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
    folder = Path(sys.argv[1])
    try:
        summary = write(folder, sys.stdin.fileno())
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
