"""The device clients against the simulated cap: arguments, command payloads, the streaming
sequences, unconnected clients and the connection's states.

Payloads are checked twice over: as bytes against the documented payloads (with the real id's
varint in place of id 1) and decoded by python3-protobuf as the cap sees them."""
import asyncio
import logging
import socket
import textwrap
import threading
import time

import pytest

import _vx_testhooks as hooks
import vx_dodo_sdk._vx_dodo_sdk as sdk
from conftest import Records, run_python, wait_until
from proto.ref import pb
from sim import SimCap

logging.getLogger("vx_dodo_sdk").setLevel(logging.DEBUG)

SR, GAIN, SRC, IMU = sdk.EegSampleRate, sdk.EegSignalGain, sdk.EegSignalSource, sdk.ImuSampleRate
NOT_CONNECTED = "No active connection"


def run(coro):
    return asyncio.run(coro)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parser(device_id="dev"):
    return sdk.MessageParser(device_id, sdk.MsgType.EEGCap)


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def with_id(hex_payload, msg_id):
    """A documented payload (written with id 1) carrying `msg_id` instead."""
    payload = bytes.fromhex(hex_payload)
    assert payload[:2] == b"\x08\x01"
    return (b"\x08" + varint(msg_id) if msg_id else b"") + payload[2:]


def mcu_frames(cap, n=0):
    """The host's frames to the main controller, once at least n arrived (or after 5 s)."""
    return [f for f in cap.wait_for_frames(n) if f.direction == "App2Mcu"]


def body(frame):
    """The decoded message without its id: what the command asked for."""
    m = pb.AppMain()
    m.CopyFrom(frame.message)
    m.msg_id = 0
    return m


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


@pytest.fixture
def prompt_gil():
    """Arrival times are taken by the cap's thread, which may wait for the interpreter lock while
    log records are delivered: a short switch interval keeps that wait well under a millisecond."""
    import sys
    old = sys.getswitchinterval()
    sys.setswitchinterval(0.0002)
    yield
    sys.setswitchinterval(old)


@pytest.fixture
def cap():
    with SimCap() as c:
        yield c


# ---- messages as the cap expects them (python3-protobuf) ---------------------------------------
def eeg_start():
    return pb.AppMain(eeg=pb.EegAcqRequest(enable=pb.BoolValue(value=True), mode=1))


def eeg_stop():
    return pb.AppMain(eeg=pb.EegAcqRequest(enable=pb.BoolValue(value=False)))


def eeg_config(fs, gain, source):
    return pb.AppMain(eeg=pb.EegAcqRequest(config=pb.EegConfig(freq=fs, gain=gain, source=source),
                                           enable=pb.BoolValue(value=False)))


def imu_default():
    return pb.AppMain(imu=pb.ImuAcqRequest(config=pb.ImuConfig(freq=1)))


def imu_start():
    return pb.AppMain(imu=pb.ImuAcqRequest(enable=pb.BoolValue(value=True)))


# ---- construction and arguments ---------------------------------------------------------------
@pytest.mark.parametrize("cls", [sdk.DOdoClient, sdk.PyTcpClient])
def test_construction_arguments(cls, cap):
    cls("127.0.0.1", cap.port)
    cls("::1", 0)
    cls(addr="10.1.2.3", port=65535)
    with pytest.raises(ValueError) as e:
        cls("localhost", 1)
    assert str(e.value) == "argument 'addr': not an IPv4 or IPv6 address: 'localhost'"
    for addr in ("127.0.0.1:80", "[::1]", " 127.0.0.1", ""):
        with pytest.raises(ValueError):
            cls(addr, 1)
    for port in (70000, -1):
        with pytest.raises(OverflowError):
            cls("127.0.0.1", port)
    with pytest.raises(TypeError, match="argument 'addr'"):
        cls(b"127.0.0.1", 1)
    with pytest.raises(TypeError, match="argument 'port'"):
        cls("127.0.0.1", "80")
    with pytest.raises(TypeError):
        cls("127.0.0.1")
    # Building clients touches no network.
    assert cap.connection_count == 0 and cap.closed_connections == 0


