"""movrek record and plot against the virtual arm."""

import json
import re
import signal
import subprocess
import time

import pytest
from mcap.reader import make_reader
from rosbags.rosbag2 import Reader
from movrek.recording.firmware_mcap import read_messages
from movrek.stream import KINDS
from cli_run import GENEROUS_SECONDS, failure_line, movrek, running_movrek


def test_record_then_plot(start_simulator, tmp_path):
    rate_hz, seconds = 100, 3
    arm = start_simulator("--status-hz", str(rate_hz))
    folder = tmp_path / "run"
    result = movrek("record", str(folder), "--seconds", str(seconds), "--device", arm.device, "--json")
    assert result.returncode == 0, result
    summary = json.loads(result.stdout)

    with open(folder / "movrek.mcap", "rb") as stream:
        reader = make_reader(stream)
        channels = {c.topic: c for c in reader.get_summary().channels.values()}
        schemas = reader.get_summary().schemas
    assert {t: (c.message_encoding, schemas[c.schema_id].encoding) for t, c in channels.items()} == {
        f"/movrek/{kind}": ("cdr", "ros2msg") for kind in KINDS
    }
    found = read_messages(folder / "movrek.mcap", ["arm_status", "gripper_status"])
    arm_statuses = [m for _, m in found["arm_status"]]
    grippers = [m for _, m in found["gripper_status"]]
    assert len(arm_statuses) == summary["arm_status_messages"]
    assert 0.7 * rate_hz * seconds <= len(arm_statuses) <= 1.1 * rate_hz * seconds
    seqs = [s["seq"] for s in arm_statuses]
    assert seqs == sorted(set(seqs)), "each status once, in order"
    assert summary["missing"] == seqs[-1] - seqs[0] + 1 - len(seqs)
    assert (summary["lost"], summary["commands"]) == (0, 0)
    assert len(grippers) == summary["gripper_status_messages"] >= 1
    assert set(grippers[0]) == {"q", "dq", "tau", "temp_c", "enabled"}
    with Reader(folder) as bag:  # the same statuses, as ROS 2 reads them
        counts = {c.topic: c.msgcount for c in bag.connections}  # beside the arm's model (test_recording_model.py)
    assert (counts["/joint_states"], counts["/joint_command"]) == (len(seqs), 0)

    image = tmp_path / "run.png"
    result = movrek("plot", str(folder), "-o", str(image))
    assert result.returncode == 0, result
    assert result.stdout.startswith(f"{image}: {len(arm_statuses)} statuses over ")
    data = image.read_bytes()
    assert data.startswith(b"\x89PNG") and len(data) > 20_000  # three panels of axes, lines and labels


def test_ctrl_c_finishes_a_recording(simulator, tmp_path):
    folder = tmp_path / "run"
    with running_movrek("record", str(folder), "--seconds", "600", "--device", simulator.device,
                        stdout=subprocess.DEVNULL) as command:
        deadline = time.monotonic() + GENEROUS_SECONDS
        while not (folder / "movrek.mcap").exists():
            assert command.poll() is None and time.monotonic() < deadline, "the recording never started"
            time.sleep(0.05)
        time.sleep(0.5)
        command.send_signal(signal.SIGINT)
        assert command.wait(timeout=GENEROUS_SECONDS) == 130
        line = command.stderr.read()
    found = re.fullmatch(rf"movrek: interrupted; {folder}: (\d+) ArmStatus, \d+ GripperStatus and 0 command messages "
                         r"in [\d.]+ s \([\d.]+ statuses/s\), \d+ missing \(seq gaps\), 0 link losses\n", line)
    assert found, line
    with Reader(folder) as bag:
        assert {c.topic: c.msgcount for c in bag.connections}["/joint_states"] == int(found[1]) > 0


@pytest.mark.parametrize(
    "content, complaint",
    [
        (None, "No such file or directory"),
        (b"not a recording", "not a movrek recording"),
    ],
)
def test_plot_rejects_what_is_not_a_recording(tmp_path, content, complaint):
    recording = tmp_path / "bad.mcap"
    if content is not None:
        recording.write_bytes(content)
    assert complaint in failure_line(movrek("plot", str(recording), "-o", str(tmp_path / "bad.png")))
    assert not (tmp_path / "bad.png").exists()


@pytest.mark.parametrize("folder, complaint", [("missing/run", "No such file or directory"),
                                               (".", "already exists (give a new folder)")])
def test_record_needs_a_new_folder(simulator, tmp_path, folder, complaint):
    target = tmp_path / folder
    line = failure_line(movrek("record", str(target), "--seconds", "1", "--device", simulator.device))
    assert line == f"movrek: {target}: {complaint}"
