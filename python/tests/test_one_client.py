"""One client per process: movrek_usb and the movrek package's native helper and model, as installed
from the wheel, all use the one shared libmovrek_usb the wheel carries, so the client's process-wide
state (the fork registry, the log sink) exists once."""

import ctypes
import os
from pathlib import Path

import pytest

import movrek
import movrek_usb
from movrek import _model, _native

FORK_REGISTRY = "_ZN6movrek3usb12ForkRegistry8instanceEv"  # movrek::usb::ForkRegistry::instance()


def mapped_files(name: str) -> set[str]:
    with open("/proc/self/maps") as maps:
        return {os.path.realpath(line.split()[-1]) for line in maps if name in line}


def test_the_modules_load_the_wheels_one_client_library():
    carried = Path(movrek.__file__).parent
    assert mapped_files("libmovrek_usb") == {str((carried / "libmovrek_usb.so.0").resolve())}
    assert mapped_files("libmovrek_motion") == {str((carried / "libmovrek_motion.so.0").resolve())}


def test_the_modules_reach_one_fork_registry():
    # dlsym through each module's handle finds what that module resolves to: a private copy linked
    # into a module is not exported, so this finds the shared library's or nothing.
    registries = set()
    for module in (movrek_usb, _native, _model):
        instance = getattr(ctypes.CDLL(module.__file__), FORK_REGISTRY)
        instance.restype = ctypes.c_void_p
        registries.add(instance())
    assert len(registries) == 1 and None not in registries


@pytest.mark.parametrize("drop", [True, False], ids=["sink dropping lines", "standard error"])
def test_a_sink_set_through_the_helper_takes_the_lines_of_a_movrek_usb_arm(simulator, connect, capfd, drop):
    arm = connect(simulator.device)
    _native.drop_client_log(drop)
    try:
        assert arm.start_session(3.0)
        assert arm.stop_session(3.0)
    finally:
        _native.drop_client_log(False)
        arm.disconnect()
    logged = capfd.readouterr().err
    if drop:
        assert "[Arm]" not in logged
    else:
        assert "[Arm] startSession: response OK" in logged
