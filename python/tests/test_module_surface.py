"""The module's names, signatures, docstrings and the type stub shipped with it."""

import ast
import datetime
import pathlib
import pydoc
import subprocess
import sys
import textwrap

import pytest

import movrek_usb
from movrek_usb import Arm, Config

STUB = pathlib.Path(__file__).resolve().parents[1] / "movrek_usb.pyi"

MIT_DOC = "\n".join(
    [
        "Send an MIT control command. Firmware provides built-in gravity compensation; `tau` is additional"
        " feed-forward torque on top of gravity.",
        "control_mode: bit[1:0]=type(0=hold,1=MIT,3=torque), bit[2]=gravity_enable.",
        "  Examples: 0x01=MIT, 0x03=torque, 0x05=MIT+gravity, 0x07=torque+gravity.",
        "Each arg must be a numpy array (or list) of 6 floats.",
        "dt_us and seq are auto-computed from wall-clock time between calls.",
    ]
)

# name: (parameters after self with their defaults, docstring), in definition order.
ARM_METHODS = {
    "connect": ([], "Open the serial port and start background communication"),
    "disconnect": ([], "Close the serial port and stop the worker thread"),
    "is_connected": ([], "Return whether USB is connected and receiving data"),
    "start_session": (
        [("timeout", "0.5")],
        "Start a USB control session (sends UsbSessionStart). Returns True on success. timeout is in seconds.",
    ),
    "stop_session": (
        [("timeout", "0.5")],
        "Stop the USB control session (sends UsbSessionStop). Returns True on success. timeout is in seconds.",
    ),
    "send_mit_command": (
        [("q", None), ("dq", None), ("tau", None), ("kp", None), ("kd", None), ("control_mode", "1")],
        MIT_DOC,
    ),
    "set_motor_control_mode": (
        [("joint_id", None), ("mode", None), ("timeout", "0.5")],
        "Switch one arm joint motor control mode. mode may be 'mit', 'posvel', 'vel', 'hybrid' or integer 1..4."
        " Returns True on firmware ACK.",
    ),
    "send_posvel_command": (
        [("q", None), ("dq", None), ("enabled_mask", "63")],
        "Send a POSVEL command to joints selected by enabled_mask. Motors must already be switched to posvel mode.",
    ),
    "send_velocity_command": (
        [("dq", None), ("enabled_mask", "63")],
        "Send a velocity command to joints selected by enabled_mask. Motors must already be switched to vel mode.",
    ),
    "send_hybrid_command": (
        [("q", None), ("dq_limit", None), ("current_limit_norm", None), ("enabled_mask", "63")],
        "Send a HYBRID force-position command to joints selected by enabled_mask. q is rad, dq_limit is rad/s,"
        " current_limit_norm is 0..1.",
    ),
    "send_gripper_command": (
        [("q", None), ("dq", None), ("tau", None), ("kp", None), ("kd", None), ("control_mode", "1")],
        "Send a gripper command. No gravity compensation \u2014 pure MIT torque.",
    ),
    "emergency_stop": ([], "Send an emergency stop (fire-and-forget)"),
    "get_arm_status": ([], "Return latest cached ArmStatus as a dict with keys: mode, seq, timestamp_us, q, dq, tau"),
    "get_gripper_status": ([], "Return latest cached GripperStatus as a dict with keys: q, dq, tau, temp_c, enabled"),
    "get_motor_feedback": (
        [("timeout", "0.5")],
        "Request motor feedback from firmware (request-response, blocking). timeout in seconds.",
    ),
    "home_all": ([("timeout", "0.5")], "Request home-all. Returns True on ack. timeout in seconds."),
    "clear_faults": ([("timeout", "0.5")], "Clear all faults. Returns True on ack. timeout in seconds."),
    "set_zero": (
        [("joint_id", None), ("timeout", "0.5")],
        "Set the current position of one joint (0..5) or gripper (6) as its zero point (DM 0xFE frame)."
        " Returns True on firmware ACK.",
    ),
}

CONFIG_PROPERTIES = {
    "device": "Serial device path (default '/dev/ttyACM0')",
    "baud_rate": "Baud rate (default 115200)",
    "session_timeout_ms": "Per-request timeout in milliseconds (default 500)",
    "max_retries": "Max retries per request (default 3)",
}

DEFAULT_CONSTRUCTOR_DOC = "Create an Arm client with default config"
CONFIG_CONSTRUCTOR_DOC = (
    "Create an Arm client. Config fields: device='/dev/ttyACM0', baud_rate=115200, session_timeout_ms=500,"
    " max_retries=3"
)


def split_doc(doc: str) -> tuple[str, str]:
    """pybind11 renders one overload as 'signature\\n\\ndocstring\\n'."""
    signature, _, text = doc.partition("\n\n")
    return signature, text.removesuffix("\n")


