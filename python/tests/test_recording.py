"""Recordings: the folder the writer makes from the telemetry stream's records, read back with
readers we did not write (rosbags for the ROS 2 bag, mcap for movrek.mcap), its names held
against movrek-bridge's, and its plot."""

import io
import json
import math
import re
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
import yaml
from mcap.reader import make_reader
from mcap.writer import Writer as McapWriter
from mcap_ros2.writer import Writer as McapRos2Writer
from rosbags.rosbag2 import Reader
from rosbags.typesys import Stores, get_types_from_msg, get_typestore
from movrek_testing.recordings import records
from movrek_testing.simulator import installed_script

from movrek.firmware import JOINT_COUNT
from movrek.recording import firmware_mcap, plot, ros2_bag
from movrek.recording.firmware_mcap import FILE_NAME, read_messages
from movrek.recording.writer import RecordingWriter
from movrek.stream import KINDS, RECORD

BRIDGE = Path(__file__).resolve().parents[2] / "bridge"
TYPESTORE = get_typestore(Stores.ROS2_JAZZY)
JOINT_STATE = "sensor_msgs/msg/JointState"


def test_joint_and_topic_names_are_the_bridges():
    """The bridge names joint i `joint_<i>` and the gripper `gripper` (after its --joint-prefix, empty
    by default), and declares its JointState topics in its topic table."""
    sources = "\n".join(path.read_text() for path in sorted(BRIDGE.glob("*.[ch]pp")))
    [joint_name] = re.findall(r'prefix \+ "(\w+)" \+ std::to_string\(joint\)', sources)
    [gripper_name] = re.findall(r'\[usb::kGripperMotor\] = prefix \+ "(\w+)"', sources)
    topics = re.findall(r'\{"(\w+)", &sensor_msgs_msg_dds__JointState__desc', sources)
    assert len(topics) == 3  # the parse found them
    assert tuple(f"{joint_name}{joint}" for joint in range(JOINT_COUNT)) + (gripper_name,) == ros2_bag.JOINT_NAMES
    assert sorted("/" + name for name in topics) == sorted(
        topic.name for topic in ros2_bag.TOPICS if topic.type == ros2_bag.JOINT_STATE_TYPE)


def test_the_joint_state_schema_and_hash_are_ros2s():
    definition, _ = TYPESTORE.generate_msgdef(JOINT_STATE, ros_version=2)
    assert ros2_bag.JOINT_STATE_DEFINITION == definition
    assert ros2_bag.JOINT_STATE_HASH == TYPESTORE.hash_rihs01(JOINT_STATE)


