"""The live view (movrek.LiveView, movrek view) against the virtual arm, through a WebSocket
client that speaks Foxglove's protocol as the Foxglove app does."""

import json
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from movrek_testing.fake_arm import EMERGENCY_STOP, FakeArm
from movrek_testing.foxglove_client import FoxgloveClient
from movrek_testing.polling import wait_until
from movrek_testing.process_group import run_forking_program
from movrek_testing.simulator import installed_script

from movrek import LiveView, Runner, RunnerConfig
from movrek.firmware import FirmwareMode, firmware_mode_name
from movrek.stream import TelemetryReader
from movrek.recording.ros2_bag import JOINT_STATES_TOPIC as JOINT_STATES
from movrek.view import STOP_TOPIC, STOP_TOPICS, advertised_topics

RATE_HZ = 500
SECONDS = 10
GENEROUS_SECONDS = 60
LAYOUT = Path(__file__).resolve().parents[2] / "docs" / "movrek-live-view.layout.json"


class StatusWatcher(threading.Thread):
    """Another reader of the Arm's stream: each ArmStatus it received, by seq."""

    def __init__(self, arm) -> None:
        super().__init__()
        self.reader, self.statuses, self.stopped = TelemetryReader(arm), {}, threading.Event()

    def run(self) -> None:
        while not self.stopped.is_set():
            for row in self.reader.read(timeout=0.1).arm_status:
                self.statuses[int(row["seq"])] = row.copy()


def test_a_client_gets_every_status_decoded_with_the_advertised_schemas(start_simulator, connect):
    arm = connect(start_simulator("--status-hz", str(RATE_HZ)).device)
    assert wait_until(arm.is_connected)
    watcher = StatusWatcher(arm)
    watcher.start()
    topics = ["/joint_states", "/movrek/arm_status", "/movrek/state"]
    received: dict[str, list] = {topic: [] for topic in topics}
    try:
        with LiveView(arm, port=0) as view:
            client = FoxgloveClient(view.port)
            client.subscribe(topics)
            deadline = time.monotonic() + SECONDS
            settle_by = deadline + GENEROUS_SECONDS
            # Then until each status's three messages are in (they go out one after another), for a
            # while at most: a channel that lacks one fails below rather than waiting for ever.
            while time.monotonic() < deadline or (
                    len({len(messages) for messages in received.values()}) > 1 and time.monotonic() < settle_by):
                message = client.receive(timeout=GENEROUS_SECONDS)
                if message is None:
                    break
                received[message[0]].append(message[1:])
            client.close()
    finally:
        watcher.stopped.set()
        watcher.join()
    assert view.summary["dropped"] == 0 and view.summary["lost"] == 0
    # The three channels' subscriptions take effect one after another, so one may begin a status or
    # two later than another: compare the span of statuses all three carry (a status's messages
    # share its log time).
    assert all(received.values()), {topic: len(messages) for topic, messages in received.items()}
    first = max(messages[0][0] for messages in received.values())
    last = min(messages[-1][0] for messages in received.values())
    received = {topic: [m for m in messages if first <= m[0] <= last] for topic, messages in received.items()}

    statuses = [client.decode("/movrek/arm_status", payload) for _, payload in received["/movrek/arm_status"]]
    seqs = [status.seq for status in statuses]
    assert len(seqs) > RATE_HZ * SECONDS / 2  # most of the ten seconds, on a loaded machine too
    # Every status the Arm received in that span, each once, in order.
    assert seqs == [seq for seq in sorted(watcher.statuses) if seqs[0] <= seq <= seqs[-1]]
    for status in statuses:
        row = watcher.statuses[status.seq]
        assert (status.mode, status.timestamp_us) == (row["mode"], row["timestamp_us"])
        np.testing.assert_array_equal(status.q, row["q"])
        np.testing.assert_array_equal(status.tau, row["tau"])
        assert status.gripper.q == row["gripper"]["q"]

    # The joint states and the state channel: one message per status, the same statuses.
    states = [client.decode("/joint_states", payload) for _, payload in received["/joint_states"]]
    assert len(states) == len(statuses)
    for state, status, (log_time, _) in zip(states, statuses, received["/joint_states"]):
        assert state.name == [f"joint_{joint}" for joint in range(6)] + ["gripper"]
        assert state.position.tolist() == [*status.q.tolist(), status.gripper.q]
        assert state.header.stamp.sec * 1_000_000_000 + state.header.stamp.nanosec == log_time
    stamps = [log_time for log_time, _ in received["/joint_states"]]
    assert np.all(np.diff(stamps) > 0)  # the firmware's clock, mapped onto the host's
    assert abs(stamps[-1] - time.time_ns()) < GENEROUS_SECONDS * 1e9
    assert [client.decode("/movrek/state", payload)["seq"] for _, payload in received["/movrek/state"]] == seqs


