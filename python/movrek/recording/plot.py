"""A recording as a picture: commanded and measured position per joint and the gripper when the
recording holds joint commands with a position, else positions, velocities and torques of every
joint and the gripper. A command holds until the next, so commands are drawn as steps; one with
kp 0 pulls nowhere, so it is no position target and leaves a gap. A gap in the telemetry (a pulled
cable) is shaded, not bridged by a line. A still joint gets an axis of at least a few hundredths,
without an offset, so that its noise does not look like motion."""

from __future__ import annotations

from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from ..firmware import JOINT_COUNT, JOINT_MASK
from ..stream import ARM_STATUS
from .firmware_mcap import read_folder
from .ros2_bag import JOINT_COMMANDS

# The joint commands that carry a position, from the fields /joint_command takes them from.
POSITION_COMMANDS = [kind for kind, (position, _, _) in JOINT_COMMANDS.items() if position]

Messages = list[tuple[int, dict[str, Any]]]
GRIPPER_COMMAND = "gripper_command"
# Statuses further apart than this are a gap in the telemetry (they come every few milliseconds).
GAP_SECONDS = 0.5
# The least span of a value axis, per unit: a still joint's noise is then a flat line.
LEAST_SPAN = {"position (rad)": 0.05, "velocity (rad/s)": 0.2, "torque (N·m)": 0.2}


class Read(NamedTuple):
    """The ArmStatus messages and the joint commands with a position, in log-time order, and the
    faults found on the way (Recorded.damage, of which gaps are damaged chunks)."""

    statuses: Messages
    commands: Messages
    damage: list[str]
    gaps: list[str]


def read(path: Path) -> Read:
    """A recording folder, or a movrek.mcap file (firmware_mcap.read_folder)."""
    found = read_folder(path, [ARM_STATUS, *POSITION_COMMANDS])
    commands = sorted((item for kind in POSITION_COMMANDS for item in found[kind]), key=lambda item: item[0])
    return Read(found[ARM_STATUS], commands, found.damage, found.gaps)


def read_gripper_commands(path: Path) -> Messages:
    """A recording's gripper commands (what is damaged in it, read() tells)."""
    return read_folder(path, [GRIPPER_COMMAND])[GRIPPER_COMMAND]


def plot(statuses: Messages, commands: Messages, output: str, title: str, gripper_commands: Messages = ()) -> None:
    import matplotlib

    matplotlib.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt

    figure = (_commanded_and_measured(plt, statuses, commands, list(gripper_commands)) if commands
              else _every_joint(plt, statuses))
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(output, dpi=100)
    plt.close(figure)


def _gaps(seconds: np.ndarray) -> list[tuple[float, float]]:
    """The spans between statuses further apart than GAP_SECONDS."""
    apart = np.flatnonzero(np.diff(seconds) > GAP_SECONDS)
    return [(float(seconds[i]), float(seconds[i + 1])) for i in apart]


def _broken(seconds: np.ndarray, values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The samples with a NaN inside each gap, so that no line bridges it."""
    cut = np.flatnonzero(np.diff(seconds) > GAP_SECONDS) + 1
    gap_times = (seconds[cut - 1] + seconds[cut]) / 2
    return np.insert(seconds, cut, gap_times), np.insert(values.astype(float), cut, np.nan, axis=0)


def _finish(axis: Any, label: str, gaps: list[tuple[float, float]]) -> None:
    for number, (start, end) in enumerate(gaps):
        axis.axvspan(start, end, color="tab:red", alpha=0.15, label="no telemetry" if number == 0 else None)
    axis.ticklabel_format(axis="y", useOffset=False)
    low, high = axis.get_ylim()
    if high - low < LEAST_SPAN[label]:
        middle = (low + high) / 2
        axis.set_ylim(middle - LEAST_SPAN[label] / 2, middle + LEAST_SPAN[label] / 2)
    axis.set_ylabel(label)
    axis.grid(True, alpha=0.3)


def _target(q: float, kp: float | None) -> float:
    """The position a command pulls towards; NaN when it pulls nowhere (kp 0)."""
    return float("nan") if kp == 0 else float(q)


def _commanded_and_measured(plt: Any, statuses: Messages, commands: Messages,
                            gripper_commands: Messages | None = None) -> Any:
    """Per joint and the gripper, the positions commanded (each command that enables the joint, a
    step until the next) and measured, against the host's time since the first of them."""
    gripper_commands = gripper_commands or []
    start = min(messages[0][0] for messages in (statuses, commands, gripper_commands) if messages)
    status_seconds = np.array([(time - start) / 1e9 for time, _ in statuses])
    measured = np.array([[*status["q"], status["gripper"]["q"]] for _, status in statuses]).reshape(-1, JOINT_COUNT + 1)
    gaps = _gaps(status_seconds)
    figure, axes = plt.subplots(4, 2, figsize=(11, 10), sharex=True)
    for motor, axis in enumerate(axes.flat[:JOINT_COUNT + 1]):
        joint = motor if motor < JOINT_COUNT else None
        if joint is None:
            sent = [((time - start) / 1e9, _target(command["q"], command["kp"])) for time, command in gripper_commands]
        else:
            sent = [((time - start) / 1e9, _target(command["q"][joint], command["kp"][joint] if "kp" in command else None))
                    for time, command in commands if command.get("enabled_mask", JOINT_MASK) >> joint & 1]
        if sent:
            axis.step(*zip(*sent), where="post", label="commanded")
        axis.plot(*_broken(status_seconds, measured[:, motor]), label="measured", linestyle="--")
        axis.set_title("gripper" if joint is None else f"joint {joint}")
        _finish(axis, "position (rad)", gaps)
    axes.flat[-1].set_visible(False)
    for axis in (axes[-1][0], axes[-2][1]):  # the lowest of each column
        axis.set_xlabel("time (s)")
        axis.xaxis.set_tick_params(labelbottom=True)
    axes[0][0].legend()
    return figure


def _every_joint(plt: Any, statuses: Messages) -> Any:
    """Positions, velocities and torques of every joint and the gripper against the firmware's time."""
    start = statuses[0][1]["timestamp_us"]
    seconds = np.array([(status["timestamp_us"] - start) / 1e6 for _, status in statuses])
    gaps = _gaps(seconds)
    figure, axes = plt.subplots(3, 1, sharex=True, figsize=(10, 8))
    for axis, key, label in zip(axes, ("q", "dq", "tau"), ("position (rad)", "velocity (rad/s)", "torque (N·m)")):
        values = np.array([[*status[key], status["gripper"][key]] for _, status in statuses])
        for motor in range(JOINT_COUNT + 1):
            axis.plot(*_broken(seconds, values[:, motor]), label=f"joint {motor}" if motor < JOINT_COUNT else "gripper",
                      linewidth=1)
        _finish(axis, label, gaps)
    axes[0].legend(ncol=JOINT_COUNT + 1, fontsize="small", loc="upper right")
    axes[-1].set_xlabel("time (s)")
    return figure
