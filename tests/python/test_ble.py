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

    def run(self, code, timeout=60, prelude=""):
        env = {"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address,
               "BLE_MOCK_CMD": json.dumps(self.bus.mock_command()),
               "BLE_MOCK_PID": str(self.bus.mock.pid if self.bus.mock else 0),
               "BLE_DAEMON_CMD": json.dumps(self.bus.daemon_command()),
               "BLE_DAEMON_PID": str(self.bus.daemon.pid)}
        return run_scenario(env, textwrap.dedent(prelude) + textwrap.dedent(code), timeout)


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


CONNECT_PRELUDE = """
    states, data, battery, infos = [], [], [], []
    m.set_connection_state_callback(lambda i, s: states.append((i, s)))
    m.set_received_data_callback(lambda i, b: data.append((i, b)))
    m.set_battery_level_callback(lambda i, v: battery.append((i, v)))
    m.set_device_info_callback(lambda i, d: infos.append((i, [d.manufacturer, d.model, d.serial, d.hardware,
                                                              d.firmware])))
    add_adapters("hci0")
    add_cap()
"""


def test_connect_disconnect_states_and_device_info(bluez):
    r = bluez.run(prelude=CONNECT_PRELUDE, code="""
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP)  # upper case in, lower case out
            connected = list(states)
            notify(BATTERY_PATH, [[55]])
            await until(lambda: battery)
            await m.ble_disconnect(CAP)
            await until(lambda: len(states) == 4)
            return connected
        connected = asyncio.run(main())
        result({"connected": connected, "states": states, "battery": battery, "infos": infos,
                "log": messages(logger="vx_dodo_sdk.ble.lib")})
    """)
    assert r["connected"] == [["c0:ff:ee:00:34:55", 0], ["c0:ff:ee:00:34:55", 1]]
    assert [s for _, s in r["states"]] == [0, 1, 2, 3]
    assert r["battery"] == [["c0:ff:ee:00:34:55", 55]]
    assert r["infos"] == [["c0:ff:ee:00:34:55", ["Vx", "M1", "S2", "H3", "F4"]]]
    assert "Read battery level: 80" in r["log"]
    assert "Successfully connected to peripheral: C0:FF:EE:00:34:55" in r["log"]


def test_frames_as_notifications_reach_the_device_message_handler(bluez):
    r = bluez.run(prelude=CONNECT_PRELUDE, code="""
        from proto import frames, ref
        import _vx_testhooks as hooks
        hooks.proto_record_handler()
        parser = m.MessageParser("cap-ble", m.MsgType.EEGCap)
        m.set_received_data_callback(lambda i, b: parser.receive_data(b))
        stream = b""
        for n in range(1, 6):
            msg = ref.pb.BleApp(msg_id=n)
            msg.device_info.model = "M%d" % n
            msg.device_info.sn = "S" * (10 * n)
            stream += frames.frame_message(msg)
        chunks = [list(stream[i:i + 20]) for i in range(0, len(stream), 20)]
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP)
            notify(RX_PATH, chunks)
            await until(lambda: len(hooks.proto_handler_calls()) == 5)
        asyncio.run(main())
        result([list(c[:2]) + [json.loads(c[2])] for c in hooks.proto_handler_calls()])
    """)
    assert len(r) == 5
    for n, (device, direction, msg) in enumerate(r, start=1):
        assert (device, direction) == ("cap-ble", "Ble2App")
        assert msg["Ble2App"]["msgId"] == n
        assert msg["Ble2App"]["deviceInfo"]["model"] == f"M{n}"


def test_commands_write_framed_requests_in_twenty_byte_commands(bluez):
    r = bluez.run(prelude=CONNECT_PRELUDE, code="""
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP)
            ids = [await m.set_wifi_config(CAP_ID, True, m.WiFiSecurity.SECURITY_WPA2_MIXED_PSK, "lab-net",
                                           "pa55word"),
                   await m.get_wifi_status(CAP_ID),
                   await m.set_ble_device_info(CAP_ID, "M9", "SN-123")]
            return ids
        ids = asyncio.run(main())
        result({"ids": ids, "writes": [(p, list(v), t) for p, v, t in writes()],
                "log": [x for x in messages() if "wifi" in x.lower()]})
    """)
    from proto import frames, ref
    assert all(len(v) <= 20 and t == "command" and p.endswith("char0013") for p, v, t in r["writes"])
    stream = b"".join(bytes(v) for _, v, _ in r["writes"])
    got = frames.split_frames(stream)
    assert [(s, d) for s, d, _ in got] == [(frames.APP, frames.BLE)] * 3
    msgs = [ref.pb.AppBle.FromString(p) for _, _, p in got]
    assert [x.msg_id for x in msgs] == r["ids"]
    assert r["ids"][1] == r["ids"][0] + 1 and r["ids"][2] == r["ids"][1] + 1
    wifi = msgs[0].wifi_config
    assert (wifi.band_40mhz.value, wifi.wpa_config.security, wifi.wpa_config.ssid, wifi.wpa_config.password) == \
        (1, 2, "lab-net", "pa55word")
    assert msgs[1].wifi_status_req.value is True
    assert (msgs[2].device_info.model, msgs[2].device_info.sn) == ("M9", "SN-123")
    # The password travels in the frame but never reaches a record.
    assert b"pa55word" in stream
    assert any('"***"' in x for x in r["log"]) and not any("pa55word" in x for x in r["log"])


