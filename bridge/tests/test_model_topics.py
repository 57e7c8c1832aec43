"""The arm's model on DDS: robot_description and /tf_static for a late joiner (transient local),
/tf matching the model's forward kinematics of the joint_states it came from, --joint-prefix on the
frames, --no-tf, a URDF that does not load, and tool targets (PoseStamped) into the servo."""

import time

import numpy as np
import pytest
from conftest import topics, wait_for_sample

from movrek.cartesian import Pose, description_file, link_frames, load_model
from movrek_testing.bridge_process import Bridge
from movrek_testing.ros2_types import Header, JointState, Point, PoseStamped, Quaternion, String, TFMessage
from movrek_testing.ros2_types import Pose as RosPose


def stamp(message) -> float:
    return message.header.stamp.sec + message.header.stamp.nanosec * 1e-9


def tool_from(transforms: dict[str, object], base: str, tool: str) -> np.ndarray:
    """The tool's position in the base frame, composed up the chain of transforms by child name."""
    pose = Pose([0, 0, 0])
    frame = tool
    while frame != base:
        t = transforms[frame]
        r = t.transform.rotation
        step = Pose.from_quaternion([t.transform.translation.x, t.transform.translation.y, t.transform.translation.z],
                                    [r.x, r.y, r.z, r.w])
        pose = step * pose
        frame = t.header.frame_id
    return pose.position


def test_a_late_joiner_gets_the_description_and_static_frames_and_tf_matches_the_model(
        start_simulator, start_bridge, dds, domain):
    sim = start_simulator()
    bridge = start_bridge(sim.device, domain, "--joint-prefix", "left_", "--tf-rate", "50")
    states = dds.reader(topics()["joint_states"], JointState)
    tf = dds.reader(topics()["tf"], TFMessage)
    assert wait_for_sample(states) is not None
    # Joining after the bridge published them once.
    description = wait_for_sample(dds.reader(topics()["robot_description"], String, transient_local=True))
    assert description is not None, "no robot_description for a late joiner"
    assert description.data == open(description_file("movrek_arm.urdf")).read()
    fixed = wait_for_sample(dds.reader(topics()["tf_static"], TFMessage, transient_local=True))
    assert fixed is not None, "no /tf_static for a late joiner"
    static = {t.child_frame_id: t for t in fixed.transforms}
    assert set(static) == {"left_tcp"} and static["left_tcp"].header.frame_id == "left_gripper_base_link"
    assert static["left_tcp"].transform.translation.z == pytest.approx(0.065)

    model = load_model()
    joint_states = []
    messages = []
    deadline = 2.0
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        joint_states += states.take(N=10_000)
        messages += tf.take(N=10_000)
        time.sleep(0.01)
    # About 50 a second, one transform per moving link.
    assert 0.6 * 50 * deadline < len(messages) <= 1.2 * 50 * deadline + 5
    moving = {t.child_frame_id for t in messages[0].transforms}
    assert moving == {f"left_{link}" for link in ("shoulder_link", "upper_arm_link", "forearm_link", "wrist_roll_link",
                                                     "wrist_pitch_link", "gripper_base_link", "finger_left_link",
                                                     "finger_right_link", "gripper_drive_link")}
    # The rule the recordings and the live view name their frames by (movrek.cartesian.link_frames).
    published = {(t.header.frame_id, t.child_frame_id) for t in [*messages[0].transforms, *fixed.transforms]}
    assert published == {(parent, child) for parent, child, _ in link_frames(load_model(), "left_")}
    by_stamp = {round(stamp(s), 4): s for s in joint_states}
    checked = 0
    for message in messages:
        state = by_stamp.get(round(stamp(message.transforms[0]), 4))
        if state is None:  # stamps are taken a moment apart: match to 0.1 ms, else skip
            continue
        frames = {t.child_frame_id: t for t in message.transforms} | static
        expected = model.tool_pose(state.position[:6]).position
        assert np.allclose(tool_from(frames, "left_base_link", "left_tcp"), expected, atol=1e-6)
        checked += 1
    assert checked > 0.5 * len(messages)
    assert bridge.process.poll() is None


def test_no_tf_publishes_none_of_the_model_topics(start_simulator, start_bridge, dds, domain):
    sim = start_simulator()
    start_bridge(sim.device, domain, "--no-tf")
    states = dds.reader(topics()["joint_states"], JointState)
    tf = dds.reader(topics()["tf"], TFMessage)
    description = dds.reader(topics()["robot_description"], String, transient_local=True)
    assert wait_for_sample(states) is not None
    assert wait_for_sample(tf, timeout=1.0) is None
    assert wait_for_sample(description, timeout=0.5) is None


