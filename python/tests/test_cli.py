"""The movrek command line, run as a user runs it (the installed `movrek` script), against
the virtual arm (movrek-sim) in a subprocess."""

import argparse
import contextlib
import glob
import json
import os
import re
import select
import signal
import subprocess
import time
from typing import Iterator

import pytest
from movrek_testing.simulator import installed_script
from mcap.reader import make_reader
from rosbags.rosbag2 import Reader
from movrek import device as devices
from movrek.recording.firmware_mcap import read_messages
from movrek.stream import KINDS
from movrek.firmware import JOINT_COUNT, MOTOR_COUNT

GENEROUS_SECONDS = 120  # for any one command on a loaded machine


def movrek(*args: str, user: list[str] | None = None, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    command = [*(user or []), installed_script("movrek", "MOVREK_CLI"), *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=GENEROUS_SECONDS, env=env)


@contextlib.contextmanager
def running_movrek(*args: str, **options) -> Iterator[subprocess.Popen]:
    """movrek in the background, its output piped unless told otherwise; killed, reaped and its
    pipes closed when the block ends, whatever the test found."""
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **options}
    with subprocess.Popen([installed_script("movrek", "MOVREK_CLI"), *args], text=True, **options) as command:
        try:
            yield command
        finally:
            command.kill()


def failure_line(result: subprocess.CompletedProcess) -> str:
    """The one line a failed command prints, checked to be alone and to have exit 1."""
    assert result.returncode == 1, result
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("movrek: "), result.stderr
    return lines[0]


def status_of(device: str) -> dict:
    result = movrek("status", "--device", device, "--json")
    assert result.returncode == 0, result
    return json.loads(result.stdout)


# requests


def test_requests_report_their_result_and_drive_the_arm(simulator):
    """Each request in turn, each checked in the state the arm then reports."""
    device = ["--device", simulator.device]
    steps = [
        (["session", "start"], {"firmware_mode": "session"}),
        (["estop"], {"firmware_mode": "emergency stop", "emergency_stop": True, "motors_enabled": 0}),
        (["clear-faults"], {"emergency_stop": False, "motors_enabled": MOTOR_COUNT}),
        (["session", "stop"], {"firmware_mode": "idle"}),
        (["zero", "6"], {}),
        (["mode", "3", "posvel"], {}),
        (["home"], {"firmware_mode": "idle"}),  # it returns once the arm is home, not while it homes
    ]
    for args, expected in steps:
        result = movrek(*args, *device)
        name = " ".join(args)
        assert result.returncode == 0, result
        assert re.fullmatch(rf"{name}: ok \(\d+\.\d ms\)\n", result.stdout), result.stdout
        state = status_of(simulator.device)
        assert {key: state[key] for key in expected} == expected, name

    assert all(abs(motor["position_rad"]) < 0.02 for motor in status_of(simulator.device)["motors"][:JOINT_COUNT])
    # Homing again once home: the firmware is done within a tick, and that is still a success.
    assert movrek("home", *device).returncode == 0
    # The arm is out of homing: a move may follow at once.
    assert movrek("move", *device, "--to", "0.1,0,0,0,0,0", "--seconds", "0.5", "--link-timeout", "1").returncode == 0


def test_a_refused_request_fails_with_its_time(simulator):
    device = ["--device", simulator.device]
    assert movrek("estop", *device).returncode == 0
    # Refused while the motors are disabled; the module's home_all() is true all the same.
    line = failure_line(movrek("home", *device, "--timeout", "0.5"))
    assert re.fullmatch(r"movrek: home: refused: the arm is in emergency stop \(clear-faults first\) \(\d+\.\d ms\)", line)


@pytest.mark.parametrize(
    "args", [["home"], ["clear-faults"], ["zero", "1"], ["mode", "2", "vel"], ["session", "start"], ["session", "stop"]]
)
def test_unanswered_requests_fail_after_their_timeout(start_simulator, args):
    silent = start_simulator("--silent")
    result = movrek(*args, "--device", silent.device, "--timeout", "0.3", "--json")
    assert json.loads(result.stdout)["ok"] is False
    assert "no answer within 0.3 s" in failure_line(result)


@pytest.mark.parametrize(
    "args",
    [
        ["status"],
        ["monitor", "--seconds", "1"],
        ["home"],
        ["clear-faults"],
        ["estop"],
        ["zero", "1"],
        ["mode", "1", "mit"],
        ["session", "start"],
        ["record", "never", "--seconds", "1"],
        ["link-test", "--seconds", "1"],
        ["move", "--to", "0,0,0,0,0,0", "--seconds", "1"],
    ],
)
def test_every_device_command_explains_a_missing_device(tmp_path, args):
    missing = str(tmp_path / "ttyACM9")
    result = movrek(*args, "--device", missing)
    assert failure_line(result) == (
        f"movrek: {missing}: no such device (is the arm plugged in? `movrek list` shows serial devices)"
    )
    assert result.stdout == ""
    assert not (tmp_path / "never").exists()