def parameters(signature: str) -> list[tuple[str, str | None]]:
    """(name, default) of each parameter of a rendered signature such as 'f(self: A, x: float = 0.5) -> bool'."""
    inner = signature[signature.index("(") + 1 : signature.rindex(") ->")]
    parts, depth, current = [], 0, ""
    for char in inner:
        depth += (char in "[(") - (char in "])")
        if char == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += char
    parts.append(current)
    result = []
    for part in parts:
        declaration, _, default = part.partition(" = ")
        result.append((declaration.split(":")[0].strip(), default or None))
    return result


def overloads(doc: str) -> list[tuple[str, str]]:
    """(signature, docstring) of each entry of pybind11's 'Overloaded function.' rendering."""
    entries = doc.split("\n\n")[1:]
    return [
        (entries[i].split(". ", 1)[1], entries[i + 1].removesuffix("\n")) for i in range(0, len(entries), 2)
    ]


def test_module_holds_exactly_the_two_classes():
    assert movrek_usb.__doc__ == "Quivano Movrek USB SDK \u2014 MIT direct control over USB CDC"
    assert [name for name in dir(movrek_usb) if not name.startswith("_")] == ["Arm", "Config"]
    assert Config.__module__ == Arm.__module__ == "movrek_usb"
    assert Config.__doc__ is None and Arm.__doc__ is None
    assert not hasattr(Arm, "Config")


def test_arm_methods_in_order_with_parameters_defaults_and_docstrings():
    assert [name for name in vars(Arm) if not name.startswith("_")] == list(ARM_METHODS)
    for name, (expected_parameters, expected_doc) in ARM_METHODS.items():
        signature, doc = split_doc(getattr(Arm, name).__doc__)
        assert signature.startswith(f"{name}(self: movrek_usb.Arm")
        assert parameters(signature)[1:] == expected_parameters, name
        assert doc == expected_doc, name


def test_arm_constructors_no_argument_form_first():
    (default_signature, default_doc), (config_signature, config_doc) = overloads(Arm.__init__.__doc__)
    assert parameters(default_signature) == [("self", None)]
    assert default_doc == DEFAULT_CONSTRUCTOR_DOC
    assert parameters(config_signature) == [("self", None), ("config", None)]
    assert "config: movrek_usb.Config" in config_signature
    assert config_doc == CONFIG_CONSTRUCTOR_DOC

    help_text = pydoc.render_doc(Arm.__init__, renderer=pydoc.plaintext)
    assert help_text.index(DEFAULT_CONSTRUCTOR_DOC) < help_text.index(CONFIG_CONSTRUCTOR_DOC)


def test_config_properties_in_order_with_docstrings_and_defaults():
    properties = {name: value for name, value in vars(Config).items() if isinstance(value, property)}
    assert list(properties) == list(CONFIG_PROPERTIES)
    for name, doc in CONFIG_PROPERTIES.items():
        assert properties[name].__doc__ == doc
        assert properties[name].fset is not None, name

    config = Config()
    assert config.device == "/dev/ttyACM0"
    assert config.baud_rate == 115200
    assert config.session_timeout_ms == datetime.timedelta(milliseconds=500)
    assert config.max_retries == 3


@pytest.mark.parametrize(
    "create",
    [
        pytest.param(lambda: Config(device="x"), id="Config takes no arguments"),
        pytest.param(lambda: Arm(None), id="Arm(None)"),
        pytest.param(lambda: Arm("x"), id="Arm(str)"),
        pytest.param(lambda: Arm(Config(), Config()), id="two configs"),
    ],
)
def test_constructor_arguments_are_checked(create):
    with pytest.raises(TypeError):
        create()


def test_config_by_keyword_and_no_new_attributes():
    Arm(config=Config())
    with pytest.raises(AttributeError):
        Config().speed = 1
    with pytest.raises(AttributeError):
        Arm().speed = 1


