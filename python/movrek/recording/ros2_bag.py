"""The ROS 2 side of a recording: a folder laid out as rosbag2 (Jazzy) lays out a bag, its
metadata.yaml beside one MCAP file of sensor_msgs/msg/JointState messages in CDR with ros2msg
schemas, and the arm's model as robot_state_publisher publishes it (/robot_description,
/tf_static, /tf), so that `ros2 bag info`, `ros2 bag play` and Foxglove (the arm in 3D) open it.

The MCAP file follows the ros2 profile: CDR channels only (a ROS 2 reader refuses others)."""

from __future__ import annotations

import struct
from collections.abc import Callable, Collection, Iterator, Sequence
from dataclasses import dataclass
from functools import lru_cache
from pathlib import Path
from typing import Any

import numpy as np
import yaml

from ..firmware import JOINT_COUNT, JOINT_MASK
from ..stream import ARM_STATUS
from .cdr import CDR_LITTLE_ENDIAN, SEPARATOR, pad
from .mcap_batches import BatchMcap, on_disk

# As movrek-bridge names them and its topics (a test holds the two against each other).
JOINT_NAMES = tuple(f"joint_{joint}" for joint in range(JOINT_COUNT)) + ("gripper",)
JOINT_STATES_TOPIC = "/joint_states"
JOINT_COMMAND_TOPIC = "/joint_command"
EXTERNAL_EFFORT_TOPIC = "/external_effort"
CONTACT_STATE_TOPIC = "/contact_state"
CONTACT_ESTIMATE = "contact_estimate"
METADATA = "metadata.yaml"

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
# The std_msgs/Header every stamped message begins with, as its definition's tail gives it.
_HEADER_DEFINITION = f"""{SEPARATOR}
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
{SEPARATOR}
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
"""
JOINT_STATE_DEFINITION = f"""std_msgs/Header header
string[] name
float64[] position
float64[] velocity
float64[] effort
{_HEADER_DEFINITION}"""

TF_TYPE = "tf2_msgs/msg/TFMessage"
TF_HASH = "RIHS01_e369d0f05a23ae52508854b66f6aa0437f3449d652e8cbf22d5abe85d020f087"
TF_DEFINITION = f"""geometry_msgs/TransformStamped[] transforms
{SEPARATOR}
MSG: geometry_msgs/TransformStamped
std_msgs/Header header
string child_frame_id
geometry_msgs/Transform transform
{_HEADER_DEFINITION}{SEPARATOR}
MSG: geometry_msgs/Transform
geometry_msgs/Vector3 translation
geometry_msgs/Quaternion rotation
{SEPARATOR}
MSG: geometry_msgs/Vector3
float64 x
float64 y
float64 z
{SEPARATOR}
MSG: geometry_msgs/Quaternion
float64 x
float64 y
float64 z
float64 w
"""
STRING_TYPE = "std_msgs/msg/String"
STRING_HASH = "RIHS01_df668c740482bbd48fb39d76a70dfd4bd59db1288021743503259e948f6b1a18"
STRING_DEFINITION = "string data\n"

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
# A latched topic's, as robot_state_publisher offers /robot_description and /tf_static: a
# subscriber that comes later still gets its one message.
LATCHED_QOS = {**OFFERED_QOS[0], "durability": "transient_local", "depth": 1}


def _string(data: bytearray, text: str) -> None:
    pad(data, 4)
    encoded = text.encode() + b"\0"
    data += struct.pack("<I", len(encoded)) + encoded


def _header(stamp_ns: int, frame_id: str) -> bytearray:
    data = bytearray(CDR_LITTLE_ENDIAN) + struct.pack("<iI", *divmod(int(stamp_ns), 1_000_000_000))
    _string(data, frame_id)
    return data


