"""The device client with the EEG pipeline behind it: EEG end to end at 2000 Hz, stopping from
inside the EEG callback, and interpreters that exit while the stream runs."""
import asyncio
import textwrap
import threading
import time

import pytest

import _vx_testhooks as hooks
import vx_dodo_sdk._vx_dodo_sdk as sdk
from conftest import exit_faults, run_python, wait_until
from proto.ref import pb
from sim import SimCap, afe_frame

SR, GAIN, SRC = sdk.EegSampleRate, sdk.EegSignalGain, sdk.EegSignalSource


@pytest.fixture(autouse=True)
def restore_process_state():
    """Streams here change process-wide state that later tests read: the stored EEG configuration
    (the gain every batch decodes with), the queued samples and the sample rate. Put it back."""
    yield
    from proto import frames as _frames
    time.sleep(0.05)  # bytes a reader already took finish their way through the parser
    reset = sdk.MessageParser("reset", sdk.MsgType.EEGCap)
    reset.receive_data(_frames.frame_message(pb.MainApp(eeg=pb.EegAcqResponse(config=pb.EegConfig()))))
    sdk.clear_eeg_buffer()
    hooks.set_eeg_sample_rate_hz(250)


def parser():
    return sdk.MessageParser("e2e", sdk.MsgType.EEGCap)


@pytest.mark.parametrize("faults", [{}, {"split": True}, {"junk": True}, {"split": True, "junk": True}],
                         ids=["clean", "split", "junk", "split+junk"])
def test_eeg_end_to_end_at_2000_hz(faults):
    batches = []
    lock = threading.Lock()

    def on_eeg(batch):
        with lock:
            batches.append(batch)

    # The batch length and the sample queue outlive a stream: what an earlier stream left unbatched
    # would lead this one.
    sdk.set_cfg(250, 100, 250)
    sdk.clear_eeg_buffer()
    with SimCap() as cap:
        cap.inject(**faults)

        async def main():
            c = sdk.DOdoClient("127.0.0.1", cap.port)
            await c.start_stream(parser(), fs=SR.SR_2000Hz, gain=GAIN.GAIN_6)
            for _ in range(400):  # a loaded machine may take longer than the second of data
                await asyncio.sleep(0.05)
                with lock:
                    if len(batches) >= 8:
                        break
            await c.stop_eeg_stream()
            await c.disconnect_tcp()

        sdk.set_eeg_data_callback(on_eeg)
        try:
            asyncio.run(main())
        finally:
            sdk.set_eeg_data_callback(None)
    with lock:
        got = list(batches)
    assert len(got) >= 8
    seqs = [s for b in got for s in b["sequence_numbers"]]
    assert seqs == list(range(len(seqs))), "samples lost, reordered or left from an earlier stream"
    for b in got:
        rows, cols = b["rows"], b["cols"]
        assert cols == 32 and rows == len(b["sequence_numbers"]) == len(b["lsl_timestamps"])
        flat = b["channels"]
        for r, n in enumerate(b["sequence_numbers"]):
            assert flat[r * cols:(r + 1) * cols] == sdk.parse_eeg_data(afe_frame(n), GAIN.GAIN_6)


def test_eeg_callback_replaced_50_times_mid_stream():
    """Each replacement clears the callback until a batch cut has stopped the worker, then registers
    a new one, served by a fresh worker, while the old worker may still be inside a delivery. The
    callbacks are slower than the batches come, so batches always wait in runs. No callback is
    entered while it runs, no two deliveries overlap, and the counters never go back."""
    lock = threading.Lock()
    seen = {"active": 0, "max_active": 0, "reentered": 0, "backwards": 0, "last": -1}
    calls = []  # per callback, in registration order

    def make(index):
        running = [False]
        calls.append(0)

        def on_eeg(batch):
            seqs = batch["sequence_numbers"]
            with lock:
                seen["reentered"] += running[0]
                running[0] = True
                seen["active"] += 1
                seen["max_active"] = max(seen["max_active"], seen["active"])
                seen["backwards"] += seqs[0] <= seen["last"]
                seen["last"] = max(seen["last"], seqs[-1])
                calls[index] += 1
            time.sleep(0.01)
            with lock:
                running[0] = False
                seen["active"] -= 1

        return on_eeg

    def calls_of(index):
        with lock:
            return calls[index]

    def replace_50_times():
        for i in range(51):
            if i:
                sdk.set_eeg_data_callback(None)
                deadline = time.monotonic() + 20
                while hooks.eeg_callback_worker_running() and time.monotonic() < deadline:
                    time.sleep(0.0005)  # register the next one as soon as the worker has stopped
                assert not hooks.eeg_callback_worker_running()
            sdk.set_eeg_data_callback(make(i))
            assert wait_until(lambda: calls_of(i) >= 2)

    sdk.set_cfg(4, 100, 250)  # 500 batches/s
    sdk.clear_eeg_buffer()
    with SimCap() as cap:
        async def main():
            c = sdk.DOdoClient("127.0.0.1", cap.port)
            await c.start_stream(parser(), fs=SR.SR_2000Hz, gain=GAIN.GAIN_6)
            try:
                await asyncio.get_running_loop().run_in_executor(None, replace_50_times)
            finally:
                sdk.set_eeg_data_callback(None)
                await c.stop_eeg_stream()
                await c.disconnect_tcp()

        asyncio.run(main())
    with lock:
        assert len(calls) == 51 and min(calls) >= 2
        assert (seen["reentered"], seen["max_active"], seen["backwards"]) == (0, 1, 0), seen


