"""movrek identify: the sweep it plans and the ones it refuses, the confirmation it asks for, and on
the virtual arm the simulator's friction recovered, written where the model then loads it from."""

import json
import math
import os
import re
import subprocess

import numpy as np
import pytest
from movrek_testing.simulator import installed_script

import movrek
from movrek import description
from movrek._model import motor_dynamics
from movrek.identify import SweepOptions, plan_sweep
from movrek.motion import Limits, check_trajectory

GENEROUS_SECONDS = 300  # the sweep on a loaded machine


def movrek_command(*args: str, config_home: str) -> subprocess.CompletedProcess:
    env = {**os.environ, "XDG_CONFIG_HOME": config_home}
    return subprocess.run([installed_script("movrek", "MOVREK_CLI"), *args], capture_output=True, text=True,
                          timeout=GENEROUS_SECONDS, env=env)


@pytest.fixture
def config_home(tmp_path, monkeypatch) -> str:
    """A config folder of the test's own, for this process's model loading and the command's."""
    home = str(tmp_path / "config")
    monkeypatch.setenv("XDG_CONFIG_HOME", home)
    return home


@pytest.mark.parametrize("options, reason", [
    ({"speeds": (0.3, 0.0)}, "speed 0.0 rad/s is not within 0 .. 1"),
    ({"speeds": (0.3, -0.6)}, "speed -0.6 rad/s is not within"),
    ({"speeds": (0.3, math.nan)}, "speed nan rad/s is not within"),
    ({"speeds": (0.3, 1.5)}, "speed 1.5 rad/s is not within 0 .. 1 rad/s"),
    ({"speeds": (0.5, 0.5)}, "at least two different speeds"),
    ({"max_speed": 2.5, "speeds": (0.5, 2.5), "joints": (1,), "travel": 0.8, "acceleration": 5.0}, "joint 1: speed 2.5 rad/s exceeds its limit 2"),
    ({"travel": 0.0}, "travel 0.0 rad is not a positive number"),
    ({"travel": math.inf}, "travel inf rad is not a positive number"),
    ({"travel": 1.5, "joints": (1,)}, "the sweep leaves joint 1's range: 1.80 rad is outside -1.60 .. 1.60"),
    ({"start": (0, 0.3, 0.6, 0, 2.0, 0), "joints": (0,)}, "the start pose leaves joint 4's range"),
    ({"start": (0, 0.3, 0.6, 0, 1.5, 0), "joints": (0,)}, "a static pose leaves joint 4's range: 2.00 rad"),
    ({"start": (0, 0.3, 0.6)}, "the start pose must be 6 numbers"),
    ({"travel": 0.1, "speeds": (0.3, 1.0)}, "1 rad/s is not reached over 0.2 rad"),
    ({"acceleration": 10.0, "joints": (1,)}, "joint 1: acceleration 10 rad/s² exceeds its limit 6"),
    ({"acceleration": -1.0}, "acceleration -1.0 rad/s² is not a positive number"),
    ({"joints": (1, 1)}, "joints must be distinct"),
    ({"joints": (6,)}, "joints must be distinct, each 0..5"),
    ({"joints": ()}, "joints must be distinct"),
])
def test_sweeps_that_cannot_run_safely_are_refused(options, reason):
    with pytest.raises(ValueError, match=re.escape(reason)):
        plan_sweep(SweepOptions(**options), Limits())


def test_each_pass_cruises_at_its_speed_within_the_range_the_others_held():
    options = SweepOptions(joints=(1, 4), speeds=(0.3, 0.9), travel=0.4)
    sweep = plan_sweep(options, Limits())
    assert [(p.joint, p.speed) for p in sweep.passes] == [
        (1, 0.3), (1, -0.3), (1, 0.9), (1, -0.9), (4, 0.3), (4, -0.3), (4, 0.9), (4, -0.9)]
    start = np.array(options.start)
    for p in sweep.passes:
        joint = p.joint
        low, high = start[joint] - options.travel, start[joint] + options.travel
        ends = (low, high) if p.speed > 0 else (high, low)
        np.testing.assert_allclose(p.positions[[0, -1], joint], ends, atol=1e-12)
        np.testing.assert_allclose(p.velocities[[0, -1], joint], 0, atol=1e-12)
        assert np.max(np.abs(p.velocities[:, joint])) == pytest.approx(abs(p.speed))
        # Positions are the velocities' integral: the trapezoid is one motion, not two tables.
        travelled = np.concatenate([[0], np.cumsum(np.diff(p.times) * 0.5 *
                                                   (p.velocities[1:, joint] + p.velocities[:-1, joint]))])
        np.testing.assert_allclose(p.positions[:, joint] - p.positions[0, joint], travelled, atol=1e-9)
        others = np.delete(np.arange(6), joint)
        np.testing.assert_array_equal(p.positions[:, others], np.tile(start[others], (len(p.times), 1)))
        assert check_trajectory(p.times, p.positions, p.velocities) == ""
    assert len(sweep.static_poses) == 6
    assert 10 < sweep.seconds() < 60
    described = "\n".join(sweep.describe())
    assert "joint 1: -0.10 .. 0.70 rad and back at 0.3, 0.9 rad/s" in described


