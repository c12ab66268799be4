"""Firmware update from Python: the callbacks and the two starters, against the simulated cap."""
import asyncio
import logging
import os
import textwrap
import threading
import time

import numpy as np
import pytest

import _vx_testhooks as hooks
import vx_dodo_sdk._vx_dodo_sdk as sdk
from conftest import run_python, wait_until
from proto import frames
from proto.ref import pb
from sim import SimCap

# Set before the firmware targets first log: the bridge caches each logger's level at first use.
logging.getLogger("vx_dodo_sdk").setLevel(logging.DEBUG)

STATES = ["Starting", "Transferring", "TransferFinished", "Rebooting", "Completed"]


@pytest.fixture(autouse=True)
def clean_callbacks():
    yield
    sdk.set_dfu_state_py_callback(None)
    sdk.set_dfu_progress_py_callback(None)
    hooks.dfu_limits(60000, 5000)


def firmware(tmp_path, n, name="fw.ota"):
    data = os.urandom(n)
    path = tmp_path / name
    path.write_bytes(data)
    return str(path), data


def all_ended():
    return wait_until(lambda: hooks.dfu_counts() == (0, 0))


def start_tcp(client, path):
    async def main():
        return await sdk.tcp_start_dfu(client, path)
    return asyncio.run(main())


def app_parser():
    return sdk.MessageParser("app", sdk.MsgType.EEGCap)


async def open_client(cap):
    """A DOdoClient with the application's stream (its own parser) running."""
    client = sdk.DOdoClient("127.0.0.1", cap.port)
    await client.start_data_stream(app_parser())
    return client


async def until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        await asyncio.sleep(0.01)
    return predicate()


def connected(cap):
    return asyncio.run(open_client(cap))


def test_docstrings():
    assert sdk.set_dfu_state_py_callback.__doc__ == (
        "Register a Python callback for DFU state changes.\n\n"
        "Callback signature: ``fn(state: str)``\n"
        'where state is one of: "Idle", "Starting", "Transferring",\n'
        '"TransferFinished", "Rebooting", "Completed", "Error"')
    assert sdk.set_dfu_progress_py_callback.__doc__ == (
        "Register a Python callback for DFU transfer progress.\n\n"
        "Callback signature: ``fn(pct: float, uploaded: int, total: int)``")
    assert sdk.tcp_start_dfu.__doc__.splitlines() == [
        "Start a TCP (WiFi) DFU update using an existing DOdoClient connection.",
        "",
        "Args:",
        "    client: An ``DOdoClient`` already connected to the device.",
        "    ota_path: Path to the ``.ota`` firmware binary file.",
        "",
        "The function returns as soon as the transfer is kicked off; state/progress",
        "are delivered via the callbacks registered with",
        "``set_dfu_state_py_callback`` / ``set_dfu_progress_py_callback``.",
    ]
    assert sdk.ble_start_dfu.__doc__.splitlines() == [
        "Start a BLE DFU update using an existing BLE connection.",
        "",
        "Args:",
        "    device_id: The BLE peripheral ID string (from scan results).",
        "    ota_path: Path to the ``.ota`` firmware binary file.",
        "",
        "The caller must have already called ``await sdk.ble_connect(device_id)``",
        "(i.e., the launcher already has a connection). This function reuses that",
        "connection for the firmware transfer; the device reboots afterwards.",
    ]
    assert sdk.__all__[-4:] == ["set_dfu_state_py_callback", "set_dfu_progress_py_callback", "tcp_start_dfu",
                                "ble_start_dfu"]


@pytest.mark.parametrize("call, text", [
    (lambda: sdk.tcp_start_dfu("127.0.0.1", "x.ota"),
     "argument 'client': 'str' object is not an instance of 'DOdoClient'"),
    (lambda: sdk.tcp_start_dfu(None, "x.ota"), "argument 'client': 'None' is not an instance of 'DOdoClient'"),
    (lambda: sdk.tcp_start_dfu(sdk.PyTcpClient("127.0.0.1", 1), "x.ota"),
     "argument 'client': 'PyTcpClient' object is not an instance of 'DOdoClient'"),
    (lambda: sdk.tcp_start_dfu(sdk.DOdoClient("127.0.0.1", 1), b"x.ota"),
     "argument 'ota_path': 'bytes' object cannot be converted to 'str'"),
    (lambda: sdk.ble_start_dfu(5, "x.ota"), "argument 'device_id': 'int' object cannot be converted to 'str'"),
    (lambda: sdk.ble_start_dfu("p", None), "argument 'ota_path': 'NoneType' object cannot be converted to 'str'"),
])
def test_wrong_types_raise_at_the_call_without_a_loop(call, text):
    with pytest.raises(TypeError) as info:
        call()  # no running loop: the arguments are checked before anything else
    assert str(info.value) == text


