"""The movrek package's link helpers on the SDK's rules, against the virtual arm (movrek-sim):
whether the arm answered a motor feedback request, and keeping the link across a pulled cable."""

import signal
import time

from movrek.firmware import MOTOR_COUNT
from movrek.connection import RECONNECT_AFTER_SECONDS, Link, motor_feedback
from movrek_testing.polling import wait_until
from movrek_testing.turns import other_thread_turns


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
    with other_thread_turns(pause=0.001) as turns:
        assert motor_feedback(arm, 0.5) is None
    # Holding the lock, the wait would let the other thread run only at its very start and end.
    assert turns.during >= 10


def next_change(link: Link, timeout: float) -> str | None:
    """Checks the link as a monitor's loop does until it reports a change."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        change = link.check()
        if change:
            return change
        time.sleep(0.01)
    return None


def test_link_reports_a_pulled_cable_once_and_reopens_the_port_a_period_later(start_simulator, connect, tmp_path):
    path = str(tmp_path / "arm")
    simulator = start_simulator("--link", path, "--status-hz", "100")
    arm = connect(path)
    assert wait_until(arm.is_connected)
    link = Link(arm)
    assert (link.check(), link.up, link.losses) == (None, True, 0)

    simulator.process.send_signal(signal.SIGUSR1)  # unplug
    assert next_change(link, 10.0) == "lost"
    assert (link.up, link.losses) == (False, 1)
    assert link.last_attempt == link.down_since  # no reopening yet
    assert link.check() is None, "a loss is reported once"

    simulator.process.send_signal(signal.SIGUSR1)  # plug back in: a new device behind the path
    assert next_change(link, 15.0) == "back"
    assert (link.up, link.losses) == (True, 1)
    assert link.last_attempt >= link.down_since + RECONNECT_AFTER_SECONDS
    assert link.check() is None


def test_movrek_telemetry_still_offers_the_connection_names():
    import movrek.connection
    import movrek.telemetry

    for name in ("Failure", "Link", "open_arm", "wait_until", "wait_for_live_status", "motor_feedback",
                 "LINK_WAIT_SECONDS", "STALE_STATUS_WAIT_SECONDS", "RECONNECT_AFTER_SECONDS"):
        assert getattr(movrek.telemetry, name) is getattr(movrek.connection, name), name
