"""Contact detection in movrek-bridge: on by default on the physical virtual arm with its shipped
thresholds, a threshold file that cannot be used an error before anything is served, and on the
simple physics one log line saying that detection needs the chain."""

import subprocess

from movrek_testing.bridge_process import bridge_path

SIX = "".join(f"joint_{j} 1 2\n" for j in range(6))


def test_a_threshold_file_that_cannot_be_used_exits_1_with_the_reason(start_simulator, domain, tmp_path):
    bad = tmp_path / "bad.txt"
    bad.write_text(SIX.replace("joint_3 1 2", "joint_3 1 0.5"))
    sim = start_simulator()
    result = subprocess.run([bridge_path(), "--device", sim.device, "--domain", str(domain), "--contact-thresholds",
                             str(bad)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert f"movrek-bridge: contact thresholds: {bad}: joint 3: " in result.stderr, result.stderr


def test_detection_runs_on_the_physical_arm_and_says_plainly_why_not_on_the_simple_one(start_simulator,
                                                                                     start_bridge, domain):
    physical = start_bridge(start_simulator().device, domain, "--reflex", "brake")
    simple = start_bridge(start_simulator("--physics", "simple").device, domain, "--namespace", "simple")
    line = simple.wait_for_log("contact detection off")
    assert "at rest the arm reads " in line
    assert "detection needs the arm's chain as its URDF describes it (movrek-sim --physics simple" in line
    physical.wait_for_log("link up")
    assert not [line for line in physical.log if "contact" in line], physical.log
