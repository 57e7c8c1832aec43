"""movrek: the command line for the arm on your desk. `movrek --help` lists the commands."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import shutil
import sys
import sysconfig
import time
from typing import Any, Callable

import movrek_usb

from . import device as devices
from .firmware import (
    GRIPPER_MOTOR,
    JOINT_COUNT,
    MOTOR_COUNT,
    FirmwareMode,
    MotorControlMode,
    driver_state_name,
    firmware_mode_name,
)
from .telemetry import Failure, Link, StatusSampler, open_arm, wait_until

DEFAULT_DEVICE = movrek_usb.Config().device


def emit_json(value: Any) -> None:
    print(json.dumps(value, indent=2))


def console():
    from rich.console import Console

    return Console(highlight=False)


# list, udev


def cmd_list(args: argparse.Namespace) -> int:
    paths = devices.candidate_paths() + args.paths
    found, seen = [], set()
    for path in paths:
        device = devices.inspect(path)
        if device.target not in seen:
            seen.add(device.target)
            found.append(device)
    if not found:
        raise Failure("no serial devices found (looked at /dev/serial/by-id/* and /dev/ttyACM*)")
    if args.json:
        emit_json(
            [
                {
                    "path": d.path,
                    "device": d.target,
                    "usb": vars(d.usb) if d.usb else None,
                    "can_open": d.problem is None and not d.users,
                    "problem": d.problem,
                    "in_use_by": d.users,
                }
                for d in found
            ]
        )
        return 0
    out = console()
    for d in found:
        name = d.path if d.path == d.target else f"{d.path} -> {d.target}"
        ids = (
            f"USB {d.usb.vendor}:{d.usb.product} serial {d.usb.serial or '-'} {d.usb.name or ''}".rstrip()
            if d.usb
            else "not a USB device"
        )
        if d.problem:
            verdict = f"[red]cannot open[/]: {d.problem}"
        elif d.users:
            verdict = f"[yellow]in use[/] by {', '.join(d.users)}"
        else:
            verdict = "[green]can open[/]"
        out.print(f"{name}\n  {ids}\n  {verdict}", soft_wrap=True)
    return 0


def cmd_udev(args: argparse.Namespace) -> int:
    if args.vendor or args.product:
        if not (args.vendor and args.product):
            raise Failure("give both --vendor and --product, or neither (then they are read from the device)")
        ids = devices.UsbIds(vendor=args.vendor.lower(), product=args.product.lower())
    else:
        target = os.path.realpath(args.device)
        if not os.path.exists(target):
            raise Failure(f"{args.device}: no such device (give --vendor and --product instead)")
        found = devices.usb_ids(target)
        if found is None:
            raise Failure(f"{args.device}: not a USB device, no vendor/product ids in sysfs (give --vendor and --product)")
        ids = found
    rule = devices.udev_rule(ids)
    if args.json:
        emit_json({"rule": rule, "file": devices.UDEV_RULE_FILE, "symlink": f"/dev/{devices.UDEV_SYMLINK}"})
        return 0
    print(f"# group dialout, mode 0660, and the stable name /dev/{devices.UDEV_SYMLINK}")
    print(rule)
    print("# to install it and apply it to a device already plugged in:")
    print(f"echo '{rule}' | sudo tee {devices.UDEV_RULE_FILE}")
    print("sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty")
    return 0


# status, monitor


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


def motor_table(rows: list[dict]):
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


def read_feedback(arm: movrek_usb.Arm, timeout: float) -> list[dict] | None:
    """The seven motor records, or None when the arm did not answer (the module then
    returns zeroed records, whose joint ids do not count 0..6)."""
    motors = arm.get_motor_feedback(timeout)["motors"]
    return motors if [m["joint_id"] for m in motors] == list(range(len(motors))) else None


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
    started = last_window = last_line = time.monotonic()
    rate, feedback, last_feedback = 0.0, None, 0.0
    sys.setswitchinterval(0.0005)  # lets the sampler thread in while the table is drawn

    def say(text: str) -> None:
        line = f"{time.monotonic() - started:7.1f} s  {text}"
        if live is not None:
            live.console.print(line)
        else:
            print(line, flush=True)

    try:
        with StatusSampler(arm) as sampler, live or contextlib.nullcontext():
            while not args.seconds or time.monotonic() - started < args.seconds:
                time.sleep(0.1)
                now = time.monotonic()
                change = link.check()
                if change:
                    say(f"link {change} ({args.device})")
                if now - last_window >= 1.0:
                    rate, last_window = sampler.take_window().received / (now - last_window), now
                if link.up and now - last_feedback >= 2.0:
                    feedback, last_feedback = read_feedback(arm, 0.1), now
                counts, status = sampler.counts, sampler.latest
                head = (
                    f"{args.device}: link {'up' if link.up else 'DOWN'} | {rate:.0f} statuses/s | "
                    f"received {counts.received}, missing {counts.gaps} (seq gaps) | link losses {link.losses}"
                )
                if live is not None and status is not None:
                    rows = motor_rows(status, arm.get_gripper_status(), feedback)
                    live.update(Group(head, summary_line(status_summary(status, feedback)), motor_table(rows)))
                elif live is None and now - last_line >= 1.0:
                    last_line = now
                    say(f"{head} | firmware mode {firmware_mode_name(status['mode']) if status else '-'}")
    except KeyboardInterrupt:
        pass
    finally:
        arm.disconnect()
    return 0


# requests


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
    # home_all() is true on any answer, a refusal included. The firmware refuses only while the
    # motors are disabled, which the telemetry shows. (Homing itself may be over within a tick
    # when the arm is already home, so that is not waited for.)
    def home(arm: movrek_usb.Arm) -> str | None:
        if not arm.home_all(args.timeout):
            return answered(False, args)
        if wait_until(lambda: arm.get_arm_status()["mode"] != FirmwareMode.EMERGENCY_STOP, args.timeout):
            return None
        return "refused: the arm is in emergency stop (clear-faults first)"

    return run_request(args, "home", home)


def cmd_estop(args: argparse.Namespace) -> int:
    # Fire-and-forget: the answer is the firmware mode in the telemetry that follows.
    def stop(arm: movrek_usb.Arm) -> str | None:
        arm.emergency_stop()
        if wait_until(lambda: arm.get_arm_status()["mode"] == FirmwareMode.EMERGENCY_STOP, args.timeout):
            return None
        shown = firmware_mode_name(arm.get_arm_status()["mode"])
        return f"sent, but the arm did not report an emergency stop within {args.timeout:g} s (firmware mode {shown})"

    return run_request(args, "estop", stop)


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


# record, plot


def cmd_record(args: argparse.Namespace) -> int:
    from rich.progress import BarColumn, Progress, TextColumn, TimeRemainingColumn

    from .recording import Recorder

    arm = open_arm(args.device)
    link = Link(arm)
    sys.setswitchinterval(0.0005)
    out = console()
    progress = Progress(
        TextColumn("recording"), BarColumn(), TextColumn("{task.fields[messages]} statuses"), TimeRemainingColumn(),
        console=out, disable=not sys.stdout.isatty(),
    )
    try:
        with open(args.file, "wb") as stream, StatusSampler(arm, keep=True) as sampler, progress:
            recorder = Recorder(stream)
            task = progress.add_task("record", total=args.seconds, messages=0)
            started = time.monotonic()
            while (elapsed := time.monotonic() - started) < args.seconds:
                time.sleep(0.1)
                if link.check():
                    out.print(f"{elapsed:.1f} s: link {'lost' if not link.up else 'back'}")
                for sample in sampler.drain():
                    recorder.add(*sample)
                progress.update(task, completed=elapsed, messages=recorder.arm_messages)
            counts = sampler.counts
            for sample in sampler.drain():
                recorder.add(*sample)
            recorder.finish()
    except OSError as error:
        raise Failure(f"{args.file}: {error.strerror}") from None
    finally:
        arm.disconnect()
    summary = {
        "file": args.file,
        "seconds": args.seconds,
        "arm_status_messages": recorder.arm_messages,
        "gripper_status_messages": recorder.gripper_messages,
        "rate_hz": recorder.arm_messages / args.seconds,
        "gaps": counts.gaps,
        "link_losses": link.losses,
    }
    if args.json:
        emit_json(summary)
    else:
        print(
            f"{args.file}: {recorder.arm_messages} ArmStatus and {recorder.gripper_messages} GripperStatus messages "
            f"in {args.seconds:g} s ({summary['rate_hz']:.1f} statuses/s), {counts.gaps} missing (seq gaps), "
            f"{link.losses} link losses"
        )
    return 0


def cmd_plot(args: argparse.Namespace) -> int:
    from mcap.exceptions import McapError

    from .recording import plot, read_arm_statuses

    try:
        statuses = read_arm_statuses(args.file)
    except OSError as error:
        raise Failure(f"{args.file}: {error.strerror}") from None
    except (McapError, ValueError) as error:
        raise Failure(f"{args.file}: not a movrek recording ({error})") from None
    if not statuses:
        raise Failure(f"{args.file}: no ArmStatus messages to plot")
    try:
        plot(statuses, args.output, os.path.basename(args.file))
    except OSError as error:
        raise Failure(f"{args.output}: {error.strerror}") from None
    print(f"{args.output}: {len(statuses)} statuses over {(statuses[-1]['timestamp_us'] - statuses[0]['timestamp_us']) / 1e6:.2f} s")
    return 0


# link-test, sim


def cmd_link_test(args: argparse.Namespace) -> int:
    from .linktest import run_link_test

    arm = open_arm(args.device)
    try:
        result = run_link_test(arm, args.seconds)
    finally:
        arm.disconnect()
    if args.json:
        emit_json(result)
    else:
        for line in result["lines"]:
            print(line)
    return 0 if result["passed"] else 1


def simulator_path() -> str | None:
    """movrek-sim installed with this package, else the first on PATH."""
    beside = os.path.join(sysconfig.get_path("scripts"), "movrek-sim")
    return beside if os.access(beside, os.X_OK) else shutil.which("movrek-sim")


def cmd_sim(args: argparse.Namespace) -> int:
    path = simulator_path()
    if path is None:
        raise Failure("movrek-sim not found beside the Python scripts or on PATH (pip install the SDK)")
    os.execv(path, [path, *args.options])


# the parser


def joint_number(highest: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        if not text.isdigit() or int(text) > highest:
            raise argparse.ArgumentTypeError(f"a joint is 0..{highest}, not {text}")
        return int(text)

    return parse


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not value > 0:
        raise argparse.ArgumentTypeError(f"seconds must be a positive number, not {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="movrek", description="The Movrek arm from the command line.")
    parser.add_argument("-v", "--verbose", action="store_true", help="show the client library's log")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, handler, help: str, device: bool = True, json: bool = True, timeout: bool = False):
        sub = commands.add_parser(name, help=help, description=help)
        sub.set_defaults(handler=handler)
        if device:
            sub.add_argument("--device", default=DEFAULT_DEVICE, help=f"serial device (default {DEFAULT_DEVICE})")
        if json:
            sub.add_argument("--json", action="store_true", help="print JSON for scripts")
        if timeout:
            sub.add_argument("--timeout", type=positive_seconds, default=1.0, help="seconds to wait for the answer")
        return sub

    sub = command("list", cmd_list, "serial devices that may be the arm, and whether you can open them", device=False)
    sub.add_argument("paths", nargs="*", metavar="PATH", help="more devices to check")
    sub = command("udev", cmd_udev, "a udev rule for the arm: group dialout, mode 0660, /dev/movrek-arm")
    sub.add_argument("--vendor", help="USB vendor id (hex), instead of reading it from the device")
    sub.add_argument("--product", help="USB product id (hex)")
    command("status", cmd_status, "one snapshot of the arm's state", timeout=True)
    sub = command("monitor", cmd_monitor, "the arm's state, live; survives a pulled cable", json=False)
    sub.add_argument("--seconds", type=positive_seconds, help="stop after this long (default: until Ctrl-C)")
    sub.add_argument("--plain", action="store_true", help="a line per second instead of the live table")
    command("home", cmd_home, "home every joint", timeout=True)
    command("clear-faults", cmd_clear_faults, "clear faults (re-enables the motors after an emergency stop)", timeout=True)
    command("estop", cmd_estop, "emergency stop: every motor goes limp until faults are cleared", timeout=True)
    sub = command("zero", cmd_zero, "make a joint's current position its zero (6 is the gripper)", timeout=True)
    sub.add_argument("joint", type=joint_number(GRIPPER_MOTOR), metavar="J")
    sub = command("mode", cmd_mode, "switch a joint's control mode", timeout=True)
    sub.add_argument("joint", type=joint_number(JOINT_COUNT - 1), metavar="J")
    sub.add_argument("mode", choices=[m.name.lower() for m in MotorControlMode], metavar="MODE",
                     help="mit, posvel, vel or hybrid")
    sub = command("session", cmd_session, "start or stop the USB control session", timeout=True)
    sub.add_argument("action", choices=["start", "stop"])
    sub = command("record", cmd_record, "record the arm's telemetry to an MCAP file")
    sub.add_argument("file", metavar="FILE.mcap")
    sub.add_argument("--seconds", type=positive_seconds, required=True)
    sub = command("plot", cmd_plot, "plot a recording: positions, velocities and torques", device=False, json=False)
    sub.add_argument("file", metavar="FILE.mcap")
    sub.add_argument("-o", "--output", required=True, metavar="FILE.png")
    sub = command("link-test", cmd_link_test, "test the link: telemetry, requests, a 1 kHz command stream")
    sub.add_argument("--seconds", type=positive_seconds, default=10.0)
    sub = command("sim", cmd_sim, "start the virtual arm (options as movrek-sim --help)", device=False, json=False)
    sub.add_argument("options", nargs="*", metavar="OPTION")
    return parser


def quiet_library_log() -> None:
    """The client library logs to the process's standard error; a command prints its
    own one line instead, so the library's goes to /dev/null (unless --verbose)."""
    sys.stderr.flush()
    sys.stderr = os.fdopen(os.dup(2), "w", encoding=sys.stderr.encoding, errors=sys.stderr.errors, buffering=1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    os.close(devnull)


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["sim"]:  # everything after it is movrek-sim's, --help included
        args = argparse.Namespace(handler=cmd_sim, options=argv[1:], verbose=True)
    else:
        args = build_parser().parse_args(argv)
    if not args.verbose:
        quiet_library_log()
    try:
        return args.handler(args)
    except Failure as failure:
        print(f"movrek: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
