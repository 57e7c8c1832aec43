"""movrek link-test and movrek sim."""

import json
import re
import select
import subprocess

from movrek_testing.simulator import installed_script
from cli_run import movrek, status_of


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
