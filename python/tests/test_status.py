"""The arm-status, gripper-status and motor-feedback dictionaries.

Telemetry with chosen values is written by the test, playing the firmware on a
bare pseudo-terminal, so every field can be checked exactly.
"""

import struct
import subprocess
import sys

import numpy as np
import pytest

import movrek_usb
from movrek_testing.polling import wait_until
from movrek_testing import wire

ARM_STATUS, GRIPPER_STATUS = 0x6001, 0x6003
GET_MOTOR_FEEDBACK, GET_MOTOR_FEEDBACK_RESPONSE = 0x6213, 0x6214

ARM_KEYS = ["mode", "seq", "timestamp_us", "q", "dq", "tau", "gripper"]
GRIPPER_KEYS = ["q", "dq", "tau", "temp_c", "enabled"]
MOTOR_KEYS = ["joint_id", "device_status", "enabled", "position_rad", "speed_rad_s", "torque_nm", "temp_c"]

Q = [0.1, -0.2, 0.3, -0.4, 0.5, -0.6]
DQ = [1.1, 1.2, 1.3, 1.4, 1.5, 1.6]
TAU = [-3.25, 2.5, 1e-3, 0.0, -0.0, 7.7]
# 36.6 as a float32 reads back as exactly 36.599998474121094.
TEMP_C = 36.6
TEMP_C_READ_BACK = 36.599998474121094


def float32(values) -> list[float]:
    return [float(np.float32(value)) for value in values]


def gripper_payload(q: float, dq: float, tau: float, temp_c: float, enabled: int) -> bytes:
    return struct.pack("<4fB3x", q, dq, tau, temp_c, enabled)


def arm_status_payload(mode: int, seq: int, timestamp_us: int, gripper: bytes) -> bytes:
    return struct.pack("<B3xIQ18f12x", mode, seq, timestamp_us, *Q, *DQ, *TAU) + gripper


@pytest.fixture
def arm(firmware, connect):
    return connect(firmware.device)


def test_getters_before_connect_return_zeros():
    arm = movrek_usb.Arm()
    zero_gripper = {"q": 0.0, "dq": 0.0, "tau": 0.0, "temp_c": 0.0, "enabled": False}
    status = arm.get_arm_status()
    assert list(status) == ARM_KEYS
    assert (status["mode"], status["seq"], status["timestamp_us"]) == (0, 0, 0)
    for key in ("q", "dq", "tau"):
        assert status[key].dtype == np.float32 and status[key].tolist() == [0.0] * 6
    assert status["gripper"] == zero_gripper
    assert arm.get_gripper_status() == zero_gripper
    assert arm.is_connected() is False


def test_arm_status_dictionary_holds_every_field_exactly(arm, firmware):
    assert arm.is_connected() is False
    gripper = gripper_payload(0.25, -1.5, 0.1, TEMP_C, 2)
    firmware.send(ARM_STATUS, arm_status_payload(3, 2**32 - 1, 2**64 - 1, gripper))
    assert wait_until(lambda: arm.get_arm_status()["seq"] == 2**32 - 1)

    status = arm.get_arm_status()
    assert list(status) == ARM_KEYS
    assert (status["mode"], status["seq"], status["timestamp_us"]) == (3, 2**32 - 1, 2**64 - 1)
    for key, values in (("q", Q), ("dq", DQ), ("tau", TAU)):
        array = status[key]
        assert (array.dtype, array.shape) == (np.float32, (6,))
        assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
        assert array.tolist() == float32(values)
    assert list(status["gripper"]) == GRIPPER_KEYS
    assert status["gripper"] == {
        "q": 0.25,
        "dq": -1.5,
        "tau": float(np.float32(0.1)),
        "temp_c": TEMP_C_READ_BACK,
        "enabled": True,
    }
    assert type(status["gripper"]["temp_c"]) is float and status["gripper"]["enabled"] is True
    # The gripper part of ArmStatus also refreshes the gripper status.
    assert arm.get_gripper_status() == status["gripper"]
    assert arm.is_connected() is True


def test_results_are_new_objects_detached_from_the_cache(arm, firmware):
    firmware.send(ARM_STATUS, arm_status_payload(1, 7, 100, gripper_payload(0.5, 0, 0, 0, 1)))
    assert wait_until(lambda: arm.get_arm_status()["seq"] == 7)

    first = arm.get_arm_status()
    first["q"][:] = 99.0
    first["gripper"]["q"] = 99.0
    second = arm.get_arm_status()
    assert second["q"].tolist() == float32(Q)
    assert second["gripper"]["q"] == 0.5
    assert not np.shares_memory(second["q"], arm.get_arm_status()["q"])
    assert arm.get_gripper_status() is not arm.get_gripper_status()


def test_gripper_status_dictionary(arm, firmware):
    firmware.send(GRIPPER_STATUS, gripper_payload(-0.75, 0.5, 1e-3, TEMP_C, 0))
    assert wait_until(lambda: arm.get_gripper_status()["q"] == -0.75)
    status = arm.get_gripper_status()
    assert list(status) == GRIPPER_KEYS
    expected = {"q": -0.75, "dq": 0.5, "tau": float(np.float32(1e-3)), "temp_c": TEMP_C_READ_BACK, "enabled": False}
    assert status == expected
    assert status["enabled"] is False
    # Gripper telemetry alone does not make the link count as connected.
    assert arm.is_connected() is False


# (first byte, four floats) of each motor record -> (joint_id, device_status, enabled).
MOTOR_RECORDS = [
    ((0x00, 0.0, 0.0, 0.0, 0.0), (0, 0, False)),
    ((0x81, 0.1, -0.2, 0.3, TEMP_C), (1, 0, True)),
    ((0x7A, -1.5, 2.5, -3.5, 40.0), (2, 15, False)),
    ((0xFF, 3.0, 1e-3, -1e-3, 25.5), (7, 15, True)),
    ((0x8C, 0.25, 0.5, 0.75, 30.0), (4, 1, True)),
    ((0x2D, -0.25, -0.5, -0.75, 31.0), (5, 5, False)),
    ((0xB6, 6.5, 0.0, 12.0, 99.9), (6, 6, True)),
]


def test_motor_feedback_dictionary_decodes_every_record(firmware, connect):
    tail = b"".join(struct.pack("<B4f", *record) for record, _ in MOTOR_RECORDS)
    # A child process answers: this one is blocked in the request, holding the interpreter lock.
    answer = [hex(GET_MOTOR_FEEDBACK), hex(GET_MOTOR_FEEDBACK_RESPONSE), tail.hex()]
    command = [sys.executable, wire.__file__, str(firmware.master), *answer]
    responder = subprocess.Popen(command, pass_fds=[firmware.master])
    try:
        feedback = connect(firmware.device).get_motor_feedback(timeout=3.0)
    finally:
        responder.terminate()
        responder.wait()

    assert list(feedback) == ["motors"]
    motors = feedback["motors"]
    assert type(motors) is list
    assert [list(motor) for motor in motors] == [MOTOR_KEYS] * 7
    assert [(motor["joint_id"], motor["device_status"], motor["enabled"]) for motor in motors] == [
        bits for _, bits in MOTOR_RECORDS
    ]
    assert all(type(motor["enabled"]) is bool for motor in motors)
    assert [
        [motor["position_rad"], motor["speed_rad_s"], motor["torque_nm"], motor["temp_c"]] for motor in motors
    ] == [float32(record[1:]) for record, _ in MOTOR_RECORDS]
    assert motors[1]["temp_c"] == TEMP_C_READ_BACK