def test_bad_arguments_raise_before_any_work(bluez):
    r = bluez.run("""
        import ctypes
        out = []
        async def main():
            for call in (lambda: m.set_wifi_config("x", True, 1, "s", "p"),
                         lambda: m.ble_start_scan("0d740001-d26f-4dbb-95e8-a4f5c55c57a9"),
                         lambda: m.ble_start_scan(["0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "nope"]),
                         lambda: m.ble_connect(5),
                         lambda: m.set_adapter_state_callback(),
                         lambda: m.set_adapter_state_callback(1, 2)):
                try:
                    call()
                    out.append(None)
                except Exception as e:
                    out.append([type(e).__name__, str(e)])
            out.append(await m.get_wifi_status("x"))
        asyncio.run(main())
        result({"out": out, "lib": messages(logger="vx_dodo_sdk.ble.lib")})
    """)
    out = r["out"]
    assert out[0] == ["TypeError", "argument 'security': 'int' object is not an instance of 'WiFiSecurity'"]
    assert out[1] == ["TypeError", "argument 'with_uuids': Can't extract `str` to `Vec`"]
    assert out[2] == ["ValueError", "invalid UUID: 'nope'"]
    assert out[3][0] == "TypeError" and "'id'" in out[3][1]
    assert out[4][0] == "TypeError" and out[5][0] == "TypeError"
    # No id was taken by the refused call: the command got the counter's first value.
    assert out[6] == 1
    assert "No central adapter available." in r["lib"]
    assert not any(x.startswith("start_scan_with_uuids") for x in r["lib"])


def test_power_off_mid_stream(bluez):
    r = bluez.run(prelude=CONNECT_PRELUDE, code="""
        adapter_states = []
        m.set_adapter_state_callback(lambda s: adapter_states.append(s))
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP_ID)
            notify(RX_PATH, [[1], [2]])
            await until(lambda: len(data) == 2)
            mock().SetPowered("hci0", False)
            await until(lambda: 2 in adapter_states and states[-1][1] == 3)
            notify(RX_PATH, [[3]])
            await asyncio.sleep(0.2)
            await m.ble_connect(CAP_ID)
            mock().SetPowered("hci0", True)
            await until(lambda: adapter_states[-1] == 1)
        asyncio.run(main())
        result({"adapter": adapter_states, "states": [s for _, s in states], "data": [list(b) for _, b in data],
                "err": messages(level=40, logger="vx_dodo_sdk.ble.lib")})
    """)
    assert r["adapter"] == [1, 2, 1]
    assert r["states"] == [0, 1, 3, 0, 3]
    assert r["data"] == [[1], [2]]
    assert r["err"][-1].startswith("Failed to connect to peripheral: org.bluez.Error.NotReady")


def test_device_removed_mid_stream(bluez):
    r = bluez.run(prelude=CONNECT_PRELUDE, code="""
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP_ID)
            adapter = dbus.Interface(bus().get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1")
            adapter.RemoveDevice(dbus.ObjectPath(CAP_PATH))
            await until(lambda: states[-1][1] == 3)
            await m.get_wifi_status(CAP_ID)
        asyncio.run(main())
        result({"states": [s for _, s in states], "lib": messages(logger="vx_dodo_sdk.ble.lib")})
    """)
    assert r["states"] == [0, 1, 3]
    assert "DeviceDisconnected: c0:ff:ee:00:34:55" in r["lib"]
    assert "Write value process failed: Device not found" in r["lib"]


def test_mock_killed_mid_stream_then_restarted(bluez):
    r = bluez.run(prelude=CONNECT_PRELUDE, code="""
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP_ID)
            notify(RX_PATH, [[7]])
            await until(lambda: data)
            os.kill(int(os.environ["BLE_MOCK_PID"]), signal.SIGKILL)
            await until(lambda: states[-1][1] == 3)
            await asyncio.wait_for(m.get_wifi_status(CAP_ID), 10)  # no hang with BlueZ gone
            restart_mock()
            add_adapters("hci0")
            await asyncio.wait_for(m.init_adapter(), 10)
        asyncio.run(main())
        result(messages(logger="vx_dodo_sdk.ble.lib"))
    """)
    assert r.count("Central adapter initialized.") == 2
    assert "DeviceDisconnected: c0:ff:ee:00:34:55" in r
    assert "Write value process failed: Device not found" in r