@lru_cache(maxsize=256)
def _layout(names: tuple[str, ...], filled: tuple[bool, bool, bool]) -> tuple[bytes, list[int]]:
    """A JointState with these names, its position, velocity and effort filled (one value per
    name) or empty, as a template of zeros where the stamp and the values go, and the offsets of
    those three arrays in it. Only the stamp and the values differ from message to message."""
    data = bytearray(CDR_LITTLE_ENDIAN) + bytes(8)  # header.stamp: int32 sec, uint32 nanosec
    _string(data, "")  # header.frame_id
    pad(data, 4)
    data += struct.pack("<I", len(names))
    for name in names:
        _string(data, name)
    offsets = []
    for full in filled:
        pad(data, 4)
        data += struct.pack("<I", len(names) if full else 0)
        if full and names:  # as Fast-CDR: an empty sequence has no padding for its elements
            pad(data, 8)
        offsets.append(len(data))
        data += bytes(8 * len(names) if full else 0)
    return bytes(data), offsets


def _stamps(stamps_ns: Any) -> np.ndarray:
    """builtin_interfaces/Time (int32 sec, uint32 nanosec) of each stamp, 8 bytes a row."""
    stamps = np.column_stack(np.divmod(np.asarray(stamps_ns, np.int64), 1_000_000_000))
    return stamps.astype("<i4").view(np.uint8)


def joint_state_array(stamps_ns: np.ndarray, names: Sequence[str], position: Any = None, velocity: Any = None,
                      effort: Any = None) -> np.ndarray:
    """sensor_msgs/msg/JointState messages in CDR, one per stamp and one per row of the 2-D uint8
    array returned (all of one size: the same names and the same arrays filled); position,
    velocity and effort are rows of one value per name, or None for an empty array."""
    arrays = [None if values is None else np.ascontiguousarray(values, "<f8").reshape(len(stamps_ns), len(names))
              for values in (position, velocity, effort)]
    template, offsets = _layout(tuple(names), tuple(array is not None for array in arrays))
    messages = np.tile(np.frombuffer(template, np.uint8), (len(stamps_ns), 1))
    start = len(CDR_LITTLE_ENDIAN)
    messages[:, start : start + 8] = _stamps(stamps_ns)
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


Converter = Callable[[str, np.ndarray, np.ndarray], Iterator[tuple[np.ndarray, np.ndarray]]]


@lru_cache(maxsize=16)
def _tf_layout(pairs: tuple[tuple[str, str], ...]) -> tuple[bytes, list[int]]:
    """A TFMessage of one transform per (parent, child) pair, as a template of zeros where the
    stamps and the values go, and for each transform the offsets of its stamp and of its values
    (translation, rotation: seven float64), in turn. Only those differ from message to message."""
    data = bytearray(CDR_LITTLE_ENDIAN) + struct.pack("<I", len(pairs))
    offsets = []
    for parent, child in pairs:
        pad(data, 4)
        offsets.append(len(data))
        data += bytes(8)  # header.stamp
        _string(data, parent)  # header.frame_id
        _string(data, child)  # child_frame_id
        pad(data, 8)
        offsets.append(len(data))
        data += bytes(7 * 8)  # translation x y z, rotation x y z w
    return bytes(data), offsets


def transforms_array(stamps_ns: np.ndarray, pairs: Sequence[tuple[str, str]], values: Any) -> np.ndarray:
    """tf2_msgs/msg/TFMessage messages in CDR, one per stamp and one per row of the 2-D uint8 array
    returned: a transform of each child in its parent for each (parent, child) pair, all stamped
    alike; `values` holds per message and pair the translation (m) and the quaternion (x, y, z, w)."""
    values = np.ascontiguousarray(values, "<f8").reshape(len(stamps_ns), len(pairs), 7)
    template, offsets = _tf_layout(tuple(pairs))
    messages = np.tile(np.frombuffer(template, np.uint8), (len(stamps_ns), 1))
    stamps = _stamps(stamps_ns)
    for pair, (stamp_at, values_at) in enumerate(zip(offsets[::2], offsets[1::2])):
        messages[:, stamp_at : stamp_at + 8] = stamps
        messages[:, values_at : values_at + 56] = values[:, pair].view(np.uint8)
    return messages


def string_message(text: str) -> bytes:
    """A std_msgs/msg/String in CDR."""
    data = bytearray(CDR_LITTLE_ENDIAN)
    _string(data, text)
    return bytes(data)


