"""The ROS 2 side of a recording: a folder laid out as rosbag2 (Jazzy) lays out a bag, its
metadata.yaml beside one MCAP file of sensor_msgs/msg/JointState messages in CDR with ros2msg
schemas, so that `ros2 bag info`, `ros2 bag play` and Foxglove open it.

The MCAP file follows the ros2 profile: CDR channels only (a ROS 2 reader refuses others)."""

from __future__ import annotations

import struct
from collections.abc import Iterator, Sequence
from functools import lru_cache
from pathlib import Path
from typing import Any

import numpy as np
import yaml

from ..firmware import JOINT_COUNT, JOINT_MASK
from .mcap_batches import BatchMcap

# As movrek-bridge names them and its topics (a test holds the two against each other).
JOINT_NAMES = tuple(f"joint_{joint}" for joint in range(JOINT_COUNT)) + ("gripper",)
JOINT_STATES_TOPIC = "/joint_states"
JOINT_COMMAND_TOPIC = "/joint_command"
TOPICS = (JOINT_STATES_TOPIC, JOINT_COMMAND_TOPIC)

# What each joint command the Arm wrote becomes on /joint_command: the fields that go to position,
# velocity and effort (None: left empty), for the joints the command enables (MIT: all six). A
# hybrid command's dq_limit and current_limit_norm are limits, not set-points, so only its
# position goes; every field of every command is in movrek.mcap.
JOINT_COMMANDS: dict[str, tuple[str | None, str | None, str | None]] = {
    "mit_command": ("q", "dq", "tau"),
    "posvel_command": ("q", "dq", None),
    "velocity_command": (None, "dq", None),
    "hybrid_command": ("q", None, None),
}

JOINT_STATE_TYPE = "sensor_msgs/msg/JointState"
# The type's RIHS01 hash, from its type description, as ROS 2 Jazzy gives it.
JOINT_STATE_HASH = "RIHS01_a13ee3a330e346c9d87b5aa18d24e11690752bd33a0350f11c5882bc9179260e"
_SEPARATOR = "=" * 80
JOINT_STATE_DEFINITION = f"""std_msgs/Header header
string[] name
float64[] position
float64[] velocity
float64[] effort
{_SEPARATOR}
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
{_SEPARATOR}
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
"""

# Offered to `ros2 bag play`: reliable reaches reliable and best-effort subscribers alike.
_NEVER = {"sec": 9223372036, "nsec": 854775807}  # rmw's infinite duration
OFFERED_QOS: list[dict[str, Any]] = [
    {
        "history": "keep_last",
        "depth": 10,
        "reliability": "reliable",
        "durability": "volatile",
        "deadline": _NEVER,
        "lifespan": _NEVER,
        "liveliness": "automatic",
        "liveliness_lease_duration": _NEVER,
        "avoid_ros_namespace_conventions": False,
    }
]

_CDR_LITTLE_ENDIAN = b"\x00\x01\x00\x00"  # the encapsulation header before every message


def _pad(data: bytearray, alignment: int) -> None:
    """CDR aligns each value to its size, counted from after the encapsulation header."""
    data += bytes(-(len(data) - len(_CDR_LITTLE_ENDIAN)) % alignment)


def _string(data: bytearray, text: str) -> None:
    _pad(data, 4)
    encoded = text.encode() + b"\0"
    data += struct.pack("<I", len(encoded)) + encoded


@lru_cache(maxsize=256)
def _layout(names: tuple[str, ...], filled: tuple[bool, bool, bool]) -> tuple[bytes, list[int]]:
    """A JointState with these names, its position, velocity and effort filled (one value per
    name) or empty, as a template of zeros where the stamp and the values go, and the offsets of
    those three arrays in it. Only the stamp and the values differ from message to message."""
    data = bytearray(_CDR_LITTLE_ENDIAN) + bytes(8)  # header.stamp: int32 sec, uint32 nanosec
    _string(data, "")  # header.frame_id
    _pad(data, 4)
    data += struct.pack("<I", len(names))
    for name in names:
        _string(data, name)
    offsets = []
    for full in filled:
        _pad(data, 4)
        data += struct.pack("<I", len(names) if full else 0)
        if full and names:  # as Fast-CDR: an empty sequence has no padding for its elements
            _pad(data, 8)
        offsets.append(len(data))
        data += bytes(8 * len(names) if full else 0)
    return bytes(data), offsets


def joint_state_array(stamps_ns: np.ndarray, names: Sequence[str], position: Any = None, velocity: Any = None,
                      effort: Any = None) -> np.ndarray:
    """sensor_msgs/msg/JointState messages in CDR, one per stamp and one per row of the 2-D uint8
    array returned (all of one size: the same names and the same arrays filled); position,
    velocity and effort are rows of one value per name, or None for an empty array."""
    arrays = [None if values is None else np.ascontiguousarray(values, "<f8").reshape(len(stamps_ns), len(names))
              for values in (position, velocity, effort)]
    template, offsets = _layout(tuple(names), tuple(array is not None for array in arrays))
    messages = np.tile(np.frombuffer(template, np.uint8), (len(stamps_ns), 1))
    stamps = np.column_stack(np.divmod(np.asarray(stamps_ns, np.int64), 1_000_000_000))  # sec, nanosec
    start = len(_CDR_LITTLE_ENDIAN)
    messages[:, start : start + 8] = stamps.astype("<i4").view(np.uint8)
    for array, offset in zip(arrays, offsets):
        if array is not None:
            values = array.view(np.uint8)
            messages[:, offset : offset + values.shape[1]] = values
    return messages


