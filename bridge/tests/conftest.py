"""Fixtures for the bridge's tests: movrek-sim and movrek-bridge as subprocesses, a firmware the
test plays itself, and a DDS participant (the Python binding) on a domain of the test's own.

Every DDS participant here, the bridges included, runs on loopback only: CYCLONEDDS_URI is set to
bridge/loopback.xml when this file is imported, before any participant exists, whatever the
caller's environment said, and every test checks it is still so."""

import os
import time
from pathlib import Path

import pytest

BRIDGE_DIR = Path(__file__).resolve().parent.parent
REPOSITORY = BRIDGE_DIR.parent
LOOPBACK_URI = f"file://{BRIDGE_DIR / 'loopback.xml'}"
os.environ["CYCLONEDDS_URI"] = LOOPBACK_URI

os.environ.setdefault("MOVREK_SIM", str(REPOSITORY / "build" / "sim" / "movrek-sim"))

from movrek_testing import config_home  # noqa: E402

config_home.isolate()

from cyclonedds.core import Policy, Qos  # noqa: E402
from cyclonedds.domain import DomainParticipant  # noqa: E402
from cyclonedds.pub import DataWriter  # noqa: E402
from cyclonedds.sub import DataReader  # noqa: E402
from cyclonedds.topic import Topic  # noqa: E402
from cyclonedds.util import duration  # noqa: E402

from movrek_testing.bridge_process import bridge_stop_signal, start_bridge  # noqa: E402, F401  (fixtures)
from movrek_testing.dds_domain import claim_domain  # noqa: E402
from movrek_testing.fake_arm import fake_arm  # noqa: E402, F401  (a fixture)
from movrek_testing.polling import wait_until  # noqa: E402
from movrek_testing.simulator import start_simulator  # noqa: E402, F401  (a fixture)

JOINTS = [f"joint_{j}" for j in range(6)]
STATUS_HZ = 500


def topics(name_space: str = "movrek") -> dict[str, str]:
    """The DDS topic of each of the bridge's ROS 2 topics; an empty namespace is the root."""
    prefix = f"rt/{name_space}/" if name_space else "rt/"
    names = {name: prefix + name
             for name in ("joint_states", "joint_command", "joint_trajectory", "emergency_stop", "request", "reply",
                         "tool_target", "external_effort")}
    return names | {"diagnostics": "rt/diagnostics", "robot_description": prefix + "robot_description",
                    "tf": "rt/tf", "tf_static": "rt/tf_static"}


def diagnostics(sample) -> dict[str, str]:
    """The values of a DiagnosticArray's one status."""
    return {entry.key: entry.value for entry in sample.status[0].values}


@pytest.fixture(autouse=True)
def loopback_only():
    assert os.environ["CYCLONEDDS_URI"] == LOOPBACK_URI, "DDS must stay on loopback in tests"


@pytest.fixture
def domain():
    """A domain of the test's own among 100 to 229 (the benchmark uses 90 to 99)."""
    with claim_domain(range(100, 230)) as claimed:
        yield claimed


class Dds:
    """The test's own DDS participant: reliable (ROS 2's default) or best-effort readers and writers,
    volatile, offering XCDR1 alone when asked (as ROS 2's middlewares do). Readers keep up to 10,000
    samples, so nothing is lost between two polls."""

    def __init__(self, domain: int) -> None:
        self.participant = DomainParticipant(domain)

    def _qos(self, reliable: bool, depth: int, xcdr1_only: bool, transient_local: bool = False) -> Qos:
        policies = [Policy.Reliability.Reliable(duration(seconds=1)) if reliable else Policy.Reliability.BestEffort,
                    Policy.History.KeepLast(depth),
                    Policy.Durability.TransientLocal if transient_local else Policy.Durability.Volatile]
        if xcdr1_only:
            policies.append(Policy.DataRepresentation(use_cdrv0_representation=True))
        return Qos(*policies)

    def reader(self, topic: str, message_type, reliable: bool = True, xcdr1_only: bool = False,
               transient_local: bool = False) -> DataReader:
        """transient_local: a late joiner, given what a latched writer kept (robot_description, /tf_static)."""
        topic_entity = Topic(self.participant, topic, message_type)
        return DataReader(self.participant, topic_entity, qos=self._qos(reliable, 10_000, xcdr1_only, transient_local))

    def writer(self, topic: str, message_type, reliable: bool = True, xcdr1_only: bool = False) -> DataWriter:
        """A writer that the bridge has matched."""
        topic_entity = Topic(self.participant, topic, message_type)
        writer = DataWriter(self.participant, topic_entity, qos=self._qos(reliable, 10, xcdr1_only))
        assert wait_until(lambda: matched_readers(writer) > 0, 10), f"nobody reads {topic}"
        return writer


def matched_readers(writer: DataWriter) -> int:
    """How many readers the writer has matched. The binding counts them, then fetches that many:
    a reader matched in between (the bridge has two per command topic) makes the fetch fail, and
    the next poll counts again."""
    try:
        return len(writer.get_matched_subscriptions())
    except IndexError:
        return 0


def wait_for_sample(reader: DataReader, condition=lambda sample: True, timeout: float = 10.0):
    """The first sample taken that meets `condition`, or None after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for sample in reader.take(N=10_000):
            if condition(sample):
                return sample
        time.sleep(0.005)
    return None


@pytest.fixture
def dds(domain) -> Dds:
    return Dds(domain)