# How bluetoothd leaves the bus: a crash sends nothing of its own (only the bus reports the name's
# owner gone); a clean stop withdraws its objects first.
LEAVE_BUS = {
    "killed": 'os.kill(int(os.environ["BLE_MOCK_PID"]), signal.SIGKILL)',
    "stopped": 'mock().RemoveAdapterWithDevices("hci0"); os.kill(int(os.environ["BLE_MOCK_PID"]), signal.SIGTERM)',
}


@pytest.mark.parametrize("how", sorted(LEAVE_BUS))
def test_bluez_leaving_the_bus_is_reported_and_its_return_followed(bluez, how):
    code = """
        adapter_states = []
        m.set_adapter_state_callback(lambda s: adapter_states.append(s))
        out = {}
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP_ID)
            await until(lambda: adapter_states)
            LEAVE
            out["reported"] = await until(lambda: states[-1] == (CAP_ID, 3) and adapter_states[-1] == 0, 5)
            await asyncio.wait_for(m.get_wifi_status(CAP_ID), 10)  # fails as on any disconnected cap
            restart_mock()
            add_adapters("hci0")
            out["back"] = await until(lambda: adapter_states[-1] == 1, 5)
            # The adapter taken before and its listener serve the new BlueZ: no init_adapter.
            found = []
            m.set_device_discovered_callback(lambda i, s: found.append(i))
            m.ble_start_scan()
            add_cap()
            await until(lambda: CAP_ID in found)  # known to the link before it connects
            m.ble_stop_scan()
            await m.ble_connect(CAP_ID)
            notify(RX_PATH, [[9]])
            await until(lambda: data)
            await m.ble_disconnect(CAP_ID)
            await until(lambda: states[-1][1] == 3)
        asyncio.run(main())
        out.update(adapter=adapter_states, states=[s for _, s in states], data=[list(b) for _, b in data],
                   lib=messages(logger="vx_dodo_sdk.ble.lib"), all=messages())
        result(out)
    """.replace("LEAVE", LEAVE_BUS[how])
    r = bluez.run(prelude=CONNECT_PRELUDE, code=code)
    assert r["reported"] and r["back"]
    assert r["adapter"] == [1, 0, 1]  # Unknown while BlueZ is away
    assert r["states"] == [0, 1, 3, 0, 1, 2, 3]
    assert r["data"] == [[9]]
    assert "Write value process failed: Device not found" in r["lib"]
    assert "central.events stopped." not in r["lib"]
    assert not any("D-Bus connection lost" in x for x in r["all"])


@pytest.mark.parametrize("how", sorted(LEAVE_BUS))
def test_a_running_scan_follows_bluez_back_with_its_filter_and_callbacks(bluez, how):
    code = """
        adapter_states, scans = [], []
        m.set_adapter_state_callback(adapter_states.append)
        m.set_scan_result_callback(lambda i, s: scans.append(i))
        def discovering():
            props = dbus.Interface(bus().get_object("org.bluez", "/org/bluez/hci0"), "org.freedesktop.DBus.Properties")
            return bool(props.Get("org.bluez.Adapter1", "Discovering"))
        add_adapters("hci0")
        out = {}
        async def main():
            await m.init_adapter()
            m.ble_start_scan([HLVN])
            add_cap(address="C0:FF:EE:00:00:21", mdata={0x4C56: [1, 0]})
            await until(lambda: "c0:ff:ee:00:00:21" in scans)
            LEAVE
            await until(lambda: adapter_states[-1:] == [0])
            restart_mock()
            add_adapters("hci0")
            out["back"] = await until(lambda: adapter_states[-1:] == [1])
            out["discovering"] = await until(discovering)
            add_cap(address="C0:FF:EE:00:00:22", mdata={0x4C56: [2, 0]})
            out["reported"] = await until(lambda: "c0:ff:ee:00:00:22" in scans)
            m.ble_start_scan()  # still running: refused, nothing asked of BlueZ
            out["filters"] = [dict((str(k), v) for k, v in f.items()) for f in mock().GetFilters()]
            m.ble_stop_scan()
            out["stopped"] = not discovering()
        asyncio.run(main())
        out["lib"] = messages(logger="vx_dodo_sdk.ble.lib")
        result(out)
    """.replace("LEAVE", LEAVE_BUS[how])
    r = bluez.run(code)
    assert r["back"] and r["discovering"] and r["reported"] and r["stopped"]
    assert r["filters"] == [{"UUIDs": [HLVN_L], "Transport": "le", "DuplicateData": True}]
    assert "start_scan_with_uuids: []" in r["lib"]
    assert not any(x.startswith("Failed to start scan") for x in r["lib"])