def test_a_rate_sends_one_status_per_period(start_simulator, connect):
    """--rate 50 against 500 statuses a second: the first status of each 20 ms, no more."""
    arm = connect(start_simulator("--status-hz", str(RATE_HZ)).device)
    assert wait_until(arm.is_connected)
    with LiveView(arm, port=0, rate=50) as view:
        client = FoxgloveClient(view.port)
        client.subscribe(["/movrek/arm_status"])
        firmware_times = []
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            if message := client.receive(timeout=1.0):
                firmware_times.append(client.decode("/movrek/arm_status", message[2]).timestamp_us)
        client.close()
    assert len(firmware_times) > 50
    # At most one per 20 ms of the firmware's time, and about one in each (a loaded machine may
    # delay a status into the next period now and then).
    span_ms = (firmware_times[-1] - firmware_times[0]) / 1000
    assert span_ms / 20 * 0.8 <= len(firmware_times) - 1 <= span_ms / 20 + 2
    assert np.percentile(np.diff(firmware_times) / 1000, 50) == pytest.approx(20, abs=2)


@pytest.mark.parametrize("allowed", [True, False], ids=["allowed", "refused"])
def test_a_client_published_stop_reaches_the_arm_only_when_allowed(simulator, connect, allowed):
    arm = connect(simulator.device)
    assert wait_until(arm.is_connected)
    with LiveView(arm, port=0, allow_stop=allowed) as view:
        client = FoxgloveClient(view.port)
        client.wait_for_channels(advertised_topics())
        assert ("clientPublish" in client.server_info["capabilities"]) == allowed
        client.publish(STOP_TOPIC, b"{}")
        stopped = wait_until(lambda: arm.get_arm_status()["mode"] == FirmwareMode.EMERGENCY_STOP,
                             timeout=10 if allowed else 2)
        client.close()
    assert stopped == allowed
    assert view.summary["stop_requests"] == int(allowed)


def statuses_until(client: FoxgloveClient, part: str, timeout: float = 10) -> list[str]:
    """The server's status messages, read until one holds `part` (or `timeout`)."""
    deadline = time.monotonic() + timeout
    while not any(part in status["message"] for status in client.statuses) and time.monotonic() < deadline:
        client.receive(0.1)
    return [status["message"] for status in client.statuses]


# The arm behind the view: the virtual arm, which stops, and a firmware the test plays, which
# takes the stop but never reports it (its statuses stay in the control session).
OUTCOMES = {
    "reported": (True, "emergency stop reported by the arm "),
    "not reported": (False, "the arm did not report an emergency stop within 1 s of client "),
}


