"""movrek home, clear-faults, estop, zero, mode, session: the requests against the virtual arm."""

import json
import re

import pytest
from movrek.firmware import JOINT_COUNT, MOTOR_COUNT
from cli_run import failure_line, movrek, status_of


def test_requests_report_their_result_and_drive_the_arm(simulator):
    """Each request in turn, each checked in the state the arm then reports."""
    device = ["--device", simulator.device]
    steps = [
        (["session", "start"], {"firmware_mode": "session"}),
        (["estop"], {"firmware_mode": "emergency stop", "emergency_stop": True, "motors_enabled": 0}),
        (["clear-faults"], {"emergency_stop": False, "motors_enabled": MOTOR_COUNT}),
        (["session", "stop"], {"firmware_mode": "idle"}),
        (["zero", "6"], {}),
        (["mode", "3", "posvel"], {}),
        (["home"], {"firmware_mode": "idle"}),  # it returns once the arm is home, not while it homes
    ]
    for args, expected in steps:
        result = movrek(*args, *device)
        name = " ".join(args)
        assert result.returncode == 0, result
        assert re.fullmatch(rf"{name}: ok \(\d+\.\d ms\)\n", result.stdout), result.stdout
        state = status_of(simulator.device)
        assert {key: state[key] for key in expected} == expected, name

    assert all(abs(motor["position_rad"]) < 0.02 for motor in status_of(simulator.device)["motors"][:JOINT_COUNT])
    # Homing again once home: the firmware is done within a tick, and that is still a success.
    assert movrek("home", *device).returncode == 0
    # The arm is out of homing: a move may follow at once.
    assert movrek("move", *device, "--to", "0.1,0,0,0,0,0", "--seconds", "0.5", "--link-timeout", "1").returncode == 0


def test_a_refused_request_fails_with_its_time(simulator):
    device = ["--device", simulator.device]
    assert movrek("estop", *device).returncode == 0
    # Refused while the motors are disabled; the module's home_all() is true all the same.
    line = failure_line(movrek("home", *device, "--timeout", "0.5"))
    assert re.fullmatch(r"movrek: home: refused: the arm is in emergency stop \(clear-faults first\) \(\d+\.\d ms\)", line)


@pytest.mark.parametrize(
    "args", [["home"], ["clear-faults"], ["zero", "1"], ["mode", "2", "vel"], ["session", "start"], ["session", "stop"]]
)
def test_unanswered_requests_fail_after_their_timeout(start_simulator, args):
    silent = start_simulator("--silent")
    result = movrek(*args, "--device", silent.device, "--timeout", "0.3", "--json")
    assert json.loads(result.stdout)["ok"] is False
    assert "no answer within 0.3 s" in failure_line(result)
