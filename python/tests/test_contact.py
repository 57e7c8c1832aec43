"""Contact detection from Python (movrek.contact, movrek._model.ContactMonitor) on the physical
virtual arm: threshold files found and refused, the monitor's surface, no false alarm in fast
moves, the reflex of each motion config, the gripper's squeeze, and the simple physics said plainly."""

import logging
import math
import shutil
import time

import numpy as np
import pytest
from movrek_testing.arms import controlled

import movrek
from movrek import contact, description
from movrek.firmware import CONTROL_HOLD, CONTROL_MIT, CONTROL_TYPE_MASK, GRAVITY_COMPENSATION, JOINT_COUNT
from movrek.motion import MotionAborted, Runner, RunnerConfig, TeleopConfig
from movrek.servo import ServoConfig
from movrek.stream import RECORD, Batch, TelemetryReader

SIX = "".join(f"joint_{j} 1 2\n" for j in range(JOINT_COUNT))
WALL_STIFFNESS = 200  # N·m/rad, as stiff as the virtual hand
WALL_AT = 0.5  # rad on joint 1
WALL_START = [0.0, 0.0, 0.6, 0.0, 0.4, 0.0]  # the shoulder clear of the wall
WALL_TARGET = [0.0, 0.9, 0.6, 0.0, 0.4, 0.0]  # past it


@pytest.fixture
def config_home(tmp_path, monkeypatch):
    """The user's config folder, empty, of the test's own."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    return tmp_path / "config"


@pytest.fixture
def arm(simulator, connect):
    arm = controlled(connect(simulator.device))
    yield arm
    arm.disconnect()


def patient(config):
    config.limits.link_timeout = 1.0  # telemetry held back on a loaded machine is no abort here
    return config


def everything(reader: TelemetryReader) -> Batch:
    """All the records since the reader's last look (a read hands out at most its capacity)."""
    batches = []
    while len(batch := reader.read(0.0)):
        batches.append(batch.records)
    # concatenate drops the rows' padding, which the views of each kind need
    records = np.concatenate(batches).astype(RECORD) if batches else np.empty(0, RECORD)
    return Batch(records, reader.lost)


@pytest.mark.parametrize("text, says", [
    (SIX.replace("joint_2 1 2", "joint_2 nan 2"), "joint 2: lower threshold nan"),
    (SIX.replace("joint_0 1 2", "joint_0 0 2"), "joint 0: lower threshold 0"),
    (SIX.replace("joint_4 1 2", "joint_4 1 -2"), "joint 4: upper threshold -2"),
    (SIX.replace("joint_1 1 2", "joint_1 3 2"), "joint 1"),
    (SIX.replace("joint_5 1 2\n", ""), "joint_5"),
    (SIX + "joint_9 1 2\n", "joint_9"),
])
def test_a_threshold_file_that_cannot_be_used_is_refused_naming_the_file_and_why(tmp_path, text, says):
    path = tmp_path / "thresholds.txt"
    path.write_text(text)
    with pytest.raises(ValueError) as refused:
        contact.load_thresholds(path)
    assert str(refused.value).startswith(f"contact thresholds: {path}") and says in str(refused.value)


def test_the_file_used_is_the_one_given_then_the_users_own_then_the_shipped_one(config_home, tmp_path):
    shipped_urdf = description.urdf_path()
    path, note = contact.thresholds_file_for()
    assert path.endswith("/movrek_arm_contact.txt") and note == ""
    assert contact.thresholds_file_for(shipped_urdf) == (path, "")
    assert contact.user_thresholds_path() == config_home / "movrek" / "contact" / "movrek_arm.txt"
    assert contact.user_thresholds_path(shipped_urdf) == contact.user_thresholds_path()

    own_urdf = tmp_path / "my_arm.urdf"
    shutil.copy(shipped_urdf, own_urdf)
    path, note = contact.thresholds_file_for(own_urdf)
    assert path is None
    assert note.startswith(f"contact detection off: no threshold file for {own_urdf} ")
    assert str(config_home / "movrek" / "contact" / "my_arm.txt") in note

    for urdf in (None, own_urdf):
        user = contact.user_thresholds_path(urdf)
        user.parent.mkdir(parents=True, exist_ok=True)
        user.write_text(SIX)
        assert contact.thresholds_file_for(urdf) == (str(user), "")
        assert contact.thresholds_file_for(urdf, tmp_path / "given.txt") == (str(tmp_path / "given.txt"), "")


def test_a_users_urdf_without_thresholds_starts_nothing_and_says_so_in_one_line(arm, config_home, tmp_path, caplog):
    own_urdf = tmp_path / "my_arm.urdf"
    shutil.copy(description.urdf_path(), own_urdf)
    model = movrek.load_model(str(own_urdf), str(description.dynamics_path()))
    with caplog.at_level(logging.WARNING, logger="movrek.contact"):
        assert contact.start_contact_monitor(arm, model) is None
    assert [r.getMessage().split(" (")[0] for r in caplog.records] == [
        f"contact detection off: no threshold file for {own_urdf}"]
    assert contact.monitor_of(arm) is None
    with contact.start_contact_monitor(arm, model, six_file(tmp_path)) as monitor:  # given one, it runs
        assert monitor.running


