"""movrek-sim --hand: a test moves the virtual arm by hand through a FIFO."""

import subprocess

import pytest

from movrek_testing.polling import wait_until
from movrek_testing.simulator import simulator_path


def test_the_hand_moves_a_limp_joint_and_the_fifo_goes_with_the_simulator(start_simulator, connect, tmp_path):
    hand = tmp_path / "hand"
    sim = start_simulator("--hand", str(hand))
    assert hand.is_fifo()
    arm = connect(sim.device)
    arm.emergency_stop()  # every motor limp: only the hand moves them
    with open(hand, "w") as fifo:
        fifo.write("hand 0 0.4 30\nhand gripper -0.2 5\n")
    assert wait_until(lambda: abs(arm.get_arm_status()["q"][0] - 0.4) < 0.02 and
                      abs(arm.get_gripper_status()["q"] + 0.2) < 0.02, timeout=5)
    arm.disconnect()
    sim.stop()
    assert sim.process.returncode == 0 and not hand.exists()


def test_a_bad_hand_path_exits_1_and_help_names_the_commands(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a FIFO")
    result = subprocess.run([simulator_path(), "--hand", str(blocker)], capture_output=True, text=True, timeout=10)
    assert result.returncode == 1 and "hand FIFO" in result.stderr
    usage = subprocess.run([simulator_path(), "--help"], capture_output=True, text=True, timeout=10).stdout
    assert "hand MOTOR TARGET STIFFNESS" in usage and "release MOTOR" in usage


def test_a_wall_stops_the_hand_and_a_push_needs_the_physical_model(start_simulator, connect, tmp_path):
    hand = tmp_path / "hand"
    sim = start_simulator("--hand", str(hand))
    arm = connect(sim.device)
    arm.emergency_stop()
    with open(hand, "w") as fifo:
        fifo.write("wall 0 0.2 1000\nhand 0 0.5 30\npush forearm_link 0,5,0 0.1\n")
    assert wait_until(lambda: abs(arm.get_arm_status()["q"][0] - 0.21) < 0.02, timeout=5)
    with open(hand, "w") as fifo:
        fifo.write("wall 0 0.2 0\n")  # taken away: the hand carries the joint on
    assert wait_until(lambda: abs(arm.get_arm_status()["q"][0] - 0.5) < 0.02, timeout=5)
    arm.disconnect()

    simple = start_simulator("--physics", "simple", "--hand", str(tmp_path / "simple-hand"))
    with open(tmp_path / "simple-hand", "w") as fifo:
        fifo.write("push forearm_link 0,5,0 0.1\n")
    simple.stop()
    assert simple.process.returncode == 0


@pytest.mark.parametrize("options, said", [
    (["--physics", "newtonian"], "bad option or value: --physics newtonian"),
    (["--scene", "/nonexistent/scene.xml"], "/nonexistent/scene.xml"),
])
def test_a_bad_physics_choice_is_refused(options, said):
    result = subprocess.run([simulator_path(), *options], capture_output=True, text=True, timeout=10)
    assert result.returncode != 0 and said in result.stderr