@pytest.mark.parametrize(
    "args, complaint",
    [
        (["zero", "7"], "a joint is 0..6, not 7"),
        (["mode", "6", "mit"], "a joint is 0..5, not 6"),
        (["mode", "0", "torque"], "invalid choice: 'torque'"),
        (["record", "x.mcap", "--seconds", "0"], "seconds must be a positive number, not 0"),
        (["move", "--to", "0,x", "--seconds", "1"], "positions are comma-separated numbers, not 0,x"),
        (["move", "--to", "0,0,0,0,0,0"], "the following arguments are required: --seconds"),
    ],
)
def test_bad_arguments_are_named(args, complaint):
    result = movrek(*args)
    assert result.returncode == 2
    assert complaint in result.stderr


# status


def test_status_shows_the_arm(simulator):
    state = status_of(simulator.device)
    assert (state["link"], state["firmware_mode"], state["emergency_stop"]) == (True, "idle", False)
    assert state["motor_feedback"] and state["motors_enabled"] == MOTOR_COUNT
    motors = {m["motor"]: m for m in state["motors"]}
    assert list(motors) == [f"joint {j}" for j in range(JOINT_COUNT)] + ["gripper"]
    assert motors["joint 1"]["position_rad"] == pytest.approx(0.4, abs=0.05)  # the power-up pose
    assert motors["joint 2"]["position_rad"] == pytest.approx(-0.6, abs=0.05)
    assert all(m["temperature_c"] == 30.0 and m["driver"] == "normal" and m["enabled"] for m in motors.values())

    text = movrek("status", "--device", simulator.device)
    assert text.returncode == 0
    lines = text.stdout.splitlines()
    assert lines[0] == f"{simulator.device}: link up, firmware mode idle, fault: none, motors enabled: 7/7"
    assert re.match(r"joint 1\s+0\.4\d\d\s", lines[3]) and lines[-1].startswith("gripper")


def test_status_in_a_pipe_keeps_each_line_whole(simulator, tmp_path):
    """A pipe has no width: the summary line stays one line however long the device's name."""
    device = tmp_path / ("a-long-name-for-the-arm-on-the-bench" * 2)
    device.symlink_to(simulator.device)
    text = movrek("status", "--device", str(device))
    assert text.returncode == 0
    assert text.stdout.splitlines()[0] == f"{device}: link up, firmware mode idle, fault: none, motors enabled: 7/7"


def test_status_without_motor_feedback_still_shows_telemetry(start_simulator):
    silent = start_simulator("--silent")
    result = movrek("status", "--device", silent.device, "--timeout", "0.2")
    assert result.returncode == 0
    assert "motor feedback: no answer within the time-out" in result.stdout
    assert "motors enabled: unknown" in result.stdout


def test_status_fails_without_telemetry(start_simulator):
    quiet = start_simulator("--status-hz", "0")
    line = failure_line(movrek("status", "--device", quiet.device))
    assert line == f"movrek: {quiet.device}: no status from the arm within 2 s (is it the arm?)"


# list, udev: who may open a device


def test_list_says_a_device_can_be_opened(simulator):
    """The simulator holds both sides of its pseudo-terminal; that is not another user."""
    result = movrek("list", "--json", simulator.device)
    assert result.returncode == 0
    [entry] = [d for d in json.loads(result.stdout) if d["path"] == simulator.device]
    assert entry == {
        "path": simulator.device,
        "device": os.path.realpath(simulator.device),
        "usb": None,
        "can_open": True,
        "problem": None,
        "in_use_by": [],
    }


def test_list_shows_the_cameras_it_finds(simulator):
    listed = movrek("list", simulator.device)
    assert listed.returncode == 0 and "\ncameras:" in listed.stdout
    cameras = movrek("list", "--cameras", "--json")
    assert cameras.returncode == 0
    assert [camera["source"] for camera in json.loads(cameras.stdout)] == [
        f"v4l2:{path}" for path in sorted(glob.glob("/dev/video*"), key=lambda p: (len(p), p))]