@pytest.mark.parametrize("channel", STOP_TOPICS)
@pytest.mark.parametrize("stops, outcome", OUTCOMES.values(), ids=list(OUTCOMES))
def test_a_stop_on_either_name_is_relayed_logged_and_its_outcome_told(start_simulator, connect, capfd, channel,
                                                                       stops, outcome):
    """The bare name, and the one a user types beside the advertised channels, which all start with '/'."""
    fake = None if stops else FakeArm().start()
    try:
        if fake is not None:
            fake.stream(500)
        arm = connect(start_simulator().device if stops else fake.device)
        with LiveView(arm, port=0, allow_stop=True) as view:
            client = FoxgloveClient(view.port)
            client.wait_for_channels(advertised_topics())
            client.publish(channel, b"{}")
            messages = statuses_until(client, outcome)
            client.close()
        if fake is not None:
            assert wait_until(lambda: fake.frames(EMERGENCY_STOP)), "the stop never reached the firmware"
    finally:
        if fake is not None:
            fake.close()
    assert view.summary["stop_requests"] == 1
    assert any(re.fullmatch(f"emergency stop requested by client \\d+ on {channel}", m) for m in messages), messages
    assert any(m.startswith(outcome) for m in messages), messages
    logged = capfd.readouterr().err
    assert all(f"movrek view: {m}" in logged for m in messages), logged


def test_a_message_on_another_channel_is_answered_not_taken(simulator, connect):
    """/movrek/emergency_stop is the server's own channel of the stops the arm received."""
    arm = connect(simulator.device)
    with LiveView(arm, port=0, allow_stop=True) as view:
        client = FoxgloveClient(view.port)
        client.wait_for_channels(advertised_topics())
        client.publish("/movrek/emergency_stop", b"{}")
        messages = statuses_until(client, "was not taken")
        stopped = wait_until(lambda: arm.get_arm_status()["mode"] == FirmwareMode.EMERGENCY_STOP, timeout=1)
        client.close()
    assert re.fullmatch(r"client \d+'s message on /movrek/emergency_stop was not taken: stops go on "
                        r"emergency_stop or /emergency_stop", messages[-1]), messages
    assert not stopped
    assert view.summary["stop_requests"] == 0


def test_the_status_of_a_motion_given_to_the_view_goes_out(simulator, connect):
    arm = connect(simulator.device)
    assert arm.start_session(1.0)
    for joint in range(6):
        assert arm.set_motor_control_mode(joint, "mit", 1.0)
    assert wait_until(lambda: arm.get_arm_status()["mode"] == FirmwareMode.SESSION)
    config = RunnerConfig()
    config.limits.link_timeout = 1.0  # patient with telemetry on a loaded machine
    with Runner(arm, config) as runner, LiveView(arm, port=0, motion=runner) as view:
        client = FoxgloveClient(view.port)
        client.subscribe(["/movrek/motion"])
        runner.move_to([0.2, 0.1, -0.1, 0.0, 0.1, 0.0], 1.0)
        runner.wait()
        states = []
        while "done" not in states:
            message = client.receive(timeout=GENEROUS_SECONDS)
            assert message, f"no motion status after {states}"
            motion = client.decode("/movrek/motion", message[2])
            assert len(motion["tracking_error"]) == 6 and 0 <= motion["progress"] <= 1
            states.append(motion["state"])
        client.close()
    assert motion == {**motion, "progress": 1.0, "duration_s": 1.0}
    arm.disconnect()


def test_the_layout_names_only_channels_the_view_advertises():
    layout = json.loads(LAYOUT.read_text())
    named = set()
    for panel in layout["configById"].values():
        image = panel.get("imageMode", {}).get("imageTopic", "")
        for path in [item["value"] for item in panel.get("paths", [])] + [panel.get("topicPath", ""), image]:
            if path:
                named.add(re.match(r"/[\w/]+?(?=\.|$)", path).group())
        named |= set(panel.get("topics", {}))
    # The image panel shows the camera named front (the virtual arm's), served with --camera front=...
    assert "/camera/front/image/compressed" in named
    assert named and named <= set(advertised_topics(["front"]))
    # The arm in 3D: its URDF, the asset the view serves, placed by the view's /tf from the base.
    from movrek.view import URDF_URL

    (panel,) = [config for name, config in layout["configById"].items() if name.startswith("3D!")]
    (urdf,) = [layer for layer in panel["layers"].values() if layer["layerId"] == "foxglove.Urdf"]
    assert (urdf["sourceType"], urdf["url"]) == ("url", URDF_URL)
    assert panel["followTfFrame"] == "base_link" and "/tf" in panel["topics"]
    assert "3D!arm" in json.dumps(layout["layout"])
    # Commanded beside measured for every joint.
    for joint in range(6):
        assert any(f"/movrek/arm_status.q[{joint}]" in str(panel) and f"_command.q[{joint}]" in str(panel)
                   for panel in layout["configById"].values())