def test_a_connected_py_tcp_client_is_refused_and_nothing_is_sent(tmp_path):
    path, _ = firmware(tmp_path, 4000)
    with SimCap() as cap:
        async def main():
            client = sdk.PyTcpClient("127.0.0.1", cap.port)
            await client.start_data_stream(app_parser())
            with pytest.raises(TypeError) as info:
                sdk.tcp_start_dfu(client, path)
            assert str(info.value) == "argument 'client': 'PyTcpClient' object is not an instance of 'DOdoClient'"
            # A frame written after the refusal arrives after anything the refused call sent.
            await client.send_command(7, frames.frame_message(pb.AppMain(msg_id=7)))
            assert await until(lambda: any(f.message.msg_id == 7 for f in cap.host_frames))
            await client.disconnect_tcp()
        asyncio.run(main())
        assert [f.message.msg_id for f in cap.host_frames] == [7]
        assert cap.dfu is None
    assert hooks.dfu_counts() == (0, 0)


def test_a_transfer_byte_exact_with_exact_states_and_progress(tmp_path, records):
    states, progress = [], []
    sdk.set_dfu_state_py_callback(states.append)
    sdk.set_dfu_progress_py_callback(lambda *a: progress.append(a))
    path, data = firmware(tmp_path, 300 * 1024 + 123)
    with SimCap() as cap:
        # The watcher reads only the latest state: a busy machine could let Rebooting replace
        # TransferFinished before it looks, and then its record is rightly never written.
        cap.dfu_hold_rebooting = threading.Event()
        async def main():
            client = await open_client(cap)
            assert await sdk.tcp_start_dfu(client, path) == ()
            finished = "DFU 传输完成！"
            assert await until(lambda: finished in records.messages("vx_dodo_sdk.dfu.dfu_manager", logging.INFO))
            cap.dfu_hold_rebooting.set()
            assert await until(lambda: states[-1:] == ["Completed"])
            await client.disconnect_tcp()
        asyncio.run(main())
        assert bytes(cap.dfu.image) == data
        assert cap.dfu.violations == []
        asked = list(cap.dfu.offsets_asked)
    assert states == STATES
    total = len(data)
    pct = lambda d: float(np.float32(d) / np.float32(total) * np.float32(100.0))
    assert progress == [(0.0, 0, total)] + [(pct(d), d, total) for d in asked]
    assert all(type(p) is float and type(u) is int for p, u, _ in progress)
    assert "DFU 传输完成！" in records.messages("vx_dodo_sdk.dfu.dfu_manager", logging.INFO)
    assert "Starting TCP DFU..." in records.messages("vx_dodo_sdk.utils.tcp_client", logging.INFO)
    assert all_ended()


def test_the_watcher_runs_only_with_a_state_callback_at_the_start(tmp_path, records):
    path, _ = firmware(tmp_path, 20000)
    with SimCap() as cap:
        client = connected(cap)
        assert start_tcp(client, path) == ()
        # Registered after the start: the states arrive, the watcher's records do not.
        states = []
        sdk.set_dfu_state_py_callback(states.append)
        assert wait_until(lambda: cap.dfu is not None and cap.dfu.rebooted)
        assert wait_until(lambda: states[-1:] == ["Completed"])
        client.disconnect_tcp_blocking()
    assert all_ended()
    assert "DFU 传输完成！" not in records.messages("vx_dodo_sdk.dfu.dfu_manager")


def test_setup_errors(tmp_path):
    good, _ = firmware(tmp_path, 4000)
    small, _ = firmware(tmp_path, 1024, "small.ota")
    missing = "no/such/dir/../fw.ota"

    async def fails(client, path):
        with pytest.raises(RuntimeError) as info:
            await sdk.tcp_start_dfu(client, path)
        return str(info.value)

    with SimCap(answer=False) as cap:
        async def main():
            idle = sdk.DOdoClient("127.0.0.1", cap.port)
            client = await open_client(cap)
            assert await fails(client, missing) == f"DFU failed: OTA file does not exist: {missing}"
            assert await fails(client, small) == "DFU failed: File size is too small"
            assert await fails(idle, good) == "DFU failed: No active connection"
            # A cap that never answers keeps its transfer in Starting (until the inactivity limit,
            # read when a transfer starts): the connection is busy meanwhile.
            hooks.dfu_limits(1500, 5000)
            assert await sdk.tcp_start_dfu(client, good) == ()
            assert await fails(client, good) == "DFU failed: DFU already in progress"
            assert await until(lambda: hooks.dfu_counts() == (0, 0))
            await client.disconnect_tcp()
            assert await fails(client, good) == "DFU failed: No active connection"
        asyncio.run(main())


