"""The BLE link through BlueZ: each scenario is a fresh interpreter on a private bus whose
org.bluez is python-dbusmock's bluez5 template extended for caps (tests/python/ble_mock)."""
import ctypes
import json
import textwrap

import pytest

from ble_mock import PrivateBus, run_scenario


class Bluez:
    def __init__(self, with_mock=True):
        self.bus = PrivateBus()
        try:
            if with_mock:
                self.bus.start_mock()
        except Exception:
            self.bus.close()
            raise

    def run(self, code, timeout=60):
        env = {"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address,
               "BLE_MOCK_CMD": json.dumps(self.bus.mock_command()),
               "BLE_MOCK_PID": str(self.bus.mock.pid if self.bus.mock else 0)}
        return run_scenario(env, textwrap.dedent(code), timeout)


@pytest.fixture
def bluez():
    b = Bluez()
    yield b
    b.bus.close()


@pytest.fixture
def bare_bus():
    b = Bluez(with_mock=False)
    yield b
    b.bus.close()


WARN = 30


def test_adapters_are_taken_in_order(bluez):
    r = bluez.run("""
        add_adapters("hci0", "hci1")
        async def main():
            assert await m.init_adapter() == ()
        asyncio.run(main())
        result(messages(logger="vx_dodo_sdk.ble.lib"))
    """)
    assert "Using adapter: hci0 (00:01:02:03:04:05, host-hci0)" in r
    assert "Other adapter: hci1 (01:02:03:04:05:06, host-hci1)" in r
    assert "Central adapter initialized." in r


@pytest.mark.parametrize("case", ["no adapter", "no org.bluez", "no bus"])
def test_init_adapter_failures_resolve_with_one_warning(case, request):
    fixture = request.getfixturevalue("bare_bus" if case == "no org.bluez" else "bluez")
    code = """
        async def main():
            assert await asyncio.wait_for(m.init_adapter(), 10) == ()
            m.ble_start_scan()
        asyncio.run(main())
        result(messages(level=30))
    """
    if case == "no bus":
        fixture.bus.address = "unix:path=/nonexistent/bus"
    warns = fixture.run(code)
    expected = {
        "no adapter": "Failed to initialize adapter: No Bluetooth adapters found.",
        "no org.bluez": "Failed to initialize adapter: org.freedesktop.DBus.Error.ServiceUnknown",
        "no bus": "Failed to initialize adapter: org.freedesktop.DBus.Error.FileNotFound",
    }[case]
    assert warns[0].startswith(expected), warns
    assert warns[1:] == ["Failed to start scan: BLE adapter not initialized. Call ble_init_adapter() first."]


def test_scan_filter_reports_and_stop(bluez):
    r = bluez.run("""
        add_adapters("hci0")
        seen = []
        m.set_scan_result_callback(lambda i, s: seen.append(("scan", i, s.id, s.name, s.rssi, s.is_in_pairing_mode,
                                                                 s.battery_level)))
        m.set_device_discovered_callback(lambda i, s: seen.append(("found", i, s.id, s.name, s.rssi,
                                                                  s.is_in_pairing_mode, s.battery_level)))
        async def main():
            await m.init_adapter()
            m.ble_start_scan([HLVN.upper()])
            add_cap(name="", mdata={0x4C56: [87, 1]})
            await until(lambda: len(seen) >= 2)
            m.ble_stop_scan()
            add_cap(address="C0:FF:EE:00:00:01", mdata={0x4C56: [10, 0]})
            await asyncio.sleep(0.3)
            m.ble_start_scan()
            add_cap(address="C0:FF:EE:00:00:02", mdata={0x4C56: [10, 0]})
            await asyncio.sleep(0.3)
        asyncio.run(main())
        result({"seen": seen, "filters": [dict((str(k), v) for k, v in f.items()) for f in mock().GetFilters()],
                "log": messages(logger="vx_dodo_sdk.ble.lib")})
    """)
    found = [s for s in r["seen"] if s[0] == "found"]
    scan = [s for s in r["seen"] if s[0] == "scan"]
    assert found[0] == ["found", "c0:ff:ee:00:34:55", "c0:ff:ee:00:34:55", "Sendrel [EEG-03455]", -40, False, 0]
    assert scan[0] == ["scan", "c0:ff:ee:00:34:55", "c0:ff:ee:00:34:55", "N/A", -40, True, 87]
    # After ble_stop_scan nothing reaches Python until the setters are called again.
    assert all(s[1] == "c0:ff:ee:00:34:55" for s in r["seen"])
    assert r["filters"][0] == {"UUIDs": [HLVN_L], "Transport": "le", "DuplicateData": True}
    assert r["filters"][1] == {"Transport": "le", "DuplicateData": True}
    assert f"start_scan_with_uuids: [{HLVN_L}]" in r["log"]


HLVN_L = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"
