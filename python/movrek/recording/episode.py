"""A recording as one episode on a frame grid: the follower's measured positions (the state) and the
target it was chasing (the action), each frame taking the sample in force at its time.

A recording folder is either one arm's (its state: its statuses; its action: the set-points it was
sent) or a `movrek teleop --record` folder holding `leader` and `follower` (the action: the leader's
measured positions clipped to the follower's range, what the follower chased). Times are the host's
clock at which each record was received or written."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ..firmware import JOINT_COUNT, JOINT_MASK
from ..motion import Limits
from ..stream import ARM_STATUS
from .firmware_mcap import FILE_NAME, Recorded, read_folder
from .mcap_scan import scan
from .plot import POSITION_COMMANDS
from .ros2_bag import CAMERA_TOPIC, SWAPPED_RED_BLUE, cameras_of_topics, compressed_image_data

GRIPPER_COMMAND = "gripper_command"
TELEOP_PARTS = ("leader", "follower")
NS = 1_000_000_000


class EpisodeError(ValueError):
    """A recording that cannot become an episode; the text says which and why."""


@dataclass
class Episode:
    source: Path
    state: npt.NDArray[np.float32]  # (frames, 7): six joints then the gripper, rad
    action: npt.NDArray[np.float32]
    start_ns: int  # host time of frame 0
    dropped: dict[str, int]  # samples before the one in force at frame 0, per stream
    notes: list[str] = field(default_factory=list)
    # Per camera, the JPEG of each frame: the newest captured at or before the frame's instant.
    images: dict[str, list[bytes]] = field(default_factory=dict)
    swapped_red_blue: set[str] = field(default_factory=set)  # the cameras whose JPEGs hold red and blue swapped

    def __len__(self) -> int:
        return len(self.state)


@dataclass
class Stream:
    """Samples of one stream: host times (ns, ascending) and a row of values at each."""

    name: str
    times: npt.NDArray[np.int64]
    values: npt.NDArray[np.float64]

    def at(self, frame_times: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]:
        """The sample in force at each time: the latest at or before it, never a later one."""
        return self.values[np.searchsorted(self.times, frame_times, side="right") - 1]

    def dropped_before(self, start_ns: int) -> int:
        return max(0, int(np.searchsorted(self.times, start_ns, side="right")) - 1)


Messages = dict[str, list[tuple[int, dict[str, Any]]]]


def read(folder: Path, notes: list[str]) -> Recorded:
    """A recording folder's statuses and the commands with a position, in one pass over the file;
    what is damaged in it goes to `notes`."""
    found = read_folder(folder, [ARM_STATUS, *POSITION_COMMANDS, GRIPPER_COMMAND])
    notes += found.damage
    return found


def measured(found: Messages, name: str) -> Stream:
    """The six joints and the gripper of every ArmStatus."""
    statuses = found[ARM_STATUS]
    times = np.array([time for time, _ in statuses], np.int64)
    values = np.array([[*status["q"], status["gripper"]["q"]] for _, status in statuses], np.float64)
    return _ordered(Stream(name, times, values.reshape(-1, JOINT_COUNT + 1)))


def commanded(found: Messages) -> tuple[list[Stream], Stream | None]:
    """The set-points sent: one stream per joint (each command that enables it), and the gripper's
    (None when the recording has no gripper command)."""
    commands = sorted((item for kind in POSITION_COMMANDS for item in found[kind]), key=lambda item: item[0])
    joints = []
    for joint in range(JOINT_COUNT):
        sent = [(time, command["q"][joint]) for time, command in commands
                if command.get("enabled_mask", JOINT_MASK) >> joint & 1]
        joints.append(_stream(f"joint {joint} commands", sent))
    gripper = [(time, command["q"]) for time, command in found[GRIPPER_COMMAND]]
    return joints, _stream("gripper commands", gripper) if gripper else None


def _stream(name: str, samples: list[tuple[int, float]]) -> Stream:
    times = np.array([time for time, _ in samples], np.int64)
    return _ordered(Stream(name, times, np.array([value for _, value in samples], np.float64)))


def _ordered(stream: Stream) -> Stream:
    order = np.argsort(stream.times, kind="stable")
    return Stream(stream.name, stream.times[order], stream.values[order])


@dataclass
class CameraFrames:
    """A camera's frames in a recording: capture stamps (ns, ascending) and JPEGs."""

    name: str
    times: npt.NDArray[np.int64]
    jpegs: list[bytes]
    swapped_red_blue: bool = False


def camera_frames(folder: Path, notes: list[str]) -> list[CameraFrames]:
    """The cameras of a recording's bag (none: a recording without cameras, or of an older
    version), read chunk by chunk: a damaged chunk's frames are missing (said in `notes`)."""
    bags = sorted(path for path in folder.glob("*.mcap") if path.name != FILE_NAME)
    if not bags:
        return []
    found = scan(bags[0])
    topics = {channel.id: channel.topic for channel in found.channels.values()}
    swapped = {channel.topic for channel in found.channels.values() if channel.metadata.get(SWAPPED_RED_BLUE) == "true"}
    cameras = cameras_of_topics(list(topics.values()))
    if cameras and found.damaged:
        notes.append(f"{bags[0]}: {len(found.damaged)} damaged chunks: their camera frames are missing")
    frames = []
    for camera in cameras:
        topic = CAMERA_TOPIC.format(camera=camera)
        messages = sorted((m for m in found.messages() if topics[m.channel_id] == topic), key=lambda m: m.log_time)
        frames.append(CameraFrames(camera, np.array([m.log_time for m in messages], np.int64),
                                   [compressed_image_data(m.data) for m in messages], topic in swapped))
    return frames


