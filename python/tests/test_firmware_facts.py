"""The movrek package's copy of the firmware facts matches the public packet header."""

import re
from enum import IntEnum
from pathlib import Path

import pytest

from movrek import firmware

HEADER = Path(__file__).resolve().parents[2] / "include" / "movrek" / "usb" / "packets.hpp"


def python_name(cpp_name: str) -> str:
    """kJointCount -> JOINT_COUNT, EmergencyStop -> EMERGENCY_STOP, POSVEL -> POSVEL."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", re.sub(r"^k(?=[A-Z])", "", cpp_name)).upper()


def header_facts() -> tuple[dict[str, int], dict[str, dict[str, int]]]:
    text = HEADER.read_text()
    constants = {
        python_name(name): int(value, 0)
        for name, value in re.findall(r"inline constexpr (?:size_t|uint8_t) (k\w+) = (\w+);", text)
    }
    enums = {
        name: {python_name(member): int(value, 0) for member, value in re.findall(r"(\w+) = (\w+)", body)}
        for name, body in re.findall(r"enum class (\w+) : uint8_t \{([^}]*)\};", text)
    }
    return constants, enums


def test_the_python_copy_matches_the_header():
    constants, enums = header_facts()
    assert len(constants) >= 15 and set(enums) == {"MotorControlMode", "FirmwareMode"}  # the parse found them
    copied = {name: value for name, value in vars(firmware).items() if name.isupper() and isinstance(value, int)}
    assert copied == constants
    for name, members in enums.items():
        enum = getattr(firmware, name)
        assert issubclass(enum, IntEnum)
        assert {member.name: int(member) for member in enum} == members


def test_the_firmware_mode_names_match_the_header():
    listed = re.search(r"kFirmwareModeNames\[\] = \{([^}]*)\};", HEADER.read_text())
    assert listed is not None  # the parse found them
    assert firmware.FIRMWARE_MODE_NAMES == tuple(re.findall(r'"([^"]*)"', listed.group(1)))
    assert len(firmware.FIRMWARE_MODE_NAMES) == len(firmware.FirmwareMode)


@pytest.mark.parametrize("mode, name", [(0, "idle"), (3, "emergency stop"), (4, "unknown (4)"), (255, "unknown (255)")])
def test_every_mode_byte_has_a_name(mode, name):
    assert firmware.firmware_mode_name(mode) == name


def test_the_control_mode_names_match_the_header():
    names = dict(re.findall(r'\{MotorControlMode::(\w+), "(\w+)"\}', HEADER.read_text()))
    assert len(names) == len(firmware.MotorControlMode)  # the parse found them
    assert {mode.name: name for mode, name in firmware.MOTOR_CONTROL_MODE_NAMES.items()} == names
