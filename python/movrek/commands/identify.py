"""movrek identify: each joint swept at a few constant speeds to fit its viscous and Coulomb
friction, the URDF's gravity checked at static poses, and the friction written to the companion
file that the model then loads (movrek.identify does the work)."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from ..connection import Failure
from ..motion import MotionError, RunnerConfig
from .common import Commands, emit_json, joint_number, positive
from .motion import add_link_timeout, connected, failed, positions, with_link_timeout

JOINTS = joint_number(5)


def register(commands: Commands) -> None:
    from ..identify import DEFAULT_ACCELERATION, DEFAULT_MAX_SPEED, DEFAULT_SPEEDS, DEFAULT_START, DEFAULT_TRAVEL

    sub = commands.add("identify", cmd_identify, "sweep each joint at a few constant speeds to fit its friction, check "
                       "the URDF's gravity at static poses, and write the friction the model loads")
    sub.add_argument("--yes", action="store_true", help="move the arm (without it: say what would move, and exit 1)")
    sub.add_argument("--joints", type=joint_list, default=list(range(6)), metavar="J,...",
                     help="the joints to sweep, in turn (default all six)")
    sub.add_argument("--speeds", type=positions, default=list(DEFAULT_SPEEDS), metavar="V,...",
                     help=f"the constant speeds of the passes, rad/s (default {','.join(map(str, DEFAULT_SPEEDS))})")
    sub.add_argument("--max-speed", type=positive("a speed bound is a positive number of rad/s"),
                     default=DEFAULT_MAX_SPEED, metavar="RAD/S",
                     help=f"refuse any speed above this (default {DEFAULT_MAX_SPEED:g})")
    sub.add_argument("--travel", type=float, default=DEFAULT_TRAVEL, metavar="RAD",
                     help=f"each joint sweeps its start position ± this (default {DEFAULT_TRAVEL:g})")
    sub.add_argument("--acceleration", type=float, default=DEFAULT_ACCELERATION, metavar="RAD/S²",
                     help=f"at both ends of a pass (default {DEFAULT_ACCELERATION:g})")
    sub.add_argument("--start", type=positions, default=list(DEFAULT_START), metavar="Q0,...,Q5",
                     help=f"the pose the sweeps start from and hold (default {','.join(map(str, DEFAULT_START))})")
    sub.add_argument("--no-gravity-check", dest="gravity_check", action="store_false",
                     help="skip the static poses")
    sub.add_argument("--urdf", metavar="PATH", help="the arm's URDF (default the virtual arm's)")
    sub.add_argument("--output", type=Path, metavar="PATH",
                     help="the companion file to write (default the URDF's friction override, which the model "
                     "loads: docs/contact.md)")
    add_link_timeout(sub)


def joint_list(text: str) -> list[int]:
    return [JOINTS(word) for word in text.split(",")]


def cmd_identify(args: argparse.Namespace) -> int:
    from .._model import motor_dynamics
    from ..cartesian import friction_override_file, load_model
    from ..identify import SweepOptions, identify, plan_sweep, write_friction

    config = with_link_timeout(RunnerConfig(), args)
    try:
        model = load_model(args.urdf, limits=config.limits)
    except ValueError as error:
        raise Failure(f"identify: {error}") from None
    options = SweepOptions(joints=tuple(args.joints), speeds=tuple(args.speeds), travel=args.travel,
                           start=tuple(args.start), acceleration=args.acceleration, max_speed=args.max_speed,
                           gravity_check=args.gravity_check)
    try:
        sweep = plan_sweep(options, model.limits)
    except ValueError as error:
        raise Failure(f"identify refused: {error}") from None
    output = args.output or Path(friction_override_file(model.urdf_path))
    if not args.yes:
        for line in ["identify would move the arm:", *sweep.describe(), f"and write {output}"]:
            print(line)
        print("movrek identify: nothing moved; give --yes to move the arm", file=sys.stderr)
        return 1
    table, _, source = motor_dynamics(model)
    before = table.tolist()
    say = None if args.json else print
    try:
        with connected(args.device) as arm:
            result = identify(arm, model, sweep, config, progress=say)
    except MotionError as error:
        raise failed("identify", error) from None
    if unfitted := [f"joint {j}: {fit.reason}" for j, fit in result.fits.items() if fit.reason]:
        raise Failure("identify: no fit for " + "; ".join(unfitted) + f"; {output} not written")
    write_friction(model, result.fits, output, f"Swept at {', '.join(f'{s:g}' for s in options.speeds)} rad/s "
                   f"over ±{options.travel:g} rad from {', '.join(f'{q:g}' for q in options.start)}.")
    worst = result.gravity.worst()
    if args.json:
        emit_json({
            "friction": {str(j): {"viscous": fit.viscous, "coulomb": fit.coulomb, "samples": fit.samples,
                                  "previous": {"viscous": before[j][1], "coulomb": before[j][2]}}
                         for j, fit in result.fits.items()},
            "gravity_worst_difference": worst.tolist() if result.gravity.differences else None,
            "gravity_poses": len(result.gravity.differences),
            "written": str(output),
            "previous_file": source,
        })
        return 0
    for joint, fit in result.fits.items():
        print(f"joint {joint}: viscous {fit.viscous:.3f} N·m·s/rad (was {before[joint][1]:.3f}), Coulomb "
              f"{fit.coulomb:.3f} N·m (was {before[joint][2]:.3f}), {fit.samples} samples")
    if result.gravity.differences:
        print(f"gravity: worst |motor torque − URDF's gravity| at rest over {len(result.gravity.differences)} poses, "
              f"joints 0..5: {' '.join(f'{d:.3f}' for d in worst)} N·m")
    print(f"identify: wrote {output} (was {source or 'no companion file'})")
    return 0

