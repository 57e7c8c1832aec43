"""Reading a recording back whole, for the tools that play or plot it: its ArmStatus messages and
joint commands, what is damaged in it said on the standard error, a Failure that says why not."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import TYPE_CHECKING

from ..connection import Failure

if TYPE_CHECKING:
    from .plot import Read


def read_recording(path: Path, command: str, whole: bool = False) -> Read:
    """A recording's ArmStatus messages and joint commands with a position, or one line why not
    (also when `whole` and a damaged chunk leaves a gap in it); what is damaged in it is said, a
    line each, on the standard error."""
    from mcap.exceptions import McapError

    from .episode import TELEOP_PARTS, is_teleop
    from .firmware_mcap import RecordingError
    from .plot import read

    if is_teleop(path):
        raise Failure(f"{path}: a teleop recording: {command} {' or '.join(str(path / part) for part in TELEOP_PARTS)}")
    try:
        found = read(path)
    except RecordingError as error:
        raise Failure(str(error)) from None
    except OSError as error:
        raise Failure(f"{path}: {error.strerror}") from None
    except (McapError, ValueError) as error:
        raise Failure(f"{path}: not a movrek recording ({error})") from None
    if whole and found.gaps:
        raise Failure(f"{command} refused: {found.gaps[0]}: {command} plays a whole recording")
    for line in found.damage:
        print(f"movrek {command}: {line}", file=sys.stderr)
    return found
