"""movrek's model and Cartesian moves from Python: the model against Pinocchio's own Python
bindings built from the same URDF, inverse kinematics and its reasons, a user's URDF, move_l and
move_to_pose on the virtual arm, and `movrek move --pose`."""

import math
import re

import numpy as np
import pytest
from movrek_testing.arms import controlled
from movrek_testing.polling import wait_until
import subprocess
import time

from cli_run import GENEROUS_SECONDS, running_movrek
from cli_run import movrek as run_movrek

import movrek
from movrek.cartesian import description_file, load_model, parse_pose
from movrek.motion import MotionRefused, RunnerConfig, move_to

REACHING = [0.3, 0.6, 0.9, 0.2, 0.8, 0.0]  # forward, away from the base's axis and the wrist's alignment
PATIENT = ("--link-timeout", "1")


@pytest.fixture
def simple_simulator(start_simulator):
    """The simple model: its joints settle on their set-points, so a few millimetres at the tool
    judge the model's joints; the physical model's friction and sag add the servo's own error.

    The commands' tests stay here: they read the tool the command prints as it ends, which on the
    physical model is 3-6 mm off (a move just done, its springs still settling: 5.6 mm; the servo
    at rest with friction holding joint 1 7 mrad off: 3.1 mm), and the tracking error the runner
    allows (0.25 rad a joint, decimetres at the tool) would judge nothing. The physical model's
    Cartesian motion is judged by the tests on `arm` above, which wait for the arm to settle."""
    return start_simulator("--physics", "simple")


@pytest.fixture
def arm(simulator, connect):
    arm = controlled(connect(simulator.device))
    yield arm
    arm.disconnect()


def patient() -> RunnerConfig:
    config = RunnerConfig()
    config.limits.link_timeout = 1.0
    return config


def reaching(arm) -> None:
    move_to(arm, REACHING, 2.0, patient())


def test_tool_pose_jacobian_and_gravity_match_pinocchio_of_the_same_urdf():
    pin = pytest.importorskip("pinocchio")
    reference = pin.buildModelFromUrdf(description_file("movrek_arm.urdf"))
    data = reference.createData()
    tcp = reference.getFrameId("tcp")
    ours = load_model()
    rng = np.random.default_rng(3)
    for _ in range(50):
        q = rng.uniform(-1.5, 1.5, 6)
        full = pin.neutral(reference)
        for j in range(6):
            full[reference.joints[reference.getJointId(f"joint_{j}")].idx_q] = q[j]
        for finger in ("finger_left_joint", "finger_right_joint"):  # <mimic>: 0.0125 · gripper + 0.02
            full[reference.joints[reference.getJointId(finger)].idx_q] = 0.02
        pin.framesForwardKinematics(reference, data, full)
        pose = ours.tool_pose(q)
        assert np.allclose(pose.position, data.oMf[tcp].translation, atol=1e-12)
        assert np.allclose(pose.rotation, data.oMf[tcp].rotation, atol=1e-12)
        j = pin.computeFrameJacobian(reference, data, full, tcp, pin.LOCAL_WORLD_ALIGNED)
        columns = [reference.joints[reference.getJointId(f"joint_{k}")].idx_v for k in range(6)]
        assert np.allclose(ours.jacobian(q), j[:, columns], atol=1e-12)
        g = pin.computeGeneralizedGravity(reference, data, full)
        assert np.allclose(ours.gravity(q), g[columns], atol=1e-9)


def test_every_link_matches_mujocos_forward_kinematics_of_the_same_urdf(tmp_path):
    """MuJoCo (the simulator's engine) reads the URDF itself; its fixed links kept (fusestatic off)
    and the fingers set by the <mimic> rule, every body's pose agrees with the model's."""
    mujoco = pytest.importorskip("mujoco", reason="MuJoCo's Python bindings (the mujoco-core wheel) are not installed")
    text = open(description_file("movrek_arm.urdf")).read().replace(
        '<robot name="movrek_arm">',
        '<robot name="movrek_arm"><mujoco><compiler fusestatic="false" discardvisual="true"/></mujoco>')
    urdf = tmp_path / "arm.urdf"
    urdf.write_text(text)
    engine = mujoco.MjModel.from_xml_path(str(urdf))
    data = mujoco.MjData(engine)
    model = load_model()
    rng = np.random.default_rng(5)
    table = [np.zeros(6), np.array(REACHING), *rng.uniform(-1.5, 1.5, (100, 6))]
    for q, gripper in zip(table, rng.uniform(-1.6, 1.6, len(table))):
        data.qpos[:] = 0
        for j in range(6):
            data.qpos[engine.joint(f"joint_{j}").qposadr[0]] = q[j]
        data.qpos[engine.joint("gripper").qposadr[0]] = gripper
        for finger in ("finger_left_joint", "finger_right_joint"):
            data.qpos[engine.joint(finger).qposadr[0]] = 0.0125 * gripper + 0.02
        mujoco.mj_kinematics(engine, data)
        for link in model.frame_names[1:]:
            pose = model.frame_pose(link, q, gripper)
            assert np.allclose(data.body(link).xpos, pose.position, atol=1e-9), link
            assert np.allclose(data.body(link).xmat.reshape(3, 3), pose.rotation, atol=1e-9), link


