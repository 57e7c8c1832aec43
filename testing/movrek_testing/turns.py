"""Whether a call lets other Python threads run while it waits: a second thread counts its turns."""

import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass


@dataclass
class Turns:
    during: int = 0  # the turns the other thread had while the block ran


@contextmanager
def other_thread_turns(pause: float = 0.0):
    """Runs a thread that counts in a loop (sleeping `pause` seconds between turns) while the block
    runs; afterwards `.during` says how many turns it had from the block's start to its end."""
    count = 0
    stop = threading.Event()

    def run() -> None:
        nonlocal count
        while not stop.is_set():
            count += 1
            if pause:
                time.sleep(pause)

    other = threading.Thread(target=run)
    other.start()
    while count == 0:  # under way before the block starts
        time.sleep(0.001)
    turns, before = Turns(), count
    try:
        yield turns
    finally:
        turns.during = count - before
        stop.set()
        other.join()
