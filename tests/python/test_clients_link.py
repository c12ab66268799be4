"""The device client's TCP link when the cap goes away, stops reading, or a call is cancelled or
repeated, against the simulated cap: every call ends, and nothing the cap sent arrives twice."""
import asyncio
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import _vx_testhooks as hooks
import vx_dodo_sdk._vx_dodo_sdk as sdk
from conftest import REPO, python_env
from proto import frames
from proto.ref import pb
from sim import SimCap, afe_frame

SR, GAIN, SRC = sdk.EegSampleRate, sdk.EegSignalGain, sdk.EegSignalSource
TCP_LOG = "vx_dodo_sdk.utils.tcp_client"
SEND = "Failed to send command to TCP server: "
CANCELED = "Operation canceled (os error 125)"
BIG = 16 << 20  # more than a cap that stopped reading can take in: the write waits for room


@pytest.fixture
def cap():
    with SimCap() as c:
        yield c


@pytest.fixture(autouse=True)
def restore_process_state():
    """Streams here fill the process-wide sample queues and change the batch lengths."""
    yield
    sdk.set_eeg_data_callback(None)
    sdk.set_imu_data_callback(None)
    sdk.set_msg_resp_callback(None)
    sdk.set_cfg(250, 100, 250)
    sdk.clear_eeg_buffer()
    sdk.clear_imu_buffer()
    hooks.dfu_limits(60000, 5000)


def parser(device_id="link"):
    return sdk.MessageParser(device_id, sdk.MsgType.EEGCap)


async def until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    return predicate()


async def outcome(call, timeout=5.0):
    """What an awaitable came to within the deadline: "ok", its error text, or "hung"."""
    try:
        await asyncio.wait_for(call(), timeout)
        return "ok"
    except RuntimeError as e:
        return str(e)
    except asyncio.TimeoutError:
        return "hung"


# ---- a cap that ended the connection ------------------------------------------------------------
READER_END = {"reset_connections": "Failed to read: Connection reset by peer (os error 104)",
              "close_connections": "Connection closed by peer."}


@pytest.mark.parametrize("end", sorted(READER_END))
def test_every_send_after_the_cap_ended_the_connection_fails_at_once(cap, records, end):
    async def main():
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(parser())
        assert cap.wait_for_connection()
        getattr(cap, end)()
        assert await until(lambda: READER_END[end] in records.messages(TCP_LOG))
        # After a close, writes may still go into the socket's buffer until the cap's answer (a
        # reset) is in; from the first failure on, every call fails at once with the system's error.
        first = [await outcome(c.get_battery_level)]
        while first[-1] == "ok" and len(first) < 50:
            first.append(await outcome(c.get_battery_level))
        if end == "reset_connections":
            assert len(first) == 1, first
        battery = [(SEND, c.get_battery_level)] * 3
        sequence = [("Failed to stop EEG stream: ", lambda: c.update_eeg_config(SR.SR_500Hz, GAIN.GAIN_6, SRC.NORMAL))] * 2
        config = [("Failed to send EEG configuration: ", lambda: c.set_eeg_config(SR.SR_500Hz, GAIN.GAIN_6, SRC.NORMAL))]
        seen = [(SEND, first[-1])] + [(prefix, await outcome(call)) for prefix, call in battery + sequence + config]
        for prefix, text in seen:
            assert text in (prefix + "Broken pipe (os error 32)", prefix + "Connection reset by peer (os error 104)")
        # The way back: disconnect (its shutdown of a dead socket may fail, it ends all the same), connect anew.
        assert await outcome(c.disconnect_tcp) in ("ok", "Failed to disconnect from TCP server: TCP writer shutdown "
                                                         "failed: Transport endpoint is not connected (os error 107)")
        await c.start_data_stream(parser())
        assert cap.wait_for_connection()
        assert isinstance(await asyncio.wait_for(c.get_battery_level(), 5), int)
        await c.disconnect_tcp()

    asyncio.run(main())


