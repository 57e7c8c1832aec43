"""The movrek package's link helpers on the SDK's rules: whether the arm answered a motor
feedback request, against the virtual arm (movrek-sim)."""

import threading
import time

from movrek.firmware import MOTOR_COUNT
from movrek.telemetry import motor_feedback


def test_motor_feedback_is_the_answer(simulator, connect):
    arm = connect(simulator.device)
    feedback = motor_feedback(arm, 3.0)
    assert feedback is not None
    assert [motor["joint_id"] for motor in feedback["motors"]] == list(range(MOTOR_COUNT))
    # The same dictionary as the module's own request gives, temperatures and all.
    assert feedback.keys() == arm.get_motor_feedback(3.0).keys()
    assert feedback["motors"][0].keys() == arm.get_motor_feedback(3.0)["motors"][0].keys()


def test_motor_feedback_of_a_silent_arm_is_none_and_waits_without_the_interpreter_lock(start_simulator, connect):
    arm = connect(start_simulator("--silent").device)
    spins = 0
    stop = threading.Event()

    def spin():
        nonlocal spins
        while not stop.is_set():
            spins += 1
            time.sleep(0.001)

    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.05)
    before = spins
    assert motor_feedback(arm, 0.5) is None
    during = spins - before
    stop.set()
    spinner.join()
    # Holding the lock, the wait would let the other thread run only at its very start and end.
    assert during >= 10
