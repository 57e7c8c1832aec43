"""The Arm's telemetry stream: every status received and every command written, for any number
of readers, each with a cursor of its own.

    reader = TelemetryReader(arm)        # arm: a movrek_usb.Arm
    batch = reader.read(timeout=0.1)     # waits without the interpreter lock
    batch.arm_status["q"]                # one row per ArmStatus, oldest first

Rows are NumPy structured arrays: `number` (counted per kind from 1 since the Arm was made;
ArmStatus numbers have no gaps unless a reader fell behind), `host_time_ns` (the monotonic clock
when received or written), then the record's fields by their firmware names.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native

RECORD: np.dtype[np.void] = _native.RECORD
KINDS: dict[str, tuple[int, np.dtype[np.void]]] = _native.KINDS
STREAM_CAPACITY: int = _native.STREAM_CAPACITY


class Batch:
    """The records of one read, and how many the reader lost before them."""

    def __init__(self, records: npt.NDArray[np.void], lost: int) -> None:
        self.records = records
        self.lost = lost

    def __len__(self) -> int:
        return len(self.records)

    def of(self, kind: str) -> npt.NDArray[np.void]:
        """The rows of one kind (a key of KINDS), with that kind's fields."""
        cmd, dtype = KINDS[kind]
        return self.records[self.records["cmd"] == cmd].view(dtype)

    @property
    def arm_status(self) -> npt.NDArray[np.void]:
        return self.of("arm_status")

    @property
    def gripper_status(self) -> npt.NDArray[np.void]:
        return self.of("gripper_status")

    @property
    def mit_command(self) -> npt.NDArray[np.void]:
        return self.of("mit_command")

    @property
    def posvel_command(self) -> npt.NDArray[np.void]:
        return self.of("posvel_command")

    @property
    def velocity_command(self) -> npt.NDArray[np.void]:
        return self.of("velocity_command")

    @property
    def hybrid_command(self) -> npt.NDArray[np.void]:
        return self.of("hybrid_command")

    @property
    def gripper_command(self) -> npt.NDArray[np.void]:
        return self.of("gripper_command")

    @property
    def emergency_stop(self) -> npt.NDArray[np.void]:
        return self.of("emergency_stop")


class TelemetryReader:
    """A cursor into an Arm's stream, starting at the next record. The Arm stays alive while it does."""

    def __init__(self, arm: Any, capacity: int = STREAM_CAPACITY) -> None:
        self._reader = _native.TelemetryReader(arm, capacity)

    def read(self, timeout: float = 0.1) -> Batch:
        """Records since the last read (at most `capacity`), oldest first; waits up to `timeout`
        seconds when there are none yet, and returns an empty batch after it."""
        records, lost = self._reader.read(timeout)
        return Batch(records, lost)

    @property
    def lost(self) -> int:
        """Records the ring dropped before this reader got to them, since it was made."""
        return self._reader.lost


def command_counts(arm: Any) -> dict[str, int]:
    """{'written', 'replaced', 'dropped'}: commands written to the port, joint commands replaced by a
    newer one before they were written, and command frames the port did not take."""
    return _native.command_counts(arm)
