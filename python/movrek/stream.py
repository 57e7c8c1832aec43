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

from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native

RECORD: np.dtype[np.void] = _native.RECORD
KINDS: dict[str, tuple[int, np.dtype[np.void]]] = _native.KINDS
STREAM_CAPACITY: int = _native.STREAM_CAPACITY
ARM_STATUS = "arm_status"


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


# One property per kind, named after it (batch.arm_status, batch.mit_command, ...): a kind added to
# the stream is a property here without a line more.
for _kind in KINDS:
    setattr(Batch, _kind, property(lambda self, kind=_kind: self.of(kind), doc=f"The rows of {_kind}."))


def by_kind(records: npt.NDArray[np.void]) -> Iterator[tuple[str, npt.NDArray[np.void]]]:
    """(kind, its rows with its fields) for each kind present among `records`, in the order of KINDS."""
    present = set(np.unique(records["cmd"]).tolist())
    for kind, (cmd, dtype) in KINDS.items():
        if cmd in present:
            yield kind, records[records["cmd"] == cmd].view(dtype)


class WholeRows:
    """Bytes read from a pipe of RECORD rows (the pump's), handed out a whole row at a time: a read
    may end inside a row, whose start waits here for the rest."""

    def __init__(self) -> None:
        self._pending = b""

    def add(self, data: bytes) -> npt.NDArray[np.void]:
        """The whole rows that `data` completes, oldest first."""
        self._pending += data
        whole = len(self._pending) - len(self._pending) % RECORD.itemsize
        rows = np.frombuffer(self._pending[:whole], RECORD)
        self._pending = self._pending[whole:]
        return rows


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