def test_method_tables_and_docs():
    dodo = [n for n, v in vars(sdk.DOdoClient).items() if not n.startswith("__")]
    assert dodo == [
        "start_data_stream", "start_stream", "disconnect_tcp", "disconnect_tcp_blocking", "send_command",
        "get_battery_level", "get_device_info", "enable_eeg_stream_mode", "enable_impedance_detection_mode",
        "disable_impedance_detection_mode", "start_leadoff_check", "stop_leadoff_check", "start_eeg_stream",
        "stop_eeg_stream", "start_imu_stream", "stop_imu_stream", "get_eeg_config", "get_imu_config",
        "set_eeg_config", "update_eeg_config", "set_imu_config", "start_imu_gyro_calibration",
        "stop_imu_gyro_calibration", "get_imu_calibration_sample_count", "start_imu_mag_calibration",
        "stop_imu_mag_calibration", "get_imu_mag_calibration_sample_count", "pop_imu_mag_calibration_raw_samples",
        "set_imu_mag_calibration_advanced"]
    plain = [n for n in vars(sdk.PyTcpClient) if not n.startswith("__")]
    assert plain == ["start_data_stream", "send_command", "disconnect_tcp", "disconnect_tcp_blocking"]
    assert sdk.DOdoClient.__text_signature__ == "(addr, port)" and not sdk.DOdoClient.__doc__
    assert sdk.DOdoClient.start_stream.__text_signature__ == "($self, py_parser, fs=None, gain=None, signal=None)"
    assert sdk.DOdoClient.update_eeg_config.__doc__.startswith("One-key transactional Pause-Apply-Resume API")
    assert sdk.PyTcpClient.disconnect_tcp_blocking.__doc__.endswith("before interpreter teardown.")
    assert sdk.DOdoClient.disconnect_tcp_blocking.__doc__ == \
        "Blocking disconnect. Does NOT require a running Python asyncio event loop."
    assert sdk.DOdoClient.get_battery_level.__doc__ is None
    with pytest.raises(TypeError):
        sdk.PyTcpStream()
    with pytest.raises(TypeError):
        type("Sub", (sdk.DOdoClient,), {})


def test_refusals_come_before_any_effect(cap):
    """Wrong arguments take no id, reset no receive task and write nothing."""
    async def main():
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(parser())
        first = await c.get_battery_level()
        other = sdk.PyTcpClient("127.0.0.1", cap.port)
        refusals = [
            (TypeError, "argument 'fs'", lambda: c.set_eeg_config(GAIN.GAIN_1, GAIN.GAIN_1, SRC.NORMAL)),
            (TypeError, "argument 'gain'", lambda: c.set_eeg_config(SR.SR_250Hz, 4, SRC.NORMAL)),
            (TypeError, "argument 'signal'", lambda: c.update_eeg_config(SR.SR_250Hz, GAIN.GAIN_1, None)),
            (TypeError, "argument 'fs'", lambda: c.set_imu_config(SR.SR_250Hz)),
            (TypeError, "argument 'fs'", lambda: c.enable_eeg_stream_mode(fs=1)),
            (TypeError, "argument 'signal'", lambda: c.start_stream(parser(), signal=GAIN.GAIN_1)),
            (TypeError, "argument 'py_parser'", lambda: c.start_stream(other)),
            (TypeError, "argument 'py_parser'", lambda: c.start_data_stream("parser")),
            (TypeError, "argument 'py_parser'", lambda: other.start_data_stream(None)),
            (TypeError, "argument 'msg_id'", lambda: c.send_command("1", b"")),
            (OverflowError, "", lambda: c.send_command(1 << 32, b"")),
            (OverflowError, "", lambda: c.send_command(-1, b"")),
            (OverflowError, "", lambda: c.send_command(1, [1, 2, 300])),
            (TypeError, "argument 'data'", lambda: c.send_command(1, "abc")),
            (TypeError, "argument 'data'", lambda: c.send_command(1, 5)),
            (TypeError, "", lambda: c.update_eeg_config(SR.SR_250Hz, GAIN.GAIN_1)),
            (TypeError, "", lambda: c.get_battery_level(1)),
            (TypeError, "doesn't apply", lambda: sdk.DOdoClient.get_battery_level(other)),
        ]
        for exc, text, call in refusals:
            with pytest.raises(exc, match=text):
                call()
        second = await c.get_battery_level()
        return first, second

    with records_of("vx_dodo_sdk.utils.tcp_client") as seen:
        first, second = run(main())
    assert second == first + 1
    assert [body(f) for f in mcu_frames(cap, 2)] == [pb.AppMain(hw_info_req=pb.BoolValue(value=True))] * 2
    assert "Aborted old parsing task in start_listen" not in seen


