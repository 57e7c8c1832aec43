"""movrek: the command line for the arm on your desk. `movrek --help` lists the commands;
each command group lives in its own module under movrek.commands."""

from __future__ import annotations

import argparse
import os
import signal
import sys

from . import _native
from .commands import build_parser
from .commands.sim import cmd_sim
from .connection import Failure


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        if argv[:1] == ["sim"]:  # everything after it is movrek-sim's, --help included
            args = argparse.Namespace(handler=cmd_sim, options=argv[1:], verbose=True)
        else:
            args = build_parser().parse_args(argv)
        # The client library logs its requests' progress to standard error; a command prints its
        # own one line instead, so the library's lines are dropped (unless --verbose).
        _native.drop_client_log(not args.verbose)
        status = args.handler(args)
        sys.stdout.flush()  # here, so that a reader gone away is seen below and not at exit
        return status
    except Failure as failure:
        print(f"movrek: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as interrupt:
        print(f"movrek: {str(interrupt) or 'interrupted'}", file=sys.stderr)
        return 128 + signal.SIGINT
    except BrokenPipeError:
        # The reader of our output has gone (`movrek ... | head`): end quietly, as a program that
        # SIGPIPE ended would. What is still buffered goes nowhere, so the exit does not fail too.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 128 + signal.SIGPIPE


if __name__ == "__main__":
    sys.exit(main())
