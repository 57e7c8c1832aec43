"""Argument conversions, seen where they end up: in the frames the client writes.

The test plays the firmware on a bare pseudo-terminal and decodes what arrives.
"""

import datetime
import struct
import time
from unittest.mock import ANY

import numpy as np
import pytest

import movrek_usb

MIT_COMMAND, GRIPPER_COMMAND = 0x6301, 0x6305
POSVEL_COMMAND, VELOCITY_COMMAND, HYBRID_COMMAND = 0x6306, 0x6307, 0x6308
SET_MOTOR_CONTROL_MODE = 0x6215
SIX = [0.1, -0.2, 0.3, -0.4, 0.5, -0.6]


def float32(values) -> list[float]:
    return [float(np.float32(value)) for value in values]


def unpack_mit(payload: bytes) -> tuple[list[list[float]], int]:
    """The five six-float arrays (q, dq, tau, kp, kd) and control_mode of a JointCommandPacket."""
    fields = struct.unpack("<30fIHB", payload)
    return [list(fields[i : i + 6]) for i in range(0, 30, 6)], fields[32]


@pytest.fixture
def arm(firmware, connect):
    return connect(firmware.device)


@pytest.mark.parametrize(
    "q, expected",
    [
        pytest.param(SIX, float32(SIX), id="list of floats"),
        pytest.param(tuple(SIX), float32(SIX), id="tuple"),
        pytest.param(np.array(SIX, np.float64), float32(SIX), id="float64 array rounded"),
        pytest.param([1, 2, 3, 4, 5, 6], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], id="integers"),
        pytest.param(np.arange(6, dtype=np.int16), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], id="int16 array"),
        pytest.param(np.array(SIX + [7.0, 8.0], np.float32), float32(SIX), id="first six of eight"),
        pytest.param(np.arange(12, dtype=np.float32)[::2], [0.0, 2.0, 4.0, 6.0, 8.0, 10.0], id="strided view"),
        pytest.param(np.arange(6, dtype=np.float32)[::-1], [5.0, 4.0, 3.0, 2.0, 1.0, 0.0], id="reversed view"),
    ],
)
def test_array_arguments_reach_the_wire_as_float32(arm, firmware, q, expected):
    zeros = [0.0] * 6
    arm.send_mit_command(q, zeros, zeros, zeros, zeros)
    arrays, _ = unpack_mit(firmware.wait_for(MIT_COMMAND))
    assert arrays[0] == expected


def test_mit_arguments_keep_their_order(arm, firmware):
    q, dq, tau, kp, kd = ([value + offset for value in SIX] for offset in (0, 10, 20, 30, 40))
    arm.send_mit_command(kd=kd, kp=kp, tau=tau, dq=dq, q=q)
    arrays, control_mode = unpack_mit(firmware.wait_for(MIT_COMMAND))
    assert arrays == [float32(q), float32(dq), float32(tau), float32(kp), float32(kd)]
    assert control_mode == 1

    arm.send_mit_command(q, dq, tau, kp, kd, 0x07)
    assert unpack_mit(firmware.wait_for(MIT_COMMAND))[1] == 0x07


@pytest.mark.parametrize(
    "send, cmd, layout, expected",
    [
        pytest.param(
            lambda arm: arm.send_posvel_command(SIX, [1.0] * 6),
            POSVEL_COMMAND,
            "<12fBH",
            [*float32(SIX), *[1.0] * 6, 63, ANY],
            id="posvel",
        ),
        pytest.param(
            lambda arm: arm.send_velocity_command(dq=SIX, enabled_mask=5),
            VELOCITY_COMMAND,
            "<6fBH",
            [*float32(SIX), 5, ANY],
            id="velocity",
        ),
        pytest.param(
            lambda arm: arm.send_hybrid_command(SIX, [2.0] * 6, [0.5] * 6),
            HYBRID_COMMAND,
            "<18fBH",
            [*float32(SIX), *[2.0] * 6, *[0.5] * 6, 63, ANY],
            id="hybrid",
        ),
        pytest.param(
            lambda arm: arm.send_gripper_command(0.1, 0.2, 0.3, 0.4, 0.5),
            GRIPPER_COMMAND,
            "<5fIHB",
            [*float32([0.1, 0.2, 0.3, 0.4, 0.5]), ANY, ANY, 1],
            id="gripper",
        ),
        pytest.param(
            lambda arm: arm.send_gripper_command(
                q=1, dq=np.float64(0.1), tau=-2, kp=np.float32(3.5), kd=0, control_mode=5
            ),
            GRIPPER_COMMAND,
            "<5fIHB",
            [1.0, float32([0.1])[0], -2.0, 3.5, 0.0, ANY, ANY, 5],
            id="gripper numbers of other types",
        ),
    ],
)
def test_other_commands_carry_their_arguments_and_defaults(arm, firmware, send, cmd, layout, expected):
    # ANY stands for the sequence number and dt_us, which the client computes.
    send(arm)
    assert list(struct.unpack(layout, firmware.wait_for(cmd))) == expected


