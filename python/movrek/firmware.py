"""Firmware facts, as include/movrek/usb/packets.hpp defines them (a test checks that
the two agree): joint count and mask, control_mode bits, modes and status codes."""

from enum import IntEnum

JOINT_COUNT = 6  # arm joints 0..5
GRIPPER_MOTOR = 6  # the gripper's motor index (set_zero, motor feedback)
MOTOR_COUNT = 7  # joints and gripper
JOINT_MASK = 0x3F  # enabled_mask bits of joints 0..5

# control_mode of the MIT joint and gripper commands: bits 0-1 the control type,
# bit 2 gravity compensation (arm joints only).
CONTROL_TYPE_MASK = 0x03
CONTROL_HOLD = 0x00
CONTROL_MIT = 0x01
CONTROL_TORQUE = 0x03
GRAVITY_COMPENSATION = 0x04

# Status byte of responses: 0 is success.
STATUS_OK = 0
STATUS_BAD_JOINT = 1
STATUS_BAD_MODE = 2
STATUS_MOTORS_DISABLED = 3

# Driver state code of a motor feedback record.
DRIVER_NORMAL = 0
DRIVER_STOPPED = 1


class MotorControlMode(IntEnum):
    """A joint's control mode: which joint command it obeys."""

    MIT = 1
    POSVEL = 2
    VEL = 3
    HYBRID = 4


# Their names as the tools take them ("mode 3 posvel").
MOTOR_CONTROL_MODE_NAMES = {
    MotorControlMode.MIT: "mit",
    MotorControlMode.POSVEL: "posvel",
    MotorControlMode.VEL: "vel",
    MotorControlMode.HYBRID: "hybrid",
}


class FirmwareMode(IntEnum):
    """The mode byte of ArmStatus."""

    IDLE = 0
    SESSION = 1
    HOMING = 2
    EMERGENCY_STOP = 3


# Their names as the tools print them, indexed by the mode byte.
FIRMWARE_MODE_NAMES = ("idle", "session", "homing", "emergency stop")


def firmware_mode_name(mode: int) -> str:
    """A mode byte's name; one the firmware has none for is "unknown (N)", as in every tool."""
    return FIRMWARE_MODE_NAMES[mode] if 0 <= mode < len(FIRMWARE_MODE_NAMES) else f"unknown ({mode})"


def driver_state_name(code: int) -> str:
    return {DRIVER_NORMAL: "normal", DRIVER_STOPPED: "stopped"}.get(code, f"code {code}")
