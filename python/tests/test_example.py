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
