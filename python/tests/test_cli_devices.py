"""movrek list and udev: finding the arm's device, and who may open it."""

import glob
import json
import os
import subprocess

import pytest
from movrek_testing.simulator import installed_script
from movrek import device as devices
from cli_run import failure_line, movrek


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
