"""A Python program that forks, run in a process group of its own so that a child that hangs is
killed with it."""

import contextlib
import os
import signal
import subprocess
import sys

GENEROUS_SECONDS = 60


def run_forking_program(source: str, *arguments: str) -> subprocess.CompletedProcess:
    """Runs `source` with `arguments` and returns what it printed and its exit status; whatever of
    its process group is still alive after GENEROUS_SECONDS, or after it ended, is killed."""
    program = subprocess.Popen([sys.executable, "-c", source, *arguments], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, process_group=0)
    try:
        output, errors = program.communicate(timeout=GENEROUS_SECONDS)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(program.pid, signal.SIGKILL)  # the child too, should it hang
        program.wait()
    return subprocess.CompletedProcess(program.args, program.returncode, output, errors)
