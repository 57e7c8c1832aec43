"""Connecting to the arm: opening it and waiting for its link, whether it answered a motor
feedback request, and keeping the link up across a pulled cable."""

from __future__ import annotations

import time

import movrek_usb

from . import _native
from . import device as devices
from .firmware import JOINT_COUNT, FirmwareMode

LINK_WAIT_SECONDS = 2.0  # for the first status after connect()
STALE_STATUS_WAIT_SECONDS = 1.0  # at most, for the statuses queued before the device was opened
RECONNECT_AFTER_SECONDS = _native.RECONNECT_PERIOD  # of link down before the port is reopened
HOME_TOLERANCE = 0.02  # rad: a joint this near its zero is home (the firmware settles within 0.01)


class Failure(Exception):
    """One line for the user; the command exits non-zero."""


def open_arm(path: str) -> movrek_usb.Arm:
    """Checks the device, connects and waits for the link."""
    try:
        devices.check_openable(path)
    except ValueError as problem:
        raise Failure(str(problem)) from None
    config = movrek_usb.Config()
    config.device = path
    arm = movrek_usb.Arm(config)
    if not arm.connect():
        raise Failure(f"{path}: cannot open the device (held exclusively by another program?)")
    if not wait_until(arm.is_connected, LINK_WAIT_SECONDS):
        arm.disconnect()
        raise Failure(f"{path}: no status from the arm within {LINK_WAIT_SECONDS:g} s (is it the arm?)")
    wait_for_live_status(arm, STALE_STATUS_WAIT_SECONDS)
    return arm


def wait_for_live_status(arm: movrek_usb.Arm, seconds: float) -> None:
    """The device holds the statuses the firmware streamed before it was opened; the client
    reads them first, so the firmware's clock in them runs ahead of ours. Waits until it no
    longer does: from then on the cached status is the current one."""
    deadline = time.monotonic() + seconds
    firmware_us, ours = arm.get_arm_status()["timestamp_us"], time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.02)
        now_firmware_us, now = arm.get_arm_status()["timestamp_us"], time.monotonic()
        if now_firmware_us - firmware_us <= (now - ours) * 1e6 + 5000:
            return
        firmware_us, ours = now_firmware_us, now


def motor_feedback(arm: movrek_usb.Arm, timeout: float) -> dict | None:
    """The arm's answer to a motor feedback request (seven records, "motors"), or None when it
    did not answer within the time-out: the SDK's rule, as the bridge's diagnostics apply it.
    Waits without the interpreter lock."""
    return _native.motor_feedback(arm, timeout)


def read_feedback(arm: movrek_usb.Arm, timeout: float) -> list[dict] | None:
    """The seven motor records, or None when the arm did not answer."""
    feedback = motor_feedback(arm, timeout)
    return feedback["motors"] if feedback is not None else None


def wait_until_home(arm: movrek_usb.Arm, timeout: float = 10.0) -> bool:
    """After `home_all()`, which returns once the arm has taken the request (not once it is home):
    waits until the arm is home, i.e. it reported homing and then another mode, or it is out of
    homing with every joint at its zero (an arm already home). False after `timeout` seconds, or at
    once when the arm is in emergency stop (it does not home then)."""
    deadline = time.monotonic() + timeout
    seen_homing = False
    while True:
        status = arm.get_arm_status()
        if status["mode"] == FirmwareMode.EMERGENCY_STOP:
            return False
        if status["mode"] == FirmwareMode.HOMING:
            seen_homing = True
        elif seen_homing or all(abs(q) < HOME_TOLERANCE for q in status["q"][:JOINT_COUNT]):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)


def wait_until(condition, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Link:
    """Keeps one arm connected across a pulled cable: once the link has been down for a
    while, the port is closed and reopened (the device path may name a new device). The
    SDK's LinkKeeper, which movrek-bridge keeps its link with too."""

    def __init__(self, arm: movrek_usb.Arm) -> None:
        self.arm = arm
        self._keeper = _native.LinkKeeper(True, RECONNECT_AFTER_SECONDS)

    def check(self) -> str | None:
        """Call periodically; returns 'lost' or 'back' when the link changed."""
        return self._keeper.check(self.arm)

    @property
    def up(self) -> bool:
        return self._keeper.up

    @property
    def losses(self) -> int:
        return self._keeper.losses

    @property
    def down_since(self) -> float:
        """time.monotonic() when the link last went down."""
        return self._keeper.down_since

    @property
    def last_attempt(self) -> float:
        """time.monotonic() of the last reopening, or of the loss before the first."""
        return self._keeper.last_reopen
