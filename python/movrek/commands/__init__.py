"""The command groups of `movrek`, one module each. A module declares its commands in
`register(commands)`; adding a group is its module and its name below."""

from __future__ import annotations

import argparse
import importlib

from .common import Commands

# In the order `movrek --help` lists them.
GROUPS = ("devices", "status", "monitor", "requests", "motion", "contact", "identify", "recording", "view", "link_test", "sim")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="movrek", description="The Movrek arm from the command line.")
    parser.add_argument("-v", "--verbose", action="store_true", help="show the client library's log")
    commands = Commands(parser.add_subparsers(dest="command", required=True, metavar="COMMAND"))
    for group in GROUPS:
        importlib.import_module(f"{__name__}.{group}").register(commands)
    return parser
