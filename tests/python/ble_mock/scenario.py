"""What every BLE scenario child has at hand (`from ble_mock.scenario import *`): the module, the
records it logged, the mock's control interface, and an awaitable wait."""
import asyncio
import atexit
import json
import logging
import os
import signal
import subprocess
import sys
import time

import dbus

records = []


class _Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelno, record.getMessage()))


logging.getLogger().addHandler(_Keep())
logging.getLogger().setLevel(logging.DEBUG)

import vx_dodo_sdk._vx_dodo_sdk as m  # noqa: E402

HLVN = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"
PELLIX = "4de50001-a20c-ae01-bf63-0242ac130002"
CAP = "C0:FF:EE:00:34:55"
CAP_ID = CAP.lower()
CAP_PATH = "/org/bluez/hci0/dev_" + CAP.replace(":", "_")
RX_PATH = CAP_PATH + "/service0010/char0011"
BATTERY_PATH = CAP_PATH + "/service0020/char0021"
INFO = {"manufacturer": "Vx", "model": "M1", "serial": "S2", "hardware": "H3", "firmware": "F4"}


def bus():
    return dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])


_bus = None


def mock():
    global _bus
    if _bus is None:
        _bus = bus()
    return dbus.Interface(_bus.get_object("org.bluez", "/"), "org.bluez.Mock")


def add_adapters(*names):
    for n in names:
        mock().AddCapAdapter(n, "host-" + n)


def add_cap(address=CAP, name="Cap", rssi=-40, uuids=(HLVN,), mdata=None, sdata=None, battery=(80,), info=None,
            adapter="hci0"):
    return str(mock().AddCap(adapter, address, name, dbus.Int16(rssi), dbus.Array(list(uuids), signature="s"),
                             dbus.Dictionary(mdata or {}, signature="qay"),
                             dbus.Dictionary(sdata or {}, signature="say"),
                             dbus.Array(list(battery), signature="y"),
                             dbus.Dictionary(INFO if info is None else info, signature="ss")))


def notify(path, values):
    mock().Notify(dbus.ObjectPath(path), dbus.Array([dbus.Array(v, signature="y") for v in values], signature="ay"))


def writes():
    return [(str(p), bytes(v), str(t)) for p, v, t in mock().GetWrites()]


def messages(level=None, logger=None):
    return [msg for name, lvl, msg in records
            if (level is None or lvl == level) and (logger is None or name == logger)]


async def until(pred, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        await asyncio.sleep(0.01)
    return pred()


def _bluez_owned():
    """Whether org.bluez has an owner; None while there is no bus to ask."""
    try:
        c = bus()
    except dbus.DBusException:
        return None
    try:
        return bool(c.name_has_owner("org.bluez"))
    except dbus.DBusException:
        return None
    finally:
        c.close()


def _wait(pred, what):
    deadline = time.monotonic() + 10
    while not pred():
        if time.monotonic() > deadline:
            raise RuntimeError(what)
        time.sleep(0.05)


def restart_mock():
    """Starts a new mock BlueZ after the fixture's was killed or stopped (and stops it at exit)."""
    # A stopped mock may still hold the name for a moment: the new one must not meet it.
    _wait(lambda: _bluez_owned() is not True, "the old mock kept org.bluez")
    cmd = json.loads(os.environ["BLE_MOCK_CMD"])
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    atexit.register(lambda: (p.poll() is None) and p.send_signal(signal.SIGTERM))
    global _bus
    _bus = None
    _wait(lambda: _bluez_owned() is True, "mock did not come back")
    return p


def restart_bus():
    """Starts a new bus daemon at the fixture's address after its own was killed (and stops it at
    exit); the mock BlueZ then has to be restarted too."""
    cmd = json.loads(os.environ["BLE_DAEMON_CMD"])
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    atexit.register(lambda: (p.poll() is None) and p.send_signal(signal.SIGTERM))
    global _bus
    _bus = None
    _wait(lambda: _bluez_owned() is not None, "bus did not come back")
    return p


def result(value):
    time.sleep(0.3)  # records from runtime threads reach `logging` through the delivery thread
    print("RESULT:" + json.dumps(value), flush=True)
