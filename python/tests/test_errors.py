"""movrek.errors holds the package's errors, each the very class its own module raises."""

import importlib

import pytest

from movrek import errors

DEFINED_IN = {
    "CameraError": "movrek.cameras",
    "EpisodeError": "movrek.recording.episode",
    "Failure": "movrek.connection",
    "Interrupted": "movrek.commands.common",
    "MotionAborted": "movrek",
    "MotionError": "movrek.motion",
    "MotionRefused": "movrek",
    "RecordingError": "movrek.recording.firmware_mcap",
    "RecoveryError": "movrek.recording.recover",
}


def test_every_error_is_listed_once():
    assert sorted(errors.__all__) == sorted(DEFINED_IN)


@pytest.mark.parametrize("name, module", DEFINED_IN.items(), ids=DEFINED_IN.keys())
def test_each_error_is_the_class_of_its_old_import_path(name, module):
    error = getattr(errors, name)
    assert isinstance(error, type) and issubclass(error, BaseException)
    assert getattr(importlib.import_module(module), name) is error

