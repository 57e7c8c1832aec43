"""What every command group shares: how a command is declared, its common options, and the
ways it prints."""

from __future__ import annotations

import argparse
import json
import os
import re
from typing import Any, Callable

import movrek_usb

from ..connection import Failure
from ..errors import Interrupted  # noqa: F401  (its old place; the commands raise it from here)

Handler = Callable[[argparse.Namespace], int]
DEVICE_VARIABLE = "MOVREK_DEVICE"
# A value that starts with a minus and a digit is a value, not an option: argparse before 3.13
# takes only a lone number so, which made `--to -0.5,0,...` an unknown option.
NEGATIVE_VALUE = re.compile(r"^-\.?\d")


def takes_negative_values(parser: argparse.ArgumentParser) -> argparse.ArgumentParser:
    parser._negative_number_matcher = NEGATIVE_VALUE  # type: ignore[attr-defined]
    return parser


def default_device() -> str:
    return os.environ.get(DEVICE_VARIABLE) or movrek_usb.Config().device


class Commands:
    """The `movrek` subcommands, as each group module declares its own."""

    def __init__(self, subparsers: Any) -> None:
        self._subparsers = subparsers

    def add(
        self, name: str, handler: Handler, help: str, device: bool = True, json: bool = True, timeout: bool = False
    ) -> argparse.ArgumentParser:
        sub = takes_negative_values(self._subparsers.add_parser(name, help=help, description=help))
        sub.set_defaults(handler=handler)
        if device:
            sub.add_argument(
                "--device",
                default=default_device(),
                help=f"serial device (default ${DEVICE_VARIABLE} when set, else {movrek_usb.Config().device}; "
                f"now {default_device()})",
            )
        if json:
            sub.add_argument("--json", action="store_true", help="print JSON for scripts")
        if timeout:
            sub.add_argument("--timeout", type=positive_seconds, default=1.0, help="seconds to wait for the answer")
        return sub


def emit_json(value: Any) -> None:
    print(json.dumps(value, indent=2))


def console() -> Any:
    """Lines are not wrapped at the console's width (80 columns in a pipe), and a reader that goes
    away ends the command as it ends any other (rich's own answer is exit 1)."""
    from rich.console import Console

    class QuietConsole(Console):
        def on_broken_pipe(self) -> None:
            raise BrokenPipeError

    return QuietConsole(highlight=False, soft_wrap=True)


def joint_number(highest: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        if not text.isdigit() or int(text) > highest:
            raise argparse.ArgumentTypeError(f"a joint is 0..{highest}, not {text}")
        return int(text)

    return parse


def positive(complaint: str) -> Callable[[str], float]:
    """An argument type for a number above 0; `complaint` (", not TEXT" follows) otherwise."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = 0
        if not value > 0:
            raise argparse.ArgumentTypeError(f"{complaint}, not {text}")
        return value

    return parse


positive_seconds = positive("must be a positive number of seconds")


def positive_integer(text: str) -> int:
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"a whole number above 0, not {text}")
    return int(text)


def camera_option(text: str) -> tuple[str, str]:
    from ..cameras import parse_camera_option  # only where cameras are asked for

    try:
        return parse_camera_option(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_camera_option(sub: argparse.ArgumentParser, into: str = "the recording") -> None:
    sub.add_argument("--camera", type=camera_option, action="append", default=[], metavar="NAME=SOURCE",
                     help=f"a camera to record into {into}, e.g. front=zmq://127.0.0.1:5560/front, "
                     "wrist=v4l2:/dev/video0, test=synthetic:30 (repeat for more)")


def cameras_of(args: argparse.Namespace) -> dict[str, str]:
    """The --camera options as {name: source}; a name given twice is an error."""
    cameras: dict[str, str] = {}
    for name, source in args.camera:
        if name in cameras:
            raise Failure(f"--camera {name}: given twice (each camera needs a name of its own)")
        cameras[name] = source
    return cameras


def cameras_line(summary: dict[str, Any]) -> str:
    """What the cameras of a recording's (or the live view's) summary took, for its last line (""
    without cameras)."""
    return "".join(f"; camera {name}: {c.get('recorded', c.get('delivered', 0))} frames, "
                   f"{c.get('dropped', 0)} dropped, {c.get('duplicated', 0)} duplicated"
                   for name, c in summary.get("cameras", {}).items())