def joint_states(stamps_ns: np.ndarray, names: Sequence[str], position: Any = None, velocity: Any = None,
                 effort: Any = None) -> list[bytes]:
    """The messages of joint_state_array, each as bytes."""
    return [message.tobytes() for message in joint_state_array(stamps_ns, names, position, velocity, effort)]


def joint_states_of(rows: np.ndarray, stamps_ns: np.ndarray) -> np.ndarray:
    """ArmStatus rows as JointState messages (joint_state_array): the six joints and the gripper,
    as the bridge publishes them."""
    gripper = rows["gripper"]
    position, velocity, effort = (np.column_stack((rows[field], gripper[field])) for field in ("q", "dq", "tau"))
    return joint_state_array(stamps_ns, JOINT_NAMES, position, velocity, effort)


def joint_commands_of(kind: str, rows: np.ndarray, stamps_ns: np.ndarray) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    """Joint command rows as JointState messages, as JOINT_COMMANDS says (nothing for other kinds):
    for each group of rows that name the same joints, their indices and their messages."""
    if kind not in JOINT_COMMANDS:
        return
    fields = JOINT_COMMANDS[kind]
    masks = rows["enabled_mask"] if "enabled_mask" in (rows.dtype.names or ()) else np.full(len(rows), JOINT_MASK)
    for mask in np.unique(masks).tolist():
        chosen = np.flatnonzero(masks == mask)
        joints = [joint for joint in range(JOINT_COUNT) if mask >> joint & 1]
        values = [rows[field][chosen][:, joints] if field else None for field in fields]
        yield chosen, joint_state_array(stamps_ns[chosen], [JOINT_NAMES[joint] for joint in joints], *values)


class Ros2Bag:
    """Writes /joint_states and /joint_command into `folder` (made by the caller), then
    metadata.yaml on finish(). Stamps are the host's wall clock when the record was received
    or written, in ns: header.stamp, and the log and publish times."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.file_name = f"{folder.name}_0.mcap"
        self._stream = open(folder / self.file_name, "wb")
        self._writer = BatchMcap(self._stream, profile="ros2")
        schema = self._writer.register_schema(JOINT_STATE_TYPE, "ros2msg", JOINT_STATE_DEFINITION.encode())
        channel_metadata = {"offered_qos_profiles": yaml.safe_dump(OFFERED_QOS), "topic_type_hash": JOINT_STATE_HASH}
        self._channels = {
            topic: self._writer.register_channel(topic, "cdr", schema, channel_metadata) for topic in TOPICS
        }
        self.counts = dict.fromkeys(TOPICS, 0)
        self._first_ns: int | None = None
        self._last_ns = 0

    def write_arm_statuses(self, rows: np.ndarray, stamps_ns: np.ndarray) -> None:
        """Each ArmStatus on /joint_states: the six joints and the gripper, as the bridge publishes it."""
        self._write(JOINT_STATES_TOPIC, stamps_ns, np.arange(len(rows)), joint_states_of(rows, stamps_ns))
        self.counts[JOINT_STATES_TOPIC] += len(rows)

    def write_joint_commands(self, kind: str, rows: np.ndarray, stamps_ns: np.ndarray) -> None:
        """Each joint command on /joint_command, as JOINT_COMMANDS says; other kinds are not joint commands."""
        for chosen, messages in joint_commands_of(kind, rows, stamps_ns):
            self._write(JOINT_COMMAND_TOPIC, stamps_ns[chosen], chosen, messages)
        if kind in JOINT_COMMANDS:
            self.counts[JOINT_COMMAND_TOPIC] += len(rows)

    def _write(self, topic: str, stamps_ns: np.ndarray, places: np.ndarray, messages: np.ndarray) -> None:
        """Messages whose places among this batch of the topic's are `places`: their sequence numbers."""
        if not len(messages):
            return
        self._writer.add_messages(self._channels[topic], stamps_ns, stamps_ns, self.counts[topic] + places, messages)
        first, last = int(stamps_ns.min()), int(stamps_ns.max())
        self._first_ns = first if self._first_ns is None else min(self._first_ns, first)
        self._last_ns = max(self._last_ns, last)

    def finish(self) -> None:
        self._writer.finish()
        self._stream.close()
        # Written last, and whole or not at all: its presence says the folder is finished.
        partial = self.folder / "metadata.yaml.partial"
        partial.write_text(yaml.safe_dump(self.metadata(), sort_keys=False))
        partial.replace(self.folder / "metadata.yaml")

    def metadata(self) -> dict[str, Any]:
        """rosbag2's metadata.yaml, version 9 (Jazzy)."""
        start = self._first_ns or 0
        duration = {"nanoseconds": self._last_ns - start if self._first_ns is not None else 0}
        count = sum(self.counts.values())
        return {
            "rosbag2_bagfile_information": {
                "version": 9,
                "storage_identifier": "mcap",
                "duration": duration,
                "starting_time": {"nanoseconds_since_epoch": start},
                "message_count": count,
                "topics_with_message_count": [
                    {
                        "topic_metadata": {
                            "name": topic,
                            "type": JOINT_STATE_TYPE,
                            "serialization_format": "cdr",
                            "offered_qos_profiles": OFFERED_QOS,
                            "type_description_hash": JOINT_STATE_HASH,
                        },
                        "message_count": self.counts[topic],
                    }
                    for topic in TOPICS
                ],
                "compression_format": "",
                "compression_mode": "",
                "relative_file_paths": [self.file_name],
                "files": [
                    {
                        "path": self.file_name,
                        "starting_time": {"nanoseconds_since_epoch": start},
                        "duration": duration,
                        "message_count": count,
                    }
                ],
                "custom_data": {},
                "ros_distro": "jazzy",
            }
        }
