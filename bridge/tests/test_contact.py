"""Contact detection in movrek-bridge: on by default on the physical virtual arm with its shipped
thresholds, a threshold file that cannot be used an error before anything is served, and on the
simple physics one log line saying that detection needs the chain. The monitor's estimates as a
JointState of external efforts (named with --joint-prefix, the six joints only), and its state in
the arm's /diagnostics status: a push on the virtual arm's forearm is seen on both; --no-contact
and a user's URDF without thresholds leave detection off, and the diagnostics say so."""

import subprocess
import time
from pathlib import Path

import pytest
from conftest import diagnostics, topics, wait_for_sample

from movrek.cartesian import description_file
from movrek_testing.bridge_process import bridge_path
from movrek_testing.ros2_types import DiagnosticArray, JointState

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


# Sideways on the forearm of the arm at rest where it starts (the forearm near the base's axis):
# about 3 N·m on joint 0, above its upper threshold.
PUSH_N = 60.0
GENEROUS_SECONDS = 20.0


def push(hand: Path, force: float, seconds: float) -> None:
    with open(hand, "w") as fifo:
        fifo.write(f"push forearm_link 0,{force},0 {seconds}\n")


def efforts_while(reader, seconds: float) -> list[JointState]:
    samples, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        samples += reader.take(N=10_000)
        time.sleep(0.01)
    return samples


@pytest.fixture
def pushed_arm(start_simulator, start_bridge, dds, domain, tmp_path):
    """The virtual arm with a hand to push it, behind a bridge with contact detection (prefix left_)."""
    hand = tmp_path / "hand"
    sim = start_simulator("--hand", str(hand))
    bridge = start_bridge(sim.device, domain, "--joint-prefix", "left_", "--no-tf")
    return hand, bridge


def test_a_push_shows_on_external_effort_and_in_the_diagnostics(pushed_arm, dds):
    hand, bridge = pushed_arm
    efforts = dds.reader(topics()["external_effort"], JointState)
    state = dds.reader(topics()["diagnostics"], DiagnosticArray)
    first = wait_for_sample(efforts, timeout=GENEROUS_SECONDS)
    assert first is not None, "no external_effort; log:\n" + "\n".join(bridge.log)
    assert first.name == [f"left_joint_{j}" for j in range(6)]
    assert len(first.effort) == 6 and first.position == [] and first.velocity == []
    # At rest nothing from outside: every estimate well under the lowest threshold (0.6 N·m).
    quiet = efforts_while(efforts, 0.5)
    assert len(quiet) > 50 and max(abs(e) for s in quiet for e in s.effort) < 0.3
    at_rest = wait_for_sample(state, lambda s: diagnostics(s)["link"] == "up", timeout=GENEROUS_SECONDS)
    values = diagnostics(at_rest)
    assert values["contact"] == "none" and values["contact left_joint_0"] == "none"
    assert float(values["lower threshold left_joint_0"]) == pytest.approx(0.75)
    assert float(values["upper threshold left_joint_0"]) == pytest.approx(1.2)

    push(hand, PUSH_N, 0.3)
    pushed = efforts_while(efforts, 1.0)
    peak = max(pushed, key=lambda s: abs(s.effort[0]))
    assert abs(peak.effort[0]) > 2 * float(values["upper threshold left_joint_0"]), [round(e, 2) for e in peak.effort]
    # The collision is reported once in the next diagnostics, though it lasted a fraction of their period.
    report = wait_for_sample(state, lambda s: diagnostics(s)["contact left_joint_0"] == "collision",
                             timeout=GENEROUS_SECONDS)
    assert report is not None, "no collision in the diagnostics"
    assert report.status[0].level == 1  # WARN: the arm is healthy, it was hit
    assert "collision on left_joint_0" in report.status[0].message
    assert diagnostics(report)["contact"].startswith("collision on left_joint_0")
    # And then no more: the push is over.
    after = wait_for_sample(state, lambda s: diagnostics(s)["contact"] == "none", timeout=GENEROUS_SECONDS)
    assert after is not None and after.status[0].level == 0


@pytest.mark.parametrize("options, logged", [
    (("--no-contact",), None),
    (("--urdf", "OWN_URDF"), "contact detection off: no threshold file for"),
])
def test_without_detection_no_efforts_and_the_diagnostics_say_off(start_simulator, start_bridge, dds, domain,
                                                                    tmp_path, monkeypatch, options, logged):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))  # no thresholds of the user's own
    own = tmp_path / "my_arm.urdf"
    own.write_text(Path(description_file("movrek_arm.urdf")).read_text())
    options = tuple(str(own) if option == "OWN_URDF" else option for option in options)
    sim = start_simulator()
    bridge = start_bridge(sim.device, domain, "--no-tf", *options)
    efforts = dds.reader(topics()["external_effort"], JointState)
    state = dds.reader(topics()["diagnostics"], DiagnosticArray)
    report = wait_for_sample(state, lambda s: diagnostics(s)["link"] == "up", timeout=GENEROUS_SECONDS)
    assert report is not None and diagnostics(report)["contact"] == "off"
    assert "contact joint_0" not in diagnostics(report)
    assert efforts_while(efforts, 0.5) == []
    if logged:
        bridge.wait_for_log(logged)