def test_ik_solves_within_the_limits_or_says_why():
    model = load_model()
    target = model.tool_pose(REACHING)
    solved = model.solve_ik(target, np.array(REACHING) + 0.3)
    assert solved.solved, solved.reason
    assert movrek.cartesian.distance(model.tool_pose(solved.joints), target) < 1e-6
    assert np.all(solved.joints <= model.limits.max_position)
    assert np.all(solved.joints >= model.limits.min_position)
    below = model.solve_ik(movrek.pose(0.3, 0.0, -0.1), REACHING)
    assert (below.solved, below.status) == (False, "outside workspace")
    assert "outside the workspace" in below.reason
    far = model.solve_ik(movrek.pose(0.75, 0.0, 0.2, 0, math.pi / 2, 0), REACHING)
    assert (far.solved, far.status) == (False, "unreachable")


def test_a_users_urdf_maps_its_joint_names_and_missing_ones_are_named(tmp_path):
    text = open(description_file("movrek_arm.urdf")).read().replace('"joint_2"', '"elbow"')
    urdf = tmp_path / "arm.urdf"
    urdf.write_text(text)
    with pytest.raises(ValueError, match=r"no movable joint named joint_2 \(for joint 2\); its movable joints: .*elbow"):
        load_model(str(urdf))
    mapped = load_model(str(urdf), joints=["joint_0", "joint_1", "elbow", "joint_3", "joint_4", "joint_5"])
    assert movrek.cartesian.distance(mapped.tool_pose(REACHING), load_model().tool_pose(REACHING)) < 1e-15
    assert mapped.notes == []


def test_move_l_runs_the_line_on_the_virtual_arm(arm):
    reaching(arm)
    model = load_model()
    start = model.tool_pose(arm.get_arm_status()["q"])
    target = movrek.Pose(start.position + [-0.05, 0.04, 0.03], start.rotation)
    status = movrek.move_l(arm, target, speed=0.1, config=patient())
    assert status.state == "done"
    assert status.peak_tracking_error <= patient().limits.max_tracking_error
    # 0.071 m at 0.1 m/s, with 0.2 s of acceleration at each end.
    assert 0.7 < status.duration_s < 1.2
    # Then the springs settle the arm on the target.
    assert wait_until(lambda: movrek.cartesian.distance(model.tool_pose(arm.get_arm_status()["q"]), target) < 2e-3)


def test_move_l_refuses_before_anything_moves(arm):
    reaching(arm)
    before = arm.get_arm_status()["q"].copy()
    out_of_reach = movrek.pose(0.7, 0.0, 0.3)
    with pytest.raises(MotionRefused, match=r"the line cannot be followed, at \d+ % along the line, the tool at"):
        movrek.move_l(arm, out_of_reach, config=patient())
    assert np.allclose(arm.get_arm_status()["q"], before, atol=0.01)


def test_move_to_pose_reaches_the_pose(arm):
    model = load_model()
    target = model.tool_pose([0.2, 0.5, 0.8, 0.1, 0.7, 0.1])
    status = movrek.move_to_pose(arm, target, 2.0, config=patient())
    assert status.state == "done"
    assert wait_until(lambda: movrek.cartesian.distance(model.tool_pose(arm.get_arm_status()["q"]), target) < 2e-3)


def test_movrek_move_pose_linear_and_a_leading_minus(simple_simulator):
    device = ["--device", simple_simulator.device]
    behind = [2.5, 0.6, 0.9, 0.2, 0.8, 0.0]  # reaching behind the base: the tool's x is negative
    assert run_movrek("move", *device, "--to", ",".join(map(str, behind)), "--seconds", "3", *PATIENT).returncode == 0
    model = load_model()
    x, y, z, roll, pitch, yaw = model.tool_pose(behind).xyz_rpy()
    assert x < 0
    text = ",".join(f"{v:.4f}" for v in (x, y, z + 0.03, roll, pitch, yaw))
    result = run_movrek("move", *device, "--pose", text, "--linear", "--speed", "0.15", *PATIENT)
    assert result.returncode == 0, result
    assert np.allclose(tool_printed(result.stdout), (x, y, z + 0.03), atol=5e-3)  # just done: the springs still settling
    result = run_movrek("move", *device, "--pose", f"{x:.4f},{y:.4f},{z:.4f},{roll:.4f},{pitch:.4f},{yaw:.4f}",
                        "--seconds", "1.5", *PATIENT)
    assert result.returncode == 0, result
    assert np.allclose(tool_printed(result.stdout), (x, y, z), atol=5e-3)