# The arm whose model the bag carries: load_model's urdf, joints and gripper (the virtual arm's by
# default). The writer process sets it once, before the first status, from the Recorder's.
_arm_description: dict[str, Any] = {}


def use_arm_model(urdf: str | None = None, joints: Sequence[str] | None = None, gripper: str = "gripper") -> None:
    """The URDF (and its joints for ours, as movrek.load_model takes them) that /robot_description,
    /tf_static and /tf are made from, in this process."""
    _arm_description.clear()
    _arm_description.update(urdf=urdf, joints=list(joints) if joints is not None else None, gripper=gripper)
    _arm_model.cache_clear()


@lru_cache(maxsize=1)
def _arm_model() -> tuple[Any, list[tuple[str, str, bool]]]:
    """The arm's model and its links as /tf names them (loaded on first use: Pinocchio is heavy, and
    only the writer needs it)."""
    from ..cartesian import link_frames, load_model

    model = load_model(**_arm_description)
    return model, link_frames(model)


def _links(moving: bool) -> Converter:
    """The moving links (/tf) or the fixed ones (/tf_static) of each ArmStatus, placed by the model
    from its measured joints and gripper."""

    def convert(kind: str, rows: np.ndarray, stamps_ns: np.ndarray) -> Iterator[tuple[np.ndarray, np.ndarray]]:
        model, frames = _arm_model()
        chosen = [link for link, (_, _, moves) in enumerate(frames) if moves == moving]
        values = np.empty((len(rows), len(chosen), 7))
        for row, (q, gripper) in enumerate(zip(rows["q"], rows["gripper"]["q"].tolist())):
            poses = model.link_poses(q, gripper)
            for column, link in enumerate(chosen):
                values[row, column, :3] = poses[link].position
                values[row, column, 3:] = poses[link].quaternion()
        pairs = [frames[link][:2] for link in chosen]
        yield np.arange(len(rows)), transforms_array(stamps_ns, pairs, values)

    return convert


def _robot_description(kind: str, rows: np.ndarray, stamps_ns: np.ndarray) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    model, _ = _arm_model()
    with open(model.urdf_path) as urdf:
        message = np.frombuffer(string_message(urdf.read()), np.uint8)
    yield np.arange(len(rows)), np.tile(message, (len(rows), 1))


@dataclass(frozen=True)
class Ros2Topic:
    """A topic of the bag, which the live view serves too: the kinds of record it is made from,
    and how. `convert(kind, rows, stamps_ns)` yields, for each group of rows that become messages
    of one size, the rows' indices and their CDR messages (a 2-D uint8 array, one per row)."""

    name: str
    kinds: tuple[str, ...]
    convert: Converter
    type: str = JOINT_STATE_TYPE
    definition: str = JOINT_STATE_DEFINITION
    type_hash: str = JOINT_STATE_HASH
    offered_qos: tuple[dict[str, Any], ...] = tuple(OFFERED_QOS)
    channel_metadata: tuple[tuple[str, str], ...] = ()  # beside rosbag2's own keys, on the MCAP channel
    # Which records become messages: every one (0), the first of each period of this many ns of
    # their stamps (a lower rate), or ONCE: the recording's first only (a latched topic).
    period_ns: int = 0
    # False for the model's topics: the live view serves the URDF and the links' transforms itself.
    live_view: bool = True


ONCE = np.iinfo(np.int64).max  # a period no two stamps fall apart by
# /tf at the bridge's default --tf-rate: at 1 kHz it would triple the bag and take the writer past
# its 3 % of a core (docs/recordings.md).
TF_PERIOD_NS = 10_000_000
TF_TOPIC = "/tf"
TF_STATIC_TOPIC = "/tf_static"
ROBOT_DESCRIPTION_TOPIC = "/robot_description"


def _each_status(kind: str, rows: np.ndarray, stamps_ns: np.ndarray) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    yield np.arange(len(rows)), joint_states_of(rows, stamps_ns)


def _external_efforts(kind: str, rows: np.ndarray, stamps_ns: np.ndarray) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    yield np.arange(len(rows)), joint_state_array(stamps_ns, JOINT_NAMES[:JOINT_COUNT], effort=rows["external_torque"])


