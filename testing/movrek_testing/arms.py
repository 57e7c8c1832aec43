"""An Arm made ready for motion."""

from movrek.firmware import JOINT_COUNT, FirmwareMode

from .polling import wait_until


def controlled(arm):
    """A control session with the joints in MIT mode, as a runner needs."""
    assert arm.start_session(1.0)
    for joint in range(JOINT_COUNT):
        assert arm.set_motor_control_mode(joint, "mit", 1.0)
    assert wait_until(lambda: arm.get_arm_status()["mode"] == FirmwareMode.SESSION)
    return arm
