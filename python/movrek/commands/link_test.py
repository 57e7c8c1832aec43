"""movrek link-test: telemetry, requests and a 1 kHz command stream, with a verdict."""

from __future__ import annotations

import argparse

from ..linktest import run_link_test
from ..connection import open_arm
from .common import Commands, emit_json, positive_seconds


def register(commands: Commands) -> None:
    sub = commands.add("link-test", cmd_link_test, "test the link: telemetry, requests, a 1 kHz command stream")
    sub.add_argument("--seconds", type=positive_seconds, default=10.0,
                     help="how long the test takes (default 10): a third each for the telemetry, the requests and "
                     "the command stream, one after another")


def cmd_link_test(args: argparse.Namespace) -> int:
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
