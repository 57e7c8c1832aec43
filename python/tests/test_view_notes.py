"""The notes a program gives LiveView beside the stream, built as their schemas say."""

import pytest

from movrek.connection import read_feedback
from movrek.view import NOTES, motors_note

JSON_TYPES = {"integer": int, "number": (int, float), "boolean": bool, "string": str}
MOTOR_FIELDS = NOTES["motors"]["properties"]["motors"]["items"]["properties"]


def test_the_motors_note_of_a_live_arm_has_each_field_of_its_schema(simulator, connect):
    arm = connect(simulator.device)
    try:
        feedback = read_feedback(arm, 2.0)
    finally:
        arm.disconnect()
    assert feedback is not None, "the virtual arm did not answer"
    motors = motors_note(feedback)["motors"]
    assert [motor["joint_id"] for motor in motors] == [record["joint_id"] for record in feedback]
    for motor in motors:
        assert set(motor) == set(MOTOR_FIELDS)
        for name, field in MOTOR_FIELDS.items():
            assert isinstance(motor[name], JSON_TYPES[field["type"]]), name


@pytest.mark.parametrize("enabled, shown", [(1, True), (0, False), (True, True)])
def test_the_motors_note_keeps_only_its_fields_and_shows_enabled_as_a_boolean(enabled, shown):
    record = {"joint_id": 3, "temp_c": 41.5, "device_status": 1, "enabled": enabled, "position": 0.2, "velocity": 0.0}
    assert motors_note([record]) == {"motors": [{"joint_id": 3, "temp_c": 41.5, "device_status": 1, "enabled": shown}]}