@pytest.mark.parametrize("error", ["org.bluez.Error.Failed", "org.bluez.Error.NotPermitted", "org.bluez.Error.NoReply"])
def test_a_refused_subscribe_reports_disconnected_once(bluez, error):
    r = bluez.run(prelude=CONNECT_PRELUDE, code=f"""
        adapter_states = []
        m.set_adapter_state_callback(adapter_states.append)
        async def power_cycle():
            # The listener reports in order: once the adapter is back on, the teardown's own
            # disconnection event has been handled.
            mock().SetPowered("hci0", False)
            mock().SetPowered("hci0", True)
            await until(lambda: adapter_states[-2:] == [2, 1])
            adapter_states.clear()
        async def main():
            await m.init_adapter()
            mock().Fail("StartNotify", {error!r})
            await m.ble_connect(CAP_ID)
            await power_cycle()
            failed = [s for _, s in states]
            mock().Fail("StartNotify", "")
            await m.ble_connect(CAP_ID)
            await m.ble_disconnect(CAP_ID)
            await until(lambda: states[-1][1] == 3)
            await power_cycle()
            return failed
        failed = asyncio.run(main())
        result({{"failed": failed, "states": [s for _, s in states], "lib": messages(logger="vx_dodo_sdk.ble.lib")}})
    """)
    assert r["failed"] == [0, 3]
    assert r["states"] == [0, 3, 0, 1, 2, 3]  # a later disconnection is still reported
    assert f"Failed to connect to peripheral: {error}: StartNotify refused" in r["lib"]
    assert r["lib"].count("DeviceDisconnected: c0:ff:ee:00:34:55") == 2


# The listener is held on a scan report while another device floods the air with advertisements;
# what the central says of the cap or of the adapter meanwhile must still come through.
STATE_CHANGES = {
    "link dropped": ('dbus.Interface(bus().get_object("org.bluez", CAP_PATH), "org.bluez.Device1").Disconnect()',
                     "states[-1] == (CAP_ID, 3)"),
    "adapter powered off": ('mock().SetPowered("hci0", False)', "states[-1] == (CAP_ID, 3) and adapter_states[-1] == 2"),
}


@pytest.mark.parametrize("change", sorted(STATE_CHANGES))
def test_state_changes_come_through_a_flood_of_advertisements_whose_loss_is_reported(bluez, change):
    act, reported = STATE_CHANGES[change]
    code = """
        import threading
        adapter_states, scans = [], []
        m.set_adapter_state_callback(adapter_states.append)
        release = threading.Event()
        def on_scan(i, s):
            scans.append(i)
            release.wait(60)
        m.set_scan_result_callback(on_scan)
        out = {}
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP_ID)
            m.ble_start_scan()
            other = add_cap(address="C0:FF:EE:00:00:0F", mdata={0x4C56: [1, 0]})
            await until(lambda: scans)
            out["start"] = time.monotonic()
            mock().Advertise(other, 6000, timeout=600)
            ACT
            release.set()
            out["reported"] = await until(lambda: REPORTED, 60)
            await until(lambda: lag_counts(messages(level=30), "central event listener"), 30)
            m.ble_stop_scan()
        LAG_COUNTS
        asyncio.run(main())
        lost = lag_counts(messages(level=30, logger="vx_dodo_sdk.ble.lib"), "central event listener")
        out.update(adapter=adapter_states, states=[s for _, s in states], scans=len(scans), lost=lost,
                   seconds=time.monotonic() - out.pop("start"))
        result(out)
    """.replace("ACT", act).replace("REPORTED", reported).replace("LAG_COUNTS", LAG_COUNTS_SRC)
    r = bluez.run(prelude=CONNECT_PRELUDE, code=code)
    assert r["reported"], r
    assert r["states"] == [0, 1, 3]
    assert r["adapter"] == ([1, 2] if change == "adapter powered off" else [1])
    # Each change is at least one event, and 4096 fit: the rest were lost, and said so.
    assert sum(r["lost"]) >= 6000 - 4096
    assert 1 <= len(r["lost"]) <= r["seconds"] + 1  # about one record a second at most
    assert r["scans"] < 6000