class records_of:
    """Collects the messages of one logger while the block runs."""
    def __init__(self, name):
        self.name = name
        self.handler = Records()

    def __enter__(self):
        logging.getLogger("vx_dodo_sdk").addHandler(self.handler)
        return self

    def __exit__(self, *exc):
        logging.getLogger("vx_dodo_sdk").removeHandler(self.handler)

    def __contains__(self, text):
        return text in self.handler.messages(self.name)

    def __iter__(self):
        return iter(self.handler.messages(self.name))


def test_no_running_loop_takes_no_id(cap):
    c = sdk.DOdoClient("127.0.0.1", cap.port)
    async def first():
        await c.start_data_stream(parser())
        return await c.get_battery_level()
    a = run(first())
    for call in (c.get_battery_level, lambda: c.set_imu_config(IMU.SR_50Hz), c.disable_impedance_detection_mode):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    async def second():
        return await c.get_device_info()
    b = run(second())
    assert b == a + 1
    assert len(mcu_frames(cap, 2)) == 2


# ---- payloads ---------------------------------------------------------------------------------
PAYLOADS = [
    ("get_eeg_config", (), "08 01 1a 0c 22 02 08 01 2a 02 08 01 42 02 08 01"),
    ("get_imu_config", (), "08 01 22 04 1a 02 08 01"),
    ("get_device_info", (), "08 01 32 02 08 01"),
    ("get_battery_level", (), "08 01 3a 02 08 01"),
    ("start_eeg_stream", (), "08 01 1a 06 32 02 08 01 38 01"),
    ("stop_eeg_stream", (), "08 01 1a 02 32 00"),
    ("stop_leadoff_check", (), "08 01 1a 02 32 00"),
    ("start_imu_stream", (), "08 01 22 04 22 02 08 01"),
    ("stop_imu_stream", (), "08 01 22 02 22 00"),
    ("set_imu_config", (IMU.SR_50Hz,), "08 01 22 04 12 02 08 01"),
    ("set_imu_config", (IMU.SR_NONE,), "08 01 22 02 12 00"),
    ("set_eeg_config", (SR.SR_250Hz, GAIN.GAIN_6, SRC.NORMAL), "08 01 1a 0a 12 06 08 01 10 04 18 01 32 00"),
]


def test_command_payloads(cap):
    async def main():
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(parser())
        return [await getattr(c, name)(*args) for name, args, _ in PAYLOADS]

    ids = run(main())
    frames = cap.wait_for_frames(len(PAYLOADS))
    assert ids == list(range(ids[0], ids[0] + len(ids)))
    for (name, args, hex_payload), msg_id, frame in zip(PAYLOADS, ids, frames):
        assert (frame.source, frame.destination) == (2, 0), name
        assert frame.payload == with_id(hex_payload, msg_id), name
        assert frame.message is not None and frame.message.msg_id == msg_id, name
    # The decoder agrees on the content, field by field.
    assert body(frames[0]) == pb.AppMain(eeg=pb.EegAcqRequest(config_req=pb.BoolValue(value=True),
                                                              lead_off_req=pb.BoolValue(value=True),
                                                              mode_req=pb.BoolValue(value=True)))
    assert frames[10].message.imu.HasField("config") and frames[10].message.imu.config == pb.ImuConfig()
    assert body(frames[11]) == eeg_config(1, 4, 1)


