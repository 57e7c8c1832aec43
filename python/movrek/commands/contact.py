"""Contact detection in the motion commands (docs/contact.md): each starts a contact monitor on the
arm it moves, with the thresholds for the virtual arm's URDF (the user's own file for it when
there is one, else the shipped one), unless told --no-contact; a collision aborts the motion
through --reflex. Freedrive shows the contacts only.

`movrek calibrate-contact --yes` moves the arm without contact (a recording played back, the
user's own joint targets, or a default sweep), watches every estimate, and writes the thresholds it
proposes where the motion commands and movrek.contact look for them."""

from __future__ import annotations

import argparse
import contextlib
import sys
from pathlib import Path
from typing import Any, Iterator

import movrek_usb
import numpy as np

from ..connection import Failure
from ..firmware import JOINT_COUNT
from ..periodic import repeated
from ..stream import TelemetryReader
from .common import Commands, positive_integer, positive_seconds

REFLEXES = ("hold", "brake", "limp", "off")

# The thresholds proposed from the largest |estimate| seen on each joint without contact: lower is
# MARGIN times that plus FLOOR (so that a joint that read next to nothing is not set off by noise),
# upper is UPPER_OVER_LOWER times lower.
MARGIN = 2.0
FLOOR = 0.3  # N·m
UPPER_OVER_LOWER = 1.5
# The default sweep: from CENTRE to CENTRE + AMPLITUDE, to CENTRE - AMPLITUDE and back, each move
# in --move-seconds (every joint at once, clear of the table and the cube, within the default limits).
SWEEP_CENTRE = (0.0, 0.5, -0.7, 0.2, 0.6, 0.0)
SWEEP_AMPLITUDE = (0.48, 0.3, 0.42, 0.6, 0.48, 0.72)
MOVE_SECONDS = 1.5
WATCH_PERIOD = 0.1  # s between reads of the telemetry stream


def add_contact_options(sub: argparse.ArgumentParser, reflex: bool = True) -> None:
    """--contact-thresholds FILE, --no-contact and (motions that act on a collision) --reflex."""
    group = sub.add_argument_group("contact detection (on by default; docs/contact.md)")
    group.add_argument("--contact-thresholds", type=Path, metavar="FILE",
                       help="the threshold file to judge contacts by (default: your own for the URDF, made by "
                       "movrek calibrate-contact, else the one shipped for the virtual arm)")
    if reflex:
        group.add_argument("--reflex", choices=REFLEXES, default=REFLEXES[0],
                           help="what a collision makes the arm do: hold where it is (default), brake to rest, go "
                           "limp with gravity compensation, or off (the motion runs on)")
    group.add_argument("--no-contact", action="store_true", help="run without contact detection")


def reflexed(config: Any, args: argparse.Namespace) -> Any:
    """The motion config with the reflex asked for."""
    config.reflex = args.reflex
    return config


@contextlib.contextmanager
def contact_monitored(args: argparse.Namespace, arm: movrek_usb.Arm, what: str) -> Iterator[Any]:
    """The contact monitor on `arm` while the block runs (None when off, one line on standard error
    saying why when it was not asked off). A threshold file that cannot be used refuses the command."""
    if args.no_contact:
        yield None
        return
    from ..contact import open_contact_monitor

    try:
        monitor, note = open_contact_monitor(arm, thresholds=args.contact_thresholds)
    except ValueError as error:
        raise Failure(f"{what} refused: {error}") from None
    if note:
        print(f"{what}: {note}", file=sys.stderr, flush=True)
    try:
        yield monitor
    finally:
        if monitor is not None:
            monitor.close()


def flagged(estimate: dict[str, Any]) -> dict[int, str]:
    """The joints an estimate flags: joint → "contact on joint J: 0.9 N·m" or "collision on …"."""
    lines = {}
    for joint, torque in enumerate(estimate["external_torque"]):
        level = ("collision" if estimate["collision_mask"] >> joint & 1
                 else "contact" if estimate["contact_mask"] >> joint & 1 else None)
        if level:
            lines[joint] = f"{level} on joint {joint}: {abs(torque):.1f} N·m"
    return lines


class ContactLines:
    """Freedrive's view of the contacts: a line when a joint's flag begins or changes level."""

    def __init__(self, monitor: Any) -> None:
        self.monitor = monitor
        self.shown: dict[int, str] = {}

    def look(self, what: str) -> None:
        if self.monitor is None:
            return
        now = flagged(self.monitor.latest())
        for joint, line in sorted(now.items()):
            if line.split(" ", 1)[0] != self.shown.get(joint, "").split(" ", 1)[0]:
                print(f"{what}: {line}", flush=True)
        self.shown = now


