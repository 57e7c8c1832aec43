"""The virtual arm's description, as installed with the package: its URDF (geometry, inertia,
limits, the tcp frame) and the dynamics file beside it (armature, viscous and Coulomb friction per
motor, which URDF cannot say). movrek-sim's physical model is built from these same files."""

from pathlib import Path

_DIRECTORY = Path(__file__).resolve().parent / "description"


def directory() -> Path:
    """The folder holding movrek_arm.urdf and movrek_arm_dynamics.txt."""
    return _DIRECTORY


def urdf_path() -> Path:
    """The virtual arm's URDF."""
    return _DIRECTORY / "movrek_arm.urdf"


def dynamics_path() -> Path:
    """The virtual arm's armature and friction per motor (name, armature kg·m², viscous N·m·s/rad, Coulomb N·m)."""
    return _DIRECTORY / "movrek_arm_dynamics.txt"


def contact_thresholds_path() -> Path:
    """The contact thresholds shipped for the virtual arm's URDF (joint, lower, upper N·m; docs/contact.md)."""
    return _DIRECTORY / "movrek_arm_contact.txt"


def dynamics() -> dict[str, tuple[float, float, float]]:
    """The dynamics file read: motor name → (armature, viscous, Coulomb)."""
    table = {}
    for line in dynamics_path().read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if words:
            name, *values = words
            armature, viscous, coulomb = (float(v) for v in values)
            table[name] = (armature, viscous, coulomb)
    return table
