"""A device link that misbehaves: a stopped device, a second client, a forked child, and the
virtual arm's own robustness (absurd rates, a reader that went away)."""

import os
import signal
import subprocess
import time

import numpy as np
import pytest

import movrek_usb
from movrek.firmware import JOINT_COUNT
from conftest import Simulator, simulator_path
from movrek_testing.polling import wait_until

ZEROS = np.zeros(JOINT_COUNT, np.float32)


def test_stopped_device_never_holds_the_caller(start_simulator, connect):
    sim = start_simulator()
    arm = connect(sim.device)
    assert wait_until(arm.is_connected)
    os.kill(sim.process.pid, signal.SIGSTOP)  # enumerated, but no longer reading
    try:
        started = time.monotonic()
        for step in range(3000):
            arm.send_mit_command(ZEROS, ZEROS, ZEROS, ZEROS, ZEROS)
            if step % 100 == 0:
                arm.send_gripper_command(0, 0, 0, 0, 0)
        arm.emergency_stop()
        assert time.monotonic() - started < 5.0

        started = time.monotonic()
        assert arm.home_all(timeout=0.3) is False
        assert time.monotonic() - started < 0.3 + 3.0

        started = time.monotonic()
        del arm
        assert time.monotonic() - started < 1.5
    finally:
        os.kill(sim.process.pid, signal.SIGCONT)


def test_second_client_is_refused_and_the_first_works_on(simulator, connect):
    first = connect(simulator.device)
    config = movrek_usb.Config()
    config.device = simulator.device
    second = movrek_usb.Arm(config)
    assert second.connect() is False
    assert first.clear_faults(timeout=3.0) is True
    first.disconnect()
    assert second.connect() is True


def test_forked_child_drops_its_copy_and_the_parent_works_on(simulator, connect):
    arm = connect(simulator.device)
    assert arm.home_all(timeout=3.0)
    child = os.fork()
    if child == 0:  # what a multiprocessing child that lets go of the arm does
        del arm
        os._exit(0)
    deadline = time.monotonic() + 10
    while (status := os.waitpid(child, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
        time.sleep(0.01)
    if status == (0, 0):
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        pytest.fail("the forked child hung dropping its Arm")
    assert os.waitstatus_to_exitcode(status[1]) == 0
    assert arm.home_all(timeout=3.0) is True


@pytest.mark.parametrize("option", ["--status-hz", "--gripper-hz"])
@pytest.mark.parametrize("rate", ["1e-10", "0.0002", "-1", "nan"])
def test_simulator_refuses_rates_below_one_per_hour(option, rate):
    result = subprocess.run([simulator_path(), option, rate], capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert f"bad option or value: {option} {rate}" in result.stderr
    assert "usage: movrek-sim" in result.stderr


def test_simulator_accepts_one_status_per_hour(start_simulator):
    sim = start_simulator("--status-hz", "0.00028", "--gripper-hz", "0")
    assert sim.device.startswith("/dev/")


def test_simulator_outlives_its_reader_and_removes_its_link(tmp_path):
    link = tmp_path / "arm"
    sim = Simulator("--link", str(link))
    try:
        sim.process.stdout.close()  # the reader goes away
        for _ in range(2):  # unplug, then replug: the new path goes to a closed pipe
            sim.process.send_signal(signal.SIGUSR1)
            time.sleep(0.2)
        assert wait_until(link.exists)
        assert sim.process.poll() is None
        sim.process.terminate()
        assert sim.process.wait(timeout=5) == 0
        assert not link.exists() and not link.is_symlink()
    finally:
        if sim.process.poll() is None:
            sim.process.kill()
            sim.process.wait()
