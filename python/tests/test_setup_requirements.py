"""scripts/requirements.py's `met`, which decides whether a set-up script installs anything: a
package named with extras is met only when what its extras add is installed too (an environment
made with `lerobot[dataset]` lacks what `lerobot[dataset,training]` needs)."""

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "requirements.py"


def distribution(site: Path, name: str, version: str, *requires: str) -> None:
    info = site / f"{name}-{version}.dist-info"
    info.mkdir()
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}", *(f"Requires-Dist: {r}" for r in requires)]
    (info / "METADATA").write_text("\n".join(lines) + "\n")


@pytest.fixture(scope="module")
def site(tmp_path_factory) -> Path:
    site = tmp_path_factory.mktemp("site")
    distribution(site, "helper", "2.0")
    distribution(site, "demo", "1.0", "helper>=1", 'helper>=1; extra == "ok"', 'helper>=3; extra == "old"',
                 'absent-package; extra == "missing"', 'demo[missing]; extra == "nested"')
    return site


@pytest.mark.parametrize(
    "requirements, met",
    [
        (["demo"], True),
        (["demo==1.0", "helper"], True),
        (["demo>=2"], False),
        (["absent-package"], False),
        (["demo[ok]"], True),
        (["demo[missing]"], False),  # the package is there, what the extra adds is not
        (["demo[ok,missing]"], False),
        (["demo[old]"], False),  # what the extra adds is there, at a version it does not allow
        (["demo[nested]"], False),  # an extra asking for another extra of its own package
    ],
)
def test_a_requirement_is_met_with_what_its_extras_add(site, requirements, met):
    done = subprocess.run([sys.executable, str(SCRIPT), "met", *requirements], env={"PYTHONPATH": str(site)},
                          capture_output=True, text=True)
    assert (done.returncode == 0) == met, done.stderr
