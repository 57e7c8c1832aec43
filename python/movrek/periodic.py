"""A step repeated on a thread of its own while a with-block runs."""

from __future__ import annotations

import contextlib
import threading
from collections.abc import Callable, Iterator


@contextlib.contextmanager
def repeated(step: Callable[[], None], period: float, name: str) -> Iterator[None]:
    """Calls `step` every `period` seconds (the first one period from now) on a thread named
    `name` while the block runs; leaving the block waits for a step under way to end."""
    done = threading.Event()

    def run() -> None:
        while not done.wait(period):
            step()

    thread = threading.Thread(target=run, name=name, daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
