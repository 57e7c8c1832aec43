"""Native helpers of the movrek package (private: use movrek.stream)."""

from typing import Any

import numpy as np
import numpy.typing as npt

RECORD: np.dtype[np.void]
KINDS: dict[str, tuple[int, np.dtype[np.void]]]
STREAM_CAPACITY: int

class TelemetryReader:
    def __init__(self, arm: Any, capacity: int = ...) -> None: ...
    def read(self, timeout: float) -> tuple[npt.NDArray[np.void], int]: ...
    @property
    def lost(self) -> int: ...

class RecordPump:
    def __init__(self, arm: Any, fd: int) -> None: ...
    def stop(self) -> dict[str, Any]: ...

def command_counts(arm: Any) -> dict[str, int]: ...
