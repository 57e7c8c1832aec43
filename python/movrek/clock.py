"""The arm's clock on the host's: `ArmStatus.timestamp_us` (the firmware's microseconds since it
started) mapped to the host's monotonic clock (`time.monotonic_ns()`, the telemetry stream's
`host_time_ns`), so that a status and a camera frame pair by when each happened rather than by
when each arrived.

Every status arrives some time after the firmware stamped it: a floor (the USB frame, the
driver) plus a delay that varies (a busy host, a queue). The two clocks also run at slightly
different rates (a crystal's tolerance: tens of ppm). The mapping is the line under the arrivals:
the statuses are taken in bins of `BIN_S` of firmware time, the earliest arrival of each bin kept
(the one least delayed), and a line fitted to those over the last `WINDOW_S`. Its slope is the
drift; its value at a firmware instant is when a status stamped then would have arrived with no
delay beyond the floor. The floor itself cannot be seen from the host: mapped instants are that
much (tens to hundreds of microseconds) after the firmware's."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

BIN_S = 0.1
WINDOW_S = 60.0


@dataclass(frozen=True)
class ClockFit:
    """host_ns = timestamp_us * 1000 + offset_ns + drift * (timestamp_us - reference_us) * 1000."""

    reference_us: int
    offset_ns: float
    drift: float  # the host's nanoseconds per firmware nanosecond, minus one

    @property
    def drift_ppm(self) -> float:
        """How much faster the arm's clock runs than the host's, in parts per million."""
        return (1 / (1 + self.drift) - 1) * 1e6

    def to_host_ns(self, timestamp_us: np.ndarray | int) -> np.ndarray:
        firmware = np.asarray(timestamp_us, np.int64)
        since = (firmware - self.reference_us).astype(np.float64) * 1000
        return firmware * 1000 + np.round(self.offset_ns + self.drift * since).astype(np.int64)


def earliest_per_bin(timestamp_us: np.ndarray, host_ns: np.ndarray,
                     bin_s: float = BIN_S) -> tuple[np.ndarray, np.ndarray]:
    """For each bin of firmware time, the status that arrived least delayed: its timestamp_us and
    its arrival minus its stamp (ns)."""
    firmware = np.asarray(timestamp_us, np.int64)
    offsets = np.asarray(host_ns, np.int64) - firmware * 1000
    bins = firmware // round(bin_s * 1e6)
    order = np.lexsort((offsets, bins))
    first = order[np.r_[True, bins[order][1:] != bins[order][:-1]]]
    return firmware[first], offsets[first]


def fit_clock(timestamp_us: np.ndarray, host_ns: np.ndarray, bin_s: float = BIN_S) -> ClockFit:
    """The mapping from statuses' firmware stamps and their arrival instants (one clock run: the
    stamps increasing). One bin gives an offset and no drift."""
    if len(timestamp_us) == 0:
        raise ValueError("no statuses to fit the arm's clock to")
    firmware, offsets = earliest_per_bin(timestamp_us, host_ns, bin_s)
    return _line(firmware, offsets)


def _line(firmware: np.ndarray, offsets: np.ndarray) -> ClockFit:
    reference = int(firmware[-1])
    x = (firmware - reference).astype(np.float64) * 1000
    y = (offsets - offsets[-1]).astype(np.float64)
    if len(firmware) < 2:
        return ClockFit(reference, float(offsets[-1]), 0.0)
    slope, intercept = np.polyfit(x, y, 1)
    # The line under the points: lowered until none is below it (a least-delayed arrival).
    intercept += min(0.0, float((y - (slope * x + intercept)).min()))
    return ClockFit(reference, float(offsets[-1]) + intercept, float(slope))


class ArmClock:
    """The mapping kept up to date as statuses come: add() each batch (their timestamp_us and
    host_time_ns), `fit` maps. A firmware stamp that goes back (the arm restarted) starts over."""

    def __init__(self, bin_s: float = BIN_S, window_s: float = WINDOW_S) -> None:
        self.bin_s, self.window_s = bin_s, window_s
        self._firmware = np.empty(0, np.int64)
        self._offsets = np.empty(0, np.int64)
        self.fit: ClockFit | None = None

    def add(self, timestamp_us: np.ndarray, host_ns: np.ndarray) -> None:
        timestamp_us, host_ns = np.asarray(timestamp_us, np.int64), np.asarray(host_ns, np.int64)
        if len(timestamp_us) == 0:
            return
        restarts = np.flatnonzero(np.diff(timestamp_us) < 0)
        if len(restarts) or (len(self._firmware) and timestamp_us[0] < self._firmware[-1]):
            start = restarts[-1] + 1 if len(restarts) else 0
            self._firmware, self._offsets = np.empty(0, np.int64), np.empty(0, np.int64)
            timestamp_us, host_ns = timestamp_us[start:], host_ns[start:]
        bin_us = round(self.bin_s * 1e6)
        firmware, offsets = earliest_per_bin(timestamp_us, host_ns, self.bin_s)
        if len(self._firmware) and firmware[0] // bin_us == self._firmware[-1] // bin_us:
            # the batch begins in the last bin kept: the earlier of the two
            if offsets[0] < self._offsets[-1]:
                self._firmware[-1], self._offsets[-1] = firmware[0], offsets[0]
            firmware, offsets = firmware[1:], offsets[1:]
        self._firmware = np.concatenate([self._firmware, firmware])
        self._offsets = np.concatenate([self._offsets, offsets])
        keep = self._firmware > self._firmware[-1] - round(self.window_s * 1e6)
        self._firmware, self._offsets = self._firmware[keep], self._offsets[keep]
        self.fit = _line(self._firmware, self._offsets)

    def to_host_ns(self, timestamp_us: np.ndarray | int) -> np.ndarray:
        if self.fit is None:
            raise ValueError("the arm's clock is not known yet: no status has come")
        return self.fit.to_host_ns(timestamp_us)
