"""Recording folders made from records as the telemetry stream gives them, at chosen host times;
shared by the recording, export and LeRobot tests and the export benchmark."""

from pathlib import Path

import numpy as np

from movrek.recording.writer import RecordingWriter
from movrek.stream import KINDS, RECORD


def records(kind: str, start_ns: int, *rows: dict) -> np.ndarray:
    """RECORD rows of one kind, 1 ms apart, numbered from 1, with the given fields."""
    return timed(kind, start_ns + 1_000_000 * np.arange(len(rows)), *rows)


def timed(kind: str, times_ns, *rows: dict, **columns) -> np.ndarray:
    """RECORD rows of one kind at the given host times, numbered from 1: each row's fields from
    `rows` (one dict per row), or whole columns as keywords (a value per row, or one for all;
    gripper_q sets the ArmStatus's gripper position)."""
    cmd, dtype = KINDS[kind]
    times_ns = np.asarray(times_ns, np.int64)
    made = np.zeros(len(times_ns), RECORD)
    made["cmd"] = cmd
    view = made.view(dtype)
    view["number"] = np.arange(1, len(times_ns) + 1)
    view["host_time_ns"] = times_ns
    for index, fields in enumerate(rows):
        for name, value in fields.items():
            if isinstance(value, dict):
                for inner, item in value.items():
                    view[name][inner][index] = item
            else:
                view[name][index] = value
    for name, value in columns.items():
        if name == "gripper_q":
            view["gripper"]["q"] = value
        else:
            view[name] = value
    return made


def write_recording(folder: Path, *batches: np.ndarray, cameras: dict | None = None,
                    swapped_red_blue: tuple[str, ...] = ()) -> Path:
    """A recording folder holding these records; its times are the records' host times as given.
    `cameras`: {name: [(capture_ns, width, height, jpeg), ...]}, frames recorded beside them;
    `swapped_red_blue`: those whose JPEGs hold red and blue swapped."""
    folder.mkdir(parents=True)
    cameras = cameras or {}
    writer = RecordingWriter(folder, list(cameras), swapped_red_blue)
    writer.wall_minus_monotonic_ns = 0
    writer.add(np.concatenate(batches, dtype=RECORD))  # else NumPy packs the rows, dropping the tail padding
    writer.add_frames([(index, seq, stamp, width, height, jpeg) for index, frames in enumerate(cameras.values())
                       for seq, (stamp, width, height, jpeg) in enumerate(frames)])
    writer.finish()
    return folder
