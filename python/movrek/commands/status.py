"""movrek status: the arm's state once (movrek monitor, in monitor.py, shows it live)."""

from __future__ import annotations

import argparse
from typing import Any

import movrek_usb

from ..firmware import GRIPPER_MOTOR, JOINT_COUNT, MOTOR_COUNT, FirmwareMode, driver_state_name, firmware_mode_name
from ..connection import open_arm, read_feedback
from .common import Commands, console, emit_json


def register(commands: Commands) -> None:
    commands.add("status", cmd_status, "one snapshot of the arm's state", timeout=True)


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
