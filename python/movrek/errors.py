"""The movrek package's errors in one place; each also stays importable where it is defined.

    Failure          an arm that cannot be opened or refuses (movrek.connection)
    Interrupted      Ctrl-C, after a command finished what it had started
    MotionError      a motion refused before it moved (MotionRefused) or ended early (MotionAborted)
    CameraError      a camera that cannot be opened or stopped giving frames
    RecordingError   a folder that is not a readable recording
    EpisodeError     a recording that gives no episode to export
    RecoveryError    a recording `movrek recover` cannot mend

movrek.recording.lerobot_dataset's DatasetError stays in its module, which needs pyarrow."""

from .cameras.sources import CameraError
from .connection import Failure
from .motion import MotionAborted, MotionError, MotionRefused
from .recording.episode import EpisodeError
from .recording.firmware_mcap import RecordingError
from .recording.recover import RecoveryError


class Interrupted(KeyboardInterrupt):
    """Ctrl-C, after the command finished what it had started; its text says what."""


__all__ = ["CameraError", "EpisodeError", "Failure", "Interrupted", "MotionAborted", "MotionError", "MotionRefused",
           "RecordingError", "RecoveryError"]
