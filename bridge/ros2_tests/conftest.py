"""Fixtures for the tests with a real ROS 2 node: ROS 2 Jazzy's rclpy with its default middleware,
Fast DDS (another DDS vendor than the bridge's Cyclone DDS), against movrek-bridge and movrek-sim.

run.sh puts the whole run into a network namespace of its own where only loopback exists. Outside
one, or without rclpy (.venv-ros, which needs Python 3.11), every test skips, saying why. The
environment of every participant is set here, before any exists: the ROS 2 node discovers on
localhost only, the bridges use bridge/loopback.xml. rclpy itself needs nothing more (see
scripts/setup_ros2.sh)."""

import os
import signal
import sys
import threading
import time
from pathlib import Path

import pytest

BRIDGE_DIR = Path(__file__).resolve().parent.parent
REPOSITORY = BRIDGE_DIR.parent
os.environ["CYCLONEDDS_URI"] = f"file://{BRIDGE_DIR / 'loopback.xml'}"
os.environ["ROS_AUTOMATIC_DISCOVERY_RANGE"] = "LOCALHOST"
os.environ["RMW_IMPLEMENTATION"] = "rmw_fastrtps_cpp"  # ROS 2's default, named so that nothing else is picked
os.environ.setdefault("MOVREK_SIM", str(REPOSITORY / "build" / "sim" / "movrek-sim"))

from movrek_testing.bridge_process import start_bridge  # noqa: E402, F401  (a fixture)
from movrek_testing.dds_domain import claim_domain  # noqa: E402
from movrek_testing.polling import wait_until  # noqa: E402
from movrek_testing.simulator import start_simulator  # noqa: E402, F401  (a fixture)


def network_interfaces() -> list[str]:
    """The interfaces of this process's network namespace (/sys/class/net shows the host's)."""
    with open("/proc/self/net/dev") as table:
        return [line.split(":")[0].strip() for line in table.readlines()[2:]]


def why_skip() -> str | None:
    if network_interfaces() != ["lo"]:
        return os.environ.get("MOVREK_UNSHARE_REFUSED") or (
            "not in a network namespace of its own: run bridge/ros2_tests/run.sh")
    try:
        import rclpy  # noqa: F401
    except ImportError:
        return f"no rclpy in {sys.prefix}: scripts/setup.sh puts ROS 2 Jazzy into .venv-ros where Python 3.11 is to be had"
    return None


SKIP_REASON = why_skip()
if SKIP_REASON is None:
    import rclpy
    from rclpy.executors import SingleThreadedExecutor
    from rclpy.signals import SignalHandlerOptions

FIGURES: list[str] = []


def pytest_configure(config) -> None:
    # The ROS 2 wheels' own parser dependency, on every import: not ours to act on.
    config.addinivalue_line("filterwarnings", "ignore::DeprecationWarning:lark.utils")


def pytest_terminal_summary(terminalreporter) -> None:
    if FIGURES:
        terminalreporter.section("figures measured against the real ROS 2 node")
        for line in FIGURES:
            terminalreporter.write_line(line)


@pytest.fixture
def figure():
    """Records a measured figure for the summary at the end of the run."""
    return FIGURES.append


@pytest.fixture
def bridge_stop_signal() -> signal.Signals:
    return signal.SIGINT  # as a user's Ctrl-C or ros2 launch stops it


@pytest.fixture(scope="session")
def ros2_domain():
    """A ROS_DOMAIN_ID that no other run on this machine holds: Fast DDS's shared-memory transport
    crosses network namespaces. Among 1 to 89 (the DDS binding's tests and the benchmark use 90 on)."""
    with claim_domain(range(1, 90)) as claimed:
        yield claimed


@pytest.fixture(scope="session")
def ros2_context(ros2_domain):
    context = rclpy.Context()
    rclpy.init(context=context, domain_id=ros2_domain, signal_handler_options=SignalHandlerOptions.NO)
    yield context
    context.shutdown()


class Received:
    """The messages a subscription received, each with its monotonic arrival time."""

    def __init__(self) -> None:
        self.messages: list[tuple[float, object]] = []

    def __call__(self, message) -> None:
        self.messages.append((time.monotonic(), message))

    def since(self, start: float) -> list:
        return [message for arrived, message in list(self.messages) if arrived >= start]

    def wait_for(self, condition=lambda message: True, timeout: float = 10.0, since: float = 0.0):
        """The first message received at `since` or later that meets `condition`, or None."""
        found = []

        def arrived() -> bool:
            found[:] = [message for message in self.since(since) if condition(message)][:1]
            return bool(found)

        return found[0] if wait_until(arrived, timeout) else None


class Ros2Node:
    """A real rclpy node, spinning in a thread of its own."""

    def __init__(self, context) -> None:
        self.node = rclpy.create_node("movrek_bridge_test", context=context)
        self.executor = SingleThreadedExecutor(context=context)
        self.executor.add_node(self.node)
        self._spinner = threading.Thread(target=self.executor.spin, daemon=True)
        self._spinner.start()

    def subscribe(self, message_type, topic: str, qos) -> Received:
        received = Received()
        self.node.create_subscription(message_type, topic, received, qos)
        return received

    def publisher(self, message_type, topic: str, qos):
        """A publisher that the bridge's reader has matched."""
        publisher = self.node.create_publisher(message_type, topic, qos)
        assert wait_until(lambda: publisher.get_subscription_count() > 0, 10), f"the bridge does not read {topic}"
        return publisher

    def close(self) -> None:
        self.executor.shutdown()
        self._spinner.join(timeout=5)
        self.node.destroy_node()


@pytest.fixture
def ros2_node(ros2_context):
    node = Ros2Node(ros2_context)
    yield node
    node.close()
