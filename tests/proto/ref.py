"""The device schema compiled by protoc for python3-protobuf, as an independent reference codec.

    from proto.ref import pb                # the generated module (eeg_cap_pb2)
    msg = pb.AppMain(msg_id=5)
    pb.MainApp.FromString(payload)

The .proto is compiled on first import into a private directory (under $VX_BUILD_DIR when set,
so repeated runs reuse it; else a temporary one).
"""
import hashlib
import importlib.util
import os
import pathlib
import subprocess
import sys
import tempfile

PROTO = pathlib.Path(__file__).with_name("eeg_cap.proto")

# Top-level messages by direction tag (App2Ble 0, Ble2App 1, App2Mcu 2, Mcu2App 3).
DIRECTIONS = ("App2Ble", "Ble2App", "App2Mcu", "Mcu2App")
TOP_LEVEL = {"App2Ble": "AppBle", "Ble2App": "BleApp", "App2Mcu": "AppMain", "Mcu2App": "MainApp"}

# Module ids of the frame header.
MCU, BLE, APP = 0, 1, 2


def _out_dir() -> pathlib.Path:
    digest = hashlib.sha256(PROTO.read_bytes()).hexdigest()[:16]
    base = os.environ.get("VX_BUILD_DIR")
    if base:
        out = pathlib.Path(base) / "proto_ref" / digest
    else:
        out = pathlib.Path(tempfile.gettempdir()) / f"vx_proto_ref_{os.getuid()}" / digest
    out.mkdir(parents=True, exist_ok=True)
    return out


def _compile() -> object:
    out = _out_dir()
    target = out / "eeg_cap_pb2.py"
    if not target.exists():
        # Compile into a scratch dir and rename, so concurrent test processes never import a
        # half-written module.
        scratch = pathlib.Path(tempfile.mkdtemp(dir=out))
        subprocess.run(
            ["protoc", f"--proto_path={PROTO.parent}", f"--python_out={scratch}", PROTO.name],
            check=True,
        )
        os.replace(scratch / "eeg_cap_pb2.py", target)
        scratch.rmdir()
    spec = importlib.util.spec_from_file_location("eeg_cap_pb2", target)
    module = importlib.util.module_from_spec(spec)
    sys.modules.setdefault("eeg_cap_pb2", module)
    spec.loader.exec_module(module)
    return module


pb = _compile()


def message_class(direction: str):
    """The generated class of a direction name ("App2Mcu", ...)."""
    return getattr(pb, TOP_LEVEL[direction])


def direction_for(source: int, destination: int):
    """The direction a frame's module pair decodes as, or None for an invalid pair."""
    if source == APP:
        if destination == BLE:
            return "App2Ble"
        if destination == APP:
            return None
        return "App2Mcu"
    if destination != APP:
        return None
    return "Ble2App" if source == BLE else "Mcu2App"
