"""Where the contact monitor's estimates are seen: a recording's ROS 2 bag (/external_effort and
/contact_state, read back by rosbags) and its readers, the live view (/movrek/contact beside the
statuses, the bag's topics, the layout's plots) and `movrek monitor` (its counts, --once,
--duration, --json) against the physical virtual arm pushed by its virtual hand."""

import json
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
from movrek_testing.foxglove_client import FoxgloveClient
from movrek_testing.recordings import timed, write_recording
from movrek_testing.simulator import installed_script
from rosbags.rosbag2 import Reader
from rosbags.typesys import Stores, get_typestore

from movrek import LiveView, contact
from movrek.commands.monitor import ContactWatch
from movrek.firmware import JOINT_COUNT
from movrek.recording import ros2_bag
from movrek.recording.episode import read_episode
from movrek.recording.firmware_mcap import read_folder
from movrek.recording.recover import recover
from movrek.stream import KINDS

TYPESTORE = get_typestore(Stores.ROS2_JAZZY)
MS = 1_000_000
T0 = 1_700_000_000_000_000_000
GENEROUS_SECONDS = 60
LAYOUT = Path(__file__).resolve().parents[2] / "docs" / "movrek-live-view.layout.json"
LOWER = np.array([0.75, 1.3, 0.75, 0.6, 0.6, 0.6], np.float32)
UPPER = np.array([1.2, 1.5, 1.2, 1.0, 1.0, 1.0], np.float32)

# Estimates and what each joint's state is: (torques, contact mask, collision mask, levels).
ESTIMATES = [
    ([0.1, -0.2, 0.0, 0.05, 0.0, 0.0], 0b000000, 0b000000, [0, 0, 0, 0, 0, 0]),
    ([0.9, -0.2, 0.0, 0.05, 0.0, 0.0], 0b000001, 0b000000, [1, 0, 0, 0, 0, 0]),
    ([1.4, -1.6, 0.0, 0.05, 0.0, 0.7], 0b100000, 0b000011, [2, 2, 0, 0, 0, 1]),
    ([-3.25, 0.0, 0.0, 0.0, 0.0, 0.0], 0b000000, 0b000001, [2, 0, 0, 0, 0, 0]),
]


def estimates(times_ms) -> np.ndarray:
    torques = np.array([torque for torque, *_ in ESTIMATES], np.float32)
    return timed("contact_estimate", T0 + np.asarray(times_ms) * MS, status_number=np.arange(1, len(ESTIMATES) + 1),
                 timestamp_us=np.arange(len(ESTIMATES)) * 2000, external_torque=torques, lower=LOWER, upper=UPPER,
                 contact_mask=[m for _, m, _, _ in ESTIMATES], collision_mask=[m for *_, m, _ in ESTIMATES])


def statuses(times_ms) -> np.ndarray:
    times_ms = np.asarray(times_ms)
    return timed("arm_status", T0 + times_ms * MS, mode=1, q=np.outer(times_ms / 1000, np.ones(JOINT_COUNT)))


@pytest.fixture
def recording(tmp_path) -> Path:
    """Statuses and MIT commands every 10 ms for 0.5 s, and the estimates of ESTIMATES 2 ms after
    the first statuses."""
    times = np.arange(0, 501, 10)
    mit = timed("mit_command", T0 + times * MS, q=np.zeros((len(times), JOINT_COUNT)), kp=40)
    return write_recording(tmp_path / "run", statuses(times), mit, estimates(2 + 10 * np.arange(len(ESTIMATES))))


def bag_messages(folder: Path) -> dict[str, list]:
    found: dict[str, list] = {}
    with Reader(folder) as reader:
        for connection, timestamp, data in reader.messages():
            found.setdefault(connection.topic, []).append((timestamp, TYPESTORE.deserialize_cdr(data, connection.msgtype)))
    return found


