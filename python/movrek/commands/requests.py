"""movrek home, clear-faults, estop, zero, mode, session: the blocking requests (and the
emergency stop), each with its result and the time it took."""

from __future__ import annotations

import argparse
import os
import time
from typing import Callable

import movrek_usb

from ..firmware import GRIPPER_MOTOR, JOINT_COUNT, MOTOR_CONTROL_MODE_NAMES, FirmwareMode, firmware_mode_name
from ..connection import Failure, open_arm, wait_until, wait_until_home
from .common import Commands, emit_json, joint_number, positive_seconds
from ..stop_requests import ask_to_stop, lock_holder


HOMING_SECONDS = 10.0


def register(commands: Commands) -> None:
    sub = commands.add("home", cmd_home, "home every joint, and wait until the arm is home", timeout=True)
    sub.add_argument("--homing-seconds", type=positive_seconds, default=HOMING_SECONDS, metavar="SECONDS",
                     help=f"how long homing may take (default {HOMING_SECONDS:g})")
    commands.add("clear-faults", cmd_clear_faults, "clear faults (re-enables the motors after an emergency stop)",
                 timeout=True)
    commands.add("estop", cmd_estop, "emergency stop: every motor goes limp until faults are cleared (beside a movrek "
                 "motion that holds the port, that process sends it)", timeout=True)
    sub = commands.add("zero", cmd_zero, "make a joint's current position its zero (6 is the gripper)", timeout=True)
    sub.add_argument("joint", type=joint_number(GRIPPER_MOTOR), metavar="J",
                     help=f"the joint, 0..{JOINT_COUNT - 1}, or {GRIPPER_MOTOR} for the gripper")
    sub = commands.add("mode", cmd_mode, "switch a joint's control mode", timeout=True)
    sub.add_argument("joint", type=joint_number(JOINT_COUNT - 1), metavar="J", help=f"the joint, 0..{JOINT_COUNT - 1}")
    modes = list(MOTOR_CONTROL_MODE_NAMES.values())
    sub.add_argument("mode", choices=modes, metavar="MODE", help=f"{', '.join(modes[:-1])} or {modes[-1]}")
    sub = commands.add("session", cmd_session, "start or stop the USB control session", timeout=True)
    sub.add_argument("action", choices=["start", "stop"], help="start or stop")


def run_request(args: argparse.Namespace, name: str, request: Callable[[movrek_usb.Arm], str | None]) -> int:
    """Runs one request; `request` returns None on success, else what went wrong."""
    arm = open_arm(args.device)
    try:
        started = time.perf_counter()
        problem = request(arm)
        seconds = time.perf_counter() - started
    finally:
        arm.disconnect()
    if args.json:
        emit_json({"request": name, "ok": problem is None, "seconds": seconds, "problem": problem})
    if problem:
        raise Failure(f"{name}: {problem} ({seconds * 1000:.1f} ms)")
    if not args.json:
        print(f"{name}: ok ({seconds * 1000:.1f} ms)")
    return 0


def answered(ok: bool, args: argparse.Namespace) -> str | None:
    return None if ok else f"refused, or no answer within {args.timeout:g} s"


def cmd_home(args: argparse.Namespace) -> int:
    # home_all() is true on any answer, a refusal included, and answers before the arm moves: the
    # telemetry says when it is home. The firmware refuses only while the motors are disabled.
    def home(arm: movrek_usb.Arm) -> str | None:
        if not arm.home_all(args.timeout):
            return answered(False, args)
        if wait_until_home(arm, args.homing_seconds):
            return None
        mode = arm.get_arm_status()["mode"]
        if mode == FirmwareMode.EMERGENCY_STOP:
            return "refused: the arm is in emergency stop (clear-faults first)"
        return f"the arm was not home within {args.homing_seconds:g} s (firmware mode {firmware_mode_name(mode)})"

    return run_request(args, "home", home)


def cmd_estop(args: argparse.Namespace) -> int:
    # The port has one client: when a movrek command holds it, that process sends the stop.
    holder = lock_holder(args.device)
    if holder is not None and holder != os.getpid():
        started = time.perf_counter()
        answer = ask_to_stop(holder, args.device, args.timeout)
        if answer is not None:
            return stopped_by(args, holder, answer, time.perf_counter() - started)

    # Fire-and-forget: the answer is the firmware mode in the telemetry that follows.
    def stop(arm: movrek_usb.Arm) -> str | None:
        arm.emergency_stop()
        if wait_until(lambda: arm.get_arm_status()["mode"] == FirmwareMode.EMERGENCY_STOP, args.timeout):
            return None
        shown = firmware_mode_name(arm.get_arm_status()["mode"])
        return f"sent, but the arm did not report an emergency stop within {args.timeout:g} s (firmware mode {shown})"

    return run_request(args, "estop", stop)


def stopped_by(args: argparse.Namespace, holder: int, answer: str, seconds: float) -> int:
    """The answer of the movrek process that holds the port, as `estop` reports its own stop."""
    how = f"sent by movrek (pid {holder}), which holds {args.device}"
    problem = None
    if answer == "not held":
        problem = f"movrek (pid {holder}) holds {args.device} but keeps no arm on it"
    elif answer != "stopped":
        shown = answer.removeprefix("sent ")
        problem = (f"{how}, but the arm did not report an emergency stop within {args.timeout:g} s "
                   f"(firmware mode {shown})")
    if args.json:
        emit_json({"request": "estop", "ok": problem is None, "seconds": seconds, "problem": problem,
                   "sent_by": holder})
    if problem:
        raise Failure(f"estop: {problem} ({seconds * 1000:.1f} ms)")
    if not args.json:
        print(f"estop: ok, {how} ({seconds * 1000:.1f} ms)")
    return 0


def cmd_clear_faults(args: argparse.Namespace) -> int:
    return run_request(args, "clear-faults", lambda arm: answered(arm.clear_faults(args.timeout), args))


def cmd_zero(args: argparse.Namespace) -> int:
    return run_request(args, f"zero {args.joint}", lambda arm: answered(arm.set_zero(args.joint, args.timeout), args))


def cmd_mode(args: argparse.Namespace) -> int:
    def switch(arm: movrek_usb.Arm) -> str | None:
        return answered(arm.set_motor_control_mode(args.joint, args.mode, args.timeout), args)

    return run_request(args, f"mode {args.joint} {args.mode}", switch)


def cmd_session(args: argparse.Namespace) -> int:
    def session(arm: movrek_usb.Arm) -> str | None:
        action = arm.start_session if args.action == "start" else arm.stop_session
        return answered(action(args.timeout), args)

    return run_request(args, f"session {args.action}", session)
