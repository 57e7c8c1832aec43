"""The example control loop that the README's first command runs: it must track its trajectory
from the first step, not only once the arm has caught up."""

import pathlib
import re
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "control_loop.py"


def test_control_loop_tracks_from_the_start(tmp_path):
    plot = tmp_path / "loop.png"
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--seconds", "1.5", "--plot", str(plot)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    rows = re.findall(r"^\s+(\d)\s+([\d.]+)\s+([\d.]+)$", result.stdout, re.MULTILINE)
    assert [int(joint) for joint, _, _ in rows] == list(range(6))
    # The virtual arm tracks within about 0.02 rad; a loop that starts while the arm is still
    # homing is off by tenths of a radian for its first second.
    assert all(float(max_error) < 0.1 for _, _, max_error in rows), result.stdout
    assert plot.stat().st_size > 10_000


def test_control_loop_records_its_run(tmp_path):
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--seconds", "1.5", "--plot", str(tmp_path / "loop.png"),
         "--record", str(tmp_path / "run")],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    found = re.search(r"statuses sent (\d+) \(by seq\), recorded (\d+), missing (\d+); commands sent 1500, "
                      r"written to the port (\d+), recorded (\d+)$", result.stdout, re.MULTILINE)
    assert found, result.stdout
    sent, recorded, missing, written, commands = map(int, found.groups())
    assert sent == recorded + missing and recorded > 0  # missing: what the virtual arm's full pty dropped
    # Every command written while recording is in; the last one sent may reach the port just
    # after the recording stopped.
    assert commands > 0 and written - commands in (0, 1)
    assert (tmp_path / "run" / "metadata.yaml").exists()