def test_the_contact_state_type_is_ros2s():
    definition, _ = TYPESTORE.generate_msgdef(ros2_bag.DIAGNOSTIC_ARRAY_TYPE, ros_version=2)
    assert ros2_bag.DIAGNOSTIC_ARRAY_DEFINITION == definition
    assert ros2_bag.DIAGNOSTIC_ARRAY_HASH == TYPESTORE.hash_rihs01(ros2_bag.DIAGNOSTIC_ARRAY_TYPE)


def test_the_bag_holds_each_estimate_as_external_efforts_and_a_contact_state(recording):
    found = bag_messages(recording)
    efforts, states = found["/external_effort"], found["/contact_state"]
    assert len(efforts) == len(states) == len(ESTIMATES)
    for (stamp, effort), (state_stamp, state), (torques, _, _, levels), i in zip(
            efforts, states, ESTIMATES, range(len(ESTIMATES))):
        # Stamped as every record of the bag: when the host made it, on the writer's clock.
        assert stamp == state_stamp == T0 + (2 + 10 * i) * MS
        assert effort.header.stamp.sec * 1_000_000_000 + effort.header.stamp.nanosec == stamp
        assert effort.name == [f"joint_{j}" for j in range(JOINT_COUNT)]
        assert effort.position.size == 0 and effort.velocity.size == 0
        assert effort.effort.tolist() == np.asarray(torques, np.float32).astype(float).tolist()
        assert [status.name for status in state.status] == [f"contact joint_{j}" for j in range(JOINT_COUNT)]
        assert [status.level for status in state.status] == levels
        assert [status.message for status in state.status] == [["none", "contact", "collision"][lv] for lv in levels]
        for joint, status in enumerate(state.status):
            values = {entry.key: entry.value for entry in status.values}
            assert values == {"estimate": f"{torques[joint]:.2f}", "lower": f"{LOWER[joint]:.2f}",
                              "upper": f"{UPPER[joint]:.2f}"}
    with Reader(recording) as reader:
        offered = {c.topic: c.ext.offered_qos_profiles[0].reliability.name for c in reader.connections}
    assert offered["/external_effort"] == offered["/contact_state"] == offered["/joint_states"] == "RELIABLE"


def test_the_readers_take_a_recording_with_estimates(recording):
    """movrek.mcap keeps every field; an episode is read as without them; recover rewrites the
    metadata with the contact topics counted."""
    [(_, first), *_] = read_folder(recording, ["contact_estimate"])["contact_estimate"]
    assert first["external_torque"] == pytest.approx(ESTIMATES[0][0]) and first["upper"] == pytest.approx(UPPER)
    episode = read_episode(recording, fps=10)
    assert len(episode) == 6 and episode.start_ns == T0
    (recording / "metadata.yaml").unlink()
    assert recover(recording) == [f"{recording / 'metadata.yaml'}: written (163 messages)"]
    with Reader(recording) as reader:
        counts = {c.topic: c.msgcount for c in reader.connections}
    # Statuses 10 ms apart: each begins a /tf period of its own.
    assert counts == {"/joint_states": 51, "/joint_command": 51, "/external_effort": 4, "/contact_state": 4,
                      "/robot_description": 1, "/tf_static": 1, "/tf": 51}


@pytest.mark.parametrize("masks, contacts, collisions", [
    ([], [0] * 6, [0] * 6),
    ([(0, 0)] * 5, [0] * 6, [0] * 6),
    # One contact on joint 0, held for three estimates: counted once, where it began.
    ([(0, 0), (1, 0), (1, 0), (1, 0), (0, 0)], [1, 0, 0, 0, 0, 0], [0] * 6),
    # A contact that becomes a collision: one of each; the collision's end and return is a second.
    ([(1, 0), (0, 1), (0, 0), (0, 1)], [2, 0, 0, 0, 0, 0], [2, 0, 0, 0, 0, 0]),
    # Joints counted apart; a joint flagged through a batch's edge is not counted again.
    ([(0b10, 0), (0b10, 0b100000)], [0, 1, 0, 0, 0, 1], [0, 0, 0, 0, 0, 1]),
])
def test_contacts_and_collisions_are_counted_where_they_begin(masks, contacts, collisions):
    dtype = KINDS["contact_estimate"][1]
    watch = ContactWatch()
    for start in range(0, len(masks), 2):  # in batches of two
        rows = np.zeros(len(masks[start:start + 2]), dtype)
        rows["contact_mask"], rows["collision_mask"] = zip(*masks[start:start + 2]) if len(rows) else ((), ())
        rows["external_torque"][:, 5] = start + 1.0
        watch.add(rows)
    assert watch.contacts.tolist() == contacts and watch.collisions.tolist() == collisions
    assert watch.estimates == len(masks)
    assert watch.peak[5] == (max(range(0, len(masks), 2)) + 1 if masks else 0)  # the largest of every batch