@pytest.mark.parametrize("end", ["disconnect", "close", "reset"])
def test_a_transfer_ends_with_its_link_and_a_retry_after_reconnecting_is_accepted(tmp_path, records, end):
    """The client disconnects (from a cap that stopped reading), or the cap closes or resets the
    link mid-transfer: the transfer ends as an error at once, not at the inactivity limit."""
    hooks.dfu_limits(600000, 5000)
    states = []
    sdk.set_dfu_state_py_callback(states.append)
    path, _ = firmware(tmp_path, 20000)
    # Otherwise the cap goes silent for good at the middle of the image.
    kind = {"dfu_faults": ["close-mid-transfer"]} if end == "close" else {"dfu_silence": 3600}
    with SimCap(**kind) as cap:
        async def main():
            client = await open_client(cap)
            assert await sdk.tcp_start_dfu(client, path) == ()
            assert await until(lambda: "Transferring" in states)
            if end == "disconnect":
                cap.stop_reading()
                await client.disconnect_tcp()
            elif end == "reset":
                cap.reset_connections()
            assert await until(lambda: states[-1:] == ["Error"])
            assert await until(lambda: hooks.dfu_counts() == (0, 0)), hooks.dfu_counts()
            cap.resume_reading()
            await client.start_data_stream(app_parser())
            assert await sdk.tcp_start_dfu(client, path) == ()
            assert await until(lambda: states.count("Starting") == 2)
            await client.disconnect_tcp()
        asyncio.run(main())
    assert states[:3] == ["Starting", "Transferring", "Error"]
    assert "Failed to start TCP DFU: DFU 流程错误，状态: Error" in records.messages("vx_dodo_sdk.utils.tcp_client")
    assert all_ended()


def test_forty_transfers_disconnected_mid_way_leave_nothing_running(tmp_path):
    hooks.dfu_limits(600000, 5000)
    states = []
    sdk.set_dfu_state_py_callback(states.append)
    path, _ = firmware(tmp_path, 4000)
    with SimCap(answer=False) as cap:
        async def main():
            for _ in range(40):
                client = await open_client(cap)
                assert await sdk.tcp_start_dfu(client, path) == ()
                await client.disconnect_tcp()
                del client
        asyncio.run(main())
    assert all_ended(), hooks.dfu_counts()
    assert wait_until(lambda: states.count("Error") == 40), states


def test_ble_setup_errors(tmp_path):
    good, _ = firmware(tmp_path, 4000)
    missing = "no/such/dir/../fw.ota"

    async def ble(path):
        return await sdk.ble_start_dfu("c0ffee00-0000-0000-0000-000000000001", path)
    with pytest.raises(RuntimeError) as info:
        asyncio.run(ble(missing))
    assert str(info.value) == "Failed to load OTA file: Failed to open file: No such file or directory (os error 2)"
    with pytest.raises(RuntimeError, match="^BLE DFU failed: No active connection$"):
        asyncio.run(ble(good))


def test_a_path_with_a_nul_byte_is_refused_at_the_call(tmp_path):
    # Cut at the NUL the path names a valid firmware file, which must not be sent.
    good, _ = firmware(tmp_path, 4000)
    states = []
    sdk.set_dfu_state_py_callback(states.append)
    with SimCap() as cap:
        client = connected(cap)

        async def main():
            for start in (lambda p: sdk.tcp_start_dfu(client, p),
                          lambda p: sdk.ble_start_dfu("c0ffee00-0000-0000-0000-000000000001", p)):
                with pytest.raises(ValueError, match="^embedded null byte$"):
                    start(good + "\0junk")
        asyncio.run(main())
        client.disconnect_tcp_blocking()
        assert cap.dfu is None
    assert all_ended()
    assert states == []


def test_failing_callbacks_are_logged_per_event_and_the_transfer_completes(tmp_path, records):
    def bad_state(state):
        raise ValueError(f"no {state}")
    sdk.set_dfu_state_py_callback(bad_state)
    sdk.set_dfu_progress_py_callback(42)
    path, data = firmware(tmp_path, 5000)
    with SimCap() as cap:
        client = connected(cap)
        assert start_tcp(client, path) == ()
        assert wait_until(lambda: cap.dfu is not None and cap.dfu.rebooted)
        assert all_ended()
        assert bytes(cap.dfu.image) == data
        reports = 1 + len(cap.dfu.offsets_asked)
        client.disconnect_tcp_blocking()
    target = "vx_dodo_sdk.python.dfu.py_mod_dfu"
    assert wait_until(lambda: len(records.messages(target, logging.ERROR)) == len(STATES) + reports)
    errors = records.messages(target, logging.ERROR)
    state_errors = [e for e in errors if e.startswith("DFU state callback error: ")]
    assert len(state_errors) == len(STATES)
    assert all("ValueError" in e for e in state_errors) and "no Completed" in state_errors[-1]
    progress_errors = [e for e in errors if e.startswith("DFU progress callback error: ")]
    assert len(progress_errors) == reports and all("TypeError" in e for e in progress_errors)


