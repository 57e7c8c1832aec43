"""A process of its own fed with an Arm's telemetry stream: a native thread (the pump) copies
every record, as raw RECORD rows, into the process's standard input without taking the
interpreter lock, so the program that drives the arm spends no interpreter time on it. The
Recorder's writer and the live view's server are such processes."""

from __future__ import annotations

import fcntl
import os
import subprocess
from collections.abc import Sequence
from typing import Any

from . import _native

# Room in the pipe for the records of the process's start-up (a few seconds at 2000 records/s).
PIPE_BYTES = 1 << 20

# The write ends of the pipes to running processes. Such a process finishes when every copy of
# its write end is closed, so a forked child closes its copies at once: otherwise the parent's
# finish() would wait for as long as the child lives.
_write_ends: set[int] = set()


def _close_write_ends_in_child() -> None:
    for descriptor in _write_ends:
        os.close(descriptor)
    _write_ends.clear()


os.register_at_fork(after_in_child=_close_write_ends_in_child)


class Feed:
    """Starts `argv` with the Arm's stream on its standard input and a pipe from its standard
    output, in a process group of its own (Ctrl-C at the terminal is this program's to handle;
    the process finishes when its input ends, which also comes when this program is killed). The
    records go over `pace` seconds at a time: fewer wake-ups for the process, more latency."""

    def __init__(self, arm: Any, argv: Sequence[str], pass_fds: Sequence[int] = (), pace: float = 0.02) -> None:
        read_end, self._write_end = os.pipe()
        _write_ends.add(self._write_end)
        try:
            fcntl.fcntl(self._write_end, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        except OSError:
            pass  # above the system's limit: the default pipe then
        self.process = subprocess.Popen(list(argv), stdin=read_end, stdout=subprocess.PIPE, pass_fds=pass_fds,
                                        process_group=0)
        os.close(read_end)
        self._pump = _native.RecordPump(arm, self._write_end, pace)

    def finish(self) -> tuple[dict[str, Any], bytes]:
        """Hands over what the pump holds, ends the process's input and waits for the process;
        returns the pump's summary ({'records', 'lost', 'error'}) and what the process printed."""
        pumped = self._pump.stop()
        _write_ends.discard(self._write_end)
        os.close(self._write_end)
        output, _ = self.process.communicate()
        return pumped, output