DIAGNOSTIC_ARRAY_TYPE = "diagnostic_msgs/msg/DiagnosticArray"
DIAGNOSTIC_ARRAY_HASH = "RIHS01_5a8a36efb05fb25070fa0fb3810290c0e6cd4862b54a8fb975a1ee8dc55a333e"
DIAGNOSTIC_ARRAY_DEFINITION = f"""std_msgs/Header header
diagnostic_msgs/DiagnosticStatus[] status
{_HEADER_DEFINITION}{SEPARATOR}
MSG: diagnostic_msgs/DiagnosticStatus
byte OK=0
byte WARN=1
byte ERROR=2
byte STALE=3
byte level
string name
string message
string hardware_id
diagnostic_msgs/KeyValue[] values
{SEPARATOR}
MSG: diagnostic_msgs/KeyValue
string key
string value
"""

# A joint's contact state: its DiagnosticStatus level and message, as the bridge words them too.
CONTACT_LEVELS = ((0, "none"), (1, "contact"), (2, "collision"))


def contact_levels(row: Any) -> list[tuple[int, str]]:
    """Each joint's (level, word) in one estimate: a collision above a contact above none."""
    return [CONTACT_LEVELS[2 if row["collision_mask"] >> joint & 1 else 1 if row["contact_mask"] >> joint & 1 else 0]
            for joint in range(JOINT_COUNT)]


def contact_state(stamp_ns: int, row: Any) -> bytes:
    """One estimate as a diagnostic_msgs/DiagnosticArray: a DiagnosticStatus per joint, named
    "contact JOINT", its level 0 (none), 1 (contact) or 2 (collision), and the estimate and both
    thresholds in N·m as its values."""
    data = _header(stamp_ns, "")
    pad(data, 4)
    data += struct.pack("<I", JOINT_COUNT)
    for joint, (level, word) in enumerate(contact_levels(row)):
        data += struct.pack("<B", level)
        for text in (f"contact {JOINT_NAMES[joint]}", word, ""):
            _string(data, text)
        pad(data, 4)
        data += struct.pack("<I", 3)
        for key, field in (("estimate", "external_torque"), ("lower", "lower"), ("upper", "upper")):
            _string(data, key)
            _string(data, f"{float(row[field][joint]):.2f}")
    return bytes(data)


def by_size(messages: Sequence[bytes]) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    """Messages of varying size as the groups a Converter yields: the indices of each size's and
    their bytes, a row each."""
    sizes = np.array([len(message) for message in messages])
    for size in np.unique(sizes).tolist():
        chosen = np.flatnonzero(sizes == size)
        yield chosen, np.frombuffer(b"".join(messages[i] for i in chosen.tolist()), np.uint8).reshape(len(chosen), size)


def _contact_states(kind: str, rows: np.ndarray, stamps_ns: np.ndarray) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    yield from by_size([contact_state(stamp, row) for stamp, row in zip(stamps_ns.tolist(), rows)])


# Every topic of the bag, in the order metadata.yaml lists them: a new topic is a row here (see
# docs/recordings.md), which the recording writer, `movrek recover` and the live view all walk.
TOPICS: tuple[Ros2Topic, ...] = (
    Ros2Topic(JOINT_STATES_TOPIC, (ARM_STATUS,), _each_status),
    Ros2Topic(JOINT_COMMAND_TOPIC, tuple(JOINT_COMMANDS), joint_commands_of),
    Ros2Topic(ROBOT_DESCRIPTION_TOPIC, (ARM_STATUS,), _robot_description, STRING_TYPE, STRING_DEFINITION,
              STRING_HASH, (LATCHED_QOS,), period_ns=ONCE, live_view=False),
    Ros2Topic(TF_STATIC_TOPIC, (ARM_STATUS,), _links(moving=False), TF_TYPE, TF_DEFINITION, TF_HASH,
              (LATCHED_QOS,), period_ns=ONCE, live_view=False),
    # robot_state_publisher's /tf: reliable, keep last 100.
    Ros2Topic(TF_TOPIC, (ARM_STATUS,), _links(moving=True), TF_TYPE, TF_DEFINITION, TF_HASH,
              ({**OFFERED_QOS[0], "depth": 100},), period_ns=TF_PERIOD_NS, live_view=False),
    Ros2Topic(EXTERNAL_EFFORT_TOPIC, (CONTACT_ESTIMATE,), _external_efforts),
    Ros2Topic(CONTACT_STATE_TOPIC, (CONTACT_ESTIMATE,), _contact_states, DIAGNOSTIC_ARRAY_TYPE,
              DIAGNOSTIC_ARRAY_DEFINITION, DIAGNOSTIC_ARRAY_HASH),
)


