"""An arm in a control session with MIT mode on every joint, as the motion runner, the servo
and teleoperation need it: the command line's motion commands and the LeRobot plugins take their
arms this way."""

from __future__ import annotations

import contextlib
from typing import Iterator

import movrek_usb

from .connection import Failure, open_arm
from .firmware import JOINT_COUNT, FirmwareMode
from .stop_requests import answering

REQUEST_SECONDS = 1.0  # for each answer of the set-up requests


@contextlib.contextmanager
def controlled(arm: movrek_usb.Arm, device: str) -> Iterator[None]:
    """The arm in a control session with its joints in MIT mode, as the motion runner needs it."""
    started = arm.get_arm_status()["mode"] != FirmwareMode.SESSION
    if started and not arm.start_session(REQUEST_SECONDS):
        raise Failure(f"{device}: session start refused, or no answer within {REQUEST_SECONDS:g} s")
    try:
        for joint in range(JOINT_COUNT):
            if not arm.set_motor_control_mode(joint, "mit", REQUEST_SECONDS):
                raise Failure(f"{device}: mode {joint} mit refused, or no answer within {REQUEST_SECONDS:g} s")
        yield
    finally:
        if started:
            arm.stop_session(REQUEST_SECONDS)


@contextlib.contextmanager
def connected(device: str) -> Iterator[movrek_usb.Arm]:
    arm = open_arm(device)
    try:
        with answering(arm, device), controlled(arm, device):
            yield arm
    finally:
        arm.disconnect()