# ---- a cap that stopped reading -----------------------------------------------------------------
@pytest.mark.parametrize("form", ["awaited", "blocking"])
def test_disconnect_interrupts_a_write_to_a_cap_that_stopped_reading(cap, form):
    async def main():
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(parser())
        assert cap.wait_for_connection()
        cap.stop_reading()
        write = asyncio.ensure_future(c.send_command(7, bytes(BIG)))
        done, _ = await asyncio.wait({write}, timeout=1.0)
        assert not done, "the write waits for room"
        try:
            if form == "awaited":
                assert await outcome(c.disconnect_tcp) == "ok"
            else:
                out = []
                t = threading.Thread(target=lambda: out.append(c.disconnect_tcp_blocking()), daemon=True)
                t.start()
                await asyncio.get_running_loop().run_in_executor(None, t.join, 5)
                assert out == [None], "the blocking disconnect returned"
            with pytest.raises(RuntimeError) as e:
                await asyncio.wait_for(write, 5)
            assert str(e.value) == SEND + CANCELED
        finally:
            cap.resume_reading()  # what a failing run left stuck can end now
        assert await until(lambda: cap.connection_count == 0), "the cap sees the connection end"
        with pytest.raises(RuntimeError, match="No active connection"):
            await c.get_battery_level()

    asyncio.run(main())


# ---- a cancelled disconnect ---------------------------------------------------------------------
@pytest.mark.parametrize("yields", [0, 1, 2, 3, 5, 8])
def test_a_cancelled_disconnect_leaves_a_client_that_streams_again(yields):
    """Cancelled wherever it stands, a disconnect leaves the client either connected and reading,
    or idle: starting the stream again always brings data."""
    with SimCap(stream_eeg=True) as cap:
        async def main():
            c = sdk.DOdoClient("127.0.0.1", cap.port)
            await c.start_data_stream(parser())
            await asyncio.wait_for(hooks.tcp_stream_of(c).__anext__(), 5)
            d = asyncio.ensure_future(c.disconnect_tcp())
            for _ in range(yields):
                await asyncio.sleep(0)
            d.cancel()
            await asyncio.gather(d, return_exceptions=True)
            await c.start_data_stream(parser())
            assert await until(lambda: cap.connection_count == 1)
            fresh = hooks.tcp_stream_of(c)  # only what is read from now on
            assert await asyncio.wait_for(fresh.__anext__(), 5)
            await c.disconnect_tcp()
            assert await until(lambda: cap.connection_count == 0)

        asyncio.run(main())


# ---- the stream started again on a live connection ----------------------------------------------
def burst(eeg_from, messages, imu_from, reply_from):
    """EEG messages of 4 samples each with an IMU record after every 5th and a reply after every
    50th, as one blob; returns it with the numbers used."""
    blob = bytearray()
    eeg, imu, replies = [], [], []
    for m in range(messages):
        data = pb.EegData(freq=1)
        for i in range(4):
            n = eeg_from + 4 * m + i
            sample = getattr(data, f"sample_{i + 1}")
            sample.timestamp = n
            sample.data = afe_frame(n)
            eeg.append(n)
        blob += frames.frame_message(pb.MainApp(eeg=pb.EegAcqResponse(data=data)))
        if m % 5 == 4:
            t = imu_from + len(imu)
            v = pb.ImuValue(cord_x=1.0, cord_y=2.0, cord_z=3.0)
            blob += frames.frame_message(pb.MainApp(imu=pb.ImuAcqResponse(data=pb.ImuData(timestamp=t, accel=v))))
            imu.append(t)
        if m % 50 == 49:
            k = reply_from + len(replies)
            reply = pb.MainApp(msg_id=k)
            reply.hw_info.bat_level = 50
            blob += frames.frame_message(reply)
            replies.append(k)
    return bytes(blob), eeg, imu, replies