def test_callbacks_replaced_from_another_thread_never_deadlock(tmp_path):
    path, _ = firmware(tmp_path, 40000)
    code = textwrap.dedent(f"""
        import asyncio, faulthandler, sys, threading, time
        faulthandler.dump_traceback_later(60, exit=True)
        import _vx_testhooks as hooks
        import vx_dodo_sdk._vx_dodo_sdk as sdk
        from sim import SimCap

        seen = []
        def both(*args):  # a callback that calls both setters
            seen.append(args)
            sdk.set_dfu_state_py_callback(both)
            sdk.set_dfu_progress_py_callback(both)
        stop = threading.Event()
        def churn():
            while not stop.is_set():
                sdk.set_dfu_state_py_callback(both)
                sdk.set_dfu_progress_py_callback(lambda *a: None)
                sdk.set_dfu_state_py_callback(None)
                sdk.set_dfu_progress_py_callback(both)
        threads = [threading.Thread(target=churn) for _ in range(2)]
        for t in threads: t.start()
        with SimCap() as cap:
            for _ in range(3):
                async def main():
                    client = sdk.DOdoClient("127.0.0.1", cap.port)
                    await client.start_data_stream(sdk.MessageParser("app", sdk.MsgType.EEGCap))
                    await sdk.tcp_start_dfu(client, {path!r})
                    return client
                client = asyncio.run(main())
                while not (cap.dfu and cap.dfu.rebooted) or hooks.dfu_counts() != (0, 0):
                    time.sleep(0.01)
                cap.dfu = None
                client.disconnect_tcp_blocking()
        stop.set()
        for t in threads: t.join()
        print("done", len(seen) > 0)
    """)
    out = run_python(code, timeout=90)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "done True"


def test_eeg_beside_two_transfers_reaches_the_callback_once_per_sample(tmp_path):
    """The transfer's own parser sees every EEG message too; the application's stream alone
    hands them on."""
    seqs, states = [], []
    sdk.set_dfu_state_py_callback(states.append)
    sdk.clear_eeg_buffer()  # what an earlier stream left queued
    sdk.set_eeg_data_callback(lambda batch: seqs.extend(batch["sequence_numbers"]))
    try:
        with SimCap(stream_eeg=True) as cap:
            async def main():
                client = await open_client(cap)
                for round in range(2):
                    path, data = firmware(tmp_path, 60000, f"fw{round}.ota")
                    assert await sdk.tcp_start_dfu(client, path) == ()
                    assert await until(lambda: states.count("Completed") == round + 1)
                    assert bytes(cap.dfu.image) == data
                    assert await until(lambda: hooks.dfu_counts() == (0, 0))
                after = len(seqs)
                assert await until(lambda: len(seqs) > after + 20)  # and after the transfers
                await client.disconnect_tcp()
            asyncio.run(main())
    finally:
        sdk.set_eeg_data_callback(None)
    got = list(seqs)
    assert len(got) > 100
    assert got == list(range(got[0], got[0] + len(got))), "EEG samples repeated, lost or reordered"


@pytest.mark.slow
@pytest.mark.parametrize("silence", [{"dfu_silence": 6.0}, {"dfu_reboot_delay": 6.0}],
                         ids=["in mid-transfer", "while the cap reboots"])
def test_six_seconds_of_silence_while_transferring_keep_the_link(tmp_path, records, silence):
    """The cap is silent for longer than the link's read timeout (5 s), with the defaults."""
    states = []
    sdk.set_dfu_state_py_callback(states.append)
    path, data = firmware(tmp_path, 20000)
    with SimCap(**silence) as cap:
        async def main():
            client = await open_client(cap)
            assert await sdk.tcp_start_dfu(client, path) == ()
            assert await until(lambda: states[-1:] == ["Completed"], timeout=30)
            await client.get_battery_level()  # the link still carries commands
            await client.disconnect_tcp()
        asyncio.run(main())
        assert bytes(cap.dfu.image) == data
    assert states == STATES
    link = "vx_dodo_sdk.utils.tcp_client"
    assert "MCU DFU in progress, continue waiting for data" in records.messages(link, logging.DEBUG)
    assert "TCP read timeout occurred" not in records.messages(link)
    assert all_ended()
