"""movrek-bridge's command line: bad arguments exit 2 with the usage, an unusable device exits 1."""

import subprocess

import pytest

from movrek_testing.bridge_process import bridge_path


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
def test_device_that_cannot_be_opened_exits_1(tmp_path, domain, options):
    """The options are well formed: only the device is wrong."""
    result = run("--device", str(tmp_path / "missing"), "--domain", str(domain), *options)
    assert result.returncode == 1
    assert result.stderr == f"movrek-bridge: cannot open {tmp_path / 'missing'}\n"
