"""An Arm made ready for motion, in this process or in a child process a test interrupts."""

import json
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

from movrek.firmware import JOINT_COUNT, FirmwareMode

from .polling import wait_until

GENEROUS_SECONDS = 60


def controlled(arm):
    """A control session with the joints in MIT mode, as a runner needs."""
    assert arm.start_session(1.0)
    for joint in range(JOINT_COUNT):
        assert arm.set_motor_control_mode(joint, "mit", 1.0)
    assert wait_until(lambda: arm.get_arm_status()["mode"] == FirmwareMode.SESSION)
    return arm


# The start of a program run as a child process: an Arm on the device named by its first argument,
# in a control session with the joints in MIT mode.
CONTROLLED_ARM_PROGRAM = textwrap.dedent(
    """\
    import sys
    import movrek_usb

    config = movrek_usb.Config()
    config.device = sys.argv[1]
    arm = movrek_usb.Arm(config)
    arm.connect()
    arm.start_session(1.0)
    for joint in range(6):
        arm.set_motor_control_mode(joint, "mit", 1.0)
    """
)


def interrupted(body: str, device: str, folder: Path, ready: str, after_seconds: float) -> dict:
    """Runs CONTROLLED_ARM_PROGRAM followed by `body` as a child process on `device`; once it prints
    the line `ready`, waits `after_seconds` and presses Ctrl-C (SIGINT). Returns the JSON object
    the program then prints; it must exit with status 0."""
    program = folder / "interrupted.py"
    program.write_text(CONTROLLED_ARM_PROGRAM + textwrap.dedent(body))
    child = subprocess.Popen([sys.executable, str(program), device], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == ready + "\n"
        time.sleep(after_seconds)
        child.send_signal(signal.SIGINT)
        report = json.loads(child.stdout.readline())
        assert child.wait(timeout=GENEROUS_SECONDS) == 0
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    return report