@pytest.mark.slow
def test_notifications_lost_behind_a_blocked_callback_are_counted(bluez):
    code = """
        import threading
        release = threading.Event()
        got, marks = [], []
        def on_data(i, b):
            got.append(int.from_bytes(b, "big"))
            release.wait(120)
        m.set_received_data_callback(on_data)
        m.set_device_discovered_callback(lambda i, s: marks.append(i))
        N = 70000
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP_ID)
            notify(RX_PATH, [[0, 0, 0]])
            await until(lambda: got)
            values = [dbus.Array(list(k.to_bytes(3, "big")), signature="y") for k in range(1, N)]
            mock().Notify(dbus.ObjectPath(RX_PATH), dbus.Array(values, signature="ay"), timeout=600)
            # BlueZ's signals reach the link in order: once a device announced after the
            # notifications is reported, every one of them has met the stream.
            m.ble_start_scan()
            add_cap(address="C0:FF:EE:00:00:0E")
            await until(lambda: "c0:ff:ee:00:00:0e" in marks, 60)
            m.ble_stop_scan()
            release.set()
            lost = lambda: sum(lag_counts(messages(level=30), "notification listener for c0:ff:ee:00:34:55"))
            await until(lambda: len(got) + lost() >= N, 60)
        LAG_COUNTS
        asyncio.run(main())
        result({"got": got, "N": N,
                "lost": lag_counts(messages(level=30, logger="vx_dodo_sdk.ble.lib"),
                                   "notification listener for c0:ff:ee:00:34:55")})
    """.replace("LAG_COUNTS", LAG_COUNTS_SRC)
    r = bluez.run(prelude=CONNECT_PRELUDE, code=code, timeout=240)
    got, lost = r["got"], r["lost"]
    assert lost and sum(lost) > 0
    assert len(got) + sum(lost) == r["N"]  # every notification delivered or counted
    assert got == sorted(got) and got[0] == 0  # in order, none twice


LAG_COUNTS_SRC = """
        def lag_counts(records, what):
            prefix = f"BLE {what} lagged by "
            return [int(x[len(prefix):].split()[0]) for x in records if x.startswith(prefix)]
"""


# ---- Python faces ------------------------------------------------------------------------------


@pytest.mark.parametrize("cls, value, row", [
    ("ConnectionState", 4, "Connecting"), ("ConnectionState", -1, "Connecting"),
    ("ConnectionState", 259, "Disconnected"), ("ConnectionState", 2, "Disconnecting"),
    ("CentralAdapterState", 3, "Unknown"), ("CentralAdapterState", 258, "PoweredOff"),
    ("CentralAdapterState", 1, "PoweredOn"),
])
def test_state_enumerations(sdk, cls, value, row):
    c = getattr(sdk, cls)
    v = c(value)
    assert v == getattr(c, row)
    assert repr(v) == f"{cls}.{row}"
    assert int(v) == v.int_value == getattr(c, row).int_value


def test_state_enumeration_shape(sdk):
    assert sdk.ConnectionState.Connected == 1
    assert (sdk.CentralAdapterState.PoweredOn != 1) is False
    assert sdk.ConnectionState.__text_signature__ == "(value)"
    assert sdk.ConnectionState.__module__ == "vx_dodo_sdk._vx_dodo_sdk"
    with pytest.raises(TypeError):
        hash(sdk.ConnectionState.Connected)
    with pytest.raises(TypeError):
        sdk.ConnectionState.Connected < 2


def test_result_classes_cannot_be_made_from_python(sdk):
    for cls in (sdk.ScanResult, sdk.BLEDeviceInfo):
        with pytest.raises(TypeError):
            cls()
        assert cls.__doc__ is None


@pytest.mark.parametrize("name, sig", [
    ("init_adapter", "()"), ("ble_start_scan", "(with_uuids=None)"), ("ble_stop_scan", "()"),
    ("ble_connect", "(id)"), ("ble_disconnect", "(id)"), ("set_adapter_state_callback", "(func)"),
    ("set_device_info_callback", "(func)"), ("get_ble_device_info", "(id)"),
    ("set_ble_device_info", "(id, model, sn)"), ("set_wifi_config", "(id, enable, security, ssid, password)"),
])
def test_text_signatures(sdk, name, sig):
    fn = getattr(sdk, name)
    assert fn.__text_signature__ == sig
    assert fn.__module__ == "vx_dodo_sdk._vx_dodo_sdk"


def test_free_string_through_ctypes(sdk):
    lib = ctypes.CDLL(sdk.__file__)
    lib.free_string.argtypes = [ctypes.c_void_p]
    lib.free_string.restype = None
    lib.free_string(None)
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    buf = libc.malloc(16)
    ctypes.memmove(buf, b"hello\0", 6)
    lib.free_string(buf)


