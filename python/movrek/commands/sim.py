"""movrek sim: the virtual arm (movrek-sim), with its own options."""

from __future__ import annotations

import argparse
import os
import shutil
import sysconfig

from ..connection import Failure
from .common import Commands


def register(commands: Commands) -> None:
    sub = commands.add("sim", cmd_sim, "start the virtual arm (options as movrek-sim --help)", device=False, json=False)
    sub.add_argument("options", nargs="*", metavar="OPTION", help="movrek-sim's own options, passed on as they are")


def simulator_path() -> str | None:
    """movrek-sim installed with this package, else the first on PATH."""
    beside = os.path.join(sysconfig.get_path("scripts"), "movrek-sim")
    return beside if os.access(beside, os.X_OK) else shutil.which("movrek-sim")


def cmd_sim(args: argparse.Namespace) -> int:
    path = simulator_path()
    if path is None:
        raise Failure("movrek-sim not found beside the Python scripts or on PATH (pip install the SDK)")
    os.execv(path, [path, *args.options])