def test_a_device_held_by_another_process_is_named(simulator):
    with open(simulator.device, "rb") as held:
        holder = subprocess.Popen(["sleep", "60"], stdin=held)
    try:
        expected = f"in use by sleep (pid {holder.pid})"
        listed = movrek("list", simulator.device)
        assert listed.returncode == 0
        assert expected in listed.stdout
        assert failure_line(movrek("status", "--device", simulator.device)).endswith(expected)
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("device, arguments, problem", [
    ("/dev/null", ["status", "--device"], "/dev/null: not a serial device"),
    ("plain file", ["status", "--device"], "{device}: not a serial device"),
    ("directory", ["move", "--to", "0,0,0,0,0,0", "--seconds", "1", "--device"], "{device}: is a directory"),
    ("missing", ["home", "--device"], "{device}: no such device (is the arm plugged in? `movrek list` shows serial devices)"),
    ("simulator", ["teleop", "--leader", "{device}", "--follower"], "leader and follower are the same device ({device})"),
], ids=["null device", "plain file", "directory", "missing", "leader as follower"])
def test_a_device_that_cannot_be_the_arm_is_named_for_what_it_is(simulator, tmp_path, device, arguments, problem):
    """One line, saying what the path is, not a guess about who holds it (/dev/null is held open
    by many processes, none of them an arm's user)."""
    paths = {"plain file": tmp_path / "file", "directory": tmp_path, "missing": tmp_path / "missing",
             "simulator": simulator.device}
    (tmp_path / "file").write_text("not an arm\n")
    path = str(paths.get(device, device))
    result = movrek(*[argument.format(device=path) for argument in arguments], path)
    assert failure_line(result) == f"movrek: {problem.format(device=path)}"


def test_list_says_what_a_path_that_is_no_serial_device_is(tmp_path):
    listed = json.loads(movrek("list", "--json", "/dev/null", str(tmp_path)).stdout)
    problems = {entry["path"]: (entry["problem"], entry["in_use_by"]) for entry in listed}
    assert problems["/dev/null"] == ("not a serial device", [])
    assert problems[str(tmp_path)] == ("is a directory", [])


def test_usb_ids_come_from_the_usb_device_above_the_tty(tmp_path):
    """The sysfs walk, on a copy of the shape a CDC ACM device has: the tty's device link names
    the USB interface; the ids are on the USB device above it."""
    usb_device = tmp_path / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-2"
    interface = usb_device / "1-2:1.0"
    interface.mkdir(parents=True)
    for name, value in {"idVendor": "1a2b", "idProduct": "3c4d", "serial": "MV0042", "product": "Arm"}.items():
        (usb_device / name).write_text(value + "\n")
    tty = tmp_path / "class" / "tty" / "ttyACM0"
    tty.mkdir(parents=True)
    (tty / "device").symlink_to(interface)

    ids = devices.usb_ids("/dev/ttyACM0", sysfs=str(tmp_path))
    assert (ids.vendor, ids.product, ids.serial, ids.name, ids.manufacturer) == ("1a2b", "3c4d", "MV0042", "Arm", None)
    assert devices.usb_ids("/dev/ttyACM1", sysfs=str(tmp_path)) is None  # no such tty
    (tty / "device").unlink()
    (tty / "device").symlink_to(tmp_path / "devices" / "pci0000:00")  # no USB device above it
    assert devices.usb_ids("/dev/ttyACM0", sysfs=str(tmp_path)) is None


def run_as_nobody() -> list[str]:
    """setpriv to the unprivileged user, or a skip when this machine cannot."""
    user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    try:
        probe = subprocess.run([*user, installed_script("movrek", "MOVREK_CLI"), "--help"], capture_output=True)
    except FileNotFoundError:
        pytest.skip("setpriv is not installed")
    if probe.returncode != 0:
        pytest.skip("cannot run movrek as nobody here (not root, or the tree is not readable)")
    return user


@pytest.mark.parametrize(
    "group, mode, fix",
    [
        ("dialout", 0o660, "add nobody to dialout (sudo usermod -aG dialout nobody), then log in again"),
        ("root", 0o600, "install the udev rule from `movrek udev` (group dialout, mode 0660), then add nobody to dialout"),
    ],
)
def test_permission_denied_names_the_fix(simulator, group, mode, fix):
    nobody = run_as_nobody()
    target = os.path.realpath(simulator.device)
    os.chown(target, 0, int(subprocess.check_output(["getent", "group", group], text=True).split(":")[2]))
    os.chmod(target, mode)
    expected = f"permission denied (owner root, group {group}, mode {mode:04o}): {fix}"
    listed = movrek("list", simulator.device, user=nobody)
    assert f"cannot open: {expected}" in listed.stdout
    assert failure_line(movrek("status", "--device", simulator.device, user=nobody)) == (
        f"movrek: {simulator.device}: {expected}"
    )