def test_starting_the_stream_again_delivers_every_sample_once():
    lock = threading.Lock()
    got = {"eeg": [], "imu": [], "reply": []}

    def on_eeg(batch):
        with lock:
            got["eeg"].extend(batch["sequence_numbers"])

    def on_imu(rows):
        with lock:
            got["imu"].extend(int(r[0]) for r in rows)

    def on_message(device, text):
        with lock:
            got["reply"].append(json.loads(text)["Mcu2App"]["msgId"])

    # Batches of 1000 samples: fewer than the 256 the EEG worker may fall behind by, for the whole
    # run, so that a slow interpreter cannot make the worker skip any.
    sdk.set_cfg(1000, 1, 250)
    sdk.clear_eeg_buffer()
    sdk.clear_imu_buffer()
    sdk.set_eeg_data_callback(on_eeg)
    sdk.set_imu_data_callback(on_imu)
    sdk.set_msg_resp_callback(on_message)
    restarts, sent = 8, {"eeg": [], "imu": [], "reply": []}
    with SimCap() as cap:
        async def main():
            c = sdk.DOdoClient("127.0.0.1", cap.port)
            await c.start_data_stream(parser())
            assert cap.wait_for_connection()
            for _ in range(restarts):
                blob, eeg, imu, replies = burst(len(sent["eeg"]), 500, len(sent["imu"]), 1 + len(sent["reply"]))
                sent["eeg"] += eeg
                sent["imu"] += imu
                sent["reply"] += replies
                cap.send_raw(blob)
                await c.start_data_stream(parser())  # while the chunks of that burst are being parsed
            # A last burst that nothing interrupts: what is delivered of it shows the end was reached.
            # Each kind has its own delivery queue, so each is waited for: the last reply can be
            # handed over while IMU rows and EEG batches parsed before it still wait their turn.
            blob, eeg, imu, replies = burst(len(sent["eeg"]), 100, len(sent["imu"]), 1 + len(sent["reply"]))
            cap.send_raw(blob)
            assert await until(lambda: got["reply"] and got["reply"][-1] == replies[-1]
                               and got["imu"] and got["imu"][-1] == imu[-1]
                               and len(got["eeg"]) >= 1000 * (len(sent["eeg"]) // 1000), 20)
            await c.disconnect_tcp()

        asyncio.run(main())
    with lock:
        eeg, imu, reply = list(got["eeg"]), list(got["imu"]), list(got["reply"])
    for name, seq in (("EEG samples", eeg), ("IMU rows", imu), ("replies", reply)):
        assert len(set(seq)) == len(seq), f"{name} delivered twice"
        assert seq == sorted(seq), f"{name} out of order"
    # Each restart may cut the one frame that straddles the hand-over; nothing else is lost (up to
    # the last sample batched: the rest waits for a full batch).
    delivered = set(eeg)
    lost_frames = (len([n for n in sent["eeg"] if n <= eeg[-1] and n not in delivered]) // 4
                   + len(set(sent["imu"]) - set(imu)) + len(set(sent["reply"]) - set(reply)))
    assert len(eeg) > 10000 and lost_frames <= restarts, (
        lost_frames, len(eeg), sorted(set(sent["imu"]) - set(imu))[:10], sorted(set(sent["reply"]) - set(reply)))


# ---- a firmware run ended by silence ------------------------------------------------------------
def test_a_firmware_run_that_ends_leaves_no_writer_behind(cap, tmp_path, records):
    path = tmp_path / "fw.ota"
    path.write_bytes(os.urandom(4096))
    hooks.dfu_limits(300, 5000)

    async def main():
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(parser())
        assert cap.wait_for_connection()
        cap.stop_reading()
        # Fills every buffer towards the cap; cut short, it leaves them full.
        assert await outcome(lambda: c.send_command(1, bytes(BIG)), 2.0) == "hung"
        assert await sdk.tcp_start_dfu(c, str(path)) == ()
        # Its first frame cannot go out, the cap answers nothing: the run ends at the limit ...
        assert await until(lambda: any(m.startswith("Failed to start TCP DFU: ") for m in records.messages(TCP_LOG)))
        # ... and takes every task it started along, its frame sender among them.
        assert await until(lambda: hooks.dfu_counts() == (0, 0)), hooks.dfu_counts()
        assert await outcome(c.disconnect_tcp) == "ok"
        cap.resume_reading()

    asyncio.run(main())


# ---- all of it, over and over -------------------------------------------------------------------
@pytest.mark.slow
def test_link_soak_short_form():
    """Three rounds of every ending of the link soak (bench/link_soak.py runs 200 cycles)."""
    out = subprocess.run([sys.executable, str(REPO / "bench" / "link_soak.py"), "--cycles", "21"], env=python_env(),
                         capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, out.stdout + out.stderr[-3000:]
    assert "verdict: every check held" in out.stdout