def topics_of(kind: str, topics: Sequence[Ros2Topic] = TOPICS) -> list[Ros2Topic]:
    """The topics a kind of record goes to."""
    return [topic for topic in topics if kind in topic.kinds]


# A camera's frames: the JPEG as the camera made it, stamped with its capture instant, and the
# camera's size beside each (no calibration: K all zeros, which ROS reads as uncalibrated).
CAMERA_TOPIC = "/camera/{camera}/image/compressed"
CAMERA_INFO_TOPIC = "/camera/{camera}/camera_info"
CAMERA_TOPIC_PREFIX = "/camera/"
# On a camera's image channel: "true" where its JPEGs hold red and blue swapped (a ZMQ camera in
# LeRobot's format); absent where they are in the usual order.
SWAPPED_RED_BLUE = "movrek.swapped_red_blue"
COMPRESSED_IMAGE_TYPE = "sensor_msgs/msg/CompressedImage"
COMPRESSED_IMAGE_HASH = "RIHS01_15640771531571185e2efc8a100baf923961a4d15d5569652e6cb6691e8e371a"
COMPRESSED_IMAGE_DEFINITION = f"""std_msgs/Header header
string format
uint8[] data
{_HEADER_DEFINITION}"""
CAMERA_INFO_TYPE = "sensor_msgs/msg/CameraInfo"
CAMERA_INFO_HASH = "RIHS01_b3dfd68ff46c9d56c80fd3bd4ed22c7a4ddce8c8348f2f59c299e73118e7e275"
CAMERA_INFO_DEFINITION = f"""std_msgs/Header header
uint32 height
uint32 width
string distortion_model
float64[] d
float64[9] k
float64[9] r
float64[12] p
uint32 binning_x
uint32 binning_y
sensor_msgs/RegionOfInterest roi
{_HEADER_DEFINITION}{SEPARATOR}
MSG: sensor_msgs/RegionOfInterest
uint32 x_offset
uint32 y_offset
uint32 height
uint32 width
bool do_rectify
"""


def camera_kind(camera: str) -> str:
    """The writer's kind of record for a camera's frames (rows: FrameRow)."""
    return f"camera/{camera}"


@dataclass(frozen=True)
class FrameRow:
    width: int
    height: int
    jpeg: bytes


def compressed_image(stamp_ns: int, frame_id: str, jpeg: bytes) -> bytes:
    data = _header(stamp_ns, frame_id)
    _string(data, "jpeg")
    pad(data, 4)
    return bytes(data + struct.pack("<I", len(jpeg)) + jpeg)


def compressed_image_data(message: bytes) -> bytes:
    """The image bytes of a CompressedImage message (CDR, little-endian)."""
    def string_end(at: int) -> int:
        at += -(at - 4) % 4
        return at + 4 + struct.unpack_from("<I", message, at)[0]

    at = string_end(string_end(12))  # after the stamp: frame_id, format
    at += -(at - 4) % 4
    (length,) = struct.unpack_from("<I", message, at)
    return message[at + 4 : at + 4 + length]


def camera_info(stamp_ns: int, frame_id: str, width: int, height: int) -> bytes:
    data = _header(stamp_ns, frame_id)
    pad(data, 4)
    data += struct.pack("<II", height, width)
    _string(data, "")  # distortion_model
    pad(data, 4)
    data += struct.pack("<I", 0)  # d: empty
    pad(data, 8)
    data += bytes(8 * (9 + 9 + 12))  # k, r, p
    data += struct.pack("<IIIIIIB", 0, 0, 0, 0, 0, 0, 0)  # binning, roi
    return bytes(data)


