"""A recording as a picture: commanded and measured position per joint when the recording holds
joint commands with a position, else positions, velocities and torques of every joint."""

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


def plot(statuses: Messages, commands: Messages, output: str, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt

    figure = _commanded_and_measured(plt, statuses, commands) if commands else _every_joint(plt, statuses)
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(output, dpi=100)
    plt.close(figure)


def _commanded_and_measured(plt: Any, statuses: Messages, commands: Messages) -> Any:
    """Per joint, the positions commanded (each joint command that enables it) and measured,
    against the host's time since the first of them."""
    start = min(statuses[0][0], commands[0][0]) if statuses else commands[0][0]
    status_seconds = np.array([(time - start) / 1e9 for time, _ in statuses])
    measured = np.array([status["q"] for _, status in statuses]).reshape(-1, JOINT_COUNT)
    figure, axes = plt.subplots(3, 2, figsize=(11, 8), sharex=True)
    for joint, axis in enumerate(axes.flat):
        sent = [((time - start) / 1e9, command["q"][joint]) for time, command in commands
                if command.get("enabled_mask", JOINT_MASK) >> joint & 1]
        if sent:
            axis.plot(*zip(*sent), label="commanded")
        axis.plot(status_seconds, measured[:, joint], label="measured", linestyle="--")
        axis.set_title(f"joint {joint}")
        axis.set_ylabel("position (rad)")
        axis.grid(True, alpha=0.3)
    for axis in axes[-1]:
        axis.set_xlabel("time (s)")
    axes[0][0].legend()
    return figure


def _every_joint(plt: Any, statuses: Messages) -> Any:
    """Positions, velocities and torques of every joint against the firmware's time."""
    start = statuses[0][1]["timestamp_us"]
    seconds = np.array([(status["timestamp_us"] - start) / 1e6 for _, status in statuses])
    figure, axes = plt.subplots(3, 1, sharex=True, figsize=(10, 8))
    for axis, key, label in zip(axes, ("q", "dq", "tau"), ("position (rad)", "velocity (rad/s)", "torque (N·m)")):
        values = np.array([status[key] for _, status in statuses])
        for joint in range(JOINT_COUNT):
            axis.plot(seconds, values[:, joint], label=f"joint {joint}", linewidth=1)
        axis.set_ylabel(label)
        axis.grid(True, alpha=0.3)
    axes[0].legend(ncol=JOINT_COUNT, fontsize="small", loc="upper right")
    axes[-1].set_xlabel("time (s)")
    return figure
