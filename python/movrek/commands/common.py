"""What every command group shares: how a command is declared, its common options, and the
ways it prints."""

from __future__ import annotations

import argparse
import json
import os
import re
from typing import Any, Callable

import movrek_usb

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


positive_seconds = positive("seconds must be a positive number")


def positive_integer(text: str) -> int:
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"a whole number above 0, not {text}")
    return int(text)


class Interrupted(KeyboardInterrupt):
    """Ctrl-C, after the command finished what it had started; its text says what."""