def test_disconnect_blocking_from_inside_the_eeg_callback():
    """The callback's thread waits for the disconnect, which aborts the tasks that feed it."""
    with SimCap(stream_eeg=True) as cap:
        out = run_python(textwrap.dedent(f"""
            import asyncio, logging, threading
            logging.basicConfig(level=logging.DEBUG)
            import vx_dodo_sdk._vx_dodo_sdk as sdk
            done = threading.Event()
            client = sdk.DOdoClient("127.0.0.1", {cap.port})
            def on_eeg(batch):
                if not done.is_set():
                    print("disconnect returned", client.disconnect_tcp_blocking(), flush=True)
                    done.set()
            sdk.set_eeg_data_callback(on_eeg)
            async def main():
                await client.start_data_stream(sdk.MessageParser("d", sdk.MsgType.EEGCap))
                assert await asyncio.get_running_loop().run_in_executor(None, done.wait, 10)
                try:
                    await client.get_battery_level()
                except RuntimeError as e:
                    print(e)
            asyncio.run(main())
        """), timeout=30)
        assert out.returncode == 0, out.stderr[-3000:]
        assert out.stdout.splitlines() == ["disconnect returned None",
                                           "Failed to send command to TCP server: No active connection"]


EXIT_MID_STREAM = """
import asyncio, logging
logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
import vx_dodo_sdk._vx_dodo_sdk as sdk
sdk.set_eeg_data_callback(lambda batch: None)
sdk.set_imu_data_callback(lambda rows: None)
sdk.set_msg_resp_callback(lambda device, text: None)
async def main():
    c = sdk.DOdoClient("127.0.0.1", {port})
    await c.start_stream(sdk.MessageParser("x", sdk.MsgType.EEGCap), fs=sdk.EegSampleRate.SR_2000Hz)
    await asyncio.sleep({delay})
    c.get_battery_level()  # left running as the interpreter goes
asyncio.run(main())
"""


@pytest.mark.slow
def test_interpreter_exits_mid_stream():
    with SimCap() as cap:
        for i in range(20):
            out = run_python(EXIT_MID_STREAM.format(port=cap.port, delay=0.2 + 0.02 * i), timeout=60)
            assert out.returncode == 0 and not exit_faults(out.stderr), (i, out.stderr[-3000:])


# The same exit, held up once exit() has destroyed the module's statics (asio's error categories
# among them) while the cap streams on: a reader still running would read on destroyed statics.
# The callbacks sleep.
EXIT_WHILE_STATICS_GO = """
import _vx_testhooks as hooks
hooks.slow_static_destruction(300)
import asyncio, logging, time
logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
import vx_dodo_sdk._vx_dodo_sdk as sdk
def sleepy(*args):
    time.sleep(0.002)
sdk.set_eeg_data_callback(sleepy)
sdk.set_imu_data_callback(sleepy)
sdk.set_msg_resp_callback(sleepy)
async def main():
    c = sdk.DOdoClient("127.0.0.1", {port})
    await c.start_stream(sdk.MessageParser("x", sdk.MsgType.EEGCap), fs=sdk.EegSampleRate.SR_2000Hz)
    await asyncio.sleep({delay})
    c.get_battery_level()  # left running as the interpreter goes
asyncio.run(main())
"""


@pytest.mark.slow
def test_interpreter_exits_mid_stream_while_statics_are_destroyed():
    failures = []
    with SimCap() as cap:
        for i in range(20):
            out = run_python(EXIT_WHILE_STATICS_GO.format(port=cap.port, delay=0.2 + 0.01 * i), timeout=60)
            if out.returncode != 0 or out.stdout != "STATICS DESTROYED\n" or exit_faults(out.stderr):
                failures.append((i, out.returncode, out.stdout, exit_faults(out.stderr) or out.stderr[-2000:]))
    assert failures == []

