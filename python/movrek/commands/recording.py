"""movrek record, movrek plot: the arm's telemetry to a file, and a file to a picture."""

from __future__ import annotations

import argparse
import os
import sys
import time

from ..telemetry import Failure, Link, StatusSampler, open_arm
from .common import Commands, console, emit_json, positive_seconds


def register(commands: Commands) -> None:
    sub = commands.add("record", cmd_record, "record the arm's telemetry to an MCAP file")
    sub.add_argument("file", metavar="FILE.mcap")
    sub.add_argument("--seconds", type=positive_seconds, required=True)
    sub = commands.add("plot", cmd_plot, "plot a recording: positions, velocities and torques", device=False,
                       json=False)
    sub.add_argument("file", metavar="FILE.mcap")
    sub.add_argument("-o", "--output", required=True, metavar="FILE.png")


def cmd_record(args: argparse.Namespace) -> int:
    from rich.progress import BarColumn, Progress, TextColumn, TimeRemainingColumn

    from ..recording import Recorder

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

    from ..recording import plot, read_arm_statuses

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