def test_callback_slots_in_use(bluez):
    r = bluez.run(prelude=CONNECT_PRELUDE, code="""
        import gc, weakref
        def f(i, v): battery.append(("f", v))
        ref_f = weakref.ref(f)
        m.set_battery_level_callback(f)
        m.set_battery_level_callback(None)
        del f
        gc.collect()
        results = []
        def bad(i, s):
            results.append(s.rssi)
            try:
                s.rssi = 0
            except AttributeError:
                results.append("read-only")
            raise ValueError("nope")
        m.set_scan_result_callback(bad)
        m.set_received_data_callback(5)
        m.set_device_info_callback(None)
        async def main():
            await m.init_adapter()   # adapter state update without a callback
            m.ble_start_scan()
            add_cap(address="C0:FF:EE:00:00:09", rssi=-90, mdata={0x4C56: [1, 0]})
            await until(lambda: results)
            m.ble_stop_scan()
            await m.ble_connect(CAP_ID)
            notify(BATTERY_PATH, [[9]])
            notify(RX_PATH, [[1]])
            await until(lambda: any("not callable" in x for x in messages(level=40)))
            m.set_adapter_state_callback(None)
            mock().SetPowered("hci0", False)
            await asyncio.sleep(0.2)
        asyncio.run(main())
        result({"f_alive": ref_f() is not None, "battery": battery, "rssi": results,
                "errors": messages(level=40), "lib": messages(logger="vx_dodo_sdk.ble.lib")})
    """)
    assert r["f_alive"] is False and r["battery"] == []
    assert r["rssi"][:2] == [-90, "read-only"]
    errors = r["errors"]
    assert errors.count("Adapter state callback is not set") == 1  # the first update only; None silences
    assert any(e.startswith("Error calling callback: ") and "ValueError" in e for e in errors)
    assert any(e.startswith("Error calling callback: ") and "'int' object is not callable" in e for e in errors)
    assert not any(x.startswith("Device info:") for x in r["lib"])


def test_no_hang_when_callbacks_replace_themselves(bluez):
    r = bluez.run(prelude=CONNECT_PRELUDE, code="""
        import threading
        calls = []
        def on_scan(i, s):
            calls.append(i)
            m.set_scan_result_callback(on_scan)
            m.ble_stop_scan()
        m.set_scan_result_callback(on_scan)
        stop = threading.Event()
        got = []
        f = lambda i, b: got.append(b)
        g = lambda i, b: got.append(b)
        def churn():
            while not stop.is_set():
                m.set_received_data_callback(f)
                m.set_received_data_callback(g)
        async def main():
            await m.init_adapter()
            m.ble_start_scan()
            add_cap(address="C0:FF:EE:00:00:0A", mdata={0x4C56: [1, 0]})
            await until(lambda: calls)
            await m.ble_connect(CAP_ID)
            t = threading.Thread(target=churn)
            t.start()
            for _ in range(20):
                notify(RX_PATH, [[1]] * 20)
                await asyncio.sleep(0.01)
            await until(lambda: len(got) == 400)
            stop.set()
            t.join()
            data[:] = got
        asyncio.run(asyncio.wait_for(main(), 10))
        result({"calls": len(calls), "delivered": len(data)})
    """, timeout=30)
    assert r["calls"] == 1  # its own ble_stop_scan emptied the slot the setter had just filled
    assert r["delivered"] == 400  # replacing a callback loses no report


def test_known_device_is_discovered_at_its_first_sighting_in_a_scan(bluez):
    r = bluez.run("""
        add_adapters("hci0")
        found = []
        async def main():
            await m.init_adapter()
            add_cap(address="C0:FF:EE:00:00:0B", name="Known")  # seen before any scan
            await asyncio.sleep(0.3)  # its announcement reaches the link before the scan starts
            m.set_device_discovered_callback(lambda i, s: found.append((i, s.name, s.rssi)))
            m.ble_start_scan()
            dev = dbus.Interface(bus().get_object("org.bluez", "/org/bluez/hci0/dev_C0_FF_EE_00_00_0B"),
                                 "org.freedesktop.DBus.Mock")
            for rssi in (-61, -62):
                dev.UpdateProperties("org.bluez.Device1", {"RSSI": dbus.Int16(rssi)})
            await until(lambda: found)
            await asyncio.sleep(0.2)
        asyncio.run(main())
        result(found)
    """)
    # One report; it reads the properties as they stand when the listener handles the event.
    assert len(r) == 1 and r[0][:2] == ["c0:ff:ee:00:00:0b", "Known"] and r[0][2] in (-61, -62)


def test_interpreter_exit_while_notifications_flow(bluez):
    r = bluez.run(prelude=CONNECT_PRELUDE, code="""
        import threading
        m.set_received_data_callback(lambda i, b: data.append(b))
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP_ID)
            threading.Thread(target=lambda: notify(RX_PATH, [[1]] * 3000), daemon=True).start()
            await until(lambda: data)
        asyncio.run(main())
        result(len(data) > 0)
    """)
    assert r is True


