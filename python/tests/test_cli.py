"""The movrek command line as a whole, run as a user runs it (the installed `movrek` script) against
the virtual arm (movrek-sim) in a subprocess: what every command shares (a missing device, bad
arguments, Ctrl-C, a closed pipe, the device from the environment). Each command group's own
tests are in test_cli_<group>.py."""

import argparse
import json
import os
import re
import signal
import subprocess
import time

import pytest
from movrek.recording.firmware_mcap import read_messages
from cli_run import GENEROUS_SECONDS, failure_line, movrek, running_movrek, wait_until_open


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
        (["record", "x.mcap", "--seconds", "0"], "--seconds: must be a positive number of seconds, not 0"),
        (["move", "--to", "0,x", "--seconds", "1"], "positions are comma-separated numbers, not 0,x"),
        (["move", "--to", "0,0,0,0,0,0"], "the following arguments are required: --seconds"),
    ],
)
def test_bad_arguments_are_named(args, complaint):
    result = movrek(*args)
    assert result.returncode == 2
    assert complaint in result.stderr


# Ctrl-C, a closed pipe, the device from the environment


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
