"""movrek monitor: the arm's state live, with its contact state (docs/contact.md): per joint the
contact monitor's estimate of the torque from outside, its thresholds, and the contacts and
collisions counted since the start. The monitor runs in this process, on the arm it opens (one
client per device), unless --no-contact; it survives a pulled cable, as the observer restarts
after a gap in the statuses."""

from __future__ import annotations

import argparse
import contextlib
import sys
import time
from typing import Any

import numpy as np

from ..connection import Link, open_arm, read_feedback
from ..firmware import JOINT_COUNT, firmware_mode_name
from ..stream import TelemetryReader
from ..telemetry import StatusCounts
from .common import Commands, console, emit_json, positive_seconds
from .contact import add_contact_options, contact_monitored, flagged
from .status import motor_rows, motor_table, status_summary, summary_line

ONCE_SECONDS = 2.0  # --once: how long to wait for the first estimate (the monitor has settled by then)
_BITS = 1 << np.arange(JOINT_COUNT)
DIGITS = 4  # N·m in the JSON: the estimates are single precision


def register(commands: Commands) -> None:
    sub = commands.add("monitor", cmd_monitor, "the arm's state and contact state, live; survives a pulled cable")
    sub.add_argument("--seconds", "--duration", dest="seconds", type=positive_seconds,
                     help="stop after this long (default: until Ctrl-C); with --json, then print what was seen")
    sub.add_argument("--once", action="store_true",
                     help="print the contact state once (the newest estimate, each joint's thresholds) and exit")
    sub.add_argument("--plain", action="store_true", help="a line per second instead of the live table")
    add_contact_options(sub, reflex=False)


class ContactWatch:
    """What the stream's contact estimates showed since the start: the newest, each joint's largest
    |estimate|, and its contacts and collisions, each counted where it begins (an estimate above the
    lower, or upper, threshold after one that was not)."""

    def __init__(self) -> None:
        self.latest: np.void | None = None
        self.estimates = 0
        self.peak = np.zeros(JOINT_COUNT)
        self.contacts = np.zeros(JOINT_COUNT, np.int64)
        self.collisions = np.zeros(JOINT_COUNT, np.int64)
        self._flagged = self._colliding = 0  # the masks of the last estimate added

    def add(self, rows: np.ndarray) -> None:
        if not len(rows):
            return
        colliding = rows["collision_mask"].astype(np.int64)
        flagged_joints = rows["contact_mask"].astype(np.int64) | colliding
        for counts, masks, before in ((self.contacts, flagged_joints, self._flagged),
                                      (self.collisions, colliding, self._colliding)):
            begun = masks & ~np.concatenate(([before], masks[:-1]))
            counts += ((begun[:, None] & _BITS) != 0).sum(axis=0)
        self._flagged, self._colliding = int(flagged_joints[-1]), int(colliding[-1])
        self.peak = np.maximum(self.peak, np.abs(rows["external_torque"]).max(axis=0))
        self.latest = rows[-1].copy()
        self.estimates += len(rows)

    def joints(self) -> list[dict[str, Any]]:
        """A row per joint: the newest estimate and thresholds (N·m), its state, counts and peak."""
        if self.latest is None:
            return []
        latest = self.latest
        return [{"joint": joint,
                 "estimate_nm": round(float(latest["external_torque"][joint]), DIGITS),
                 "lower_nm": round(float(latest["lower"][joint]), DIGITS),
                 "upper_nm": round(float(latest["upper"][joint]), DIGITS),
                 "state": ("collision" if latest["collision_mask"] >> joint & 1
                           else "contact" if latest["contact_mask"] >> joint & 1 else "none"),
                 "contacts": int(self.contacts[joint]),
                 "collisions": int(self.collisions[joint]),
                 "peak_nm": round(float(self.peak[joint]), DIGITS)}
                for joint in range(JOINT_COUNT)]

    def line(self) -> str:
        """The plain line's part: "contact none, contacts 0, collisions 0", the joints flagged now
        named in place of "none"."""
        now = flagged({name: self.latest[name] for name in ("external_torque", "contact_mask", "collision_mask")}
                      ) if self.latest is not None else {}
        state = ", ".join(now[joint] for joint in sorted(now)) or "none"
        return f"contact {state}, contacts {self.contacts.sum()}, collisions {self.collisions.sum()}"