def test_first_id_of_a_process_is_one():
    out = run_python(textwrap.dedent("""
        import asyncio
        import vx_dodo_sdk._vx_dodo_sdk as sdk
        from sim import SimCap
        async def main():
            with SimCap() as cap:
                c = sdk.DOdoClient("127.0.0.1", cap.port)
                await c.start_data_stream(sdk.MessageParser("d", sdk.MsgType.EEGCap))
                a = await c.get_battery_level()
                b = await c.get_battery_level()
                f = cap.wait_for_frames(2)
                print(a, b, f[0].payload.hex(), f[1].payload.hex())
        asyncio.run(main())
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "2", "08013a020801", "08023a020801"]


def test_send_command_raw(cap):
    async def main():
        c = sdk.PyTcpClient("127.0.0.1", cap.port)
        fresh = sdk.PyTcpClient("127.0.0.1", cap.port)
        with pytest.raises(RuntimeError) as e:
            await fresh.send_command(5, b"")
        assert str(e.value) == "Failed to send command to TCP server: No active connection"
        await c.start_data_stream(parser())
        assert await c.send_command(5, b"") == 5
        assert await c.send_command(4294967295, bytearray(b"ab")) == 4294967295
        assert await c.send_command(0, [99, 100]) == 0
        assert await c.send_command(9, (101,)) == 9
        # The cap reads them on its own loop, a moment later.
        assert await asyncio.to_thread(wait_until, lambda: len(cap.received_bytes) >= 5)

    run(main())
    assert cap.received_bytes == b"abcde"


# ---- sequences ----------------------------------------------------------------------------------
SEQUENCES = [
    # method, args, expected messages, pauses before each message (ms), index resolved to, rate after
    ("start_stream", {}, [eeg_start(), imu_default(), imu_start()], [0, 0, 100], 0, None),
    ("start_stream", {"gain": GAIN.GAIN_24},
     [eeg_config(1, 7, 1), eeg_start(), imu_default(), imu_start()], [0, 150, 0, 100], 1, 250),
    ("start_stream", {"fs": SR.SR_500Hz, "signal": None},
     [eeg_config(2, 4, 1), eeg_start(), imu_default(), imu_start()], [0, 150, 0, 100], 1, 500),
    ("update_eeg_config", {"fs": SR.SR_2000Hz, "gain": GAIN.GAIN_1, "signal": SRC.SHORTED},
     [eeg_stop(), eeg_config(4, 1, 2), eeg_start()], [0, 150, 150], 2, 2000),
    ("enable_eeg_stream_mode", {}, [eeg_stop(), eeg_start()], [0, 150], 1, None),
    ("enable_eeg_stream_mode", {"signal": SRC.TEST_SIGNAL},
     [eeg_stop(), eeg_config(1, 4, 4), eeg_start()], [0, 150, 150], 2, 250),
    ("enable_eeg_stream_mode", {"fs": SR.SR_1000Hz, "gain": GAIN.GAIN_12, "signal": SRC.MVDD},
     [eeg_stop(), eeg_config(3, 6, 3), eeg_start()], [0, 150, 150], 2, 1000),
    ("disable_impedance_detection_mode", {}, [eeg_stop(), eeg_start()], [0, 150], 1, None),
]


@pytest.mark.parametrize("method,kwargs,expected,pauses,resolved,rate", SEQUENCES,
                         ids=[f"{s[0]}-{'-'.join(s[1]) or 'plain'}" for s in SEQUENCES])
def test_sequences(cap, prompt_gil, method, kwargs, expected, pauses, resolved, rate):
    hooks.set_eeg_sample_rate_hz(123)

    async def main():
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        if method == "start_stream":
            return await c.start_stream(parser(), **kwargs)
        await c.start_data_stream(parser())
        return await getattr(c, method)(**kwargs)

    result = run(main())
    frames = mcu_frames(cap, len(expected))
    assert [body(f) for f in frames] == expected
    ids = [f.message.msg_id for f in frames]
    assert ids == list(range(ids[0], ids[0] + len(ids)))
    assert result == ids[resolved]
    # From the last moment the first frame was not there yet to when the next one was read: a
    # late read never shortens it.
    for a, b, pause in zip(frames, frames[1:], pauses[1:]):
        assert b.at - a.after >= (pause - 5) / 1000
    assert hooks.eeg_sample_rate_hz() == (123 if rate is None else rate)


def test_command_sent_in_a_pause_lands_after_the_sequence():
    async def main(cap):
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(parser())
        seq = c.update_eeg_config(SR.SR_250Hz, GAIN.GAIN_6, SRC.NORMAL)
        await asyncio.to_thread(cap.wait_for_frames, 1)  # the sequence holds the lock
        battery = c.get_battery_level()
        return await seq, await battery

    for _ in range(5):
        with SimCap() as cap:
            last, battery = run(main(cap))
            frames = mcu_frames(cap, 4)
        # Its id is taken in the call: an id before the sequence's last one shows the call came
        # inside the sequence. A busy machine may call only after it, which shows nothing: again.
        if battery < last:
            break
    assert [body(f) for f in frames] == [eeg_stop(), eeg_config(1, 4, 1), eeg_start(),
                                         pb.AppMain(hw_info_req=pb.BoolValue(value=True))]
    assert frames[2].message.msg_id == last and frames[3].message.msg_id == battery
    assert battery < last  # its id was taken in the call, its frame waited for the lock


def test_cancelling_a_sequence_in_its_pause_frees_the_lock(prompt_gil):
    async def main(cap):
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(parser())
        seq = asyncio.ensure_future(c.update_eeg_config(SR.SR_500Hz, GAIN.GAIN_6, SRC.NORMAL))
        await asyncio.get_running_loop().run_in_executor(None, cap.wait_for_frames, 1)
        seq.cancel()
        await c.get_battery_level()
        await asyncio.sleep(0.4)  # past where the rest of the sequence would have come

    def in_the_pause(frames):
        # The battery request was read before the 150 ms pause after the stop could have ended.
        return frames[1].at < frames[0].after + 0.15

    wanted = [eeg_stop(), pb.AppMain(hw_info_req=pb.BoolValue(value=True))]
    for _ in range(5):
        hooks.set_eeg_sample_rate_hz(250)
        with SimCap() as cap:
            run(main(cap))
            frames = mcu_frames(cap)
        # A busy machine can take the whole pause to cancel and ask: such a run tells nothing
        # (a lock held to the pause's end looks the same), so it is run again.
        if [body(f) for f in frames] == wanted and in_the_pause(frames):
            break
    assert [body(f) for f in frames] == wanted
    assert in_the_pause(frames)
    assert hooks.eeg_sample_rate_hz() == 250


# ---- unconnected --------------------------------------------------------------------------------
UNCONNECTED = [
    ("get_battery_level", (), "Failed to send command to TCP server"),
    ("stop_leadoff_check", (), "Failed to send command to TCP server"),
    ("set_imu_config", (IMU.SR_100Hz,), "Failed to send command to TCP server"),
    ("send_command", (3, b"x"), "Failed to send command to TCP server"),
    ("set_eeg_config", (SR.SR_1000Hz, GAIN.GAIN_6, SRC.NORMAL), "Failed to send EEG configuration"),
    ("update_eeg_config", (SR.SR_1000Hz, GAIN.GAIN_6, SRC.NORMAL), "Failed to stop EEG stream"),
    ("enable_eeg_stream_mode", (SR.SR_1000Hz,), "Failed to stop impedance detection"),
    ("disable_impedance_detection_mode", (), "Failed to stop impedance detection"),
]


def test_unconnected_client(cap):
    hooks.set_eeg_sample_rate_hz(500)

    async def main():
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        for name, args, text in UNCONNECTED:
            with pytest.raises(RuntimeError) as e:
                await getattr(c, name)(*args)
            assert str(e.value) == f"{text}: {NOT_CONNECTED}", name
        for cls in (sdk.DOdoClient, sdk.PyTcpClient):
            d = cls("127.0.0.1", closed_port())
            with pytest.raises(RuntimeError, match="^Failed to connect to TCP server: .*refused"):
                await d.start_data_stream(parser())
        d = sdk.DOdoClient("127.0.0.1", closed_port())
        with pytest.raises(RuntimeError, match="^Failed to connect to TCP server: "):
            await d.start_stream(parser(), fs=SR.SR_2000Hz)
        # After a failed connect the client is still unconnected.
        with pytest.raises(RuntimeError, match=NOT_CONNECTED):
            await d.get_battery_level()

    run(main())
    assert hooks.eeg_sample_rate_hz() == 500
    assert cap.host_frames == [] and cap.connection_count == 0


# ---- connection states --------------------------------------------------------------------------
TCP_LOG = "vx_dodo_sdk.utils.tcp_client"


def test_refused_connect_then_retry():
    port = closed_port()

    async def main():
        c = sdk.DOdoClient("127.0.0.1", port)
        with pytest.raises(RuntimeError, match="Failed to connect to TCP server"):
            await c.start_data_stream(parser())
        with SimCap(port=port) as cap:
            with records_of(TCP_LOG) as seen:
                assert await c.start_data_stream(parser()) == ()
            assert "Aborted old parsing task in start_listen" in seen
            await c.get_battery_level()
            assert len(cap.wait_for_frames(1)) == 1
            await c.disconnect_tcp()

    run(main())


def test_second_start_replaces_the_parser_copy(cap):
    hooks.proto_record_handler()

    async def main():
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(parser("first"))
        with records_of(TCP_LOG) as seen:
            assert await c.start_data_stream(parser("second")) == ()
        assert "Aborted old parsing task in start_listen" in seen
        assert "Connection already exists." in seen
        assert cap.wait_for_connection()
        cap.send_message(pb.MainApp(msg_id=77))
        assert await asyncio.to_thread(wait_until, hooks.proto_handler_calls)
        await c.disconnect_tcp()

    run(main())
    assert wait_until(lambda: cap.connection_count == 0 and cap.closed_connections == 1)
    assert [call[0] for call in hooks.proto_handler_calls()] == ["second"]


def test_half_frame_is_completed_in_the_copy(cap):
    from proto import frames
    frame = frames.frame_message(pb.MainApp(msg_id=42))
    hooks.proto_record_handler()

    async def main():
        p = parser("half")
        p.receive_data(frame[:9])
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(p)
        assert cap.wait_for_connection()
        cap.send_raw(frame[9:])
        assert await asyncio.to_thread(wait_until, hooks.proto_handler_calls)
        calls = hooks.proto_handler_calls()
        p.receive_data(frame[9:])  # the Python parser still held its half: it decodes the frame too
        await c.disconnect_tcp()
        return calls

    calls = run(main())
    assert len(calls) == 1 and calls[0][0] == "half" and '"msgId":42' in calls[0][2].replace(" ", "")
    assert len(hooks.proto_handler_calls()) == 2


def test_disconnect_of_a_fresh_client(records):
    async def main():
        return await sdk.DOdoClient("127.0.0.1", 5555).disconnect_tcp()

    assert run(main()) == ()
    assert sdk.PyTcpClient("::1", 5555).disconnect_tcp_blocking() is None
    wait_until(lambda: len(records.messages(TCP_LOG)) >= 6)
    assert records.messages(TCP_LOG) == [
        "Disconnecting from 127.0.0.1:5555", "Stopping TCP stream for 127.0.0.1:5555",
        "TCP stream stopped for 127.0.0.1:5555",
        "Disconnecting from ::1:5555", "Stopping TCP stream for ::1:5555", "TCP stream stopped for ::1:5555"]


def test_disconnect_blocking_from_a_thread_without_loop(cap):
    c = sdk.DOdoClient("127.0.0.1", cap.port)

    async def start():
        await c.start_data_stream(parser())
    run(start())
    assert cap.wait_for_connection()
    out = []
    t = threading.Thread(target=lambda: out.append(c.disconnect_tcp_blocking()))
    t.start()
    t.join(10)
    assert out == [None]
    deadline = time.monotonic() + 5
    while cap.connection_count and time.monotonic() < deadline:
        time.sleep(0.01)
    assert cap.connection_count == 0
    async def battery():
        await c.get_battery_level()
    with pytest.raises(RuntimeError, match=NOT_CONNECTED):
        run(battery())


def test_raw_stream_yields_bytes_then_ends(cap, records):
    async def main():
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(parser())
        stream = hooks.tcp_stream_of(c)
        assert stream.__aiter__() is stream
        assert cap.wait_for_connection()
        cap.send_raw(b"\x01\x02\xff")
        got = b""
        while len(got) < 3:
            got += await stream.__anext__()
        assert got == b"\x01\x02\xff"
        await c.disconnect_tcp()
        del c  # the last sender of the chunk broadcast goes with the client
        with pytest.raises(RuntimeError) as e:
            await asyncio.wait_for(stream.__anext__(), 5)
        assert str(e.value) == "Stream ended unexpectedly"
        with pytest.raises(RuntimeError, match="Stream ended unexpectedly"):
            async for _ in stream:
                pass

    run(main())
    assert "Received data: [1, 2, 255]" in records.messages("vx_dodo_sdk.python.py_tcp_client")


@pytest.mark.parametrize("end", ["close_connections", "reset_connections"])
def test_reconnect_after_the_peer_ended_the_connection(end):
    with SimCap(stream_eeg=True) as cap:
        async def main():
            c = sdk.DOdoClient("127.0.0.1", cap.port)
            await c.start_data_stream(parser())
            stream = hooks.tcp_stream_of(c)
            await asyncio.wait_for(stream.__anext__(), 5)
            with records_of(TCP_LOG) as ended:
                getattr(cap, end)()
                # The reader sees the end and says so as it finishes.
                assert await asyncio.to_thread(wait_until, lambda: any(
                    m == "Connection closed by peer." or m.startswith("Failed to read: ") for m in ended), 20)
            with records_of(TCP_LOG) as seen:
                await c.start_data_stream(parser())
            assert "Connection already exists." not in seen
            assert cap.wait_for_connection()
            # EEG resumes on the new connection.
            chunk = b""
            while b"VLTR" not in chunk:
                chunk = await asyncio.wait_for(stream.__anext__(), 5)
            await c.get_battery_level()
            await c.disconnect_tcp()

        run(main())
        assert [body(f) for f in mcu_frames(cap, 1)] == [pb.AppMain(hw_info_req=pb.BoolValue(value=True))]


def test_live_connection_is_kept(cap):
    async def main():
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(parser())
        with records_of(TCP_LOG) as seen:
            await c.start_stream(parser())
        assert "Connection already exists." in seen
        await c.disconnect_tcp()

    run(main())
    # The cap's side of the connection learns of the close on its own loop, a moment later.
    assert wait_until(lambda: cap.closed_connections == 1)


def test_disconnect_blocking_while_a_sequence_pauses_with_debug_logging(cap):
    """The blocking disconnect waits for the sequence's lock; the sequence's log records need the
    interpreter lock meanwhile."""
    import subprocess
    import sys
    from conftest import python_env
    code = textwrap.dedent(f"""
        import asyncio, logging, sys, time
        logging.basicConfig(level=logging.DEBUG)
        import vx_dodo_sdk._vx_dodo_sdk as sdk
        S = sdk
        async def main():
            c = sdk.DOdoClient("127.0.0.1", {cap.port})
            await c.start_data_stream(sdk.MessageParser("d", sdk.MsgType.EEGCap))
            seq = c.update_eeg_config(S.EegSampleRate.SR_500Hz, S.EegSignalGain.GAIN_6, S.EegSignalSource.NORMAL)
            await asyncio.to_thread(sys.stdin.readline)  # the cap has the sequence's first frame
            c.disconnect_tcp_blocking()
            print("returned", time.monotonic())
            print("sequence", await seq)
        asyncio.run(main())
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], env=python_env(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = cap.wait_for_frames(1, 20)
        try:
            proc.stdin.write("go\n")
            proc.stdin.flush()
        except BrokenPipeError:
            pass  # it ended early: its stderr tells why
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    # Its lock goes with the sequence's last frame, both pauses after the stop (the clocks of the
    # two processes are the same monotonic clock).
    assert float(out.split()[1]) >= first[0].after + 0.3
    assert [body(f) for f in mcu_frames(cap, 3)] == [eeg_stop(), eeg_config(2, 4, 1), eeg_start()]


def test_firmware_update_takes_the_link_of_a_dodo_client_only():
    async def main():
        with pytest.raises(RuntimeError, match="^DFU failed: OTA file does not exist"):
            await sdk.tcp_start_dfu(sdk.DOdoClient("127.0.0.1", 1), "/nonexistent.ota")
        for other in (sdk.PyTcpClient("::1", 1), parser()):
            with pytest.raises(TypeError, match="^argument 'client': '[A-Za-z]+' object is not an instance of "
                                                "'DOdoClient'$"):
                sdk.tcp_start_dfu(other, "/nonexistent.ota")

    run(main())


def test_awaitable_result_forms():
    async def main():
        return [await hooks.aw_results(k) for k in ("xyz", "none", "bytes")]

    assert run(main()) == [(1.5, -2.0, 3.25), None, b"\x00\xffab"]


def test_dropping_a_client_aborts_nothing(cap):
    """Its reader keeps running until the connection ends; the peer still sees the connection."""
    async def main():
        c = sdk.DOdoClient("127.0.0.1", cap.port)
        await c.start_data_stream(parser())
        stream = hooks.tcp_stream_of(c)
        assert cap.wait_for_connection()
        del c
        await asyncio.sleep(0.1)
        cap.send_raw(b"still here")
        got = b""
        while len(got) < 10:
            got += await asyncio.wait_for(stream.__anext__(), 5)
        assert got == b"still here"
        assert cap.connection_count == 1
        cap.close_connections()  # the reader ends with the connection; then the stream ends
        with pytest.raises(RuntimeError, match="Stream ended unexpectedly"):
            await asyncio.wait_for(stream.__anext__(), 5)

    run(main())