def test_properties_of_unexpected_types_are_ignored(bluez):
    # bluez5's own AddDevice types ManufacturerData as aa{qv} and ServiceData as aa{sv}.
    r = bluez.run("""
        add_adapters("hci0")
        found, scans = [], []
        m.set_device_discovered_callback(lambda i, s: found.append((i, s.name, s.rssi)))
        m.set_scan_result_callback(lambda i, s: scans.append(i))
        async def main():
            await m.init_adapter()
            m.ble_start_scan()
            mock().AddDevice("hci0", "11:22:33:44:55:66", "Plain")
            await until(lambda: found)
            await asyncio.sleep(0.2)
        asyncio.run(main())
        result({"found": found, "scans": scans})
    """)
    assert r == {"found": [["11:22:33:44:55:66", "Plain", -79]], "scans": []}


def test_bus_lost_mid_stream_ends_streams_without_a_crash(bluez):
    r = bluez.run(prelude=CONNECT_PRELUDE, code="""
        adapter_states = []
        m.set_adapter_state_callback(lambda s: adapter_states.append(s))
        out = {}
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP_ID)
            await until(lambda: adapter_states)
            os.kill(int(os.environ["BLE_DAEMON_PID"]), signal.SIGKILL)
            out["reported"] = await until(lambda: states[-1] == (CAP_ID, 3) and adapter_states[-1] == 0, 5)
            await until(lambda: "central.events stopped." in messages())
            await asyncio.wait_for(m.get_wifi_status(CAP_ID), 10)
            await asyncio.wait_for(m.init_adapter(), 10)  # a new connection is tried, and refused
            # The connection is gone for good; a new init_adapter on a bus that is back follows it.
            restart_bus()
            restart_mock()
            add_adapters("hci0")
            await asyncio.wait_for(m.init_adapter(), 10)
            out["back"] = await until(lambda: adapter_states[-1] == 1, 5)
        asyncio.run(main())
        out.update(adapter=adapter_states, states=[s for _, s in states], all=messages())
        result(out)
    """)
    assert r["reported"] and r["back"]
    assert r["adapter"] == [1, 0, 1]
    assert r["states"] == [0, 1, 3]
    assert "central.events stopped." in r["all"]
    assert "Write value process failed: Device not found" in r["all"]
    assert not any("D-Bus connection lost" in x for x in r["all"])
    assert any(x.startswith("Failed to initialize adapter: ") for x in r["all"])
    assert r["all"].count("Central adapter initialized.") == 2



@pytest.mark.slow
@pytest.mark.parametrize("slow_statics", [False, True], ids=["statics-kept", "statics-destroyed-slowly"])
def test_interpreter_exit_while_a_data_callback_sleeps_20_runs(slow_statics):
    # The callback wakes as the interpreter exits: the thread that called it is ended as it
    # takes the interpreter lock back, and must go without releasing anything or aborting. With
    # the statics destroyed slowly, notifications go on arriving while exit() sits there: the
    # bus loop and the runtimes must be quiet by then.
    code = """
        {slow_statics}
        import atexit, threading, time
        entered, exiting = threading.Event(), threading.Event()
        atexit.register(exiting.set)
        def slow(i, b):
            entered.set()
            exiting.wait()
            time.sleep({delay})
        m.set_received_data_callback(slow)
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP_ID)
            notify(RX_PATH, [[1]] * 20)
            await until(entered.is_set)
            if {keep_notifying}:
                threading.Thread(target=lambda: notify(RX_PATH, [[2]] * 3000), daemon=True).start()
        asyncio.run(main())
        result(entered.is_set())
    """
    hook = "import _vx_testhooks; _vx_testhooks.slow_static_destruction(300)" if slow_statics else ""
    failures = []
    for run in range(20):
        bluez = Bluez()
        try:
            assert bluez.run(code.format(delay=0.001 * (run % 10), slow_statics=hook, keep_notifying=slow_statics),
                             prelude=CONNECT_PRELUDE, timeout=60) is True
        except AssertionError as e:
            failures.append((run, str(e)[-1500:]))
        finally:
            bluez.bus.close()
    assert failures == []