@pytest.mark.parametrize(
    "names, position, velocity, effort",
    [
        (ros2_bag.JOINT_NAMES, np.arange(7) / 3, -1.5 * np.arange(7), np.arange(7) + 0.25),
        (("joint_1", "joint_3"), None, [1.0, 2.0], None),  # empty sequences: no padding for their elements
        (("joint_0",), [0.5], None, None),
        (("joint_10", "gripper"), [1.0, 2.0], [3.0, 4.0], None),  # a name that leaves the next unaligned
        ((), None, None, None),
    ],
)
def test_joint_states_are_encoded_byte_for_byte_as_ros2_does(names, position, velocity, effort):
    """A batch of two messages, against mcap-ros2-support's encoder."""
    stamps = np.array([1_700_000_000_123_456_789, 1_700_000_001_000_000_000])
    rows = [None if values is None else np.array([values, np.negative(values)]) for values in (position, velocity, effort)]
    stream = io.BytesIO()
    writer = McapRos2Writer(stream)
    schema = writer.register_msgdef(JOINT_STATE, ros2_bag.JOINT_STATE_DEFINITION)
    for index, stamp in enumerate(stamps.tolist()):
        arrays = {field: [] if values is None else values[index].tolist()
                  for field, values in zip(("position", "velocity", "effort"), rows)}
        header = {"stamp": {"sec": stamp // 10**9, "nanosec": stamp % 10**9}, "frame_id": ""}
        writer.write_message("/joint_states", schema, {"header": header, "name": list(names), **arrays}, log_time=stamp)
    writer.finish()
    stream.seek(0)
    expected = [message.data for _, _, message in make_reader(stream).iter_messages()]
    assert ros2_bag.joint_states(stamps, names, *rows) == expected


# A recording made from records as the stream gives them


SIX = np.array([0.1, -0.2, 0.3, -0.4, 0.5, -0.6], np.float32)
STATUSES = [
    {"mode": 1, "seq": 10 + step, "timestamp_us": 5000 + 1000 * step, "q": SIX * step, "dq": SIX + step,
     "tau": -SIX, "gripper": {"q": 0.25 * step, "dq": 0.5, "tau": -0.25, "temp_c": 30.0, "enabled": 1}}
    for step in (0, 1, 3)  # seq 12 never arrived
]
# What each joint command becomes on /joint_command: names, position, velocity, effort.
COMMANDS = {
    "mit_command": ({"q": SIX, "dq": 2 * SIX, "tau": 3 * SIX, "kp": SIX, "kd": SIX, "control_mode": 5},
                    [f"joint_{j}" for j in range(JOINT_COUNT)], SIX, 2 * SIX, 3 * SIX),
    "posvel_command": ({"q": SIX, "dq": 2 * SIX, "enabled_mask": 0b000101},
                       ["joint_0", "joint_2"], SIX[[0, 2]], 2 * SIX[[0, 2]], []),
    "velocity_command": ({"dq": 2 * SIX, "enabled_mask": 0b100000}, ["joint_5"], [], 2 * SIX[[5]], []),
    "hybrid_command": ({"q": SIX, "dq_limit": 2 * SIX, "current_limit_norm": SIX, "enabled_mask": 0b000011},
                       ["joint_0", "joint_1"], SIX[[0, 1]], [], []),
}


# A contact estimate (a record the host makes): joint 1 in collision, joint 0 in contact.
CONTACT_ESTIMATE = {"status_number": 3, "timestamp_us": 4000, "external_torque": SIX * [1, -2, 0, 0, 0, 0],
                    "lower": SIX + 1, "upper": SIX + 2, "contact_mask": 0b01, "collision_mask": 0b10}


@pytest.fixture(scope="module")
def recording(tmp_path_factory) -> tuple[Path, dict, np.ndarray]:
    folder = tmp_path_factory.mktemp("recordings") / "run"
    folder.mkdir()
    batch = np.concatenate(
        [
            records("arm_status", 1_000_000_000, *STATUSES),
            records("gripper_status", 1_000_500_000, {"q": 0.25, "enabled": 1}, {"q": 0.5, "enabled": 0}),
            *(records(kind, 1_010_000_000 + 1_000_000 * i, fields)
              for i, (kind, (fields, *_)) in enumerate(COMMANDS.items())),
            records("gripper_command", 1_020_000_000, {"q": 0.3, "kp": 2.0}),
            records("output_discarded", 1_029_000_000, {"frames": 7, "bytes": 310}),
            records("emergency_stop", 1_030_000_000, {"reason": 2}),
            records("contact_estimate", 1_031_000_000, CONTACT_ESTIMATE),
        ],
        dtype=RECORD,  # else NumPy packs the rows, dropping the record's tail padding
    )
    writer = RecordingWriter(folder)
    writer.add(batch[:4])  # in two batches, cut inside a kind
    writer.add(batch[4:])
    return folder, writer.finish(), batch


def ros2_messages(folder: Path) -> dict[str, list]:
    found: dict[str, list] = {topic.name: [] for topic in ros2_bag.TOPICS}
    with Reader(folder) as reader:
        # The arm's model beside (test_recording_model.py); /tf at 100 Hz: the statuses, 2 ms from
        # first to last, fall in one or two of its periods, by where the wall clock puts them.
        assert {c.topic: (c.msgtype, c.msgcount) for c in reader.connections} == {
            "/joint_states": (JOINT_STATE, len(STATUSES)), "/joint_command": (JOINT_STATE, len(COMMANDS)),
            "/robot_description": (ros2_bag.STRING_TYPE, 1), "/tf_static": (ros2_bag.TF_TYPE, 1),
            "/tf": (ros2_bag.TF_TYPE, tf_count(reader)),
            "/external_effort": (JOINT_STATE, 1), "/contact_state": ("diagnostic_msgs/msg/DiagnosticArray", 1)}
        assert tf_count(reader) in (1, 2)
        for connection, timestamp, data in reader.messages():
            found[connection.topic].append((timestamp, TYPESTORE.deserialize_cdr(data, connection.msgtype)))
    return found


def tf_count(reader: Reader) -> int:
    return sum(c.msgcount for c in reader.connections if c.topic == "/tf")


def stamp_ns(message) -> int:
    return message.header.stamp.sec * 1_000_000_000 + message.header.stamp.nanosec


def test_joint_states_hold_every_arm_status(recording):
    folder, summary, _ = recording
    states = ros2_messages(folder)["/joint_states"]
    assert len(states) == len(STATUSES)
    for (timestamp, state), status in zip(states, STATUSES):
        assert state.name == list(ros2_bag.JOINT_NAMES) and stamp_ns(state) == timestamp
        assert state.position.tolist() == [*status["q"].tolist(), status["gripper"]["q"]]
        assert state.velocity.tolist() == [*status["dq"].tolist(), 0.5]
        assert state.effort.tolist() == [*status["tau"].tolist(), -0.25]
    # The host's receive times, 1 ms apart, on the wall clock.
    times = [timestamp for timestamp, _ in states]
    assert np.diff(times).tolist() == [1_000_000, 1_000_000]
    assert abs(times[0] - 1_000_000_000 - (time.time_ns() - time.monotonic_ns())) < 600e9
    counted = {key: summary["statuses"][key] for key in ("first_seq", "last_seq", "received", "missing", "lost")}
    assert counted == {"first_seq": 10, "last_seq": 13, "received": 3, "missing": 1, "lost": 0}


def test_joint_command_holds_each_joint_command_as_documented(recording):
    folder, _, _ = recording
    commands = [message for _, message in ros2_messages(folder)["/joint_command"]]
    for message, (kind, (_, names, position, velocity, effort)) in zip(commands, COMMANDS.items()):
        assert message.name == names, kind
        for got, expected in ((message.position, position), (message.velocity, velocity), (message.effort, effort)):
            assert got.tolist() == np.asarray(expected, np.float32).astype(float).tolist(), kind


def test_the_metadata_is_rosbag2s(recording):
    folder, _, batch = recording
    metadata = yaml.safe_load((folder / "metadata.yaml").read_text())["rosbag2_bagfile_information"]
    times = [stamp for stamp, _ in read_messages(folder / FILE_NAME, ["arm_status"])["arm_status"]]
    with Reader(folder) as reader:
        assert reader.message_count == len(STATUSES) + len(COMMANDS) + 4 + tf_count(reader) == (
            metadata["files"][0]["message_count"])
        assert reader.start_time == times[0]  # the first joint state
        assert metadata["version"] == 9 and metadata["storage_identifier"] == "mcap" and metadata["ros_distro"] == "jazzy"
        assert [c.ext.offered_qos_profiles[0].reliability.name for c in reader.connections] == ["RELIABLE"] * 7
    assert sorted(path.name for path in folder.iterdir()) == ["metadata.yaml", FILE_NAME, "run_0.mcap"]


def test_movrek_mcap_holds_every_record(recording):
    folder, summary, _ = recording
    kinds = list(KINDS)
    found = read_messages(folder / FILE_NAME, kinds)
    assert {kind: len(found[kind]) for kind in kinds} == summary["records"]
    assert summary["records"] == {"arm_status": 3, "gripper_status": 2, "mit_command": 1, "posvel_command": 1,
                                  "velocity_command": 1, "hybrid_command": 1, "gripper_command": 1,
                                  "emergency_stop": 1, "output_discarded": 1, "contact_estimate": 1}
    for (_, message), status in zip(found["arm_status"], STATUSES):
        assert message == {**status, "q": status["q"].tolist(), "dq": status["dq"].tolist(),
                           "tau": status["tau"].tolist(), "gripper": {**status["gripper"], "enabled": True}}
    assert [message["enabled"] for _, message in found["gripper_status"]] == [True, False]
    [(_, mit)] = found["mit_command"]
    assert mit["control_mode"] == 5 and mit["q"] == SIX.tolist() and mit["kp"] == SIX.tolist()
    assert found["emergency_stop"][0][1] == {"reason": 2}
    # Where output was discarded unread ahead of the stop: the frames before it never reached the arm.
    assert found["output_discarded"][0][1] == {"frames": 7, "bytes": 310}
    assert found["gripper_command"][0][1]["kp"] == 2.0
    [(_, estimate)] = found["contact_estimate"]
    assert estimate == {name: value.tolist() if isinstance(value, np.ndarray) else value
                        for name, value in CONTACT_ESTIMATE.items()}


def test_movrek_mcap_is_cdr_that_rosbags_decodes_with_the_schemas_it_carries(recording):
    """Every message, decoded by rosbags from the ros2msg text in the file, holds the fields our
    reader gives; the chunks' checksums hold."""
    folder, _, _ = recording
    found = read_messages(folder / FILE_NAME, KINDS)
    typestore = get_typestore(Stores.EMPTY)
    decoded: dict[str, list] = {kind: [] for kind in KINDS}
    with open(folder / FILE_NAME, "rb") as stream:
        reader = make_reader(stream, validate_crcs=True)
        for schema, channel, message in reader.iter_messages():
            assert (schema.encoding, channel.message_encoding) == ("ros2msg", "cdr")
            if schema.name not in typestore.types:
                typestore.register(get_types_from_msg(schema.data.decode(), schema.name))
            decoded[channel.topic.removeprefix("/movrek/")].append(
                (message.log_time, typestore.deserialize_cdr(message.data, schema.name)))

    def plain(value):
        if hasattr(value, "__msgtype__"):
            return {name: plain(getattr(value, name)) for name in value.__dataclass_fields__ if name != "__msgtype__"}
        return value.tolist() if isinstance(value, np.ndarray) else value

    for kind, messages in found.items():
        assert [(log_time, message) for log_time, message in messages] == [
            (log_time, plain(message)) for log_time, message in decoded[kind]], kind
        assert len(messages) > 0, kind


@pytest.fixture(scope="module")
def json_recording(tmp_path_factory) -> Path:
    """A folder as recordings made before CDR have it: movrek.mcap in JSON with JSON schemas, here
    holding STATUSES and the position commands of COMMANDS (the ROS 2 bag is left out)."""
    folder = tmp_path_factory.mktemp("json_recordings") / "run"
    folder.mkdir()
    with open(folder / FILE_NAME, "wb") as stream:
        writer = McapWriter(stream)
        writer.start(profile="", library="movrek")

        def channel(kind: str) -> tuple[int, dict]:
            schema = firmware_mcap.schema_of(kind, KINDS[kind][1])
            schema_id = writer.register_schema(schema["title"], "jsonschema", json.dumps(schema).encode())
            return writer.register_channel(firmware_mcap.topic(kind), "json", schema_id), schema

        statuses, _ = channel("arm_status")

        for step, status in enumerate(STATUSES):
            message = {**status, **{key: status[key].tolist() for key in ("q", "dq", "tau")},
                       "gripper": {**status["gripper"], "enabled": True}}
            writer.add_message(statuses, 1_000_000_000 + step * 1_000_000, json.dumps(message).encode(),
                               status["timestamp_us"] * 1000)
        for step, (kind, (fields, *_)) in enumerate(COMMANDS.items()):
            if kind in plot.POSITION_COMMANDS:
                channel_id, schema = channel(kind)
                message = {name: [0.0] * JOINT_COUNT if field["type"] == "array" else 0
                           for name, field in schema["properties"].items()}
                message.update({name: value.tolist() if isinstance(value, np.ndarray) else value
                                for name, value in fields.items()})
                time_ns = 1_010_000_000 + step * 1_000_000
                writer.add_message(channel_id, time_ns, json.dumps(message).encode(), time_ns)
        writer.finish()
    return folder


def test_recordings_of_both_encodings_read_alike(recording, json_recording):
    """What plot and replay read from a recording is the same whether movrek.mcap is CDR or JSON."""
    folder, _, _ = recording

    def relative(messages):  # the recorded times are on the wall clock: only their differences are fixed
        return [(time - messages[0][0], message) for time, message in messages]

    read_from_json, read_from_cdr = plot.read(json_recording), plot.read(folder)
    assert [relative(messages) for messages in read_from_json[:2]] == [relative(messages) for messages in read_from_cdr[:2]]
    statuses, commands, _, _ = read_from_json
    assert [status["seq"] for _, status in statuses] == [10, 11, 13] and len(commands) == 3


def test_the_plot_draws_commanded_and_measured_positions(recording):
    folder, _, _ = recording
    statuses, commands, damage, _ = plot.read(folder)
    assert damage == [] and len(statuses) == 3 and len(commands) == 3  # velocity commands carry no position
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure = plot._commanded_and_measured(plt, statuses, commands)
    lines = {axis.get_title(): {line.get_label(): line.get_ydata().tolist() for line in axis.lines}
             for axis in figure.axes}
    plt.close(figure)
    # Joint 0 is in all three position commands, joint 2 only in MIT and PosVel, joint 5 only in MIT.
    assert lines["joint 0"]["commanded"] == pytest.approx([SIX[0]] * 3)
    assert lines["joint 2"]["commanded"] == pytest.approx([SIX[2]] * 2)
    assert lines["joint 5"]["commanded"] == pytest.approx([SIX[5]])
    assert lines["joint 1"]["measured"] == pytest.approx([SIX[1] * step for step in (0, 1, 3)])


def plotted_status(seconds: float, q: list[float], gripper: float) -> tuple[int, dict]:
    return int(1e9 + seconds * 1e9), {"q": q, "dq": [0.0] * 6, "tau": [0.0] * 6, "timestamp_us": int(seconds * 1e6),
                                      "gripper": {"q": gripper, "dq": 0.0, "tau": 0.0}}


def test_the_plot_draws_steps_leaves_kp_zero_and_gaps_out_and_shows_the_gripper():
    """A leader's commands: sparse, one limp (kp 0) between two holds; joint 1 still within a few
    micro-radians; the cable pulled for two seconds in the middle."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    statuses = [plotted_status(t, [0.1 * t, 0.4 + 1e-6 * (i % 2), 0, 0, 0, 0], 0.2)
                for i, t in enumerate([0.0, 0.01, 0.02, 0.03, 2.03, 2.04])]
    kp = [20.0] * 6

    def mit(seconds: float, q0: float, gains: list[float]) -> tuple[int, dict]:
        return int(1e9 + seconds * 1e9), {"q": [q0, 0.4, 0, 0, 0, 0], "kp": gains}

    commands = [mit(0.0, 0.0, kp), mit(0.01, 0.5, [0.0] * 6), mit(2.04, 0.2, kp)]
    grippers = [(int(1e9), {"q": 0.3, "kp": 2.0})]
    figure = plot._commanded_and_measured(plt, statuses, commands, grippers)
    axes = {axis.get_title(): axis for axis in figure.axes if axis.get_visible()}
    lines = {title: {line.get_label(): line for line in axis.lines} for title, axis in axes.items()}
    commanded = lines["joint 0"]["commanded"]
    assert commanded.get_drawstyle() == "steps-post"  # a command holds until the next: no ramps
    assert [math.isnan(value) for value in commanded.get_ydata()] == [False, True, False]  # kp 0: no target
    measured_times = lines["joint 0"]["measured"].get_xdata()
    measured = lines["joint 0"]["measured"].get_ydata()
    assert np.isnan(measured).sum() == 1 and 0.03 < measured_times[np.isnan(measured)][0] < 2.03  # no line across
    spans = [patch for patch in axes["joint 0"].patches if patch.get_label() == "no telemetry"]
    assert len(spans) == 1
    still = axes["joint 1"]
    low, high = still.get_ylim()
    assert high - low >= 0.05 and not still.yaxis.get_major_formatter().get_useOffset()
    assert lines["gripper"]["commanded"].get_ydata().tolist() == [0.3]
    assert lines["gripper"]["measured"].get_ydata()[0] == pytest.approx(0.2)
    plt.close(figure)


@pytest.mark.parametrize("encoding", ["cdr", "json"])
def test_movrek_plot_draws_a_recording_with_commands(recording, json_recording, tmp_path, encoding):
    folder = recording[0] if encoding == "cdr" else json_recording
    image = tmp_path / "run.png"
    result = subprocess.run([installed_script("movrek", "MOVREK_CLI"), "plot", str(folder), "-o", str(image)],
                            capture_output=True, text=True, timeout=120)
    assert result.stdout == f"{image}: 3 statuses and 3 commands over 0.00 s\n", result
    assert image.read_bytes().startswith(b"\x89PNG")
