"""movrek.stream: the Arm's telemetry stream read from Python, as NumPy rows."""

import struct
import subprocess
import sys
import time

import numpy as np
import pytest

from movrek import firmware
from movrek.stream import KINDS, RECORD, TelemetryReader, command_counts
from movrek_testing.turns import other_thread_turns

ZEROS = np.zeros(6, np.float32)
ARM_STATUS, GRIPPER_STATUS = KINDS["arm_status"][0], KINDS["gripper_status"][0]


def read_until(reader: TelemetryReader, done, timeout: float = 10.0, pause: float = 0.0):
    """Batches until done(batches) holds."""
    batches = []
    deadline = time.monotonic() + timeout
    while not done(batches) and time.monotonic() < deadline:
        batches.append(reader.read(timeout=0.1))
        time.sleep(pause)
    return batches


def rows(batches, kind: str) -> np.ndarray:
    return np.concatenate([batch.of(kind) for batch in batches])


def test_rows_hold_the_fields_the_firmware_sent(firmware_pty_arm):
    """Field by field against an ArmStatus packed independently of the module: the row dtypes sit
    at the record's wire offsets."""
    pty, arm = firmware_pty_arm
    reader = TelemetryReader(arm)
    q, dq, tau = [0.5 + j for j in range(6)], [-1.0 - j for j in range(6)], [0.25 * j for j in range(6)]
    gripper = struct.pack("<ffffB3x", 0.03, -0.5, 1.5, 41.0, 1)
    status = struct.pack("<B3xIQ6f6f6f12x", firmware.FirmwareMode.SESSION, 77, 123456789, *q, *dq, *tau) + gripper
    pty.send(ARM_STATUS, status)
    pty.send(GRIPPER_STATUS, gripper)

    batches = read_until(reader, lambda b: sum(len(x.gripper_status) for x in b) >= 1)
    arm_rows, gripper_rows = rows(batches, "arm_status"), rows(batches, "gripper_status")
    assert len(arm_rows) == 1 and len(gripper_rows) == 1
    row = arm_rows[0]
    assert (row["number"], row["mode"], row["seq"], row["timestamp_us"]) == (1, firmware.FirmwareMode.SESSION, 77, 123456789)
    np.testing.assert_array_equal(row["q"], np.float32(q))
    np.testing.assert_array_equal(row["dq"], np.float32(dq))
    np.testing.assert_array_equal(row["tau"], np.float32(tau))
    for record in (row["gripper"], gripper_rows[0]):
        assert (record["q"], record["dq"], record["tau"], record["temp_c"], record["enabled"]) == pytest.approx(
            (0.03, -0.5, 1.5, 41.0, 1)
        )
    assert gripper_rows[0]["host_time_ns"] >= row["host_time_ns"]
    assert arm.get_arm_status()["seq"] == 77


def test_a_reader_at_python_pace_misses_nothing_at_1khz(start_simulator, connect):
    arm = connect(start_simulator("--status-hz", "1000").device)
    reader = TelemetryReader(arm)
    batches = read_until(reader, lambda b: sum(len(x.arm_status) for x in b) >= 1500, pause=0.05)
    statuses = rows(batches, "arm_status")
    assert len(statuses) >= 1500
    assert reader.lost == 0 and all(batch.lost == 0 for batch in batches)
    assert np.all(np.diff(statuses["number"].astype(np.int64)) == 1)
    assert np.all(np.diff(statuses["seq"].astype(np.int64)) == 1)
    assert np.all(np.diff(statuses["host_time_ns"]) >= 0)


def test_commands_written_are_in_the_stream(simulator, connect):
    arm = connect(simulator.device)
    reader = TelemetryReader(arm)
    q = np.arange(6, dtype=np.float32) / 10
    arm.send_mit_command(q, ZEROS, ZEROS, np.full(6, 20, np.float32), np.ones(6, np.float32), 0x05)
    arm.send_gripper_command(0.02, 0.0, 0.0, 5.0, 0.2, 1)
    arm.emergency_stop()
    # The stop and the gripper command are jobs: they go out ahead of the cycle's joint command.
    batches = read_until(reader, lambda b: sum(len(x.emergency_stop) + len(x.mit_command) for x in b) >= 2)
    mit, grip = rows(batches, "mit_command"), rows(batches, "gripper_command")
    assert len(mit) == 1 and len(grip) == 1 and len(rows(batches, "emergency_stop")) == 1
    np.testing.assert_array_equal(mit[0]["q"], q)
    assert (mit[0]["kp"][0], mit[0]["control_mode"], mit[0]["seq"]) == (20, 0x05, 0)
    assert (grip[0]["q"], grip[0]["kp"]) == pytest.approx((0.02, 5.0))
    assert command_counts(arm) == {"written": 3, "replaced": 0, "dropped": 0}


def test_waiting_releases_the_interpreter_lock(firmware_pty_arm):
    _, arm = firmware_pty_arm
    reader = TelemetryReader(arm)
    with other_thread_turns() as turns:
        started = time.monotonic()
        batch = reader.read(timeout=0.5)
        waited = time.monotonic() - started
    assert len(batch) == 0 and waited >= 0.5
    assert turns.during > 10_000, "the other thread did not run while the reader waited"


def test_every_kind_views_a_record_row():
    """The kinds and the command ids they are on the wire (the stream's own mark of discarded output
    is outside every firmware family)."""
    assert {name: cmd for name, (cmd, _) in KINDS.items()} == {
        "arm_status": 0x6001,
        "gripper_status": 0x6003,
        "mit_command": 0x6301,
        "emergency_stop": 0x6303,
        "gripper_command": 0x6305,
        "posvel_command": 0x6306,
        "velocity_command": 0x6307,
        "hybrid_command": 0x6308,
        "output_discarded": 0xFF01,
        "contact_estimate": 0xFF02,
    }
    for name, (_, dtype) in KINDS.items():
        assert dtype.itemsize == RECORD.itemsize, name
        assert dtype.names[:2] == ("number", "host_time_ns"), name


def test_only_an_arm_is_taken():
    with pytest.raises(TypeError, match="movrek_usb.Arm"):
        TelemetryReader(object())
    with pytest.raises(TypeError):
        command_counts("arm")


@pytest.fixture
def firmware_pty_arm(firmware, connect):
    arm = connect(firmware.device)
    yield firmware, arm
    arm.disconnect()


DAEMON_READER = """
import sys, threading
import movrek_usb
from movrek.stream import TelemetryReader

config = movrek_usb.Config()
config.device = sys.argv[1]
arm = movrek_usb.Arm(config)
assert arm.connect()
reader = TelemetryReader(arm)
got = threading.Event()

def pump():
    while True:
        if len(reader.read(timeout=0.05)):
            got.set()

threading.Thread(target=pump, daemon=True).start()
assert got.wait(30)
sys.stdout.write("x" * 100000 + "\\nend\\n")  # still in the buffer when the interpreter exits
"""


def test_a_daemon_thread_waiting_in_read_at_exit_lets_the_program_exit(simulator):
    """The thread waits without the interpreter lock when the interpreter finalizes; taking it back
    then must not abort the program and lose what it had buffered."""
    for _ in range(3):  # the thread is waiting in most runs, between reads in some
        done = subprocess.run([sys.executable, "-c", DAEMON_READER, simulator.device], capture_output=True,
                              text=True, timeout=60)
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout == "x" * 100000 + "\nend\n"
