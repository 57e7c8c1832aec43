"""Watching every status the arm streams: what arrived and what was lost. The connection
handling that lived here is movrek.connection; its names stay importable from here."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from . import _native
from .connection import (
    LINK_WAIT_SECONDS,
    RECONNECT_AFTER_SECONDS,
    STALE_STATUS_WAIT_SECONDS,
    Failure,
    Link,
    motor_feedback,
    open_arm,
    wait_for_live_status,
    wait_until,
)

__all__ = [
    "LINK_DOWN_AFTER_NS",
    "LINK_WAIT_SECONDS",
    "RECONNECT_AFTER_SECONDS",
    "STALE_STATUS_WAIT_SECONDS",
    "Failure",
    "Link",
    "StatusCounts",
    "motor_feedback",
    "open_arm",
    "wait_for_live_status",
    "wait_until",
]

# Arm.is_connected()'s rule: a link is up while its ArmStatus records arrive less than this apart.
LINK_DOWN_AFTER_NS = _native.LINK_SILENCE_NS


@dataclass
class StatusCounts:
    """The ArmStatus records a reader of the telemetry stream has seen, and what is missing among
    them: the seq values the firmware sent that never arrived (lost on the wire). The statuses
    the firmware sent while the link was down are not missing (two records more than a second
    apart: the link was down between them), nor are those the reader itself lost (a gap in the
    records' numbers), nor any across a firmware restart (seq going back)."""

    received: int = 0
    missing: int = 0  # by seq: lost on the wire
    lost: int = 0  # by number: the reader fell behind the stream's ring
    link_outages: int = 0
    first_seq: int | None = None
    last_seq: int | None = None
    _last_number: int = 0
    _last_ns: int = 0

    def add(self, statuses: np.ndarray) -> None:
        """ArmStatus rows of the stream (number, host_time_ns, seq, ...), oldest first."""
        if not len(statuses):
            return
        numbers, times, seqs = (statuses[name].astype(np.int64) for name in ("number", "host_time_ns", "seq"))
        if self.last_seq is None:
            self.first_seq = int(seqs[0])
        else:
            numbers, times, seqs = (np.concatenate(([last], values)) for last, values in
                                    ((self._last_number, numbers), (self._last_ns, times), (self.last_seq, seqs)))
        skipped_numbers, skipped_seqs = np.diff(numbers) - 1, np.diff(seqs) - 1
        outage = np.diff(times) >= LINK_DOWN_AFTER_NS
        self.missing += int(skipped_seqs[(skipped_seqs > 0) & (skipped_numbers == 0) & ~outage].sum())
        self.lost += int(skipped_numbers.sum())
        self.link_outages += int(outage.sum())
        self.received += len(statuses)
        self.last_seq, self._last_number, self._last_ns = int(seqs[-1]), int(numbers[-1]), int(times[-1])

    def loss(self) -> float:
        total = self.received + self.missing
        return self.missing / total if total else 0.0