def test_ble_start_dfu_completes_against_the_radio_module_over_gatt(bluez, tmp_path):
    # The mock's radio module answers each OTA frame it reassembles from the writes, in 20-byte
    # notifications; the transfer hears them through the link while the data callback gets them too.
    import hashlib
    import os
    data = os.urandom(10000 + 77)
    path = tmp_path / "radio.ota"
    path.write_bytes(data)
    r = bluez.run(prelude=CONNECT_PRELUDE, code=f"""
        # Held until the second start has been refused: it must land while the transfer runs.
        mock().SetResponder("ota-held")
        dfu_states, progress = [], []
        m.set_dfu_state_py_callback(dfu_states.append)
        m.set_dfu_progress_py_callback(lambda *a: progress.append(a))
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP)
            busy = None
            transfer = asyncio.ensure_future(m.ble_start_dfu(CAP_ID, {str(path)!r}))
            await until(lambda: dfu_states)
            try:
                await m.ble_start_dfu(CAP, {str(path)!r})
            except RuntimeError as e:
                busy = str(e)
            mock().ReleaseOta()
            done = await asyncio.wait_for(transfer, 60)
            return done, list(dfu_states), busy
        done, at_resolve, busy = asyncio.run(main())
        result({{"done": done, "at_resolve": at_resolve, "busy": busy, "progress": progress,
                 "ota": json.loads(mock().GetOta()), "received": sum(len(b) for _, b in data)}})
    """)
    ota = r["ota"]
    assert r["done"] == []  # () through JSON
    assert r["at_resolve"] == ["Starting", "Transferring", "TransferFinished", "Rebooting", "Completed"]
    assert r["busy"] == "BLE DFU failed: DFU already in progress"
    assert ota["violations"] == [] and ota["bad_frames"] == 0 and ota["rebooted"]
    assert ota["size"] == len(data) and ota["sha256"] == hashlib.sha256(data).hexdigest()
    assert r["received"] == ota["notified"]
    assert r["progress"][0] == [0.0, 0, len(data)]
    assert [p[1] for p in r["progress"][1:]] == ota["offsets_asked"]


def test_ble_start_dfu_refuses_an_unconnected_peripheral_and_cancelling_frees_it(bluez, tmp_path):
    path = tmp_path / "radio.ota"
    path.write_bytes(bytes(range(256)) * 20)
    r = bluez.run(prelude=CONNECT_PRELUDE, code=f"""
        import _vx_testhooks as hooks
        dfu_states = []
        m.set_dfu_state_py_callback(dfu_states.append)
        async def main():
            await m.init_adapter()
            errors = []
            try:
                await m.ble_start_dfu(CAP_ID, {str(path)!r})
            except RuntimeError as e:
                errors.append(str(e))
            await m.ble_connect(CAP)
            # Nobody answers: the transfer waits in Starting until it is cancelled.
            transfer = asyncio.ensure_future(m.ble_start_dfu(CAP_ID, {str(path)!r}))
            await until(lambda: dfu_states == ["Starting"] and writes())
            transfer.cancel()
            try:
                await transfer
            except asyncio.CancelledError:
                errors.append("cancelled")
            ended = await until(lambda: hooks.dfu_counts() == (0, 0))
            mock().SetResponder("ota")
            done = await asyncio.wait_for(m.ble_start_dfu(CAP_ID, {str(path)!r}), 60)
            return errors, ended, done
        errors, ended, done = asyncio.run(main())
        result({{"errors": errors, "ended": ended, "done": done, "ota": json.loads(mock().GetOta())}})
    """)
    assert r["errors"] == ["BLE DFU failed: No active connection", "cancelled"]
    assert r["ended"], "the cancelled transfer left tasks running or the peripheral claimed"
    assert r["done"] == [] and r["ota"]["violations"] == [] and r["ota"]["rebooted"]


def test_ble_start_dfu_ends_at_once_when_the_cap_drops_the_link(bluez, tmp_path):
    path = tmp_path / "radio.ota"
    path.write_bytes(bytes(range(256)) * 20)
    r = bluez.run(prelude=CONNECT_PRELUDE, code=f"""
        import _vx_testhooks as hooks
        hooks.dfu_limits(3600000, 5000)  # only the link's end can end the transfer in time
        dfu_states = []
        m.set_dfu_state_py_callback(dfu_states.append)
        async def main():
            await m.init_adapter()
            await m.ble_connect(CAP)
            # Nobody answers: the transfer waits in Starting until the cap drops the link.
            transfer = asyncio.ensure_future(m.ble_start_dfu(CAP_ID, {str(path)!r}))
            await until(lambda: dfu_states == ["Starting"] and writes())
            dbus.Interface(bus().get_object("org.bluez", CAP_PATH), "org.bluez.Device1").Disconnect()
            try:
                await asyncio.wait_for(transfer, 30)
                error = None
            except RuntimeError as e:
                error = str(e)
            ended = await until(lambda: hooks.dfu_counts() == (0, 0))
            await m.ble_connect(CAP)
            mock().SetResponder("ota")
            done = await asyncio.wait_for(m.ble_start_dfu(CAP_ID, {str(path)!r}), 60)
            return error, ended, done
        error, ended, done = asyncio.run(main())
        result({{"error": error, "ended": ended, "done": done, "states": dfu_states,
                 "ota": json.loads(mock().GetOta())}})
    """)
    assert r["error"] == "BLE DFU failed: DFU 流程错误，状态: Error"
    assert r["ended"], "the transfer left tasks running or the peripheral claimed"
    assert r["states"][:2] == ["Starting", "Error"]
    assert r["done"] == [] and r["ota"]["violations"] == [] and r["ota"]["rebooted"]