def _one_group_each(make: Callable[[int, FrameRow], bytes]) -> Converter:
    def convert(kind: str, rows: np.ndarray, stamps_ns: np.ndarray) -> Iterator[tuple[np.ndarray, np.ndarray]]:
        frame_id = kind.partition("/")[2]
        for index, (row, stamp) in enumerate(zip(rows, stamps_ns.tolist())):
            yield np.array([index]), np.frombuffer(make(stamp, row, frame_id), np.uint8)[None, :]

    return convert


_images = _one_group_each(lambda stamp, row, frame_id: compressed_image(stamp, frame_id, row.jpeg))
_infos = _one_group_each(lambda stamp, row, frame_id: camera_info(stamp, frame_id, row.width, row.height))


def camera_topics(camera: str, swapped_red_blue: bool = False) -> tuple[Ros2Topic, Ros2Topic]:
    """The rows of a camera's two topics, made from its frames (kind camera_kind(camera)).
    swapped_red_blue: its JPEGs hold red and blue the other way round (movrek.cameras.sources), said
    on the image channel (SWAPPED_RED_BLUE), which is on disk from the file's start."""
    kinds = (camera_kind(camera),)
    marks = ((SWAPPED_RED_BLUE, "true"),) if swapped_red_blue else ()
    return (Ros2Topic(CAMERA_TOPIC.format(camera=camera), kinds, _images, COMPRESSED_IMAGE_TYPE,
                      COMPRESSED_IMAGE_DEFINITION, COMPRESSED_IMAGE_HASH, channel_metadata=marks),
            Ros2Topic(CAMERA_INFO_TOPIC.format(camera=camera), kinds, _infos, CAMERA_INFO_TYPE, CAMERA_INFO_DEFINITION,
                      CAMERA_INFO_HASH))


def topics_with_cameras(cameras: Sequence[str], swapped_red_blue: Collection[str] = ()) -> tuple[Ros2Topic, ...]:
    return TOPICS + tuple(topic for camera in cameras for topic in camera_topics(camera, camera in swapped_red_blue))


def live_view_topics(cameras: Sequence[str]) -> tuple[Ros2Topic, ...]:
    """The bag's topics the live view serves as they are, with these cameras."""
    return tuple(topic for topic in topics_with_cameras(cameras) if topic.live_view)


def cameras_of_topics(names: Sequence[str]) -> list[str]:
    """The cameras whose image topics are among `names` (a bag's channels)."""
    suffix = CAMERA_TOPIC.format(camera="")[len(CAMERA_TOPIC_PREFIX):]
    return [name[len(CAMERA_TOPIC_PREFIX):-len(suffix)] for name in names
            if name.startswith(CAMERA_TOPIC_PREFIX) and name.endswith(suffix)]