@pytest.mark.parametrize("args, exit_code, message", [
    ([], 1, "movrek identify: nothing moved; give --yes to move the arm"),
    (["--travel", "2"], 1, "movrek: identify refused: the sweep leaves joint 1's range"),
    (["--speeds", "0.3,-0.6"], 1, "movrek: identify refused: speed -0.6 rad/s is not within"),
    (["--speeds", "0.3,0.6", "--max-speed", "0.5"], 1, "movrek: identify refused: speed 0.6 rad/s"),
    (["--joints", "0,7"], 2, "a joint is 0..5, not 7"),
    (["--yes", "--joints", "1", "--travel", "1.5"], 1, "movrek: identify refused: the sweep leaves joint 1's range"),
    (["--yes", "--joints", "1"], 1, "no-arm: no such device (is the arm plugged in?"),
])
def test_the_command_moves_nothing_unless_confirmed_and_safe(tmp_path, config_home, args, exit_code, message):
    # No arm on this device: a command that tries to connect says so.
    result = movrek_command("identify", "--device", str(tmp_path / "no-arm"), *args, config_home=config_home)
    assert result.returncode == exit_code, result
    assert message in result.stderr, result.stderr
    assert not os.path.exists(config_home), "nothing is written"
    if not args:
        assert "identify would move the arm:" in result.stdout
        assert f"and write {config_home}/movrek/friction/movrek_arm.txt" in result.stdout


def test_recovers_the_simulators_friction_and_the_model_then_loads_it(simulator, config_home):
    shipped = description.dynamics()  # what movrek-sim's joints are built with
    swept = (1, 4)
    result = movrek_command("identify", "--yes", "--device", simulator.device, "--joints", ",".join(map(str, swept)),
                            "--speeds", "0.4,0.9", "--link-timeout", "1", config_home=config_home)
    assert result.returncode == 0, result
    print(result.stdout)
    written = f"{config_home}/movrek/friction/movrek_arm.txt"
    assert f"identify: wrote {written}" in result.stdout

    table, names, source = motor_dynamics(movrek.load_model())
    assert source == written
    for joint in range(6):
        _, viscous, coulomb = shipped[names[joint]]
        tolerance = 0.1 if joint in swept else 1e-9  # the joints not swept keep the shipped figures
        assert table[joint, 1] == pytest.approx(viscous, rel=tolerance), (joint, table[joint])
        assert table[joint, 2] == pytest.approx(coulomb, rel=tolerance), (joint, table[joint])

    gravity = re.search(r"gravity: worst \|motor torque − URDF's gravity\| at rest over 6 poses, joints 0\.\.5: "
                        r"((?:\d+\.\d+ ){6})N·m", result.stdout)
    assert gravity, result.stdout
    worst = np.array(gravity.group(1).split(), dtype=float)
    # The simulator is the URDF: what remains is the friction that holds a joint at rest.
    coulomb = np.array([shipped[name][2] for name in names[:6]])
    assert np.all(worst <= coulomb + 0.05), worst


def test_a_file_of_its_own_without_the_gravity_check_for_scripts(simulator, config_home, tmp_path):
    output = tmp_path / "identified" / "arm.txt"
    result = movrek_command("identify", "--yes", "--json", "--device", simulator.device, "--joints", "3",
                            "--speeds", "0.4,0.9", "--no-gravity-check", "--output", str(output), "--link-timeout", "1",
                            config_home=config_home)
    assert result.returncode == 0, result
    report = json.loads(result.stdout)
    _, viscous, coulomb = description.dynamics()["joint_3"]
    assert set(report["friction"]) == {"3"}
    assert report["friction"]["3"]["viscous"] == pytest.approx(viscous, rel=0.1)
    assert report["friction"]["3"]["coulomb"] == pytest.approx(coulomb, rel=0.1)
    assert report["gravity_poses"] == 0 and report["gravity_worst_difference"] is None
    assert report["written"] == str(output)
    assert not os.path.exists(config_home), "the override is not written when another file is asked for"
    # That file is read where it is given.
    assert motor_dynamics(movrek.load_model())[2] == description.dynamics_path().as_posix()
    table, _, source = motor_dynamics(movrek.load_model(dynamics=str(output)))
    assert source == str(output)
    assert table[3, 1] == pytest.approx(report["friction"]["3"]["viscous"], rel=1e-5)