def test_the_layout_plots_each_joint_against_its_thresholds():
    configs = json.loads(LAYOUT.read_text())["configById"]
    for joint in range(JOINT_COUNT):
        paths = {path["value"] for path in configs[f"Plot!contact{joint}"]["paths"]}
        assert paths == {f"/movrek/contact.joints[{joint}].{field}" for field in ("size", "lower", "upper")}
    tabs = [tab["title"] for tab in configs["Tab!joints"]["tabs"]]
    assert tabs == ["positions", "contact"]


def push(hand: Path, force: float, seconds: float) -> None:
    with open(hand, "w") as fifo:
        fifo.write(f"push forearm_link 0,{force},0 {seconds}\n")


@pytest.fixture
def pushed(start_simulator, tmp_path):
    """The physical virtual arm with a hand to push it, and that hand's FIFO."""
    hand = tmp_path / "hand"
    return start_simulator("--hand", str(hand)), hand


# 60 N sideways on the forearm of the arm where it starts: about 3 N·m on joint 0, a collision.
PUSH_N = 60.0


def test_the_live_view_serves_each_estimate_beside_its_status(pushed, connect):
    simulator, hand = pushed
    arm = connect(simulator.device)
    monitor = contact.start_contact_monitor(arm)
    assert monitor is not None
    topics = ["/movrek/contact", "/movrek/arm_status", ros2_bag.EXTERNAL_EFFORT_TOPIC]
    received: dict[str, list] = {topic: [] for topic in topics}
    try:
        with LiveView(arm, port=0) as view:
            client = FoxgloveClient(view.port)
            client.subscribe(topics)
            time.sleep(0.5)
            push(hand, PUSH_N, 0.3)
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline and (message := client.receive(timeout=GENEROUS_SECONDS)):
                received[message[0]].append(message[1:])
            client.close()
    finally:
        monitor.close()
        arm.disconnect()
    contacts = [(log_time, client.decode("/movrek/contact", payload)) for log_time, payload in received["/movrek/contact"]]
    assert len(contacts) > 500
    status_times = np.array(sorted(log_time for log_time, _ in received["/movrek/arm_status"]))
    # Each estimate at its status's instant (statuses are 2 ms apart), where both channels were
    # received: the subscriptions begin apart, and a loaded view may skip a few statuses.
    times = np.array([log_time for log_time, _ in contacts])
    times = times[(times >= status_times[0]) & (times <= status_times[-1])]
    nearest = np.abs(status_times[np.clip(np.searchsorted(status_times, times), 0, len(status_times) - 1)] - times)
    assert len(times) > 400 and np.median(nearest) == 0
    joints = [message["joints"] for _, message in contacts]
    assert all(len(each) == JOINT_COUNT for each in joints)
    assert joints[0][0]["lower"] == pytest.approx(0.75) and joints[0][0]["upper"] == pytest.approx(1.2)
    hit = max(joints, key=lambda each: each[0]["size"])
    assert hit[0]["size"] == pytest.approx(abs(hit[0]["estimate"])) and hit[0]["size"] > 2 * hit[0]["upper"]
    assert hit[0]["state"] == "collision" and {each["state"] for each in joints[0]} == {"none"}
    efforts = [TYPESTORE.deserialize_cdr(payload, ros2_bag.JOINT_STATE_TYPE)
               for _, payload in received[ros2_bag.EXTERNAL_EFFORT_TOPIC]]
    # Its subscription may begin a few estimates after /movrek/contact's; the push is well inside both.
    assert len(efforts) > 500 and max(abs(e.effort[0]) for e in efforts) == pytest.approx(hit[0]["size"])


