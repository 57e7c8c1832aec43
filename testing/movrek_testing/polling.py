"""Waiting for a condition without depending on exact instants."""

import time


def wait_until(condition, timeout: float = 3.0) -> bool:
    """Polls `condition` every millisecond; False if it stays false for `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True
