"""Blocking requests and the connection lifecycle, against the virtual arm (movrek-sim)."""

import os
import threading
import time

import numpy as np
import pytest

import movrek_usb
from movrek.firmware import CONTROL_MIT, GRAVITY_COMPENSATION, JOINT_COUNT, MOTOR_COUNT
from movrek_testing.polling import wait_until

REQUESTS = {
    "start_session": lambda arm, timeout: arm.start_session(timeout),
    "stop_session": lambda arm, timeout: arm.stop_session(timeout=timeout),
    "home_all": lambda arm, timeout: arm.home_all(timeout),
    "clear_faults": lambda arm, timeout: arm.clear_faults(timeout),
    "set_zero": lambda arm, timeout: arm.set_zero(6, timeout),
    "set_motor_control_mode": lambda arm, timeout: arm.set_motor_control_mode(0, "hybrid", timeout),
}

ZERO_MOTOR = {
    "joint_id": 0,
    "device_status": 0,
    "enabled": False,
    "position_rad": 0.0,
    "speed_rad_s": 0.0,
    "torque_nm": 0.0,
    "temp_c": 0.0,
}


def descriptors_open_on(device: str) -> list[str]:
    target = os.path.realpath(device)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                found.append(fd)
        except FileNotFoundError:
            pass
    return found


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("request_", REQUESTS.values(), ids=list(REQUESTS))
def test_answered_requests_return_true(simulator, connect, request_):
    assert request_(connect(simulator.device), 3.0) is True


@pytest.mark.parametrize(
    "request_",
    [
        pytest.param(lambda arm: arm.set_zero(9, 3.0), id="set_zero beyond the gripper"),
        pytest.param(lambda arm: arm.set_motor_control_mode(6, "mit", 3.0), id="control mode of the gripper"),
    ],
)
def test_refused_requests_return_false(simulator, connect, request_):
    assert request_(connect(simulator.device)) is False


# What each request returns when the firmware never answers.
UNANSWERED = {name: (request_, False) for name, request_ in REQUESTS.items()} | {
    "get_motor_feedback": (lambda arm, timeout: arm.get_motor_feedback(timeout), {"motors": [ZERO_MOTOR] * MOTOR_COUNT})
}


@pytest.mark.parametrize("request_, result", UNANSWERED.values(), ids=list(UNANSWERED))
def test_silent_firmware_gives_the_failure_result_after_the_timeout(start_simulator, connect, request_, result):
    arm = connect(start_simulator("--silent").device)
    started = time.monotonic()
    assert request_(arm, 0.8) == result
    # Longer than the connection's own 500 ms: the caller's time-out is the one waited for.
    assert 0.75 <= time.monotonic() - started < 5.0


def test_motor_feedback_lists_the_seven_motors(simulator, connect):
    motors = connect(simulator.device).get_motor_feedback(3.0)["motors"]
    assert [motor["joint_id"] for motor in motors] == list(range(MOTOR_COUNT))
    values = [motor[key] for motor in motors for key in ("position_rad", "speed_rad_s", "torque_nm", "temp_c")]
    # Widened from float32 exactly, never rounded to fewer digits.
    assert all(type(value) is float and float(np.float32(value)) == value for value in values)


def test_requests_hold_the_interpreter_lock_while_they_wait(start_simulator, connect):
    arm = connect(start_simulator("--silent").device)
    longest_pause = 0.0
    stop = threading.Event()

    def count_pauses():
        nonlocal longest_pause
        last = time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            longest_pause = max(longest_pause, now - last)
            last = now

    spinner = threading.Thread(target=count_pauses)
    spinner.start()
    time.sleep(0.05)
    assert arm.home_all(0.5) is False
    stop.set()
    spinner.join()
    # The other thread could not run at all while home_all waited.
    assert longest_pause >= 0.4


def test_connection_lifecycle(simulator, connect):
    config = movrek_usb.Config()
    config.device = "/nonexistent/movrek-tty"
    missing = movrek_usb.Arm(config)
    assert missing.connect() is False
    assert missing.is_connected() is False

    arm = connect(simulator.device)
    assert arm.connect() is True
    assert wait_until(arm.is_connected)
    arm.disconnect()
    assert arm.is_connected() is False
    assert descriptors_open_on(simulator.device) == []
    arm.disconnect()
    assert arm.connect() is True
    assert wait_until(arm.is_connected)


def test_arm_keeps_its_own_copy_of_the_config(simulator):
    config = movrek_usb.Config()
    config.device = simulator.device
    arm = movrek_usb.Arm(config)
    config.device = "/nonexistent/movrek-tty"
    assert arm.connect() is True


def test_dropping_a_connected_arm_closes_the_port_at_once(simulator, connect):
    threads_before = thread_count()
    arm = connect(simulator.device)
    assert wait_until(arm.is_connected)
    assert descriptors_open_on(simulator.device) != []
    assert thread_count() > threads_before

    del arm
    assert descriptors_open_on(simulator.device) == []
    assert wait_until(lambda: thread_count() == threads_before)
    # The simulator serves the next client.
    assert wait_until(connect(simulator.device).is_connected)


def test_streamed_mit_commands_move_the_joints(simulator, connect):
    arm = connect(simulator.device)
    assert arm.start_session(3.0) and arm.home_all(3.0)
    assert wait_until(lambda: np.all(np.abs(arm.get_arm_status()["q"]) < 0.02), timeout=5.0)
    assert all(arm.set_motor_control_mode(joint, "mit", 3.0) for joint in range(JOINT_COUNT))
    target = np.full(JOINT_COUNT, 0.3, np.float32)
    stiffness, damping = np.full(JOINT_COUNT, 20, np.float32), np.full(JOINT_COUNT, 2, np.float32)
    zeros = np.zeros(JOINT_COUNT, np.float32)
    mit_with_gravity_compensation = CONTROL_MIT | GRAVITY_COMPENSATION

    def reached() -> bool:
        arm.send_mit_command(target, zeros, zeros, stiffness, damping, mit_with_gravity_compensation)
        return bool(np.all(np.abs(arm.get_arm_status()["q"] - target) < 0.05))

    assert wait_until(reached, timeout=5.0), arm.get_arm_status()["q"]
    assert arm.stop_session(3.0)