def six_file(folder):
    path = folder / "six.txt"
    path.write_text(SIX)
    return str(path)


def test_the_monitor_estimates_every_status_takes_thresholds_and_payloads_and_stops(arm, tmp_path):
    with contact.start_contact_monitor(arm) as monitor:
        assert contact.monitor_of(arm) is monitor
        with pytest.raises(ValueError, match="another contact monitor runs on this arm"):
            contact.ContactMonitor(arm, movrek.load_model(), six_file(tmp_path))
        first = monitor.latest()
        time.sleep(0.2)
        latest = monitor.latest()
        assert latest["status_number"] > first["status_number"] + 20
        assert latest["timestamp_us"] > first["timestamp_us"]
        assert latest["contact_mask"] == latest["collision_mask"] == 0
        assert np.abs(latest["external_torque"]).max() < 0.3  # at rest, nothing touching
        np.testing.assert_allclose(latest["upper"], monitor.thresholds.upper, rtol=1e-6)

        monitor.thresholds = contact.ContactThresholds([2] * 6, [3] * 6)
        np.testing.assert_array_equal(monitor.thresholds.lower, [2] * 6)
        with pytest.raises(ValueError, match="joint 3: lower threshold"):
            monitor.thresholds = contact.ContactThresholds([1, 1, 1, -1, 1, 1], [3] * 6)
        np.testing.assert_array_equal(monitor.thresholds.lower, [2] * 6)  # the refused ones not taken
        time.sleep(0.05)
        np.testing.assert_allclose(monitor.latest()["lower"], [2] * 6)

        # A payload declared that the arm does not carry reads as its weight taken away: the
        # model's gravity torques of it.
        q = arm.get_arm_status()["q"]
        model = movrek.load_model()
        bare = model.gravity(q)
        model.set_payload(2.0, [0, 0, 0])
        weight = model.gravity(q) - bare
        monitor.set_payload(2.0, [0, 0, 0])
        time.sleep(0.15)
        assert np.abs(weight).max() > 0.5
        np.testing.assert_allclose(monitor.latest()["external_torque"], weight, atol=0.1)
        monitor.set_payload(0, [0, 0, 0])
        time.sleep(0.15)
        assert np.abs(monitor.latest()["external_torque"]).max() < 0.3
    assert not monitor.running and contact.monitor_of(arm) is None
    with pytest.raises(ValueError, match="closed"):
        monitor.latest()
    monitor.close()  # again: nothing
    with contact.start_contact_monitor(arm):  # the arm is free for another
        pass


def test_the_reflex_is_a_choice_of_four_on_each_motion_config():
    for config in (RunnerConfig(), ServoConfig(), TeleopConfig()):
        assert config.reflex == "hold"
        for name in ("brake", "limp", "off", "hold"):
            config.reflex = name
            assert config.reflex == name
        with pytest.raises(ValueError, match="reflex 'stop' is not hold, brake, limp or off"):
            config.reflex = "stop"


def test_fast_moves_without_contact_raise_nothing(arm):
    """Moves near the velocity limits, every joint at once, clear of the table."""
    centre = np.array([0.0, 0.5, -0.7, 0.2, 0.6, 0.0])
    swing = np.array([0.8, 0.45, 0.7, 1.0, 0.8, 1.2])
    with contact.start_contact_monitor(arm), Runner(arm, patient(RunnerConfig())) as runner:
        runner.move_to(centre, 2.0)
        runner.wait()
        reader, rows = TelemetryReader(arm), []
        for target in (centre + swing, centre - swing, centre + swing, centre):
            runner.move_to(target, 1.6 if target is not centre else 1.0)
            assert runner.wait().state == "done"
            rows.append(everything(reader).contact_estimate)
        rows = np.concatenate(rows)
    assert len(rows) > 2000 and reader.lost == 0
    peak = np.abs(rows["external_torque"]).max(axis=0)
    assert not (rows["contact_mask"] | rows["collision_mask"]).any(), f"peak |estimate| {peak}"


def into_the_wall(arm, hand, config, start=WALL_START):
    """The runner (with `config`) from `start` towards WALL_TARGET, through the wall on joint 1:
    the MotionAborted, and the commands written from the move's start."""
    with Runner(arm, patient(RunnerConfig())) as runner:
        runner.move_to(start, 1.5)
        runner.wait()
    with open(hand, "w") as fifo:
        fifo.write(f"wall 1 {WALL_AT} {WALL_STIFFNESS}\n")
    reader = TelemetryReader(arm)
    with Runner(arm, config) as runner, pytest.raises(MotionAborted) as aborted:
        runner.move_to(WALL_TARGET, 1.5)
        runner.wait()
    time.sleep(0.1)  # what the reflex sends after the abort
    return aborted.value, everything(reader)