def test_a_urdf_that_does_not_load_is_named(start_simulator, domain, tmp_path):
    sim = start_simulator()
    broken = tmp_path / "broken.urdf"
    broken.write_text(open(description_file("movrek_arm.urdf")).read().replace('"joint_4"', '"wrist_pitch"'))
    bridge = Bridge(sim.device, domain, "--urdf", str(broken))
    assert bridge.process.wait(timeout=10) == 1
    bridge.stop()  # gathers its last lines
    assert "no movable joint named joint_4 (for joint 4)" in bridge.wait_for_log("joint_4")


def pose_stamped(frame: str, target) -> PoseStamped:
    x, y, z = target.position
    qx, qy, qz, qw = target.quaternion()
    return PoseStamped(header=Header(frame_id=frame), pose=RosPose(position=Point(x, y, z),
                                                                   orientation=Quaternion(qx, qy, qz, qw)))


def servo_on_the_simple_model(start_simulator, start_bridge, dds, domain, *simulator_options):
    """A bridge in servo mode on a simulator of the simple model: the bridge, a joint_states reader
    and the joints first measured."""
    sim = start_simulator("--physics", "simple", *simulator_options)
    bridge = start_bridge(sim.device, domain, "--joint-command", "servo")
    states = dds.reader(topics()["joint_states"], JointState)
    first = wait_for_sample(states)
    assert first is not None
    return bridge, states, np.array(first.position[:6])


def test_tool_targets_move_the_tool_and_other_frames_are_refused(start_simulator, start_bridge, dds, domain):
    # The simple model: its joints settle on the servo's target, so 2 mm at the tool judges the
    # tracker's joints; the physical model's friction and sag leave the servo's own error besides.
    bridge, states, q = servo_on_the_simple_model(start_simulator, start_bridge, dds, domain)
    model = load_model()
    start = model.tool_pose(q)
    # Out and down from the power-up pose (the tool near the base's axis, so no turn about it).
    target = Pose(start.position + [0.03, 0.0, -0.03], start.rotation)
    writer = dds.writer(topics()["tool_target"], PoseStamped, reliable=False)
    writer.write(pose_stamped("world", target))
    assert "tool_target refused, not sent: frame_id \"world\" is not the base frame base_link" in bridge.log_while(
        lambda: writer.write(pose_stamped("world", target)), "tool_target refused")[0]
    for _ in range(75):  # 2.5 s at 30 Hz
        writer.write(pose_stamped("base_link", target))
        time.sleep(1 / 30)
    time.sleep(0.3)
    states.take(N=10_000)
    latest = wait_for_sample(states)
    assert np.allclose(model.tool_pose(latest.position[:6]).position, target.position, atol=2e-3)


def test_a_tool_target_after_the_servo_aborted_is_refused_as_a_tool_target(
        start_simulator, start_bridge, dds, domain, tmp_path):
    """A wall in the way of the joint the target moves most: the servo aborts on its tracking error,
    and the next tool target is refused under its own name, with the servo's reason."""
    hand = tmp_path / "hand"
    bridge, _, q = servo_on_the_simple_model(start_simulator, start_bridge, dds, domain, "--hand", str(hand))
    model = load_model()
    start = model.tool_pose(q)
    target = Pose(start.position + [0.08, 0.0, -0.08], start.rotation)
    solved = model.solve_ik(target, q)
    assert solved.solved, solved.reason
    joint = int(np.argmax(abs(solved.joints - q)))
    travel = solved.joints[joint] - q[joint]
    assert abs(travel) > 0.35  # past the wall by more than the servo's tracking limit (0.25 rad)
    with open(hand, "w") as fifo:
        fifo.write(f"wall {joint} {q[joint] + 0.02 * np.sign(travel)} 1000\n")
    writer = dds.writer(topics()["tool_target"], PoseStamped, reliable=False)
    [line, *_] = bridge.log_while(lambda: writer.write(pose_stamped("base_link", target)), "servo had stopped")
    assert "movrek-bridge: tool_target refused, not sent: the servo had stopped: joint " in line, line
    assert not [line for line in bridge.log if "joint_command refused" in line], bridge.log
