"""movrek-sim --hand: a test moves the virtual arm by hand through a FIFO."""

import subprocess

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
