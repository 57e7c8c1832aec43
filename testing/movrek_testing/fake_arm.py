"""A firmware played by the test on a bare pseudo-terminal, for checks the simulator cannot give:
the exact values of every ArmStatus written and every MIT command the client sent, with times.

It streams ArmStatus frames whose values follow from their sequence number, answers every request
with status 0 (motor feedback: all seven motors enabled at 30 °C) and records every frame."""

import itertools
import os
import select
import struct
import threading
import time
from collections.abc import Iterable
from typing import NamedTuple

import pytest

from .wire import FirmwarePty

ARM_STATUS = 0x6001
MIT_COMMAND = 0x6301
EMERGENCY_STOP = 0x6303
GRIPPER_COMMAND = 0x6305
CLEAR_FAULTS = 0x6205
SESSION_STOP = 0x6211
GET_MOTOR_FEEDBACK = 0x6213

_STATUS = struct.Struct("<B3xIQ6f6f6f12x4fB3x")
_MIT = struct.Struct("<6f6f6f6f6fIHB")
_GRIPPER = struct.Struct("<5fIHB")
_FEEDBACK = b"".join(struct.pack("<B4f", motor | 0x80, 0, 0, 0, 30.0) for motor in range(7))


def answer(cmd: int, payload: bytes) -> tuple[int, bytes] | None:
    """The answer to a request frame (status 0, or the motor feedback); None for any other frame."""
    if cmd >> 8 not in (0x61, 0x62) or not cmd & 1:
        return None
    return cmd + 1, payload[:4] + (_FEEDBACK if cmd == GET_MOTOR_FEEDBACK else b"\x00")


def float32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


def status_values(seq: int) -> dict[str, list[float]]:
    """Position, velocity and effort of the six joints and the gripper in status `seq`, as the
    bridge publishes them (float32 values widened to double)."""
    return {
        "position": [float32(seq * 1e-3 + joint) for joint in range(7)],
        "velocity": [float32(-seq * 1e-3 - joint) for joint in range(7)],
        "effort": [float32(seq * 1e-4 + joint / 2) for joint in range(7)],
    }


def status_payload(seq: int, mode: int = 1) -> bytes:
    values = status_values(seq)
    q, dq, tau = values["position"], values["velocity"], values["effort"]
    return _STATUS.pack(mode, seq, seq * 2000, *q[:6], *dq[:6], *tau[:6], q[6], dq[6], tau[6], 30.0, 1)


def parse_mit(payload: bytes) -> dict[str, list[float]]:
    fields = _MIT.unpack(payload)
    return {name: list(fields[6 * i : 6 * i + 6]) for i, name in enumerate(("q", "dq", "tau", "kp", "kd"))}


def parse_gripper(payload: bytes) -> dict[str, float]:
    q, dq, tau, kp, kd, _, _, control_mode = _GRIPPER.unpack(payload)
    return {"q": q, "dq": dq, "tau": tau, "kp": kp, "kd": kd, "control_mode": control_mode}


class FakeArm(FirmwarePty):
    def __init__(self) -> None:
        super().__init__()
        self.received: list[tuple[float, int, bytes]] = []  # (monotonic time, cmd, payload)
        self.written: list[tuple[float, int]] = []  # (monotonic time, seq) of each ArmStatus
        self._lock = threading.Lock()
        self._running = True
        self.mode = 1  # the mode byte of the statuses streamed: 1 in a session, 3 emergency stop
        self._threads = [threading.Thread(target=self._answer, daemon=True)]

    def stream(self, hz: float, seqs: Iterable[int] = itertools.count()) -> None:
        """Writes an ArmStatus for each of `seqs` (by default until closed) at `hz`. A late write
        does not bring the next ones forward: a client keeps only the latest status, so a burst
        would count as statuses lost."""
        self._threads.append(threading.Thread(target=self._stream, args=(hz, seqs), daemon=True))
        self._threads[-1].start()

    def start(self) -> "FakeArm":
        self._threads[0].start()
        return self

    def write_status(self, seq: int) -> float:
        self.send(ARM_STATUS, status_payload(seq, self.mode))
        written_at = time.monotonic()
        with self._lock:
            self.written.append((written_at, seq))
        return written_at

    def frames(self, cmd: int) -> list[tuple[float, bytes]]:
        """(arrival time, payload) of every frame with this command id the client wrote."""
        with self._lock:
            return [(t, payload) for t, frame_cmd, payload in self.received if frame_cmd == cmd]

    def mit_commands(self) -> list[tuple[float, dict[str, list[float]]]]:
        return [(t, parse_mit(payload)) for t, payload in self.frames(MIT_COMMAND)]

    def gripper_commands(self) -> list[tuple[float, dict[str, float]]]:
        return [(t, parse_gripper(payload)) for t, payload in self.frames(GRIPPER_COMMAND)]

    def close(self) -> None:
        self._running = False
        for thread in self._threads:
            thread.join(timeout=2)
        super().close()

    def _stream(self, hz: float, seqs: Iterable[int]) -> None:
        due = time.monotonic()
        for seq in seqs:
            if not self._running:
                return
            time.sleep(max(0.0, due - time.monotonic()))
            written_at = self.write_status(seq)
            due = max(due + 1 / hz, written_at + 0.5 / hz)

    def _answer(self) -> None:
        while self._running:
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            arrived = time.monotonic()
            for cmd, payload in self._reader.feed(os.read(self.master, 4096)):
                with self._lock:
                    self.received.append((arrived, cmd, payload))
                if reply := answer(cmd, payload):
                    self.send(*reply)


class SetPoint(NamedTuple):
    q: list[float]
    dq: list[float]
    tau: list[float]
    seq: int
    control_mode: int


class ObedientArm(FakeArm):
    """Reports its joints where the last MIT set-point put them (at rest at 0 until the first), in
    its control session: an arm with no lag, for checks of the set-points a motion sends."""

    def write_status(self, seq: int) -> float:
        frames = self.frames(MIT_COMMAND)
        q = dq = [0.0] * 6
        if frames:
            fields = _MIT.unpack(frames[-1][1])
            q, dq = list(fields[0:6]), list(fields[6:12])
        self.send(ARM_STATUS, _STATUS.pack(1, seq, seq * 2000, *q, *dq, *[0.0] * 6, 0, 0, 0, 30.0, 1))
        written_at = time.monotonic()
        with self._lock:
            self.written.append((written_at, seq))
        return written_at

    def set_points(self) -> list[SetPoint]:
        """Every MIT frame the client wrote."""
        return [SetPoint(list(f[0:6]), list(f[6:12]), list(f[12:18]), f[31], f[32])
                for f in (_MIT.unpack(payload) for _, payload in self.frames(MIT_COMMAND))]


@pytest.fixture
def fake_arm():
    arm = FakeArm().start()
    yield arm
    arm.close()