def frames_on_grid(camera: CameraFrames, frame_times: npt.NDArray[np.int64], period: float) -> tuple[list[bytes], str]:
    """The camera's image at each frame: the newest captured at or before the frame's instant;
    and a note of its staleness (how long before the instant it was captured) and the frames
    whose image repeats the one before (a camera slower than the grid, a frame missing)."""
    chosen = np.searchsorted(camera.times, frame_times, side="right") - 1
    staleness_ms = (frame_times - camera.times[chosen]) / 1e6
    repeated = int((np.diff(chosen) == 0).sum())
    note = (f"camera {camera.name}: {len(set(chosen.tolist()))} of its {len(camera.times)} frames on the grid, "
            f"staleness p50 {np.percentile(staleness_ms, 50):.1f} ms, max {staleness_ms.max():.1f} ms"
            f"{f', {repeated} repeated (the camera gave none newer)' if repeated else ''}")
    return [camera.jpegs[index] for index in chosen.tolist()], note


def is_teleop(path: Path) -> bool:
    return all((path / part / FILE_NAME).is_file() for part in TELEOP_PARTS)


def read_episode(path: Path, fps: float, allow_gaps: bool = False, limits: Limits | None = None) -> Episode:
    """One recording on the grid `timestamp = frame_index / fps`. EpisodeError: it has no commands
    (or no leader), it is shorter than one frame, or its telemetry has a gap longer than a frame
    period (unless allow_gaps)."""
    notes = []
    if is_teleop(path):
        state = measured(read(path / "follower", notes), "follower statuses")
        leader = measured(read(path / "leader", notes), "leader statuses")
        limits = limits or Limits()
        low = np.append(limits.min_position, limits.gripper.min_position)
        high = np.append(limits.max_position, limits.gripper.max_position)
        actions = [Stream(leader.name, leader.times, np.clip(leader.values, low, high))]
        telemetry = [state, leader]
        cameras = camera_frames(path / "follower", notes)
    elif (path / FILE_NAME).is_file():
        found = read(path, notes)
        state = measured(found, "statuses")
        joints, gripper = commanded(found)
        if not any(len(stream.times) for stream in joints):
            raise EpisodeError(f"{path}: no joint commands: nothing says what the arm was chasing")
        if missing := [stream.name for stream in joints if not len(stream.times)]:
            raise EpisodeError(f"{path}: no set-point for {', '.join(missing)}")
        if gripper is None:  # never commanded: it stays where it is, its target is its position
            notes.append("the gripper was never commanded: its action is its measured position")
        actions = [*joints, gripper or Stream(state.name, state.times, state.values[:, -1])]
        telemetry = [state]
        cameras = camera_frames(path, notes)
    else:
        raise EpisodeError(f"{path}: not a recording folder (no {FILE_NAME}, nor leader/ and follower/)")

    if empty := [stream.name for stream in telemetry if not len(stream.times)]:
        raise EpisodeError(f"{path}: no ArmStatus in the {', '.join(empty)}")
    if empty := [camera.name for camera in cameras if not len(camera.times)]:
        raise EpisodeError(f"{path}: camera {', '.join(empty)} recorded no frame")
    streams = [*telemetry, *actions]
    # The first frame has every stream's sample in force, and every camera's image.
    start = max(int(stream.times[0]) for stream in [*streams, *cameras])
    end = min(int(stream.times[-1]) for stream in telemetry)
    period = NS / fps
    if end - start < period:
        raise EpisodeError(f"{path}: shorter than one frame at {fps:g} fps: "
                           f"{max(0, end - start) / 1e6:.1f} ms from the first instant a status and a command "
                           f"are both in force to the last status")
    count = int((end - start) * fps // NS) + 1
    frame_times = start + np.round(np.arange(count) * period).astype(np.int64)
    gaps = [gap for stream in telemetry for gap in _gaps(stream, frame_times, period)]
    if gaps and not allow_gaps:
        raise EpisodeError(f"{path}: telemetry gaps longer than a frame period ({1e3 / fps:.1f} ms): "
                           f"{'; '.join(gaps)} (--allow-gaps keeps the samples before each gap for them)")
    notes += [f"gap: {gap}" for gap in gaps]
    action = np.column_stack([stream.at(frame_times) for stream in actions])
    images = {}
    for camera in cameras:
        images[camera.name], note = frames_on_grid(camera, frame_times, period)
        notes.append(note)
    return Episode(
        source=path,
        state=state.at(frame_times).astype(np.float32),
        action=action.astype(np.float32),
        start_ns=start,
        dropped={stream.name: stream.dropped_before(start) for stream in streams if stream.dropped_before(start)},
        notes=notes,
        images=images,
        swapped_red_blue={camera.name for camera in cameras if camera.swapped_red_blue},
    )


def _gaps(stream: Stream, frame_times: npt.NDArray[np.int64], period: float) -> list[str]:
    """Each gap between two samples longer than a frame period, as the frames inside it."""
    long = np.flatnonzero(np.diff(stream.times) > period)
    found = []
    for index in long.tolist():
        before, after = stream.times[index], stream.times[index + 1]
        frames = np.flatnonzero((frame_times > before) & (frame_times < after))
        if len(frames):
            span = f"frame {frames[0]}" if len(frames) == 1 else f"frames {frames[0]}-{frames[-1]}"
            found.append(f"{stream.name} {(after - before) / 1e6:.1f} ms without a sample, {span}")
    return found