def contact_table(rows: list[dict[str, Any]]) -> Any:
    from rich.table import Table

    table = Table(box=None, pad_edge=False, title="contact (N·m from outside)", title_justify="left")
    for heading in ("joint", "estimate", "lower", "upper", "state", "contacts", "collisions", "peak"):
        table.add_column(heading, justify="left" if heading in ("joint", "state") else "right")
    for row in rows:
        table.add_row(f"joint {row['joint']}", f"{row['estimate_nm']:.2f}", f"{row['lower_nm']:.2f}",
                      f"{row['upper_nm']:.2f}", row["state"], str(row["contacts"]), str(row["collisions"]),
                      f"{row['peak_nm']:.2f}")
    return table


def contact_report(monitor: Any, watch: ContactWatch) -> dict[str, Any]:
    return {"contact_detection": monitor is not None, "estimates": watch.estimates, "joints": watch.joints()}


def cmd_monitor(args: argparse.Namespace) -> int:
    arm = open_arm(args.device)
    try:
        with contact_monitored(args, arm, "monitor") as monitor:
            reader = TelemetryReader(arm)  # after the monitor's start: its estimates from here on
            return (once if args.once else live)(args, arm, monitor, reader)
    finally:
        arm.disconnect()


def once(args: argparse.Namespace, arm: Any, monitor: Any, reader: TelemetryReader) -> int:
    """The newest estimate, as soon as there is one (none when detection is off)."""
    watch = ContactWatch()
    deadline = time.monotonic() + ONCE_SECONDS
    while monitor is not None and watch.latest is None and time.monotonic() < deadline:
        watch.add(reader.read(timeout=0.1).contact_estimate)
    report = {"device": args.device, **contact_report(monitor, watch)}
    if args.json:
        emit_json(report)
    elif monitor is None:
        print(f"{args.device}: contact detection off")
    elif watch.latest is None:
        print(f"{args.device}: no contact estimate within {ONCE_SECONDS:g} s (is the arm streaming?)")
    else:
        out = console()
        out.print(f"{args.device}: {watch.line()}")
        out.print(contact_table(report["joints"]))
    return 0 if monitor is None or watch.latest is not None else 1


def live(args: argparse.Namespace, arm: Any, monitor: Any, reader: TelemetryReader) -> int:
    """A live table on a terminal; otherwise (or with --plain) a line a second. Link losses and
    returns are printed as they happen either way. With --json, what was seen once it ends."""
    from rich.console import Group
    from rich.live import Live

    link = Link(arm)
    live_table = Live(console=console(), refresh_per_second=10) if sys.stdout.isatty() and not args.plain else None
    counts, watch = StatusCounts(), ContactWatch()
    started = last_window = last_line = time.monotonic()
    rate, window_start, feedback, last_feedback = 0.0, 0, None, 0.0

    def say(text: str) -> None:
        line = f"{time.monotonic() - started:7.1f} s  {text}"
        if live_table is not None:
            live_table.console.print(line)
        elif not args.json:
            print(line, flush=True)

    with live_table or contextlib.nullcontext():
        while not args.seconds or time.monotonic() - started < args.seconds:
            batch = reader.read(timeout=0.1)
            counts.add(batch.arm_status)
            watch.add(batch.contact_estimate)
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
            contact = watch.line() if monitor is not None else "contact detection off"
            if live_table is not None and status is not None:
                rows = motor_rows(status, arm.get_gripper_status(), feedback)
                parts = [head, summary_line(status_summary(status, feedback)), motor_table(rows)]
                parts += [contact_table(watch.joints())] if watch.latest is not None else [contact]
                live_table.update(Group(*parts))
            elif live_table is None and now - last_line >= 1.0:
                last_line = now
                say(f"{head} | firmware mode {firmware_mode_name(status['mode']) if status else '-'} | {contact}")
    if args.json:
        emit_json({"device": args.device, "seconds": round(time.monotonic() - started, 3), "received": counts.received,
                   "missing": counts.missing, "link_losses": link.losses, **contact_report(monitor, watch)})
    return 0