class Ros2Bag:
    """Writes the topics of TOPICS into `folder` (made by the caller), then metadata.yaml on
    finish(). Stamps are the host's wall clock when the record was received or written, in ns:
    header.stamp, and the log and publish times."""

    def __init__(self, folder: Path, topics: Sequence[Ros2Topic] = TOPICS) -> None:
        self.folder = folder
        self.topics = tuple(topics)
        self.file_name = f"{folder.name}_0.mcap"
        self._stream = open(folder / self.file_name, "wb")
        self._writer = BatchMcap(self._stream, profile="ros2")
        schemas: dict[str, int] = {}
        self._channels = {}
        for topic in self.topics:
            if topic.type not in schemas:
                schemas[topic.type] = self._writer.register_schema(topic.type, "ros2msg", topic.definition.encode())
            self._channels[topic.name] = self._writer.register_channel(topic.name, "cdr", schemas[topic.type], {
                "offered_qos_profiles": yaml.safe_dump(list(topic.offered_qos)), "topic_type_hash": topic.type_hash,
                **dict(topic.channel_metadata)})
        self.counts = {topic.name: 0 for topic in self.topics}
        self._last_periods = {topic.name: -1 for topic in self.topics if topic.period_ns}
        self._first_ns: int | None = None
        self._last_ns = 0

    def write(self, kind: str, rows: np.ndarray, stamps_ns: np.ndarray) -> None:
        """Rows of one kind on each topic made from it. Each topic's messages are numbered in the
        order of their rows."""
        for topic in topics_of(kind, self.topics):
            kept_rows, kept_stamps = rows, stamps_ns
            if topic.period_ns:
                kept = self._first_of_each_period(topic, stamps_ns)
                kept_rows, kept_stamps = rows[kept], stamps_ns[kept]
                if not len(kept):
                    continue
            groups = list(topic.convert(kind, kept_rows, kept_stamps))
            places = np.sort(np.concatenate([chosen for chosen, _ in groups])) if groups else np.zeros(0, np.int64)
            for chosen, messages in groups:
                self._write(topic.name, kept_stamps[chosen], np.searchsorted(places, chosen), messages)
            self.counts[topic.name] += len(places)

    def _first_of_each_period(self, topic: Ros2Topic, stamps_ns: np.ndarray) -> np.ndarray:
        """The indices of the stamps that begin a period of the topic's, this batch and the ones
        before taken together."""
        periods = np.asarray(stamps_ns, np.int64) // topic.period_ns
        if not len(periods) or periods[-1] == self._last_periods[topic.name]:
            return np.zeros(0, np.int64)  # the stamps are in order: nothing begins a period
        kept = np.flatnonzero(np.diff(periods, prepend=self._last_periods[topic.name]) != 0)
        self._last_periods[topic.name] = int(periods[-1])
        return kept

    def _write(self, topic: str, stamps_ns: np.ndarray, ranks: np.ndarray, messages: np.ndarray) -> None:
        """Messages whose ranks among this batch of the topic's are `ranks`: their sequence numbers."""
        if not len(messages):
            return
        self._writer.add_messages(self._channels[topic], stamps_ns, stamps_ns, self.counts[topic] + ranks, messages)
        first, last = int(stamps_ns.min()), int(stamps_ns.max())
        self._first_ns = first if self._first_ns is None else min(self._first_ns, first)
        self._last_ns = max(self._last_ns, last)

    def finish(self) -> None:
        self._writer.finish()
        self._stream.close()
        write_metadata(self.folder, self.file_name, self.counts, self._first_ns, self._last_ns, self.topics)


def write_metadata(folder: Path, file_name: str, counts: dict[str, int], first_ns: int | None, last_ns: int,
                   topics: Sequence[Ros2Topic] = TOPICS) -> None:
    """metadata.yaml, written last (the MCAP files are on disk before it: BatchMcap.finish), and
    whole or not at all: its presence says the folder is finished, even after a power cut."""
    partial = folder / f"{METADATA}.partial"
    with open(partial, "w") as stream:
        stream.write(yaml.safe_dump(metadata(file_name, counts, first_ns, last_ns, topics), sort_keys=False))
        on_disk(stream)
    partial.replace(folder / METADATA)


def metadata(file_name: str, counts: dict[str, int], first_ns: int | None, last_ns: int,
             topics: Sequence[Ros2Topic] = TOPICS) -> dict[str, Any]:
    """rosbag2's metadata.yaml, version 9 (Jazzy), of one MCAP file holding `counts` messages per
    topic of `topics`, from first_ns to last_ns (None: no message)."""
    start = first_ns or 0
    duration = {"nanoseconds": last_ns - start if first_ns is not None else 0}
    count = sum(counts.values())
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
                        "name": topic.name,
                        "type": topic.type,
                        "serialization_format": "cdr",
                        "offered_qos_profiles": list(topic.offered_qos),
                        "type_description_hash": topic.type_hash,
                    },
                    "message_count": counts.get(topic.name, 0),
                }
                for topic in topics
            ],
            "compression_format": "",
            "compression_mode": "",
            "relative_file_paths": [file_name],
            "files": [
                {
                    "path": file_name,
                    "starting_time": {"nanoseconds_since_epoch": start},
                    "duration": duration,
                    "message_count": count,
                }
            ],
            "custom_data": {},
            "ros_distro": "jazzy",
        }
    }
