"""Contact detection in the command line, run as a user runs it against the physical virtual arm:
`movrek move` into the walls, the table and the cube aborted with the collision (in firmware time,
soon after the first touch, at a light torque), the options that choose the reflex, the thresholds
or none, threshold files refused, the simple physics said plainly, freedrive showing contacts, and
`movrek calibrate-contact`."""

import json
import math
import os
import select
import signal
import subprocess
import sys

import numpy as np
import pytest
from movrek_testing.simulator import installed_script

import movrek
from movrek import contact
from movrek.recording.firmware_mcap import read_folder

COMMAND_SECONDS = 120  # for any one command on a loaded machine
WALL_STIFFNESS = 200  # N·m/rad
DETECTED_WITHIN_US = 20_000
LIGHT_TORQUE = 5.0  # N·m: the obstacle's torque when the collision is caught stays below it
SIX = "".join(f"joint_{j} 1 2\n" for j in range(6))
POWER_UP = [0.0, 0.4, -0.6, 0.0, 0.3, 0.0]


def movrek_cli(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([installed_script("movrek", "MOVREK_CLI"), *args], capture_output=True, text=True,
                          timeout=COMMAND_SECONDS, env=env)


@pytest.fixture
def env(tmp_path):
    """The environment with a user's config folder of the test's own."""
    return dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"))


def joints(values) -> str:
    return ",".join(f"{v:.6f}" for v in values)


def move(device: str, to, seconds: float, *options: str, env=None) -> subprocess.CompletedProcess:
    return movrek_cli("move", "--device", device, "--to", joints(to), "--seconds", str(seconds), "--link-timeout",
                      "1", *options, env=env)


def reach_down(x: float, y: float, z: float, seed) -> list[float]:
    """Joints with the tool at (x, y, z) pointing straight down, down to the table."""
    model = movrek.load_model()
    model.workspace = ([-1, -1, -0.05], [1, 1, 1])
    solved = model.solve_ik(movrek.pose(x, y, z, 0, math.pi, 0), seed)
    assert solved.solved, solved.reason
    return list(solved.joints)


ABOVE_THE_CUBE = reach_down(0.3, 0.0, 0.10, [0, 1.0, 0.6, 0, 1.5, 0])
# (start, target, the walled joint and where its wall is, or None for the world's table and cube)
OBSTACLES = {
    "wall on joint 0": ([-0.5, 0.6, 0.6, 0, 0.4, 0], [0.6, 0.6, 0.6, 0, 0.4, 0], (0, 0.2)),
    "wall on joint 1": ([0, 0.0, 0.6, 0, 0.4, 0], [0, 0.9, 0.6, 0, 0.4, 0], (1, 0.5)),
    "wall on joint 2": ([0, 0.3, -0.6, 0, 0.4, 0], [0, 0.3, 0.9, 0, 0.4, 0], (2, 0.3)),
    "table": ([0.5, 0.8, 1.2, 0, 1.0, 0], [0.5, 1.15, 1.2, 0, 1.0, 0], None),
    # The closed fingers pressed down onto the cube's top (3 cm above the table).
    "cube": (ABOVE_THE_CUBE, reach_down(0.3, 0.0, -0.01, ABOVE_THE_CUBE), None),
}


@pytest.mark.parametrize("name", list(OBSTACLES))
def test_a_move_into_an_obstacle_is_aborted_soon_after_the_touch_at_a_light_torque(start_simulator, tmp_path,
                                                                                  name):
    start, target, wall = OBSTACLES[name]
    hand = tmp_path / "hand"
    sim = start_simulator("--hand", str(hand))
    if name == "cube":  # the fingers closed, so that they meet the cube's top
        movrek_cli("move", "--device", sim.device, "--to", joints(POWER_UP + [-1.5]), "--seconds", "1")
    assert move(sim.device, start, 2.0).returncode == 0
    if wall:
        with open(hand, "w") as fifo:
            fifo.write(f"wall {wall[0]} {wall[1]} {WALL_STIFFNESS}\n")
    recording = tmp_path / "recording"
    result = move(sim.device, target, 1.5, "--record", str(recording))
    assert result.returncode == 1, result
    (line,) = result.stderr.strip().splitlines()
    assert line.startswith("movrek: move aborted: collision on joint "), line

    found = read_folder(recording, ["arm_status", "contact_estimate"])
    estimates = [e for _, e in found["contact_estimate"]]
    detected = next(e for e in estimates if e["collision_mask"])
    joint = (detected["collision_mask"] & -detected["collision_mask"]).bit_length() - 1
    assert f"collision on joint {joint}: " in line
    if wall is None:  # the world's torque by joint is not reported: the estimate's own
        assert abs(detected["external_torque"][joint]) < LIGHT_TORQUE
        return
    walled, at = wall
    assert joint == walled
    statuses = [s for _, s in found["arm_status"]]
    beyond = lambda s: (s["q"][walled] - at) * np.sign(target[walled] - start[walled]) > 0  # noqa: E731
    touched = next(s for s in statuses if beyond(s))
    assert 0 <= detected["timestamp_us"] - touched["timestamp_us"] <= DETECTED_WITHIN_US
    then = next(s for s in statuses if s["timestamp_us"] == detected["timestamp_us"])
    assert WALL_STIFFNESS * abs(then["q"][walled] - at) < LIGHT_TORQUE


@pytest.mark.parametrize("options, aborted_by_collision", [
    ((), True),
    (("--reflex", "brake"), True),
    (("--reflex", "limp"), True),
    (("--reflex", "off"), False),
    (("--no-contact",), False),
], ids=lambda value: " ".join(value) or "defaults" if isinstance(value, tuple) else None)
def test_the_reflex_and_detection_itself_are_options_of_the_motion(start_simulator, tmp_path, options,
                                                                   aborted_by_collision):
    start, target, (walled, at) = OBSTACLES["wall on joint 1"]
    hand = tmp_path / "hand"
    sim = start_simulator("--hand", str(hand))
    assert move(sim.device, start, 2.0).returncode == 0
    with open(hand, "w") as fifo:
        fifo.write(f"wall {walled} {at} {WALL_STIFFNESS}\n")
    result = move(sim.device, target, 1.5, *options)
    said = result.stdout + result.stderr
    assert ("collision on joint 1" in said) == aborted_by_collision, said


def test_a_threshold_file_that_cannot_be_used_refuses_the_command_before_the_arm_moves(simulator, tmp_path, env):
    bad = tmp_path / "bad.txt"
    bad.write_text(SIX.replace("joint_2 1 2", "joint_2 nan 2"))
    result = move(simulator.device, [0.3] * 6, 1.0, "--contact-thresholds", str(bad), env=env)
    assert result.returncode == 1
    assert result.stderr.strip() == (f"movrek: move refused: contact thresholds: {bad}: joint 2: lower threshold nan "
                                     "N·m is not a positive number")
    # The user's own file for the URDF is the default: a bad one there is refused the same way.
    own = tmp_path / "config" / "movrek" / "contact" / "movrek_arm.txt"
    own.parent.mkdir(parents=True)
    own.write_text(SIX.replace("joint_5 1 2\n", ""))
    for command in (["move", "--to", joints([0.3] * 6), "--seconds", "1"], ["servo"], ["freedrive"]):
        result = movrek_cli(*command, "--device", simulator.device, env=env)
        assert result.returncode == 1 and f"refused: contact thresholds: {own}: " in result.stderr, result
    motors = json.loads(movrek_cli("status", "--device", simulator.device, "--json").stdout)["motors"]
    np.testing.assert_allclose([m["position_rad"] for m in motors[:6]], POWER_UP, atol=0.01)  # nothing moved


def test_on_the_simple_physics_a_move_says_detection_needs_the_chain_and_runs(start_simulator):
    sim = start_simulator("--physics", "simple")
    result = move(sim.device, [0.2, 0.3, -0.5, 0, 0.3, 0], 1.0)
    assert result.returncode == 0, result
    (line,) = result.stderr.strip().splitlines()
    assert line.startswith("move: contact detection off: at rest the arm reads ")
    assert "detection needs the arm's chain as its URDF describes it (movrek-sim --physics simple" in line


def test_freedrive_shows_contacts_and_never_aborts(start_simulator, tmp_path):
    hand = tmp_path / "hand"
    sim = start_simulator("--hand", str(hand))
    process = subprocess.Popen([installed_script("movrek", "MOVREK_CLI"), "freedrive", "--device", sim.device],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = []

        def wait_for(text: str) -> bool:
            while select.select([process.stdout], [], [], 20)[0]:
                lines.append(process.stdout.readline())
                if text in lines[-1]:
                    return True
            return False

        assert wait_for("is limp"), lines
        with open(hand, "w") as fifo:
            fifo.write("hand 0 0.6 20\n")  # a hand pulling joint 0: a torque from outside
        assert wait_for("freedrive: c"), lines
        assert "on joint 0: " in lines[-1] and ("contact" in lines[-1] or "collision" in lines[-1])
        with open(hand, "w") as fifo:
            fifo.write("release 0\n")
        assert process.poll() is None  # still limp, not aborted
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=COMMAND_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 130 and "the arm holds at" in err, (out, err)


def test_calibrate_contact_asks_for_yes_then_writes_the_thresholds_the_commands_load(simulator, tmp_path, env):
    targets = [[0.4, 0.6, -0.3, 0.5, 0.8, 0.8], [-0.4, 0.4, -1.0, -0.3, 0.4, -0.8]]
    to = [option for target in targets for option in ("--to", joints(target))]
    result = movrek_cli("calibrate-contact", "--device", simulator.device, *to, env=env)
    assert result.returncode == 1
    assert result.stderr.strip() == ("movrek: calibrate-contact refused: it moves to 2 targets 2 times, and nothing "
                                     "may touch the arm meanwhile; give --yes to go ahead")
    result = movrek_cli("calibrate-contact", "--device", simulator.device, *to, "--repeat", "1",
                        "--move-seconds", "1.2", "--yes", env=env)
    assert result.returncode == 0, result
    written = tmp_path / "config" / "movrek" / "contact" / "movrek_arm.txt"
    assert result.stdout.strip().splitlines()[-1].startswith(f"calibrate-contact: wrote {written} from ")
    thresholds = contact.load_thresholds(written)
    peak = np.array([float(v) for v in next(line for line in written.read_text().splitlines()
                                            if line.startswith("# Largest")).split(":")[1].split()])
    assert (peak > 0).all() and peak.max() < 1.0  # the moves seen, and no contact among them
    np.testing.assert_allclose(thresholds.lower, 2.0 * peak + 0.3, atol=2e-3)
    np.testing.assert_allclose(thresholds.upper, 1.5 * thresholds.lower, atol=2e-3)
    # Loaded by default from now on, for this URDF.
    check = subprocess.run([sys.executable, "-c", "from movrek import contact; print(contact.thresholds_file_for()[0])"],
                           capture_output=True, text=True, env=env, timeout=COMMAND_SECONDS)
    assert check.stdout.strip() == str(written)

    other = tmp_path / "elsewhere.txt"
    result = movrek_cli("calibrate-contact", "--device", simulator.device, *to, "--repeat", "1", "--yes",
                        "--output", str(other), env=env)
    assert result.returncode == 0 and contact.load_thresholds(other).lower.min() >= 0.3


def test_calibrate_contact_refuses_an_arm_its_model_does_not_describe(start_simulator, env, tmp_path):
    sim = start_simulator("--physics", "simple")
    result = movrek_cli("calibrate-contact", "--device", sim.device, "--yes", env=env)
    assert result.returncode == 1
    assert result.stderr.startswith("movrek: calibrate-contact refused: contact detection off: at rest the arm reads ")
    assert not (tmp_path / "config").exists()


def wall_ahead(sim_hand, start_simulator) -> tuple:
    """A virtual arm moved to the start before the wall on joint 1, the wall then put there."""
    start, target, (walled, at) = OBSTACLES["wall on joint 1"]
    sim = start_simulator("--hand", str(sim_hand))
    assert move(sim.device, start, 2.0).returncode == 0
    with open(sim_hand, "w") as fifo:
        fifo.write(f"wall {walled} {at} {WALL_STIFFNESS}\n")
    return sim, target, at


@pytest.mark.parametrize("hold_last", [(), ("--hold-last",)], ids=["a line", "--hold-last"])
def test_the_servo_into_the_wall_is_aborted_with_the_collision_and_goes_on(start_simulator, tmp_path, hold_last):
    """A line of the target, sent again and again, or once with --hold-last (the abort is said
    from its repeats)."""
    sim, target, _ = wall_ahead(tmp_path / "hand", start_simulator)
    servo = subprocess.Popen([installed_script("movrek", "MOVREK_CLI"), "servo", "--device", sim.device, *hold_last,
                              "--link-timeout", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        for _ in range(1 if hold_last else 100):  # 5 s at 20 lines a second
            servo.stdin.write(" ".join(str(v) for v in target) + "\n")
            servo.stdin.flush()
            if select.select([servo.stderr], [], [], 0.05)[0]:
                break
        assert select.select([servo.stderr], [], [], 30)[0], "the servo said nothing"
        line = servo.stderr.readline()
        out, err = servo.communicate(timeout=COMMAND_SECONDS)  # the end of input
    finally:
        if servo.poll() is None:
            servo.kill()
            servo.communicate()
    assert line.startswith("servo: aborted: collision on joint 1: "), line + err
    assert servo.returncode == 0 and "servo: end of input" in out, (out, err)


def test_teleops_follower_into_the_wall_ends_teleop_with_the_followers_collision(start_simulator, tmp_path):
    leader_hand = tmp_path / "leader_hand"
    follower, _, at = wall_ahead(tmp_path / "follower_hand", start_simulator)
    leader = start_simulator("--hand", str(leader_hand))
    assert move(leader.device, OBSTACLES["wall on joint 1"][0], 2.0).returncode == 0
    teleop = subprocess.Popen([installed_script("movrek", "MOVREK_CLI"), "teleop", "--leader", leader.device,
                               "--follower", follower.device, "--link-timeout", "1"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert select.select([teleop.stdout], [], [], 30)[0] and "follows" in teleop.stdout.readline()
        with open(leader_hand, "w") as fifo:
            fifo.write(f"hand 1 {at + 0.3} 60\n")  # pulls the leader's shoulder past the follower's wall
        out, err = teleop.communicate(timeout=COMMAND_SECONDS)
    finally:
        if teleop.poll() is None:
            teleop.kill()
            teleop.communicate()
    assert teleop.returncode == 1
    assert err.strip().splitlines()[-1].startswith("movrek: teleop aborted: follower: collision on joint 1: "), err
