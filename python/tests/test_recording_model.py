"""The arm's model in a recording's bag, as robot_state_publisher publishes it: /robot_description and
/tf_static once at the start (offered transient-local), /tf from the joint states at 100 Hz. Read
back with rosbags, a reader we did not write, and held against the model's forward kinematics."""

import time

import numpy as np
import pytest
from rosbags.rosbag2 import Reader
from rosbags.typesys import Stores, get_typestore
from movrek_testing.recordings import timed, write_recording

import movrek
from movrek.cartesian import Pose, angle, description_file, distance, load_model
from movrek.recording import firmware_mcap, ros2_bag
from movrek.recording.firmware_mcap import FILE_NAME
from movrek.recording.writer import RecordingWriter
from movrek.stream import KINDS, RECORD

TYPESTORE = get_typestore(Stores.ROS2_JAZZY)
MS = 1_000_000
T0 = 1_700_000_000_000_000_000  # a whole number of /tf periods
# The links that move with the joints, by the names movrek-bridge gives them on /tf.
MOVING = {"shoulder_link", "upper_arm_link", "forearm_link", "wrist_roll_link", "wrist_pitch_link",
          "gripper_base_link", "finger_left_link", "finger_right_link", "gripper_drive_link"}


@pytest.mark.parametrize("name, definition, type_hash", [
    (ros2_bag.TF_TYPE, ros2_bag.TF_DEFINITION, ros2_bag.TF_HASH),
    (ros2_bag.STRING_TYPE, ros2_bag.STRING_DEFINITION, ros2_bag.STRING_HASH),
])
def test_the_model_topics_schemas_and_hashes_are_ros2s(name, definition, type_hash):
    assert TYPESTORE.generate_msgdef(name, ros_version=2)[0] == definition
    assert TYPESTORE.hash_rihs01(name) == type_hash