def test_udev_prints_the_rule_and_how_to_install_it():
    result = movrek("udev", "--vendor", "1A2B", "--product", "3c4d")
    assert result.returncode == 0
    rule = (
        'SUBSYSTEM=="tty", ATTRS{idVendor}=="1a2b", ATTRS{idProduct}=="3c4d", '
        'GROUP="dialout", MODE="0660", SYMLINK+="movrek-arm"'
    )
    lines = result.stdout.splitlines()
    assert rule in lines
    assert f"echo '{rule}' | sudo tee /etc/udev/rules.d/99-movrek.rules" in lines
    assert "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty" in lines


@pytest.mark.parametrize(
    "args, complaint",
    [
        (["--vendor", "1a2b"], "give both --vendor and --product, or neither"),
        (["--device", "SIM"], "SIM: not a USB device, no vendor/product ids in sysfs"),
        (["--device", "/nonexistent/tty"], "/nonexistent/tty: no such device"),
    ],
)
def test_udev_needs_usb_ids(simulator, args, complaint):
    args = [simulator.device if a == "SIM" else a for a in args]
    assert complaint.replace("SIM", simulator.device) in failure_line(movrek("udev", *args))


# record, plot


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
        assert {c.topic: c.msgcount for c in bag.connections} == {"/joint_states": len(seqs), "/joint_command": 0,
                                                                  "/external_effort": 0, "/contact_state": 0}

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


# monitor


def read_line_with(process: subprocess.Popen, text: str, seconds: float = 30) -> str:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if select.select([process.stdout], [], [], 1)[0]:
            line = process.stdout.readline()
            if text in line:
                return line
            if not line:
                break
    pytest.fail(f"monitor printed no line with {text!r}")