@pytest.mark.parametrize("reflex", ["hold", "brake", "limp"])
def test_a_collision_aborts_the_move_once_through_the_reflex_set(start_simulator, connect, tmp_path, reflex):
    hand = tmp_path / "hand"
    arm = controlled(connect(start_simulator("--hand", str(hand)).device))
    config = patient(RunnerConfig())
    config.reflex = reflex
    with contact.start_contact_monitor(arm):
        aborted, batch = into_the_wall(arm, hand, config)
        assert aborted.reason.startswith("collision on joint 1: ") and "N·m > " in aborted.reason
        last = batch.mit_command[-1]
        kind = last["control_mode"] & CONTROL_TYPE_MASK
        if reflex == "hold":
            assert kind == CONTROL_HOLD
        elif reflex == "limp":
            assert last["control_mode"] == CONTROL_MIT | GRAVITY_COMPENSATION
            np.testing.assert_array_equal(last["kp"], 0)
            assert last["kd"][1] > 0
        else:  # braked to rest within the limits, then holding there on its MIT springs
            assert kind == CONTROL_MIT and last["kp"][1] > 0
            np.testing.assert_allclose(last["dq"], 0, atol=1e-9)
            assert len(batch.mit_command) > 2
        # Backing away from the wall, still in the collision, is no second abort.
        with Runner(arm, patient(RunnerConfig())) as runner:
            runner.move_to(WALL_START, 1.5)
            assert runner.wait().state == "done"
    arm.disconnect()


def test_with_reflex_off_a_collision_is_flagged_and_not_acted_on(start_simulator, connect, tmp_path):
    hand = tmp_path / "hand"
    arm = controlled(connect(start_simulator("--hand", str(hand)).device))
    config = patient(RunnerConfig())
    config.reflex = "off"
    with contact.start_contact_monitor(arm):
        aborted, batch = into_the_wall(arm, hand, config)
    assert not aborted.reason.startswith("collision")  # the tracking error's abort, later and harder
    assert batch.contact_estimate["collision_mask"].any()  # flagged all the same
    arm.disconnect()


def reach_down(model, x, y, z, seed):
    """Joints with the tool at (x, y, z) pointing straight down, nearest `seed`."""
    solved = model.solve_ik(movrek.pose(x, y, z, 0, math.pi, 0), seed)
    assert solved.solved, solved.reason
    return solved.joints


def test_the_gripper_closing_on_the_cube_is_no_contact(arm):
    """The squeeze is felt by the gripper's motor, which is not among the six joints judged."""
    model = movrek.load_model()
    model.workspace = ([-1, -1, 0], [1, 1, 1])  # down to the table, for the fingers around the cube
    above = reach_down(model, 0.3, 0.0, 0.10, [0, 1.0, 0.6, 0, 1.5, 0])
    around = reach_down(model, 0.3, 0.0, 0.025, above)
    open_, squeeze = 0.8, -1.2  # rad: a 6 cm gap; closing well past the cube's 3 cm (touched at -0.4)
    arm.send_gripper_command(open_, 0, 0, 3, 0.1, CONTROL_MIT)  # the runner then holds it open
    time.sleep(0.8)
    with contact.start_contact_monitor(arm), Runner(arm, patient(RunnerConfig())) as runner:
        runner.move_to(above, 2.0)
        runner.wait()
        runner.move_to(around, 1.0)
        runner.wait()
        reader = TelemetryReader(arm)
        arm.send_gripper_command(squeeze, 0, 0, 3, 0.1, CONTROL_MIT)
        time.sleep(1.0)
        rows = everything(reader).contact_estimate
        gripper = arm.get_gripper_status()
    # Held short of its target by the cube, the gripper's motor squeezing it.
    assert gripper["q"] > squeeze + 0.1 and gripper["tau"] < -0.3, gripper
    assert len(rows) > 300
    assert not (rows["contact_mask"] | rows["collision_mask"]).any(), np.abs(rows["external_torque"]).max(axis=0)


def test_on_the_simple_physics_detection_says_it_needs_the_chain(start_simulator, connect, caplog):
    arm = connect(start_simulator("--physics", "simple").device)
    with caplog.at_level(logging.WARNING, logger="movrek.contact"):
        assert contact.start_contact_monitor(arm) is None
    (line,) = [r.getMessage() for r in caplog.records]
    assert line.startswith("contact detection off: at rest the arm reads ")
    assert "detection needs the arm's chain as its URDF describes it (movrek-sim --physics simple" in line
    assert contact.monitor_of(arm) is None
    arm.disconnect()