def ros_transforms(stamp: int, pairs, values):
    types = TYPESTORE.types
    time = types["builtin_interfaces/msg/Time"](sec=stamp // 10**9, nanosec=stamp % 10**9)
    return types["tf2_msgs/msg/TFMessage"](transforms=[
        types["geometry_msgs/msg/TransformStamped"](
            header=types["std_msgs/msg/Header"](stamp=time, frame_id=parent), child_frame_id=child,
            transform=types["geometry_msgs/msg/Transform"](
                translation=types["geometry_msgs/msg/Vector3"](*value[:3]),
                rotation=types["geometry_msgs/msg/Quaternion"](*value[3:])))
        for (parent, child), value in zip(pairs, values.tolist())])


@pytest.mark.parametrize("pairs", [
    [("base_link", "shoulder_link"), ("shoulder_link", "upper_arm_link")],
    [("left_gripper_base_link", "left_tcp")],
    [("b", "c"), ("c", "de"), ("de", "fgh")],  # names that leave the next value unaligned
    [],
])
def test_transforms_are_encoded_byte_for_byte_as_ros2_does(pairs):
    """A batch of two messages, against rosbags' serializer."""
    stamps = np.array([1_700_000_000_123_456_789, 1_700_000_001_000_000_000])
    values = np.arange(2 * len(pairs) * 7, dtype=float).reshape(2, len(pairs), 7) / 7 - 1
    messages = ros2_bag.transforms_array(stamps, pairs, values)
    for message, stamp, value in zip(messages, stamps.tolist(), values):
        expected = TYPESTORE.serialize_cdr(ros_transforms(stamp, pairs, value), ros2_bag.TF_TYPE)
        assert message.tobytes() == bytes(expected)


def test_a_string_is_encoded_as_ros2_does():
    text = "<robot name='a'>ünïcode</robot>"
    expected = TYPESTORE.serialize_cdr(TYPESTORE.types[ros2_bag.STRING_TYPE](data=text), ros2_bag.STRING_TYPE)
    assert ros2_bag.string_message(text) == bytes(expected)


def moving_arm(first_ms: int, count: int) -> np.ndarray:
    """ArmStatus rows a millisecond apart from T0 + first_ms, every joint and the gripper turning."""
    ms = np.arange(first_ms, first_ms + count)
    q = np.column_stack([(ms - 20) * 0.01 * (joint + 1) for joint in range(6)])
    return timed("arm_status", T0 + ms * MS, mode=1, seq=ms, q=q, gripper_q=0.02 * np.sin(ms / 5))


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """35 statuses from 3 ms past a period's start, beside MIT commands, in two batches cut inside a
    period: the folder, the statuses, and the bag's messages by topic (log time, message)."""
    statuses = moving_arm(3, 35)
    commands = timed("mit_command", T0 + np.arange(3, 38) * MS + MS // 2, kp=20)
    folder = tmp_path_factory.mktemp("model") / "run"
    folder.mkdir()
    writer = RecordingWriter(folder)
    writer.wall_minus_monotonic_ns = 0  # the stamps are the records' host times
    writer.add(np.concatenate([statuses[:15], commands[:15]], dtype=RECORD))
    writer.add(np.concatenate([statuses[15:], commands[15:]], dtype=RECORD))
    writer.finish()
    messages: dict[str, list] = {}
    with Reader(folder) as reader:
        connections = {c.topic: c for c in reader.connections}
        for connection, timestamp, data in reader.messages():
            messages.setdefault(connection.topic, []).append(
                (timestamp, TYPESTORE.deserialize_cdr(data, connection.msgtype)))
    return folder, statuses.view(KINDS["arm_status"][1]), messages, connections


def stamp_ns(header) -> int:
    return header.stamp.sec * 1_000_000_000 + header.stamp.nanosec


def test_the_description_and_fixed_frames_come_once_at_the_start_offered_latched(recorded):
    _, statuses, messages, connections = recorded
    first = int(statuses["host_time_ns"][0])
    [(at, description)] = messages[ros2_bag.ROBOT_DESCRIPTION_TOPIC]
    with open(description_file("movrek_arm.urdf")) as urdf:
        assert (at, description.data) == (first, urdf.read())
    [(at, fixed)] = messages[ros2_bag.TF_STATIC_TOPIC]
    assert at == first
    [tcp] = fixed.transforms
    assert (tcp.header.frame_id, tcp.child_frame_id, stamp_ns(tcp.header)) == ("gripper_base_link", "tcp", first)
    assert tcp.transform.translation.z == pytest.approx(0.065)
    for topic, durability, depth in [(ros2_bag.ROBOT_DESCRIPTION_TOPIC, "TRANSIENT_LOCAL", 1),
                                     (ros2_bag.TF_STATIC_TOPIC, "TRANSIENT_LOCAL", 1), (ros2_bag.TF_TOPIC, "VOLATILE", 100),
                                     (ros2_bag.JOINT_STATES_TOPIC, "VOLATILE", 10)]:
        [qos] = connections[topic].ext.offered_qos_profiles
        assert (qos.durability.name, qos.reliability.name, qos.depth) == (durability, "RELIABLE", depth), topic


def test_tf_places_every_link_as_the_model_does_at_the_first_status_of_each_10_ms(recorded):
    _, statuses, messages, _ = recorded
    # Statuses from 3 ms to 37 ms: the first of each period is at 3, 10, 20 and 30 ms.
    expected_stamps = [T0 + ms * MS for ms in (3, 10, 20, 30)]
    tf = messages[ros2_bag.TF_TOPIC]
    assert [at for at, _ in tf] == expected_stamps
    [(_, fixed)] = messages[ros2_bag.TF_STATIC_TOPIC]
    model = load_model()
    by_stamp = {int(stamp): index for index, stamp in enumerate(statuses["host_time_ns"])}
    for at, message in tf:
        assert {t.child_frame_id for t in message.transforms} == MOVING
        assert all(stamp_ns(t.header) == at for t in message.transforms)
        status = statuses[by_stamp[at]]
        q, gripper = status["q"].astype(float), float(status["gripper"]["q"])
        frames = {t.child_frame_id: t for t in [*message.transforms, *fixed.transforms]}
        for child in [*MOVING, "tcp"]:  # each link composed up the chain to the base
            placed, expected = chain(frames, child), model.frame_pose(child, q, gripper)
            assert max(distance(placed, expected), angle(placed, expected)) < 1e-12, child


def chain(frames, child: str) -> Pose:
    """The child's pose in the base frame, composed from the transforms up its chain of parents."""
    pose = Pose([0, 0, 0])
    while child in frames:
        t = frames[child].transform
        step = Pose.from_quaternion([t.translation.x, t.translation.y, t.translation.z],
                                    [t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w])
        pose = step * pose
        child = frames[child].header.frame_id
    assert child == "base_link"
    return pose


def test_the_joint_states_stay_lossless_and_the_firmware_file_holds_no_model_topic(recorded):
    folder, statuses, messages, _ = recorded
    states = messages[ros2_bag.JOINT_STATES_TOPIC]
    assert [at for at, _ in states] == statuses["host_time_ns"].tolist()
    assert [state.position[:6].tolist() for _, state in states] == statuses["q"].astype(float).tolist()
    read = firmware_mcap.read_messages(folder / FILE_NAME, ["arm_status"])
    assert len(read["arm_status"]) == len(statuses)


def test_a_recording_without_statuses_has_no_model_messages(tmp_path):
    folder = tmp_path / "run"
    write_recording(folder, timed("mit_command", T0 + np.arange(3) * MS, kp=20))
    with Reader(folder) as reader:
        counts = {c.topic: c.msgcount for c in reader.connections}
    assert counts[ros2_bag.TF_TOPIC] == counts[ros2_bag.TF_STATIC_TOPIC] == counts[ros2_bag.ROBOT_DESCRIPTION_TOPIC] == 0


def test_a_recorder_given_the_arms_own_urdf_carries_that_model(simulator, connect, tmp_path):
    """An arm with a URDF of its own (a joint and a link renamed here) is recorded with it, not the
    virtual arm's: its text on /robot_description and its link names on /tf."""
    text = open(description_file("movrek_arm.urdf")).read()
    text = text.replace('"joint_2"', '"elbow"').replace('"forearm_link"', '"lower_arm_link"')
    urdf = tmp_path / "own.urdf"
    urdf.write_text(text)
    arm = connect(simulator.device)
    with movrek.Recorder(arm, tmp_path / "run", urdf=urdf,
                         joints=["joint_0", "joint_1", "elbow", "joint_3", "joint_4", "joint_5"]):
        time.sleep(0.3)
    arm.disconnect()
    with Reader(tmp_path / "run") as reader:
        messages = {}
        for connection, _, data in reader.messages():
            messages.setdefault(connection.topic, []).append(TYPESTORE.deserialize_cdr(data, connection.msgtype))
    [description] = messages[ros2_bag.ROBOT_DESCRIPTION_TOPIC]
    assert description.data == text
    children = {t.child_frame_id for t in messages[ros2_bag.TF_TOPIC][0].transforms}
    assert children == MOVING - {"forearm_link"} | {"lower_arm_link"}