def tool_printed(stdout: str) -> list[float]:
    match = re.search(r"the tool at (\S+),(\S+),(\S+) m, rpy", stdout)
    assert match, stdout
    return [float(v) for v in match.groups()]


@pytest.mark.parametrize(
    "args, complaint",
    [
        (["--pose", "0.3,0,0.4"], "a pose is six comma-separated numbers x,y,z,roll,pitch,yaw, not 0.3,0,0.4"),
        (["--pose", "0.3,0,0.4,0,0,0"], "the following arguments are required: --seconds"),
        (["--pose", "0.3,0,0.4,0,0,0", "--linear", "--seconds", "1"], "--linear moves at --speed, not in --seconds"),
        (["--to", "0,0,0,0,0,0", "--linear"], "--linear needs --pose"),
        (["--to", "0,0,0,0,0,0", "--pose", "0.3,0,0.4,0,0,0", "--seconds", "1"], "not allowed with argument"),
    ],
)
def test_bad_pose_arguments_are_named(args, complaint):
    result = run_movrek("move", *args)
    assert result.returncode == 2
    assert complaint in result.stderr


def test_parse_pose_accepts_commas_or_blanks():
    assert parse_pose("-0.1, 0.2 0.3,-1e-3,0,3.14") == [-0.1, 0.2, 0.3, -0.001, 0.0, 3.14]
    with pytest.raises(ValueError):
        parse_pose("1,2,x,4,5,6")


def test_cartesian_servo_follows_a_30hz_pose_stream_and_refuses_outside_the_workspace(arm):
    reaching(arm)
    model = load_model()
    start = model.tool_pose(arm.get_arm_status()["q"])
    end = movrek.Pose(start.position + [-0.05, 0.04, 0.03], start.rotation)
    with movrek.CartesianServo(arm, model) as servo:
        for k in range(46):  # 1.5 s at 30 Hz
            servo.send_pose(movrek.cartesian.interpolate(start, end, min(1.0, k / 30)))
            time.sleep(1 / 30)
        with pytest.raises(ValueError, match="outside the workspace"):
            servo.send_pose(movrek.pose(0.3, 0.0, -0.1))
        for _ in range(30):
            servo.send_pose(end)
            time.sleep(1 / 30)
        assert servo.status.state == "running"
        assert servo.status.peak_tracking_error <= patient().limits.max_tracking_error
        assert wait_until(lambda: movrek.cartesian.distance(model.tool_pose(arm.get_arm_status()["q"]), end) < 1e-3)


def stream(servo, line: str, seconds: float) -> None:
    for _ in range(int(seconds * 30)):
        servo.stdin.write(line + "\n")
        servo.stdin.flush()
        time.sleep(1 / 30)


@pytest.mark.parametrize("kind", ["--pose", "--twist"])
def test_movrek_servo_pose_and_twist_lines(simple_simulator, kind):
    device = ["--device", simple_simulator.device]
    assert run_movrek("move", *device, "--to", ",".join(map(str, REACHING)), "--seconds", "2", *PATIENT).returncode == 0
    model = load_model()
    start = model.tool_pose(REACHING)
    x, y, z, roll, pitch, yaw = start.xyz_rpy()
    with running_movrek("servo", *device, kind, *PATIENT, stdin=subprocess.PIPE) as servo:
        servo.stdin.write("1 2 3\n")
        if kind == "--pose":
            stream(servo, f"{x} {y} {z + 0.04} {roll} {pitch} {yaw}", 1.5)
        else:
            stream(servo, "0 0 0.04 0 0 0", 1.0)  # 0.04 m up in a second
        servo.stdin.close()
        assert servo.wait(timeout=GENEROUS_SECONDS) == 0
        out, err = servo.stdout.read(), servo.stderr.read()
    # The simple physics is no chain: contact detection says so first, and the servo runs without it.
    assert err.splitlines()[0].startswith("servo: contact detection off: at rest the arm reads "), err
    assert err.splitlines()[1].startswith("servo: line 1: expected 6 numbers ("), err
    assert "servo: end of input; at rest at" in out, out
    reached = tool_printed(out.replace("servo: end of input", "move: end"))
    if kind == "--pose":
        assert abs(reached[2] - (z + 0.04)) < 2e-3, out
    else:  # each line applies until the next: up by 0.04 m less the pipe's delays and the brake at the end
        assert 0.02 < reached[2] - z <= 0.045, out
    assert abs(reached[0] - x) < 3e-3 and abs(reached[1] - y) < 3e-3, out