def register(commands: Commands) -> None:
    sub = commands.add("calibrate-contact", cmd_calibrate_contact, "move the arm without contact, watch the contact "
                       "estimates and write the thresholds they call for (docs/contact.md)", json=False)
    motion = sub.add_mutually_exclusive_group()
    motion.add_argument("--recording", type=Path, metavar="DIR", help="play back this recording (as replay does)")
    motion.add_argument("--to", type=joint_targets, action="append", metavar="Q0,...,Q5",
                        help="move to these joint positions, rad, in turn (give it once per target)")
    sub.add_argument("--move-seconds", type=positive_seconds, default=MOVE_SECONDS, metavar="SECONDS",
                     help=f"how long each move of --to or of the default sweep takes (default {MOVE_SECONDS:g})")
    sub.add_argument("--repeat", type=positive_integer, default=2, metavar="N", help="run the motion N times (default 2)")
    sub.add_argument("--output", type=Path, metavar="FILE",
                     help="where to write the thresholds (default: your own for the virtual arm's URDF, which the "
                     "motion commands and movrek.contact then load)")
    sub.add_argument("--yes", action="store_true", help="go ahead: the arm moves, and nothing may touch it")
    from .motion import APPROACH_SECONDS, add_link_timeout  # imports this module first

    add_link_timeout(sub)
    sub.set_defaults(approach=APPROACH_SECONDS, reflex="off")


def joint_targets(text: str) -> list[float]:
    try:
        values = [float(value) for value in text.split(",")]
    except ValueError:
        values = []
    if len(values) != JOINT_COUNT:
        raise argparse.ArgumentTypeError(f"a target is {JOINT_COUNT} comma-separated numbers, not {text}")
    return values


def sweep() -> list[list[float]]:
    centre, amplitude = np.array(SWEEP_CENTRE), np.array(SWEEP_AMPLITUDE)
    return [list(centre), list(centre + amplitude), list(centre - amplitude), list(centre)]


class Worst:
    """The largest |estimate| on each joint among the estimates of a stream, and how many there were."""

    def __init__(self, arm: movrek_usb.Arm) -> None:
        self.reader = TelemetryReader(arm)
        self.peak = np.zeros(JOINT_COUNT)
        self.estimates = 0

    def look(self) -> None:
        rows = self.reader.read(0.0).contact_estimate
        if len(rows):
            self.peak = np.maximum(self.peak, np.abs(rows["external_torque"]).max(axis=0))
            self.estimates += len(rows)


def proposed(peak: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(lower, upper) thresholds, N·m per joint, for the largest |estimate| seen without contact."""
    lower = MARGIN * np.asarray(peak) + FLOOR
    return lower, UPPER_OVER_LOWER * lower


def cmd_calibrate_contact(args: argparse.Namespace) -> int:
    """The motion runs with the reflex off (the estimates are watched, not acted on) and the
    shipped thresholds. Refused without --yes, on an arm whose model does not fit (movrek-sim
    --physics simple), and when the stream lost estimates on the way."""
    from ..contact import ContactThresholds, open_contact_monitor, user_thresholds_path
    from ..motion import Limits, Runner, RunnerConfig
    from .._model import default_thresholds_file
    from .motion import configured, connected, moved, read_recording, recorded_path, replay_refusal, replayed

    path = None
    if args.recording is not None:
        statuses, commands, _, _ = read_recording(args.recording, "calibrate-contact", whole=True)
        if not statuses:
            raise Failure(f"{args.recording}: no ArmStatus messages to play back")
        path = recorded_path(statuses, commands)
        if reason := replay_refusal(path, Limits()):
            raise Failure(f"calibrate-contact refused: {args.recording}: {reason}")
    what = (f"plays {args.recording} back" if path is not None else f"moves to {len(args.to)} targets" if args.to
            else "sweeps every joint at once")
    what += " once" if args.repeat == 1 else f" {args.repeat} times"
    if not args.yes:
        raise Failure(f"calibrate-contact refused: it {what}, and nothing may touch the arm "
                      "meanwhile; give --yes to go ahead")
    output = args.output or user_thresholds_path()
    with connected(args.device) as arm:
        monitor, note = open_contact_monitor(arm, thresholds=default_thresholds_file())
        if monitor is None:
            raise Failure(f"calibrate-contact refused: {note}")
        with monitor:
            fraction = monitor.thresholds.acceleration_fraction  # kept: the levels alone are calibrated
            worst = Worst(arm)
            print(f"calibrate-contact: the arm {what}", flush=True)
            with repeated(worst.look, WATCH_PERIOD, "movrek-calibrate-contact"):
                for _ in range(args.repeat):
                    if path is not None:
                        replayed(arm, path, args, "calibrate-contact")
                        continue
                    with Runner(arm, configured(RunnerConfig(), args)) as runner:
                        for target in args.to or sweep():
                            moved(arm, runner, "calibrate-contact",
                                  lambda target=target: runner.move_to(target, args.move_seconds))
            worst.look()
    if worst.reader.lost:
        raise Failure(f"calibrate-contact: {worst.reader.lost} records of the stream lost (the machine fell "
                      "behind); nothing written, run it again")
    lower, upper = proposed(worst.peak)
    comment = (f"Made by movrek calibrate-contact from {worst.estimates} estimates while the arm {what}.\n"
               f"Largest |estimate| seen, N·m: {' '.join(f'{v:.3f}' for v in worst.peak)}\n"
               f"lower = {MARGIN:g} x that + {FLOOR:g} N·m, upper = {UPPER_OVER_LOWER:g} x lower")
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(ContactThresholds(lower, upper, fraction).format(comment))
    for joint in range(JOINT_COUNT):
        print(f"calibrate-contact: joint {joint}: largest {worst.peak[joint]:.2f} N·m, thresholds "
              f"{lower[joint]:.2f} / {upper[joint]:.2f} N·m")
    print(f"calibrate-contact: wrote {output} from {worst.estimates} estimates")
    return 0
