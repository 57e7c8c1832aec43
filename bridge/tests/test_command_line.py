"""movrek-bridge's command line: bad arguments exit 2 with the usage, a path that cannot be the
arm exits 1 with the reason, a device not there yet is waited for."""

import signal
import subprocess

import pytest

from movrek_testing.bridge_process import Bridge, bridge_path


def run(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([bridge_path(), *arguments], capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("arguments", [
    [],
    ["--namespace", "arm"],
    ["--device"],
    ["--device", ""],
    ["--device", "/dev/x", "--speed", "1"],
    ["--device", "/dev/x", "--domain", "233"],
    ["--device", "/dev/x", "--domain", "1.5"],
    ["--device", "/dev/x", "--kp", "1,2"],
    ["--device", "/dev/x", "--kp", "1,2,3,4,5,6,7"],
    ["--device", "/dev/x", "--kp", "501"],
    ["--device", "/dev/x", "--kd", "-1"],
    ["--device", "/dev/x", "--kd", "1,,1,1,1,1"],
    ["--device", "/dev/x", "--command-timeout-ms", "0"],
    ["--device", "/dev/x", "--namespace", "/arm"],
    ["--device", "/dev/x", "--namespace", "arm/"],
    ["--device", "/dev/x", "--namespace", "a//b"],
    ["--device", "/dev/x", "--namespace", "1arm"],
    ["--device", "/dev/x", "--namespace", "arm-1"],
    ["--device", "/dev/x", "--joint-prefix", "left-"],
    ["--device", "/dev/x", "--joint-prefix", "a/b"],
    ["--device", "/dev/x", "--gripper-kp", "501"],
    ["--device", "/dev/x", "--gripper-kd", "-1"],
    ["--device", "/dev/x", "--gripper-kd", "1,1"],
    ["--device", "/dev/x", "--reflex", "stop"],
    ["--device", "/dev/x", "--contact-thresholds", ""],
], ids=" ".join)
def test_bad_arguments_exit_2_with_the_usage(arguments):
    result = run(*arguments)
    assert result.returncode == 2
    assert "usage: movrek-bridge" in result.stderr


def test_help_prints_the_usage():
    result = run("--help")
    assert result.returncode == 0 and result.stdout.startswith("usage: movrek-bridge")


@pytest.mark.parametrize("options", [
    ["--namespace", "bench_1/left", "--kp", "10,20,30,40,50,60", "--kd", "0.5", "--joint-prefix", "left_",
     "--gripper-kp", "8", "--gripper-kd", "0.5"],
    ["--namespace", "", "--joint-prefix", ""],
], ids=["every option", "root namespace"])
def test_a_path_that_is_no_serial_device_exits_1_with_the_reason(tmp_path, domain, options):
    """The options are well formed: only the device is wrong."""
    (tmp_path / "file").write_text("not an arm\n")
    result = run("--device", str(tmp_path / "file"), "--domain", str(domain), *options)
    assert result.returncode == 1
    assert result.stderr == f"movrek-bridge: cannot open {tmp_path / 'file'}: not a serial device\n"


@pytest.mark.parametrize("device, reason", [
    ("/dev/null", "not a serial device"),
    ("directory", "is a directory"),
], ids=["null device", "directory"])
def test_each_unusable_device_says_why(tmp_path, domain, device, reason):
    path = str(tmp_path) if device == "directory" else device
    result = run("--device", path, "--domain", str(domain))
    assert (result.returncode, result.stderr) == (1, f"movrek-bridge: cannot open {path}: {reason}\n")


def test_a_device_held_by_another_client_is_refused_as_in_use(start_simulator, domain):
    arm = start_simulator()
    first = Bridge(arm.device, domain, "--joint-command", "raw")
    try:
        first.wait_for_log(r"on DDS domain", timeout=30)
        result = run("--device", arm.device, "--domain", str(domain))
        assert result.returncode == 1
        assert result.stderr == (f"movrek-bridge: cannot open {arm.device}: in use by another program "
                                 "(`movrek list` names it)\n")
    finally:
        assert first.stop() == 0


def test_a_device_not_there_yet_is_waited_for(start_simulator, tmp_path, domain):
    link = str(tmp_path / "arm")
    bridge = Bridge(link, domain, "--joint-command", "raw")
    try:
        bridge.wait_for_log(rf"waiting for {link} to appear \(is the arm plugged in\?\); Ctrl-C to stop")
        assert bridge.process.poll() is None  # still waiting, not given up
        start_simulator("--link", link)
        bridge.wait_for_log(rf"{link} appeared", timeout=30)
        bridge.wait_for_log(r"on DDS domain", timeout=30)
    finally:
        assert bridge.stop() == 0


def test_ctrl_c_ends_the_wait_for_a_device(tmp_path, domain):
    bridge = Bridge(str(tmp_path / "arm"), domain)
    bridge.wait_for_log(r"waiting for")
    assert bridge.stop(signal.SIGINT) == 0
    assert len(bridge.log) == 1, bridge.log
