"""The recording writer: a process of its own that turns raw telemetry-stream records, read from
its standard input, into a recording folder, and finishes the folder when its input closes.

The Recorder starts it (`python -m movrek.recording.writer FOLDER`) on a pipe that a native
thread fills from the stream, so the program that drives the arm spends no interpreter time on
encoding. It ignores Ctrl-C (the program's to handle) and finishes on end of input, which also
comes when that program is killed: the recording is readable however the program ends. It prints
a summary, one JSON line, on its standard output."""

from __future__ import annotations

import json
import os
import signal
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

from ..stream import KINDS, RECORD
from ..telemetry import StatusCounts
from .json_mcap import ARM_STATUS, FILE_NAME, FirmwareMcap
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
        present = set(np.unique(records["cmd"]).tolist())
        for kind, (cmd, dtype) in KINDS.items():
            if cmd not in present:
                continue
            rows = records[records["cmd"] == cmd].view(dtype)
            stamps = rows["host_time_ns"] + self.wall_minus_monotonic_ns
            self.firmware.write(kind, rows, stamps)
            if kind == ARM_STATUS:
                self.ros2.write_arm_statuses(rows, stamps)
                self.statuses.add(rows)
            self.ros2.write_joint_commands(kind, rows, stamps)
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
    """Reads raw RECORD rows from the file descriptor `source` until its end; returns the summary."""
    writer = RecordingWriter(folder)
    pending = b""
    try:
        while chunk := os.read(source, READ_BYTES):
            pending += chunk
            whole = len(pending) - len(pending) % RECORD.itemsize
            writer.add(np.frombuffer(pending[:whole], RECORD))
            pending = pending[whole:]
            time.sleep(BATCH_SECONDS)
    finally:
        summary = writer.finish()
    return summary


def main() -> int:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Only CPU time nobody else wants: the program driving the arm is never kept waiting by the
    # encoding, and what the writer has not taken yet waits in the pipe and the pump's memory.
    os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
    summary = write(Path(sys.argv[1]), sys.stdin.fileno())
    try:
        print(json.dumps(summary), flush=True)
    except BrokenPipeError:
        pass  # the program that started us is gone; the recording is finished all the same
    return 0


if __name__ == "__main__":
    sys.exit(main())
