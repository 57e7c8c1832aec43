"""DDS domains for tests and benchmarks: each run takes one that no other run on this machine holds,
so that bridges and subscribers of concurrent runs never see each other."""

import contextlib
import fcntl
import os
import random
import tempfile
from collections.abc import Iterator


@contextlib.contextmanager
def claim_domain(candidates: range) -> Iterator[int]:
    """A domain from `candidates`, held by an exclusive lock file until the block ends."""
    for domain in random.sample(candidates, len(candidates)):
        path = os.path.join(tempfile.gettempdir(), f"movrek-dds-domain-{domain}.lock")
        with open(path, "w") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue
            yield domain
            return
    raise RuntimeError(f"every DDS domain in {candidates} is in use")