def test_monitor_survives_a_pulled_cable(start_simulator, tmp_path):
    link = str(tmp_path / "arm")
    arm = start_simulator("--link", link, "--status-hz", "100")  # slow enough that a loaded machine drops none
    monitor = subprocess.Popen(
        [installed_script("movrek", "MOVREK_CLI"), "monitor", "--device", link, "--seconds", "60"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert re.search(r"link up \| \d+ statuses/s", read_line_with(monitor, "link up |"))
        arm.process.send_signal(signal.SIGUSR1)  # unplug
        assert read_line_with(monitor, "link lost").rstrip().endswith(f"s  link lost ({link})")
        assert "link DOWN" in read_line_with(monitor, "| link losses 1")
        arm.process.send_signal(signal.SIGUSR1)  # plug back in: a new device behind the link
        assert read_line_with(monitor, "link back").rstrip().endswith(f"s  link back ({link})")
        read_line_with(monitor, "link up |")  # its rate may count from before the return
        line = read_line_with(monitor, "link up |")
        assert re.search(r"link up \| [1-9]\d* statuses/s", line)
        assert ", missing 0 (seq gaps) |" in line  # the statuses sent while unplugged are not missing
    finally:
        monitor.terminate()
        monitor.wait(timeout=10)
        monitor.stdout.close()


# link-test, sim


def test_link_test_measures_each_part(simulator):
    result = movrek("link-test", "--seconds", "3", "--device", simulator.device, "--json")
    report = json.loads(result.stdout)
    assert result.returncode == (0 if report["passed"] else 1)
    assert report["telemetry"]["received"] > 0
    assert report["requests"]["answered"] == report["requests"]["sent"] > 0
    assert 0 < report["requests"]["round_trip_s"]["p50"] <= report["requests"]["round_trip_s"]["p99"]
    assert report["commands"]["sent"] == 1000 and report["commands"]["rate_hz"] > 100

    text = movrek("link-test", "--seconds", "1.5", "--device", simulator.device)
    assert [line.split(":")[0] for line in text.stdout.splitlines()] == ["telemetry", "requests", "commands", "verdict"]


def test_link_test_fails_when_requests_go_unanswered(start_simulator):
    silent = start_simulator("--silent")
    result = movrek("link-test", "--seconds", "1.5", "--device", silent.device)
    assert result.returncode == 1
    verdict = result.stdout.splitlines()[-1]
    assert verdict.startswith("verdict:   FAIL: ") and "request success 0.0% < 99%" in verdict
    assert re.fullmatch(r"requests:  0 of \d+ answered \(0\.0%\), no round trip to time", result.stdout.splitlines()[1])
    report = json.loads(movrek("link-test", "--seconds", "1.5", "--device", silent.device, "--json").stdout)
    assert report["requests"]["round_trip_s"] == {"p50": None, "p90": None, "p99": None, "max": None}


def test_link_test_sends_no_commands_inside_a_session(simulator):
    assert movrek("session", "start", "--device", simulator.device).returncode == 0
    result = movrek("link-test", "--seconds", "1.5", "--device", simulator.device, "--json")
    assert json.loads(result.stdout)["commands"] is None


def test_sim_starts_the_virtual_arm():
    sim = subprocess.Popen([installed_script("movrek", "MOVREK_CLI"), "sim", "--status-hz", "10", "--cameras", "none"],
                           stdout=subprocess.PIPE, text=True)
    try:
        assert select.select([sim.stdout], [], [], 30)[0]
        device = sim.stdout.readline().strip()
        assert device.startswith("/dev/pts/")
        assert status_of(device)["link"] is True
    finally:
        sim.terminate()
        assert sim.wait(timeout=10) == 0
        sim.stdout.close()


def test_sim_passes_its_options_on():
    result = movrek("sim", "--status-hz", "fast")
    assert result.returncode == 2
    assert "usage: movrek-sim" in result.stderr  # its own complaint, not movrek's


# Ctrl-C, a closed pipe, the device from the environment


def holds_open(process: subprocess.Popen, device: str) -> bool:
    target = os.path.realpath(device)
    fds = f"/proc/{process.pid}/fd"
    return any(os.path.realpath(os.path.join(fds, fd)) == target for fd in os.listdir(fds))


def wait_until_open(process: subprocess.Popen, device: str) -> None:
    """Until the command has opened the device, i.e. it is past its start-up and running."""
    deadline = time.monotonic() + GENEROUS_SECONDS
    while not holds_open(process, device):
        assert process.poll() is None and time.monotonic() < deadline, "the command never opened the device"
        time.sleep(0.05)


@pytest.mark.parametrize("args", [["monitor", "--plain"], ["link-test", "--seconds", "600"]])
def test_ctrl_c_ends_a_command_with_one_line(simulator, args):
    with running_movrek(*args, "--device", simulator.device, stdout=subprocess.DEVNULL) as command:
        wait_until_open(command, simulator.device)
        command.send_signal(signal.SIGINT)
        assert command.wait(timeout=GENEROUS_SECONDS) == 130
        assert command.stderr.read() == "movrek: interrupted\n"


def test_record_without_seconds_records_until_ctrl_c(simulator, tmp_path):
    folder = tmp_path / "run"
    with running_movrek("record", str(folder), "--device", simulator.device, stdout=subprocess.DEVNULL) as command:
        wait_until_open(command, simulator.device)
        time.sleep(1.0)  # a second of statuses
        command.send_signal(signal.SIGINT)
        assert command.wait(timeout=GENEROUS_SECONDS) == 130
        line = command.stderr.read()
    assert re.fullmatch(rf"movrek: interrupted; {folder}: (\d+) ArmStatus, .+ link losses\n", line), line
    assert read_messages(folder / "movrek.mcap", ["arm_status"])["arm_status"]  # closed and readable


def test_every_option_and_argument_says_what_it_is():
    from movrek.commands import build_parser

    parser = build_parser()
    [commands] = [action for action in parser._actions if isinstance(action, argparse._SubParsersAction)]
    silent = [f"{name} {action.dest}" for name, sub in commands.choices.items() for action in sub._actions
              if not action.help]
    assert silent == []


@pytest.mark.parametrize("args", [["monitor", "--plain", "--seconds", "60"], ["status", "--json"], ["status"]])
def test_a_reader_that_goes_away_ends_the_command_quietly(simulator, args):
    """`movrek ... | head -1`: monitor writes a line at a time, status all at once at the end."""
    with running_movrek(*args, "--device", simulator.device) as command:
        if args[0] == "monitor":
            assert "statuses/s" in command.stdout.readline()
        command.stdout.close()
        assert command.wait(timeout=GENEROUS_SECONDS) == 128 + signal.SIGPIPE
        assert command.stderr.read() == ""


def test_the_device_comes_from_the_environment(simulator, tmp_path):
    environment = {**os.environ, "MOVREK_DEVICE": simulator.device}
    result = movrek("status", "--json", env=environment)
    assert result.returncode == 0, result
    assert json.loads(result.stdout)["device"] == simulator.device

    missing = str(tmp_path / "ttyACM9")
    assert missing in failure_line(movrek("status", "--device", missing, env=environment))  # the option wins
    assert missing in failure_line(movrek("status", env={**os.environ, "MOVREK_DEVICE": missing}))
