"""Quivano Movrek USB SDK — MIT direct control over USB CDC"""

import datetime
import typing

import numpy.typing

class Config:
    def __init__(self) -> None: ...
    @property
    def device(self) -> str:
        """Serial device path (default '/dev/ttyACM0')"""
    @device.setter
    def device(self, value: str | bytes | bytearray) -> None: ...
    @property
    def baud_rate(self) -> int:
        """Baud rate (default 115200)"""
    @baud_rate.setter
    def baud_rate(self, value: typing.SupportsIndex) -> None: ...
    @property
    def session_timeout_ms(self) -> datetime.timedelta:
        """Per-request timeout in milliseconds (default 500)"""
    @session_timeout_ms.setter
    def session_timeout_ms(self, value: datetime.timedelta | float) -> None: ...
    @property
    def max_retries(self) -> int:
        """Max retries per request (default 3)"""
    @max_retries.setter
    def max_retries(self, value: typing.SupportsIndex) -> None: ...

class Arm:
    @typing.overload
    def __init__(self) -> None:
        """Create an Arm client with default config"""
    @typing.overload
    def __init__(self, config: Config) -> None:
        """Create an Arm client. Config fields: device='/dev/ttyACM0', baud_rate=115200, session_timeout_ms=500, max_retries=3"""
    def connect(self) -> bool:
        """Open the serial port and start background communication"""
    def disconnect(self) -> None:
        """Close the serial port and stop the worker thread"""
    def is_connected(self) -> bool:
        """Return whether USB is connected and receiving data"""
    def start_session(self, timeout: typing.SupportsFloat = 0.5) -> bool:
        """Start a USB control session (sends UsbSessionStart). Returns True on success. timeout is in seconds."""
    def stop_session(self, timeout: typing.SupportsFloat = 0.5) -> bool:
        """Stop the USB control session (sends UsbSessionStop). Returns True on success. timeout is in seconds."""
    def send_mit_command(
        self,
        q: numpy.typing.ArrayLike,
        dq: numpy.typing.ArrayLike,
        tau: numpy.typing.ArrayLike,
        kp: numpy.typing.ArrayLike,
        kd: numpy.typing.ArrayLike,
        control_mode: typing.SupportsIndex = 1,
    ) -> None:
        """Send an MIT control command. Firmware provides built-in gravity compensation; `tau` is additional feed-forward torque on top of gravity.
        control_mode: bit[1:0]=type(0=hold,1=MIT,3=torque), bit[2]=gravity_enable.
          Examples: 0x01=MIT, 0x03=torque, 0x05=MIT+gravity, 0x07=torque+gravity.
        Each arg must be a numpy array (or list) of 6 floats.
        dt_us and seq are auto-computed from wall-clock time between calls."""
    def set_motor_control_mode(
        self,
        joint_id: typing.SupportsIndex,
        mode: str | typing.SupportsIndex,
        timeout: typing.SupportsFloat = 0.5,
    ) -> bool:
        """Switch one arm joint motor control mode. mode may be 'mit', 'posvel', 'vel', 'hybrid' or integer 1..4. Returns True on firmware ACK."""
    def send_posvel_command(
        self,
        q: numpy.typing.ArrayLike,
        dq: numpy.typing.ArrayLike,
        enabled_mask: typing.SupportsIndex = 63,
    ) -> None:
        """Send a POSVEL command to joints selected by enabled_mask. Motors must already be switched to posvel mode."""
    def send_velocity_command(self, dq: numpy.typing.ArrayLike, enabled_mask: typing.SupportsIndex = 63) -> None:
        """Send a velocity command to joints selected by enabled_mask. Motors must already be switched to vel mode."""
    def send_hybrid_command(
        self,
        q: numpy.typing.ArrayLike,
        dq_limit: numpy.typing.ArrayLike,
        current_limit_norm: numpy.typing.ArrayLike,
        enabled_mask: typing.SupportsIndex = 63,
    ) -> None:
        """Send a HYBRID force-position command to joints selected by enabled_mask. q is rad, dq_limit is rad/s, current_limit_norm is 0..1."""
    def send_gripper_command(
        self,
        q: typing.SupportsFloat,
        dq: typing.SupportsFloat,
        tau: typing.SupportsFloat,
        kp: typing.SupportsFloat,
        kd: typing.SupportsFloat,
        control_mode: typing.SupportsIndex = 1,
    ) -> None:
        """Send a gripper command. No gravity compensation — pure MIT torque."""
    def emergency_stop(self) -> None:
        """Send an emergency stop (fire-and-forget)"""
    def get_arm_status(self) -> dict[str, typing.Any]:
        """Return latest cached ArmStatus as a dict with keys: mode, seq, timestamp_us, q, dq, tau"""
    def get_gripper_status(self) -> dict[str, typing.Any]:
        """Return latest cached GripperStatus as a dict with keys: q, dq, tau, temp_c, enabled"""
    def get_motor_feedback(self, timeout: typing.SupportsFloat = 0.5) -> dict[str, typing.Any]:
        """Request motor feedback from firmware (request-response, blocking). timeout in seconds."""
    def home_all(self, timeout: typing.SupportsFloat = 0.5) -> bool:
        """Request home-all. Returns True on ack. timeout in seconds."""
    def clear_faults(self, timeout: typing.SupportsFloat = 0.5) -> bool:
        """Clear all faults. Returns True on ack. timeout in seconds."""
    def set_zero(self, joint_id: typing.SupportsIndex, timeout: typing.SupportsFloat = 0.5) -> bool:
        """Set the current position of one joint (0..5) or gripper (6) as its zero point (DM 0xFE frame). Returns True on firmware ACK."""
