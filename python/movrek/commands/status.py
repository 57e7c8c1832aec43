"""movrek status, movrek monitor: the arm's state once, or live."""

from __future__ import annotations

import argparse
import contextlib
import sys
import time
from typing import Any

import movrek_usb

from ..firmware import GRIPPER_MOTOR, JOINT_COUNT, MOTOR_COUNT, FirmwareMode, driver_state_name, firmware_mode_name
from ..stream import TelemetryReader
from ..connection import Link, open_arm, read_feedback
from ..telemetry import StatusCounts
from .common import Commands, console, emit_json, positive_seconds


def register(commands: Commands) -> None:
    commands.add("status", cmd_status, "one snapshot of the arm's state", timeout=True)
    sub = commands.add("monitor", cmd_monitor, "the arm's state, live; survives a pulled cable", json=False)
    sub.add_argument("--seconds", type=positive_seconds, help="stop after this long (default: until Ctrl-C)")
    sub.add_argument("--plain", action="store_true", help="a line per second instead of the live table")


def motor_rows(arm_status: dict, gripper: dict, feedback: list[dict] | None) -> list[dict]:
    rows = []
    for joint in range(JOINT_COUNT):
        rows.append(
            {
                "motor": f"joint {joint}",
                "position_rad": float(arm_status["q"][joint]),
                "velocity_rad_s": float(arm_status["dq"][joint]),
                "torque_nm": float(arm_status["tau"][joint]),
                "temperature_c": feedback[joint]["temp_c"] if feedback else None,
                "driver": driver_state_name(feedback[joint]["device_status"]) if feedback else None,
                "enabled": feedback[joint]["enabled"] if feedback else None,
            }
        )
    rows.append(
        {
            "motor": "gripper",
            "position_rad": gripper["q"],
            "velocity_rad_s": gripper["dq"],
            "torque_nm": gripper["tau"],
            "temperature_c": gripper["temp_c"],
            "driver": driver_state_name(feedback[GRIPPER_MOTOR]["device_status"]) if feedback else None,
            "enabled": gripper["enabled"],
        }
    )
    return rows


def motor_table(rows: list[dict]) -> Any:
    from rich.table import Table

    table = Table(box=None, pad_edge=False)
    for heading in ("motor", "position rad", "velocity rad/s", "torque N·m", "temp °C", "driver", "enabled"):
        table.add_column(heading, justify="left" if heading in ("motor", "driver") else "right")

    def shown(value: Any, digits: int = 3) -> str:
        if value is None:
            return "-"
        if isinstance(value, bool):
            return "yes" if value else "no"
        return f"{value:.{digits}f}" if isinstance(value, float) else str(value)

    for row in rows:
        table.add_row(
            row["motor"],
            shown(row["position_rad"]),
            shown(row["velocity_rad_s"]),
            shown(row["torque_nm"]),
            shown(row["temperature_c"], 1),
            shown(row["driver"]),
            shown(row["enabled"]),
        )
    return table


def status_summary(arm_status: dict, feedback: list[dict] | None) -> dict:
    enabled = [m["enabled"] for m in feedback] if feedback else None
    return {
        "firmware_mode": firmware_mode_name(arm_status["mode"]),
        "emergency_stop": arm_status["mode"] == FirmwareMode.EMERGENCY_STOP,
        "motors_enabled": sum(enabled) if enabled else None,
        "seq": arm_status["seq"],
        "timestamp_us": arm_status["timestamp_us"],
    }


def summary_line(summary: dict) -> str:
    enabled = summary["motors_enabled"]
    return (
        f"firmware mode {summary['firmware_mode']}, "
        f"fault: {'emergency stop' if summary['emergency_stop'] else 'none'}, "
        f"motors enabled: {'unknown' if enabled is None else f'{enabled}/{MOTOR_COUNT}'}"
    )


def cmd_status(args: argparse.Namespace) -> int:
    arm = open_arm(args.device)
    try:
        feedback = read_feedback(arm, args.timeout)
        arm_status, gripper = arm.get_arm_status(), arm.get_gripper_status()
        link = arm.is_connected()
    finally:
        arm.disconnect()
    summary = status_summary(arm_status, feedback)
    rows = motor_rows(arm_status, gripper, feedback)
    if args.json:
        emit_json({"device": args.device, "link": link, **summary, "motor_feedback": feedback is not None, "motors": rows})
        return 0
    out = console()
    out.print(f"{args.device}: link {'up' if link else 'down'}, {summary_line(summary)}")
    if feedback is None:
        out.print("motor feedback: no answer within the time-out (temperatures and driver states unknown)")
    out.print(motor_table(rows))
    return 0


def cmd_monitor(args: argparse.Namespace) -> int:
    """A live table on a terminal; otherwise (or with --plain) a line a second. Link
    losses and returns are printed as they happen either way."""
    from rich.console import Group
    from rich.live import Live

    arm = open_arm(args.device)
    link = Link(arm)
    live = Live(console=console(), refresh_per_second=10) if sys.stdout.isatty() and not args.plain else None
    reader, counts = TelemetryReader(arm), StatusCounts()
    started = last_window = last_line = time.monotonic()
    rate, window_start, feedback, last_feedback = 0.0, 0, None, 0.0

    def say(text: str) -> None:
        line = f"{time.monotonic() - started:7.1f} s  {text}"
        if live is not None:
            live.console.print(line)
        else:
            print(line, flush=True)

    try:
        with live or contextlib.nullcontext():
            while not args.seconds or time.monotonic() - started < args.seconds:
                counts.add(reader.read(timeout=0.1).arm_status)
                now = time.monotonic()
                change = link.check()
                if change:
                    say(f"link {change} ({args.device})")
                if now - last_window >= 1.0:
                    rate = (counts.received - window_start) / (now - last_window)
                    last_window, window_start = now, counts.received
                if link.up and now - last_feedback >= 2.0:
                    feedback, last_feedback = read_feedback(arm, 0.1), now
                status = arm.get_arm_status() if counts.received else None
                head = (
                    f"{args.device}: link {'up' if link.up else 'DOWN'} | {rate:.0f} statuses/s | "
                    f"received {counts.received}, missing {counts.missing} (seq gaps) | link losses {link.losses}"
                )
                if live is not None and status is not None:
                    rows = motor_rows(status, arm.get_gripper_status(), feedback)
                    live.update(Group(head, summary_line(status_summary(status, feedback)), motor_table(rows)))
                elif live is None and now - last_line >= 1.0:
                    last_line = now
                    say(f"{head} | firmware mode {firmware_mode_name(status['mode']) if status else '-'}")
    finally:
        arm.disconnect()
    return 0