def movrek(*args: str, timeout: float = GENEROUS_SECONDS) -> subprocess.CompletedProcess:
    return subprocess.run([installed_script("movrek", "MOVREK_CLI"), *args], capture_output=True, text=True,
                          timeout=timeout)


def test_monitor_once_shows_the_thresholds_at_rest(simulator, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    result = movrek("monitor", "--device", simulator.device, "--once", "--json")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["contact_detection"] is True and report["estimates"] == 1
    assert [row["state"] for row in report["joints"]] == ["none"] * JOINT_COUNT
    assert [row["lower_nm"] for row in report["joints"]] == pytest.approx(LOWER.tolist())
    assert [row["upper_nm"] for row in report["joints"]] == pytest.approx(UPPER.tolist())
    table = movrek("monitor", "--device", simulator.device, "--once")
    assert table.stdout.startswith(f"{simulator.device}: contact none, contacts 0, collisions 0\n"), table.stdout
    assert "joint 1      0.00   1.30   1.50  none" in table.stdout.replace("-0.00", " 0.00")


@pytest.mark.parametrize("options, says", [
    (["--no-contact"], ""),
    (["--contact-thresholds", "MISSING"], "monitor refused: contact thresholds"),
])
def test_monitor_without_detection_says_so(simulator, tmp_path, options, says):
    options = [str(tmp_path / "none.txt") if option == "MISSING" else option for option in options]
    result = movrek("monitor", "--device", simulator.device, "--once", "--json", *options)
    if says:
        assert result.returncode != 0 and says in result.stderr
    else:
        assert result.returncode == 0 and json.loads(result.stdout)["contact_detection"] is False


def test_monitor_counts_a_push_over_its_duration(pushed, tmp_path, monkeypatch):
    simulator, hand = pushed
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    command = subprocess.Popen([installed_script("movrek", "MOVREK_CLI"), "monitor", "--device", simulator.device,
                                "--duration", "4", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(2.0)  # the monitor has settled and is watching
    push(hand, PUSH_N, 0.3)
    out, err = command.communicate(timeout=GENEROUS_SECONDS)
    assert command.returncode == 0, err
    report = json.loads(out)
    joints = report["joints"]
    assert report["estimates"] > 1000
    assert joints[0]["collisions"] == 1 and joints[0]["contacts"] == 1, joints[0]
    assert joints[0]["peak_nm"] > 2 * joints[0]["upper_nm"]
    assert joints[0]["state"] == "none"  # the push is long over
    # The other joints saw less than joint 0 and no collision.
    assert all(row["collisions"] == 0 and row["peak_nm"] < joints[0]["peak_nm"] for row in joints[1:])


def test_monitor_plain_lines_carry_the_contact_state(simulator, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    result = movrek("monitor", "--device", simulator.device, "--plain", "--duration", "2.5")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) >= 2 and all(line.endswith("| contact none, contacts 0, collisions 0") for line in lines), lines


def test_movrek_view_runs_the_monitor_and_serves_its_estimates(simulator, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    view = subprocess.Popen([installed_script("movrek", "MOVREK_CLI"), "view", "--device", simulator.device, "--port",
                             "0", "--seconds", str(GENEROUS_SECONDS)], stdout=subprocess.PIPE, text=True)
    try:
        line = view.stdout.readline()
        assert line.startswith("serving ws://127.0.0.1:"), line
        client = FoxgloveClient(int(line.split(":")[2].split()[0]))
        client.subscribe(["/movrek/contact"])
        message = client.receive(timeout=GENEROUS_SECONDS)
        assert message and message[0] == "/movrek/contact"
        joints = client.decode("/movrek/contact", message[2])["joints"]
        assert [joint["upper"] for joint in joints] == pytest.approx(UPPER.tolist())
        assert {joint["state"] for joint in joints} == {"none"}
        client.close()
    finally:
        view.terminate()
        view.wait(timeout=GENEROUS_SECONDS)
        view.stdout.close()
