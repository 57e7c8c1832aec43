"""What the capture process hands over: its frame records, and the count of what became of each
camera's frames."""

from __future__ import annotations

import struct
from collections import deque
from collections.abc import Iterator
from dataclasses import dataclass, field

from .sources import RawFrame

# kind (0: a frame), camera index, width, height, JPEG bytes, capture_ns (host monotonic), seq.
HEADER = struct.Struct("<BBHHIqQ")
FRAME = 0
# Frames waiting for the reader, over all cameras (about 4 s of two cameras at 30 fps, some 10 MB):
# beyond this the oldest is dropped, and counted.
QUEUE_FRAMES = 256


@dataclass
class FrameCounter:
    """What became of a camera's frames. A frame that repeats the one before (the same number,
    or a capture instant not after it) is counted as duplicated and not handed over; frames
    missing between two (by the camera's numbers, or by capture instants more than one and a half
    periods apart where it has none, as they add up on its nominal rate) are counted as dropped, and so are frames the reader was
    too slow to take. `seq` counts every frame the camera made, so dropped ones leave a gap."""

    fps: float = 0.0
    delivered: int = 0
    duplicated: int = 0
    dropped: int = 0
    worst_age_ns: int = 0
    _last_number: int | None = None
    _last_capture_ns: int | None = None
    _seq: int = -1
    _position: float = 0.0
    _intervals: deque[int] = field(default_factory=lambda: deque(maxlen=30))

    def accept(self, frame: RawFrame) -> int | None:
        """The frame's seq, or None for a duplicate."""
        last_number, last_ns = self._last_number, self._last_capture_ns
        if last_ns is not None and (frame.capture_ns <= last_ns or
                                    (frame.number is not None and last_number is not None and frame.number <= last_number)):
            self.duplicated += 1
            return None
        missing = 0
        if frame.number is not None and last_number is not None:
            missing = frame.number - last_number - 1
        elif last_ns is not None:
            period = 1e9 / self.fps if self.fps > 0 else self._median_interval()
            self._intervals.append(frame.capture_ns - last_ns)
            # Where the frame falls on the camera's grid of periods, carried from frame to frame,
            # so that a camera slower than its rate shows its missing frames as they add up.
            self._position = self._position + (frame.capture_ns - last_ns) / period if period else self._seq + 1
            missing = max(round(self._position) - self._seq - 1, 0)
            self._position = max(self._position, self._seq + 0.5 + missing)  # a fast camera: no credit
        self.dropped += missing
        self._seq += 1 + missing
        self._last_number, self._last_capture_ns = frame.number, frame.capture_ns
        return self._seq

    def _median_interval(self) -> float:
        return sorted(self._intervals)[len(self._intervals) // 2] if len(self._intervals) >= 5 else 0.0

    def handed_over(self, capture_ns: int, now_ns: int) -> None:
        self.delivered += 1
        self.worst_age_ns = max(self.worst_age_ns, now_ns - capture_ns)

    def stats(self) -> dict[str, float | int]:
        return {"delivered": self.delivered, "duplicated": self.duplicated, "dropped": self.dropped,
                "worst_age_ms": round(self.worst_age_ns / 1e6, 3)}


class FrameRecords:
    """Whole frame records from the capture process's output, fed in pieces of any size."""

    def __init__(self) -> None:
        self._pending = bytearray()

    def add(self, data: bytes) -> Iterator[tuple[int, int, int, int, int, bytes]]:
        """Yields (camera index, seq, capture_ns, width, height, jpeg) for each whole record."""
        self._pending += data
        start = 0
        while len(self._pending) - start >= HEADER.size:
            kind, camera, width, height, length, capture_ns, seq = HEADER.unpack_from(self._pending, start)
            end = start + HEADER.size + length
            if len(self._pending) < end:
                break
            if kind == FRAME:
                yield camera, seq, capture_ns, width, height, bytes(self._pending[start + HEADER.size:end])
            start = end
        del self._pending[:start]
