"""Recordings of the arm's telemetry as MCAP files: JSON messages with JSON schemas, one
channel for ArmStatus and one for GripperStatus, and a plot of a recording."""

from __future__ import annotations

import json
from typing import Any, BinaryIO

from mcap.reader import make_reader
from mcap.writer import Writer

from .firmware import JOINT_COUNT

ARM_TOPIC = "/movrek/arm_status"
GRIPPER_TOPIC = "/movrek/gripper_status"

_six_numbers = {"type": "array", "items": {"type": "number"}, "minItems": JOINT_COUNT, "maxItems": JOINT_COUNT}
GRIPPER_SCHEMA: dict[str, Any] = {
    "title": "movrek.GripperStatus",
    "type": "object",
    "properties": {
        "q": {"type": "number", "description": "position, rad"},
        "dq": {"type": "number", "description": "velocity, rad/s"},
        "tau": {"type": "number", "description": "torque, N·m"},
        "temp_c": {"type": "number", "description": "temperature, °C"},
        "enabled": {"type": "boolean"},
    },
    "required": ["q", "dq", "tau", "temp_c", "enabled"],
}
ARM_SCHEMA: dict[str, Any] = {
    "title": "movrek.ArmStatus",
    "type": "object",
    "properties": {
        "mode": {"type": "integer", "description": "firmware mode: 0 idle, 1 session, 2 homing, 3 emergency stop"},
        "seq": {"type": "integer", "description": "counts up with every ArmStatus the firmware sends"},
        "timestamp_us": {"type": "integer", "description": "firmware clock, µs"},
        "q": {**_six_numbers, "description": "joint positions, rad"},
        "dq": {**_six_numbers, "description": "joint velocities, rad/s"},
        "tau": {**_six_numbers, "description": "joint torques, N·m"},
        "gripper": GRIPPER_SCHEMA,
    },
    "required": ["mode", "seq", "timestamp_us", "q", "dq", "tau", "gripper"],
}


def plain(value: Any) -> Any:
    """A status dict as JSON-ready values (numpy arrays become lists)."""
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    return value.tolist() if hasattr(value, "tolist") else value


class Recorder:
    """Writes every distinct ArmStatus, and each GripperStatus that differs from the last
    one written, stamped with the time it was read (log time) and the firmware's time."""

    def __init__(self, stream: BinaryIO) -> None:
        self.writer = Writer(stream)
        self.writer.start(profile="", library="movrek")
        self.arm_channel = self._channel(ARM_TOPIC, ARM_SCHEMA)
        self.gripper_channel = self._channel(GRIPPER_TOPIC, GRIPPER_SCHEMA)
        self.last_gripper: dict[str, Any] | None = None
        self.arm_messages = self.gripper_messages = 0

    def _channel(self, topic: str, schema: dict[str, Any]) -> int:
        schema_id = self.writer.register_schema(
            name=schema["title"], encoding="jsonschema", data=json.dumps(schema).encode()
        )
        return self.writer.register_channel(topic=topic, message_encoding="json", schema_id=schema_id)

    def add(self, received_ns: int, arm_status: dict[str, Any], gripper_status: dict[str, Any]) -> None:
        publish_ns = arm_status["timestamp_us"] * 1000
        arm = plain(arm_status)
        self.writer.add_message(
            channel_id=self.arm_channel,
            log_time=received_ns,
            publish_time=publish_ns,
            sequence=arm["seq"] & 0xFFFFFFFF,
            data=json.dumps(arm).encode(),
        )
        self.arm_messages += 1
        gripper = plain(gripper_status)
        if gripper != self.last_gripper:
            self.writer.add_message(
                channel_id=self.gripper_channel,
                log_time=received_ns,
                publish_time=publish_ns,
                data=json.dumps(gripper).encode(),
            )
            self.last_gripper = gripper
            self.gripper_messages += 1

    def finish(self) -> None:
        self.writer.finish()


def read_arm_statuses(path: str) -> list[dict[str, Any]]:
    with open(path, "rb") as stream:
        reader = make_reader(stream)
        return [json.loads(message.data) for _, _, message in reader.iter_messages(topics=[ARM_TOPIC])]


def plot(statuses: list[dict[str, Any]], output: str, title: str) -> None:
    """Positions, velocities and torques of every joint against the firmware's time."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    start = statuses[0]["timestamp_us"]
    seconds = np.array([(s["timestamp_us"] - start) / 1e6 for s in statuses])
    figure, axes = plt.subplots(3, 1, sharex=True, figsize=(10, 8))
    for axis, key, label in zip(axes, ("q", "dq", "tau"), ("position (rad)", "velocity (rad/s)", "torque (N·m)")):
        values = np.array([s[key] for s in statuses])
        for joint in range(JOINT_COUNT):
            axis.plot(seconds, values[:, joint], label=f"joint {joint}", linewidth=1)
        axis.set_ylabel(label)
        axis.grid(True, alpha=0.3)
    axes[0].legend(ncol=JOINT_COUNT, fontsize="small", loc="upper right")
    axes[0].set_title(title)
    axes[-1].set_xlabel("time (s)")
    figure.tight_layout()
    figure.savefig(output, dpi=100)
    plt.close(figure)