def read_until(process: subprocess.Popen, pattern: str, timeout: float = GENEROUS_SECONDS) -> re.Match:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if match := re.search(pattern, line):
            return match
        if not line:
            break
    pytest.fail(f"movrek view printed no line matching {pattern!r}")


def test_movrek_view_serves_the_motors_and_rides_out_a_pulled_cable(start_simulator, tmp_path):
    link = str(tmp_path / "arm")
    arm = start_simulator("--link", link, "--status-hz", "100")
    view = subprocess.Popen([installed_script("movrek", "MOVREK_CLI"), "view", "--device", link, "--port", "0",
                             "--seconds", str(GENEROUS_SECONDS)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(read_until(view, r"serving ws://127\.0\.0\.1:(\d+)").group(1))
        client = FoxgloveClient(port)
        client.subscribe(["/movrek/link", "/movrek/arm_status", "/movrek/motors"])

        def next_on(topic: str, wanted=lambda message: True):
            deadline = time.monotonic() + GENEROUS_SECONDS
            while time.monotonic() < deadline:
                if (message := client.receive(timeout=1.0)) and message[0] == topic:
                    if wanted(decoded := client.decode(topic, message[2])):
                        return decoded
            pytest.fail(f"nothing on {topic}")

        # The motors' feedback, polled once a second: every motor, with its temperature.
        motors = next_on("/movrek/motors")["motors"]
        assert [motor["joint_id"] for motor in motors] == list(range(7))
        assert all(motor["temp_c"] > 0 for motor in motors)
        before = next_on("/movrek/arm_status").seq
        arm.process.send_signal(signal.SIGUSR1)  # unplug
        # (The note of the link's start may come first, when the client subscribed before it went out.)
        assert next_on("/movrek/link", lambda link: not link["up"]) == {"up": False, "device": link}
        arm.process.send_signal(signal.SIGUSR1)  # plug back in: a new device behind the link
        assert next_on("/movrek/link") == {"up": True, "device": link}
        assert next_on("/movrek/arm_status").seq > before  # statuses resume
        client.close()
    finally:
        view.send_signal(signal.SIGINT)
        view.wait(timeout=GENEROUS_SECONDS)
        view.stdout.close()
    assert view.returncode == 128 + signal.SIGINT


FORKING_PROGRAM = """
import gc, os, sys
import movrek, movrek_usb

config = movrek_usb.Config()
config.device = sys.argv[1]
arm = movrek_usb.Arm(config)
assert arm.connect()
view = movrek.LiveView(arm, port=0, allow_stop=True)
child = os.fork()
if child == 0:
    with view:  # the child's copy: leaving the block touches nothing
        pass
    del view  # nor does dropping it join the parent's threads
    gc.collect()
    os._exit(0)
assert os.waitpid(child, 0)[1] == 0
print("parent served", view.close()["statuses"] > 0, flush=True)
"""


def test_a_forked_childs_copy_neither_hangs_nor_holds_up_the_view(simulator):
    program = run_forking_program(FORKING_PROGRAM, simulator.device)
    assert (program.returncode, program.stdout) == (0, "parent served True\n"), program.stderr


EXITING_PROGRAM = """
import sys
import movrek, movrek_usb

config = movrek_usb.Config()
config.device = sys.argv[1]
arm = movrek_usb.Arm(config)
assert arm.connect()
view = movrek.LiveView(arm, port=0, allow_stop=True)  # never closed: the program just ends
print("served", flush=True)
"""


def test_a_program_with_a_stop_enabled_view_exits_without_closing_it(simulator):
    program = run_forking_program(EXITING_PROGRAM, simulator.device)
    assert (program.returncode, program.stdout) == (0, "served\n"), program.stderr


def test_a_client_that_subscribes_later_gets_the_latest_note_at_once(simulator, connect):
    """The link changes seldom: a client that connects after its note still sees it."""
    arm = connect(simulator.device)
    assert wait_until(arm.is_connected)
    with LiveView(arm, port=0) as view:
        early = FoxgloveClient(view.port)
        early.subscribe(["/movrek/state", "/movrek/link"])
        assert view.note("link", {"up": False, "device": "first"})
        assert view.note("link", {"up": True, "device": "latest"})
        seen: dict[str, list] = {"/movrek/state": [], "/movrek/link": []}
        while not seen["/movrek/state"] or {"up": True, "device": "latest"} not in seen["/movrek/link"]:
            message = early.receive(timeout=GENEROUS_SECONDS)
            assert message, seen
            seen[message[0]].append(early.decode(message[0], message[2]))
        # The state names the firmware mode beside its number.
        assert all(state["mode_name"] == firmware_mode_name(state["mode"]) for state in seen["/movrek/state"])
        assert seen["/movrek/state"][-1]["mode_name"] == "idle"
        late = FoxgloveClient(view.port)
        late.subscribe(["/movrek/link"])
        message = late.receive(timeout=GENEROUS_SECONDS)
        assert message and late.decode("/movrek/link", message[2]) == {"up": True, "device": "latest"}
        early.close()
        late.close()


def split_shares(node, configs, left=0.0, top=0.0, width=1.0, height=1.0):
    """Each panel's share of the window, (width, height), as Foxglove lays out nested splits: the
    first child takes splitPercentage of its parent (half when it is not given). A tab panel's
    tabs each fill the whole of it (its tab bar aside)."""
    if isinstance(node, str):
        if node.startswith("Tab!"):
            return {name: share for tab in configs[node]["tabs"]
                    for name, share in split_shares(tab["layout"], configs, left, top, width, height).items()}
        return {node: (width, height)}
    share = node.get("splitPercentage", 50) / 100
    if node["direction"] == "row":
        return {**split_shares(node["first"], configs, left, top, width * share, height),
                **split_shares(node["second"], configs, left + width * share, top, width * (1 - share), height)}
    return {**split_shares(node["first"], configs, left, top, width, height * share),
            **split_shares(node["second"], configs, left, top + height * share, width, height * (1 - share))}


def test_the_layout_gives_every_panel_a_fair_share_of_the_window():
    layout = json.loads(LAYOUT.read_text())
    shares = split_shares(layout["layout"], layout["configById"])
    assert set(shares) == {name for name in layout["configById"] if not name.startswith("Tab!")}
    # One side, the whole height: the arm in 3D, wide enough to see it move and taller than half,
    # above the camera's image (a third of the height at least: the rows' floor). The plots and the
    # state panels, which fill their floors exactly, share the rest of the width by their rule.
    arm_width, arm_height = shares.pop("3D!arm")
    image_width, image_height = shares.pop("Image!front")
    assert arm_width >= 0.25 - 1e-3 and arm_height >= 0.5 and image_width == arm_width, shares
    assert image_height >= 1 / 3 - 1e-3 and abs(arm_height + image_height - 1) < 1e-9, shares
    rest = 1 - arm_width
    # Three rows: the joints' plots three to a row, the gripper's and the state panels five.
    assert all(width / rest >= 0.2 - 1e-3 and height >= 1 / 3 - 1e-3 for width, height in shares.values()), shares
    assert all(shares[f"Plot!{plot}{joint}"][0] / rest >= 1 / 3 - 1e-3 for joint in range(6) for plot in ("joint", "contact"))


def test_the_urdf_is_an_asset_and_the_links_are_placed_by_the_model(simulator, connect):
    from movrek.cartesian import description_file, load_model
    from movrek.view import TF_TOPIC, URDF_URL

    arm = connect(simulator.device)
    assert wait_until(arm.is_connected)
    model = load_model()
    with LiveView(arm, port=0) as view:
        client = FoxgloveClient(view.port)
        client.wait_for_channels(advertised_topics())
        assert "assets" in client.server_info["capabilities"]
        with open(description_file("movrek_arm.urdf"), "rb") as urdf:
            assert client.fetch_asset(URDF_URL) == (0, urdf.read())
        assert client.fetch_asset("package://elsewhere/arm.urdf", request_id=2)[0] == 1
        client.subscribe([TF_TOPIC, JOINT_STATES])
        frames, states = [], {}
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            if message := client.receive(timeout=1.0):
                topic, log_time, payload = message
                if topic == TF_TOPIC:
                    frames.append((log_time, client.decode(topic, payload)))
                else:
                    states[log_time] = client.decode(topic, payload)
        client.close()
    assert len(frames) > 30  # one per pump batch, every 20 ms
    checked = 0
    for log_time, message in frames:
        if (state := states.get(log_time)) is None:
            continue
        by_child = {t["child_frame_id"]: t for t in message["transforms"]}
        assert set(by_child) == set(model.frame_names[1:])
        expected = model.link_poses(state.position[:6], state.position[6])
        for name, pose in zip(model.frame_names[1:], expected):
            t = by_child[name]["translation"]
            assert np.allclose([t["x"], t["y"], t["z"]], pose.position, atol=1e-6), name
        checked += 1
    assert checked > 0.9 * len(frames)


def test_a_camera_s_frames_are_served_as_compressed_images_stamped_at_capture(simulator, connect):
    import cv2

    from movrek.cameras.sources import read_counter

    arm = connect(simulator.device)
    topics = ["/camera/front/image/compressed", "/camera/front/camera_info"]
    received: dict[str, list] = {topic: [] for topic in topics}
    with LiveView(arm, port=0, cameras={"front": "synthetic:30?size=160x120"}) as view:
        client = FoxgloveClient(view.port)
        client.wait_for_channels(topics)
        client.subscribe(topics)
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            message = client.receive(timeout=GENEROUS_SECONDS)
            if message is None:
                break
            received[message[0]].append(message[1:])
        client.close()
    images = [(log_time, client.decode(topics[0], payload)) for log_time, payload in received[topics[0]]]
    infos = [client.decode(topics[1], payload) for _, payload in received[topics[1]]]
    assert len(images) > 20 and {(info.width, info.height) for info in infos} == {(160, 120)}
    numbers = [read_counter(cv2.imdecode(np.frombuffer(bytes(image.data), np.uint8), cv2.IMREAD_COLOR))
               for _, image in images]
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))  # each once, in order
    stamps = [image.header.stamp.sec * 10**9 + image.header.stamp.nanosec for _, image in images]
    assert stamps == [log_time for log_time, _ in images]
    assert np.allclose(np.diff(stamps), 1e9 / 30, atol=1e6)  # the capture instants, not the arrivals
    assert view.summary["cameras"]["front"]["dropped"] == 0
    arm.disconnect()


@pytest.mark.parametrize("camera, ends", [
    ("f=synthetic:10?size=64x48", r"; camera f: (\d+) frames, 0 dropped, 0 duplicated\n"),
    ("f=v4l2:/dev/no-such-video", None),
])
def test_movrek_view_serves_cameras_and_names_one_that_cannot_open(simulator, camera, ends):
    from cli_run import failure_line, movrek

    result = movrek("view", "--device", simulator.device, "--port", "0", "--seconds", "2", "--camera", camera)
    if ends is None:
        assert failure_line(result) == "movrek: camera v4l2:/dev/no-such-video: cannot open /dev/no-such-video"
        return
    assert result.returncode == 0, result.stderr
    found = re.search(ends, result.stdout)
    assert found and int(found.group(1)) >= 10, result.stdout
