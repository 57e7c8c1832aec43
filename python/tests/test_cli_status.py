"""movrek status and monitor against the virtual arm."""

import re
import select
import signal
import subprocess
import time

import pytest
from movrek_testing.simulator import installed_script
from movrek.firmware import JOINT_COUNT, MOTOR_COUNT
from cli_run import failure_line, movrek, status_of


def test_status_shows_the_arm(simulator):
    state = status_of(simulator.device)
    assert (state["link"], state["firmware_mode"], state["emergency_stop"]) == (True, "idle", False)
    assert state["motor_feedback"] and state["motors_enabled"] == MOTOR_COUNT
    motors = {m["motor"]: m for m in state["motors"]}
    assert list(motors) == [f"joint {j}" for j in range(JOINT_COUNT)] + ["gripper"]
    assert motors["joint 1"]["position_rad"] == pytest.approx(0.4, abs=0.05)  # the power-up pose
    assert motors["joint 2"]["position_rad"] == pytest.approx(-0.6, abs=0.05)
    assert all(m["temperature_c"] == 30.0 and m["driver"] == "normal" and m["enabled"] for m in motors.values())

    text = movrek("status", "--device", simulator.device)
    assert text.returncode == 0
    lines = text.stdout.splitlines()
    assert lines[0] == f"{simulator.device}: link up, firmware mode idle, fault: none, motors enabled: 7/7"
    assert re.match(r"joint 1\s+0\.4\d\d\s", lines[3]) and lines[-1].startswith("gripper")


def test_status_in_a_pipe_keeps_each_line_whole(simulator, tmp_path):
    """A pipe has no width: the summary line stays one line however long the device's name."""
    device = tmp_path / ("a-long-name-for-the-arm-on-the-bench" * 2)
    device.symlink_to(simulator.device)
    text = movrek("status", "--device", str(device))
    assert text.returncode == 0
    assert text.stdout.splitlines()[0] == f"{device}: link up, firmware mode idle, fault: none, motors enabled: 7/7"


def test_status_without_motor_feedback_still_shows_telemetry(start_simulator):
    silent = start_simulator("--silent")
    result = movrek("status", "--device", silent.device, "--timeout", "0.2")
    assert result.returncode == 0
    assert "motor feedback: no answer within the time-out" in result.stdout
    assert "motors enabled: unknown" in result.stdout


def test_status_fails_without_telemetry(start_simulator):
    quiet = start_simulator("--status-hz", "0")
    line = failure_line(movrek("status", "--device", quiet.device))
    assert line == f"movrek: {quiet.device}: no status from the arm within 2 s (is it the arm?)"



def read_line_with(process: subprocess.Popen, text: str, seconds: float = 30) -> str:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if select.select([process.stdout], [], [], 1)[0]:
            line = process.stdout.readline()
            if text in line:
                return line
            if not line:
                break
    pytest.fail(f"monitor printed no line with {text!r}")


def test_monitor_survives_a_pulled_cable(start_simulator, tmp_path):
    link = str(tmp_path / "arm")
    arm = start_simulator("--link", link, "--status-hz", "100")  # slow enough that a loaded machine drops none
    monitor = subprocess.Popen(
        [installed_script("movrek", "MOVREK_CLI"), "monitor", "--device", link, "--seconds", "60"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert re.search(r"link up \| \d+ statuses/s", read_line_with(monitor, "link up |"))
        arm.process.send_signal(signal.SIGUSR1)  # unplug
        assert read_line_with(monitor, "link lost").rstrip().endswith(f"s  link lost ({link})")
        assert "link DOWN" in read_line_with(monitor, "| link losses 1")
        arm.process.send_signal(signal.SIGUSR1)  # plug back in: a new device behind the link
        assert read_line_with(monitor, "link back").rstrip().endswith(f"s  link back ({link})")
        read_line_with(monitor, "link up |")  # its rate may count from before the return
        line = read_line_with(monitor, "link up |")
        assert re.search(r"link up \| [1-9]\d* statuses/s", line)
        assert ", missing 0 (seq gaps) |" in line  # the statuses sent while unplugged are not missing
    finally:
        monitor.terminate()
        monitor.wait(timeout=10)
        monitor.stdout.close()
