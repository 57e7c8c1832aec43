"""Fixtures for the bridge's tests: movrek-sim and movrek-bridge as subprocesses, a firmware the
test plays itself, and a DDS participant (the Python binding) on a domain of the test's own.

Every DDS participant here, the bridges included, runs on loopback only: CYCLONEDDS_URI is set to
bridge/loopback.xml when this file is imported, before any participant exists, whatever the
caller's environment said, and every test checks it is still so."""

import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

BRIDGE_DIR = Path(__file__).resolve().parent.parent
REPOSITORY = BRIDGE_DIR.parent
LOOPBACK_URI = f"file://{BRIDGE_DIR / 'loopback.xml'}"
os.environ["CYCLONEDDS_URI"] = LOOPBACK_URI

sys.path.insert(0, str(REPOSITORY / "python" / "tests"))
os.environ.setdefault("MOVREK_SIM", str(REPOSITORY / "build" / "sim" / "movrek-sim"))

from cyclonedds.core import Policy, Qos  # noqa: E402
from cyclonedds.domain import DomainParticipant  # noqa: E402
from cyclonedds.pub import DataWriter  # noqa: E402
from cyclonedds.sub import DataReader  # noqa: E402
from cyclonedds.topic import Topic  # noqa: E402
from cyclonedds.util import duration  # noqa: E402

from dds_domain import claim_domain  # noqa: E402
from fake_arm import FakeArm  # noqa: E402
from polling import wait_until  # noqa: E402
from simulator import start_simulator  # noqa: E402, F401  (a fixture)


def bridge_path() -> str:
    path = os.environ.get("MOVREK_BRIDGE") or str(REPOSITORY / "build" / "bridge" / "movrek-bridge")
    if not os.access(path, os.X_OK):
        pytest.fail(f"movrek-bridge not found (looked for {path}); build it or set MOVREK_BRIDGE")
    return path


@pytest.fixture(autouse=True)
def loopback_only():
    assert os.environ["CYCLONEDDS_URI"] == LOOPBACK_URI, "DDS must stay on loopback in tests"


@pytest.fixture
def domain():
    """A domain of the test's own among 100 to 229 (the benchmark uses 90 to 99)."""
    with claim_domain(range(100, 230)) as claimed:
        yield claimed


class Bridge:
    """A running movrek-bridge; every line it writes on standard error is kept in `log`."""

    def __init__(self, device: str, domain: int, *options: str) -> None:
        command = [bridge_path(), "--device", device, "--domain", str(domain), *options]
        self.process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
        self.log: list[str] = []
        self._reader = threading.Thread(target=self._keep_log, daemon=True)
        self._reader.start()

    def _keep_log(self) -> None:
        for line in self.process.stderr:
            self.log.append(line.rstrip("\n"))

    def wait_for_log(self, pattern: str, timeout: float = 10.0, after: int = 0) -> str:
        """The first line from index `after` on that matches `pattern`; fails the test on time-out."""
        found: list[str] = []

        def matched() -> bool:
            found[:] = [line for line in self.log[after:] if re.search(pattern, line)]
            return bool(found)

        assert wait_until(matched, timeout), f"no log line matching {pattern!r}; log:\n" + "\n".join(self.log)
        return found[0]

    def stop(self) -> int:
        self.process.terminate()
        try:
            code = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self._reader.join(timeout=2)
        return code


@pytest.fixture
def start_bridge():
    """Starts bridges; after the test each must stop on SIGTERM with exit status 0."""
    started: list[Bridge] = []

    def start(device: str, domain: int, *options: str) -> Bridge:
        started.append(Bridge(device, domain, *options))
        return started[-1]

    yield start
    codes = [bridge.stop() for bridge in started]
    logs = "\n".join(line for bridge in started for line in bridge.log)
    assert codes == [0] * len(codes), f"exit statuses {codes}; log:\n{logs}"


class Dds:
    """The test's own DDS participant: readers keep up to 10,000 samples, so nothing is lost
    between two polls; sensor-data topics are best effort like the bridge's."""

    def __init__(self, domain: int) -> None:
        self.participant = DomainParticipant(domain)

    def _qos(self, sensor_data: bool, depth: int) -> Qos:
        reliable = Policy.Reliability.Reliable(duration(seconds=1))
        return Qos(Policy.Reliability.BestEffort if sensor_data else reliable, Policy.History.KeepLast(depth))

    def reader(self, topic: str, message_type, sensor_data: bool = False) -> DataReader:
        topic_entity = Topic(self.participant, topic, message_type)
        return DataReader(self.participant, topic_entity, qos=self._qos(sensor_data, 10_000))

    def writer(self, topic: str, message_type, sensor_data: bool = False) -> DataWriter:
        topic_entity = Topic(self.participant, topic, message_type)
        writer = DataWriter(self.participant, topic_entity, qos=self._qos(sensor_data, 10))
        assert wait_until(lambda: len(writer.get_matched_subscriptions()) > 0, 10), f"nobody reads {topic}"
        return writer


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


@pytest.fixture
def fake_arm():
    arm = FakeArm().start()
    yield arm
    arm.close()