ARRAY_METHODS = {
    "send_mit_command": ["q", "dq", "tau", "kp", "kd"],
    "send_posvel_command": ["q", "dq"],
    "send_velocity_command": ["dq"],
    "send_hybrid_command": ["q", "dq_limit", "current_limit_norm"],
}


@pytest.mark.parametrize("method, names", ARRAY_METHODS.items(), ids=list(ARRAY_METHODS))
@pytest.mark.parametrize(
    "wrong",
    [
        pytest.param(np.zeros(5, np.float32), id="five elements"),
        pytest.param(np.zeros((1, 6), np.float32), id="1x6"),
        pytest.param(1.5, id="plain number"),
        pytest.param([], id="empty"),
    ],
)
def test_wrong_arrays_are_named_last_argument_first(arm, firmware, method, names, wrong):
    # With the first k+1 arrays wrong, the error names array k: the checks run backwards.
    for last_wrong, name in enumerate(names):
        arguments = [wrong if i <= last_wrong else np.zeros(6, np.float32) for i in range(len(names))]
        with pytest.raises(RuntimeError, match=f"^{name} must be a 1D array of length >= 6$"):
            getattr(arm, method)(*arguments)
    assert firmware.read_frames(0.1) == []


def test_mit_short_q_and_shorter_kd_report_kd(arm):
    zeros = [0.0] * 6
    with pytest.raises(RuntimeError, match="^kd must"):
        arm.send_mit_command([0.0] * 5, zeros, zeros, zeros, [0.0] * 3)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda arm: arm.send_velocity_command(["a"] * 6), id="array numpy cannot build"),
        pytest.param(lambda arm: arm.send_velocity_command([0.0] * 6, enabled_mask=256), id="uint8 above 255"),
        pytest.param(lambda arm: arm.send_velocity_command([0.0] * 6, enabled_mask=-1), id="negative uint8"),
        pytest.param(lambda arm: arm.send_gripper_command(0, 0, 0, 0, 0, control_mode=1.0), id="float for uint8"),
        pytest.param(lambda arm: arm.send_gripper_command("0", 0, 0, 0, 0), id="string for float"),
        pytest.param(lambda arm: arm.start_session("1"), id="string for seconds"),
        pytest.param(lambda arm: arm.set_zero(256), id="joint id above 255"),
        pytest.param(lambda arm: arm.set_motor_control_mode(256, "bogus"), id="joint id before mode"),
        pytest.param(lambda arm: arm.home_all(timeout=1.0, retries=2), id="unknown keyword"),
        pytest.param(lambda arm: arm.emergency_stop(1), id="extra argument"),
    ],
)
def test_unconvertible_arguments_raise_type_error_and_send_nothing(arm, firmware, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(arm)
    assert firmware.read_frames(0.1) == []


class ModeName(str):
    pass


@pytest.mark.parametrize(
    "mode, number",
    [
        ("mit", 1),
        ("posvel", 2),
        ("vel", 3),
        ("velocity", 3),
        ("hybrid", 4),
        (ModeName("hybrid"), 4),
        (1, 1),
        (2, 2),
        (3, 3),
        (4, 4),
        (True, 1),
        (np.int64(2), 2),
    ],
)
def test_mode_reaches_the_request(arm, firmware, mode, number):
    # A zero time-out returns at once; the request still goes out.
    assert arm.set_motor_control_mode(5, mode, timeout=0) is False
    assert struct.unpack("<IBB", firmware.wait_for(SET_MOTOR_CONTROL_MODE))[1:] == (5, number)


@pytest.mark.parametrize(
    "mode, message",
    [
        ("VEL", "^mode must be one of: mit, posvel, vel, hybrid$"),
        (" vel", "^mode must be one of: mit, posvel, vel, hybrid$"),
        ("", "^mode must be one of: mit, posvel, vel, hybrid$"),
        ("mit\0", "^mode must be one of: mit, posvel, vel, hybrid$"),
        (0, r"^mode must be 1\(MIT\), 2\(POSVEL\), 3\(VEL\), or 4\(HYBRID\)$"),
        (5, r"^mode must be 1\(MIT\), 2\(POSVEL\), 3\(VEL\), or 4\(HYBRID\)$"),
        (-1, r"^mode must be 1\(MIT\), 2\(POSVEL\), 3\(VEL\), or 4\(HYBRID\)$"),
        (2.0, "^Unable to cast"),
        (None, "^Unable to cast"),
        (b"mit", "^Unable to cast"),
        (2**31, "^Unable to cast"),
    ],
)
def test_bad_modes_raise_before_anything_is_sent(arm, firmware, mode, message):
    with pytest.raises(RuntimeError, match=message):
        arm.set_motor_control_mode(0, mode)
    assert firmware.read_frames(0.1) == []


@pytest.mark.parametrize(
    "arguments, milliseconds",
    [
        pytest.param((), 500, id="default"),
        pytest.param((1,), 1000, id="int"),
        pytest.param((1.001,), 1000, id="truncated, not rounded"),
        pytest.param((0.0009,), 0, id="below a millisecond"),
        pytest.param((-0.0015,), -1, id="negative toward zero"),
        pytest.param((-1e12,), -(2**31), id="huge negative saturates"),
        pytest.param((float("-inf"),), -(2**31), id="minus infinity saturates"),
    ],
)
def test_timeout_seconds_become_milliseconds(arm, capfd, arguments, milliseconds):
    # Nobody answers, so the client reports the millisecond count it waited for.
    capfd.readouterr()
    assert arm.start_session(*arguments) is False
    assert f"[Arm] startSession: timeout after {milliseconds}ms\n" in capfd.readouterr().err


@pytest.mark.parametrize("timeout", [float("inf"), 1e12, 2147483.6475])
def test_huge_timeouts_wait_for_the_answer(start_simulator, connect, timeout):
    # Saturated to the longest wait: the late answer still counts.
    arm = connect(start_simulator("--reply-delay-ms", "150").device)
    started = time.monotonic()
    assert arm.start_session(timeout) is True
    assert time.monotonic() - started > 0.1


@pytest.mark.parametrize(
    "request_with_nan",
    [
        lambda arm: arm.start_session(float("nan")),
        lambda arm: arm.stop_session(timeout=float("nan")),
        lambda arm: arm.set_motor_control_mode(0, "mit", float("nan")),
        lambda arm: arm.get_motor_feedback(float("nan")),
        lambda arm: arm.home_all(float("nan")),
        lambda arm: arm.clear_faults(float("nan")),
        lambda arm: arm.set_zero(0, float("nan")),
    ],
)
def test_nan_timeout_raises_and_sends_nothing(arm, firmware, request_with_nan):
    with pytest.raises(RuntimeError, match="^timeout must not be NaN$"):
        request_with_nan(arm)
    assert firmware.read_frames(0.1) == []


@pytest.mark.parametrize(
    "value, stored",
    [
        (datetime.timedelta(milliseconds=250), datetime.timedelta(microseconds=250000)),
        (0.25, datetime.timedelta(milliseconds=250)),
        (1.001, datetime.timedelta(milliseconds=1000)),
        (np.float64(0.0009), datetime.timedelta(0)),
        (datetime.timedelta(microseconds=1999), datetime.timedelta(milliseconds=1)),
        (datetime.timedelta(microseconds=-1500), datetime.timedelta(milliseconds=-1)),
        (datetime.timedelta(microseconds=-1000), datetime.timedelta(milliseconds=-1)),
        (datetime.timedelta.max, datetime.timedelta(days=999999999, seconds=86399, milliseconds=999)),
        (datetime.timedelta.min, datetime.timedelta.min),
        (float("inf"), datetime.timedelta(milliseconds=2**31 - 1)),
        (-1e300, datetime.timedelta(milliseconds=-(2**31))),
    ],
)
def test_config_session_timeout_conversions(value, stored):
    config = movrek_usb.Config()
    config.session_timeout_ms = value
    assert config.session_timeout_ms == stored


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("session_timeout_ms", 250, TypeError),
        ("session_timeout_ms", "0.25", TypeError),
        ("session_timeout_ms", float("nan"), RuntimeError),
        ("baud_rate", 9600.0, TypeError),
        ("baud_rate", 2**31, TypeError),
        ("baud_rate", "9600", TypeError),
        ("max_retries", -(2**31) - 1, TypeError),
        ("max_retries", None, TypeError),
        ("device", 5, TypeError),
        ("device", None, TypeError),
    ],
)
def test_config_refuses_values_and_keeps_the_old_one(name, value, error):
    config = movrek_usb.Config()
    before = getattr(config, name)
    with pytest.raises(error):
        setattr(config, name, value)
    assert getattr(config, name) == before


@pytest.mark.parametrize(
    "name, value, read_back",
    [
        ("device", "/dev/ttyUSB1", "/dev/ttyUSB1"),
        ("device", "/tmp/gr\u00fc\u00dfe", "/tmp/gr\u00fc\u00dfe"),
        ("device", b"/dev/ttyS0", "/dev/ttyS0"),
        ("device", bytearray(b"/dev/ttyS1"), "/dev/ttyS1"),
        ("baud_rate", 2**31 - 1, 2**31 - 1),
        ("baud_rate", np.int32(9600), 9600),
        ("max_retries", -(2**31), -(2**31)),
    ],
)
def test_config_accepts_values(name, value, read_back):
    config = movrek_usb.Config()
    setattr(config, name, value)
    assert getattr(config, name) == read_back


def test_device_bytes_that_are_not_utf8_fail_on_reading():
    config = movrek_usb.Config()
    config.device = b"/dev/\xff"
    with pytest.raises(UnicodeDecodeError):
        config.device
