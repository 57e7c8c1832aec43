"""Blocking requests and the connection lifecycle, against the virtual arm (movrek-sim)."""

import os
import threading
import time

import numpy as np
import pytest

import movrek_usb
from movrek.firmware import CONTROL_MIT, GRAVITY_COMPENSATION, JOINT_COUNT, MOTOR_COUNT
from movrek.stream import TelemetryReader
from movrek_testing.polling import wait_until
from movrek_testing.process_group import run_forking_program
from movrek_testing.turns import other_thread_turns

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


def test_a_loop_in_another_thread_keeps_its_pace_while_a_request_waits(start_simulator, connect):
    arm = connect(start_simulator("--silent").device)
    with other_thread_turns(pause=0.001) as turns:
        assert arm.home_all(1.0) is False
    # About 900 turns of a millisecond's sleep; with the interpreter lock held throughout, none.
    assert turns.during >= 200


@pytest.mark.parametrize("request_, result", UNANSWERED.values(), ids=list(UNANSWERED))
def test_an_emergency_stop_from_another_thread_goes_out_while_a_request_waits(start_simulator, connect,
                                                                               request_, result):
    """The firmware never answers: a safety thread's stop is written to the port at once, and the
    stop ends the request (nothing requested before a stop may follow it), long before its time-out."""
    arm = connect(start_simulator("--silent").device)
    reader = TelemetryReader(arm)

    def safety() -> None:
        time.sleep(0.2)
        arm.emergency_stop()

    safety_thread = threading.Thread(target=safety)
    safety_thread.start()
    started = time.monotonic_ns()
    assert request_(arm, 5.0) == result
    returned = time.monotonic_ns()
    safety_thread.join()
    assert returned - started < 4e9, "the request waited for its whole time-out"
    written = []
    assert wait_until(lambda: written.extend(reader.read(timeout=0.1).emergency_stop["host_time_ns"]) or written)
    # Taking the stop ends the request, which may return a moment before the stop's frame is
    # written; either way the stop went out long before the request's time-out would have ended it.
    assert written[0] - started < 4e9, "the stop went out only after the request gave up"


EXITING_PROGRAM = """
import sys, threading, time
import movrek_usb

def connected(device):
    config = movrek_usb.Config()
    config.device = device
    arm = movrek_usb.Arm(config)
    assert arm.connect()
    return arm

arm = connected(sys.argv[1])  # destroyed as the interpreter finalizes
waiting = connected(sys.argv[2])
threading.Thread(target=waiting.home_all, args=(30.0,), daemon=True).start()  # still waiting at exit
time.sleep(0.2)
print("exiting", flush=True)
"""


def test_arms_left_to_the_interpreters_exit_do_not_hang_it(start_simulator):
    """One Arm destroyed while the interpreter finalizes, another waiting in a daemon thread."""
    program = run_forking_program(EXITING_PROGRAM, start_simulator().device, start_simulator("--silent").device)
    assert (program.returncode, program.stdout) == (0, "exiting\n"), program.stderr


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


def test_connect_and_disconnect_on_two_threads_take_turns(simulator, connect):
    """They run without the interpreter lock, one at a time for each Arm."""
    arm = connect(simulator.device)

    def cycle() -> None:
        for _ in range(30):
            arm.disconnect()
            arm.connect()

    threads = [threading.Thread(target=cycle) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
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