def signatures_in_stub() -> dict[str, dict[str, list]]:
    """class -> member -> [parameters with defaults per definition] (several for overloads), docstrings."""
    tree = ast.parse(STUB.read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for item in node.body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                positional = item.args.args
                defaults = [None] * (len(positional) - len(item.args.defaults)) + item.args.defaults
                entry = (
                    [(arg.arg, default and ast.unparse(default)) for arg, default in zip(positional, defaults)],
                    ast.get_docstring(item),
                    [ast.unparse(decorator) for decorator in item.decorator_list],
                )
                members.setdefault(item.name, []).append(entry)
            classes[node.name] = members
    return classes


def test_stub_matches_the_module():
    tree = ast.parse(STUB.read_text())
    assert ast.get_docstring(tree) == movrek_usb.__doc__
    stub = signatures_in_stub()
    assert list(stub) == ["Config", "Arm"]

    arm = stub["Arm"]
    assert [name for name in arm if name != "__init__"] == list(ARM_METHODS)
    for name in ARM_METHODS:
        (stub_parameters, stub_doc, _), = arm[name]
        signature, doc = split_doc(getattr(Arm, name).__doc__)
        assert stub_parameters == parameters(signature), name
        assert stub_doc == doc, name
    module_constructors = overloads(Arm.__init__.__doc__)
    assert len(arm["__init__"]) == len(module_constructors)
    for (stub_parameters, stub_doc, decorators), (signature, doc) in zip(arm["__init__"], module_constructors):
        assert decorators == ["typing.overload"]
        assert (stub_parameters, stub_doc) == (parameters(signature), doc)

    config = stub["Config"]
    (init_parameters, _, _), = config["__init__"]
    assert init_parameters == parameters(Config.__init__.__doc__.splitlines()[0])
    assert [name for name in config if name != "__init__"] == list(CONFIG_PROPERTIES)
    for name, doc in CONFIG_PROPERTIES.items():
        (_, getter_doc, getter_decorators), (_, _, setter_decorators) = config[name]
        assert (getter_doc, getter_decorators, setter_decorators) == (doc, ["property"], [f"{name}.setter"])


def test_type_checker_reads_the_installed_stub(tmp_path):
    program = tmp_path / "client.py"
    program.write_text(
        textwrap.dedent(
            """\
            import datetime

            import numpy as np

            import movrek_usb

            config = movrek_usb.Config()
            config.session_timeout_ms = datetime.timedelta(milliseconds=250)
            config.session_timeout_ms = 0.25
            arm = movrek_usb.Arm(config)
            homed: bool = arm.home_all(timeout=1)
            arm.send_mit_command(np.zeros(6), [0.0] * 6, (0,) * 6, np.ones(6), np.ones(6), control_mode=5)
            q = arm.get_arm_status()["q"]
            arm.start_session(timeout="1")
            """
        )
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", "cache", program.name],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1, result.stdout
    assert errors[0].startswith("client.py:14:") and "[arg-type]" in errors[0], result.stdout


NATIVE_STUB = pathlib.Path(__file__).resolve().parents[1] / "native" / "_native.pyi"


def stub_surface(tree: ast.Module) -> dict[str, dict[str, tuple]]:
    """Scope ("" for the module, else a class) -> public name -> what the stub declares of it: the
    parameters (name, has a default) of a function, ("property", has a setter), or ("attribute",)."""
    def members(body: list[ast.stmt]) -> dict[str, tuple]:
        found: dict[str, tuple] = {}
        for item in body:
            if isinstance(item, ast.AnnAssign):
                found[item.target.id] = ("attribute",)
            elif isinstance(item, ast.FunctionDef):
                decorators = [ast.unparse(decorator) for decorator in item.decorator_list]
                if decorators == ["property"]:
                    found[item.name] = ("property", False)
                elif decorators == [f"{item.name}.setter"]:
                    found[item.name] = ("property", True)
                else:
                    positional = [arg.arg for arg in item.args.args if arg.arg != "self"]
                    with_default = set(positional[len(positional) - len(item.args.defaults):])
                    found[item.name] = tuple((name, name in with_default) for name in positional)
        return found

    surface = {"": members(tree.body)}
    surface.update({node.name: members(node.body) for node in tree.body if isinstance(node, ast.ClassDef)})
    return surface


def native_surface(module) -> dict[str, dict[str, tuple]]:
    """The same view of the compiled module, from pybind11's rendered signatures."""
    def declared(value, owner_is_class: bool) -> tuple:
        if isinstance(value, property):
            # def_readwrite and def_property render alike: a stub's plain attribute is one with a setter.
            return ("property", value.fset is not None)
        if callable(value) and not isinstance(value, type):
            signature = value.__doc__.split("\n", 1)[0]
            found = parameters(signature)[1:] if owner_is_class else parameters(signature)
            return tuple((name, default is not None) for name, default in found)
        return ("attribute",)

    def own(member: str, attribute) -> bool:
        # A class without a constructor of its own inherits object's, whose doc is no signature.
        if member == "__init__":
            return attribute.__doc__.startswith("__init__(")
        return not member.startswith("_")

    surface = {"": {}}
    for name, value in vars(module).items():
        if name.startswith("_"):
            continue
        if isinstance(value, type):
            surface[""][name] = ("class",)
            surface[name] = {
                member: declared(attribute, True) for member, attribute in vars(value).items() if own(member, attribute)
            }
        else:
            surface[""][name] = declared(value, False)
    return surface


def test_native_stub_matches_its_module():
    from movrek import _native

    tree = ast.parse(NATIVE_STUB.read_text())
    assert ast.get_docstring(tree) == _native.__doc__
    stub = stub_surface(tree)
    module = native_surface(_native)
    stub[""].update({name: ("class",) for name in stub if name})
    assert sorted(stub[""]) == sorted(module[""])
    for scope in stub:
        for name, declared in module[scope].items():
            in_stub = stub[scope].get(name)
            if declared == ("property", True) and in_stub == ("attribute",):
                continue
            assert in_stub == declared, f"{scope}.{name}" if scope else name
        assert sorted(stub[scope]) == sorted(module[scope]), scope or "module"
