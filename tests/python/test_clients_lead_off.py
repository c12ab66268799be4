"""DOdoClient's lead-off check and impedance mode against the simulated cap: the frames it
receives (decoded with python3-protobuf), their pauses, the chip-switch slot."""
import asyncio
import logging
import socket
import threading
import time

import pytest

import _vx_testhooks as hooks
import vx_dodo_sdk._vx_dodo_sdk as sdk
from conftest import wait_until
from proto import frames
from proto.ref import pb
from sim import SimCap

CLIENT_LOGGER = "vx_dodo_sdk.python.eeg_cap.py_tcp_client"
logging.getLogger("vx_dodo_sdk").setLevel(logging.DEBUG)


class TimedCap(SimCap):
    """The simulated cap; its host frames bracket when each arrived (`at`, `after`)."""

    def messages(self, n=0, timeout=5.0):
        return [f.message for f in self.wait_for_frames(n, timeout)]


@pytest.fixture
def cap():
    with TimedCap(answer=False) as c:
        yield c


@pytest.fixture
def records():
    seen = []

    class Handler(logging.Handler):
        def emit(self, record):
            seen.append((record.name, record.levelno, record.getMessage()))

    h = Handler(logging.DEBUG)
    logger = logging.getLogger("vx_dodo_sdk")
    logger.addHandler(h)
    yield seen
    logger.removeHandler(h)


def run(coro, timeout=20):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def connected(port):
    client = sdk.DOdoClient("127.0.0.1", port)
    await client.start_data_stream(sdk.MessageParser("lead-off", sdk.MsgType.EEGCap))
    return client


def stop_message(msg_id):
    m = pb.AppMain(msg_id=msg_id)
    m.eeg.enable.SetInParent()  # an explicit false: key and empty message
    return m


def lead_off_message(msg_id, chip, ac_freq, current):
    m = pb.AppMain(msg_id=msg_id)
    m.eeg.lead_off.chip = chip
    m.eeg.lead_off.ac_freq = ac_freq
    m.eeg.lead_off.current = current
    m.eeg.lead_off.gain = 1
    m.eeg.mode = 2
    m.eeg.enable.value = True
    return m


def payloads(cap, n):
    return [f.payload for f in cap.wait_for_frames(n)]


def longest_pause(a, b):
    """The longest the host's pause between frames a and b can have been: a late read never
    shortens it, so one found shorter than required surely was."""
    return b.at - a.after


def test_impedance_mode_defaults_write_stop_then_the_pair_after_the_pause():
    async def main(cap):
        client = await connected(cap.port)
        alone = await client.enable_impedance_detection_mode()
        seq = client.enable_impedance_detection_mode(loop_check=False, freq=sdk.LeadOffFreq.Dc)
        await asyncio.to_thread(cap.wait_for_frames, 4)  # its stop is out: it holds the client
        # Issued inside the pause (its id taken now): the sequence holds the client, so the
        # frame lands after the sequence's last one.
        battery = client.get_battery_level()
        return client, alone, await seq, await battery

    for _ in range(5):
        with TimedCap(answer=False) as cap:
            client, alone, result, battery_id = run(main(cap))
            sent = cap.wait_for_frames(7)
            client.disconnect_tcp_blocking()
        got = [f.payload for f in sent]
        n = pb.AppMain.FromString(got[0]).msg_id
        # A busy machine may ask only once the pause is over and the pair has its ids: such a
        # run shows nothing about the pause, so it is run again.
        if battery_id == n + 4:
            break
    assert got[:3] == [stop_message(n).SerializeToString(), stop_message(n + 1).SerializeToString(),
                       lead_off_message(n + 2, 1, 3, 1).SerializeToString()]
    assert alone == n + 2
    assert longest_pause(sent[0], sent[1]) >= 0.145
    # Second run: stop n+3; the battery request takes n+4 in the pause; the pair n+5, n+6.
    assert battery_id == n + 4 and result == n + 6
    assert got[3:] == [stop_message(n + 3).SerializeToString(), stop_message(n + 5).SerializeToString(),
                       lead_off_message(n + 6, 1, 1, 1).SerializeToString(),
                       pb.AppMain(msg_id=n + 4, hw_info_req=pb.BoolValue(value=True)).SerializeToString()]
    assert longest_pause(sent[3], sent[4]) >= 0.145


def test_start_leadoff_check_sends_the_pair_without_being_awaited(cap):
    async def main():
        client = await connected(cap.port)
        fut = client.start_leadoff_check(loop_check=True, freq=sdk.LeadOffFreq.Dc, current=sdk.LeadOffCurrent.Cur24uA)
        got = await asyncio.to_thread(payloads, cap, 2)
        return client, got, await fut

    client, got, result = run(main())
    assert len(got) == 2
    assert got == [stop_message(result - 1).SerializeToString(), lead_off_message(result, 1, 1, 4).SerializeToString()]
    client.disconnect_tcp_blocking()


# Every refusal comes before any effect: no id taken, no session begun, no callback replaced.
REFUSALS = [
    ("start_leadoff_check", (True, 3, sdk.LeadOffCurrent.Cur6nA), {}, "freq"),
    ("start_leadoff_check", (True, sdk.LeadOffFreq.Dc, sdk.LeadOffFreq.Dc), {}, "current"),
    ("start_leadoff_check", (1, sdk.LeadOffFreq.Dc, sdk.LeadOffCurrent.Cur6nA), {}, "loop_check"),
    ("enable_impedance_detection_mode", (), {"freq": None}, "freq"),
    ("enable_impedance_detection_mode", (None,), {}, "loop_check"),
    ("enable_impedance_detection_mode", (), {"current": 1}, "current"),
]


@pytest.mark.parametrize("method,args,kwargs,argname", REFUSALS)
def test_wrong_arguments_refuse_before_any_effect(cap, method, args, kwargs, argname):
    async def main():
        a = await connected(cap.port)
        first = await a.get_battery_level()
        b = sdk.DOdoClient("127.0.0.1", cap.port)
        with pytest.raises(TypeError, match=f"argument '{argname}'"):
            getattr(b, method)(*args, **kwargs)
        return a, first, await a.get_battery_level()

    a, first, second = run(main())
    assert second == first + 1
    a.disconnect_tcp_blocking()


def test_switches_go_to_the_last_installer_even_from_a_thread_of_no_runtime(cap, records):
    with TimedCap(answer=False) as cap_b:
        async def main():
            a = await connected(cap.port)
            b = await connected(cap_b.port)
            await a.start_leadoff_check(True, sdk.LeadOffFreq.Ac7p8hz, sdk.LeadOffCurrent.Cur6nA)
            await b.enable_impedance_detection_mode(True, sdk.LeadOffFreq.AcFdr4, sdk.LeadOffCurrent.Cur24nA)
            # A refused call on A leaves B's callback in the slot.
            with pytest.raises(TypeError):
                a.start_leadoff_check(True, 2, sdk.LeadOffCurrent.Cur6nA)
            return a, b

        a, b = run(main())
        before_a = len(cap.wait_for_frames(2))
        # This thread belongs to no runtime, as when Python feeds lead-off frames to a parser:
        # the switch still goes out, and the call does not wait for it.
        done = []
        t = threading.Thread(target=lambda: done.append(hooks.lead_off_switch(3, 4, 2)))
        t.start()
        t.join(5)
        assert done == [True]
        got = payloads(cap_b, 5)
        assert len(got) == 5
        n = pb.AppMain.FromString(got[3]).msg_id
        assert got[3:] == [stop_message(n).SerializeToString(), lead_off_message(n + 1, 3, 4, 2).SerializeToString()]
        time.sleep(0.1)
        assert len(cap.host_frames) == before_a
        a.disconnect_tcp_blocking()
        b.disconnect_tcp_blocking()


def test_failed_switch_is_silent_when_quiet_and_one_error_when_logged(cap, records):
    text = "Failed to send switch_and_start_leadoff_check command in multi-chip polling: No active connection"

    def errors():
        return [m for n, lv, m in records if n == CLIENT_LOGGER and lv == logging.ERROR]

    async def install(method, *args):
        client = sdk.DOdoClient("127.0.0.1", cap.port)  # never connected
        with pytest.raises(RuntimeError) as e:
            await getattr(client, method)(*args)
        return str(e.value)

    assert run(install("start_leadoff_check", True, sdk.LeadOffFreq.Dc, sdk.LeadOffCurrent.Cur6nA)) == \
        "Failed to send command to TCP server: No active connection"
    assert hooks.lead_off_switch(2, 1, 1)
    time.sleep(0.3)
    assert errors() == []

    assert run(install("enable_impedance_detection_mode")) == "Failed to stop EEG stream: No active connection"
    assert hooks.lead_off_switch(2, 3, 1)
    assert wait_until(lambda: errors())
    time.sleep(0.1)
    assert errors() == [text]


def test_cancelling_impedance_mode_in_its_pause_frees_the_lock():
    async def main(cap):
        client = await connected(cap.port)
        seq = asyncio.ensure_future(client.enable_impedance_detection_mode())
        await asyncio.to_thread(cap.wait_for_frames, 1)
        seq.cancel()
        await client.get_battery_level()
        await asyncio.sleep(0.3)
        return client

    def answered_in_the_pause(sent):
        # Two frames, the battery request read before the 150 ms pause after the stop could end.
        return (len(sent) == 2 and sent[1].message.HasField("hw_info_req")
                and sent[1].at < sent[0].after + 0.15)

    for _ in range(5):
        with TimedCap(answer=False) as cap:
            client = run(main(cap))
            sent = cap.host_frames
            client.disconnect_tcp_blocking()
        # A busy machine can take the whole pause to cancel and ask: such a run tells nothing
        # (a lock held to the pause's end looks the same), so it is run again.
        if answered_in_the_pause(sent):
            break
    assert [f.message.HasField("hw_info_req") for f in sent] == [False, True]
    assert answered_in_the_pause(sent)


# ---- with the impedance path: the chip loop driven by the cap's lead-off data ------------------

def lead_off_chips(cap):
    return [f.message.eeg.lead_off.chip for f in cap.host_frames
            if f.message is not None and f.message.HasField("eeg") and f.message.eeg.HasField("lead_off")]


@pytest.mark.parametrize("with_callback", [True, False])
def test_chip_loop_follows_the_impedance_callback(with_callback):
    seen = []
    sdk.set_cfg(250, 100, 20)
    sdk.set_imp_data_callback((lambda chip, values: seen.append(chip)) if with_callback else None)
    try:
        with TimedCap() as cap:
            async def main():
                client = await connected(cap.port)
                await client.start_leadoff_check(True, sdk.LeadOffFreq.Ac31p2hz, sdk.LeadOffCurrent.Cur6nA)
                # Without a callback the loop must stay on chip 1: 3 s show it does.
                await asyncio.to_thread(wait_until, lambda: len(lead_off_chips(cap)) >= 5,
                                        15.0 if with_callback else 3.0)
                await client.stop_leadoff_check()
                return client

            client = run(main())
            chips = lead_off_chips(cap)
            if with_callback:
                assert chips[:5] == [1, 2, 3, 4, 1]
                assert seen
            else:
                assert chips == [1]
            client.disconnect_tcp_blocking()
    finally:
        sdk.set_imp_data_callback(None)
        sdk.set_cfg(250, 100, 250)


def test_switch_asked_for_by_a_parser_fed_from_a_python_thread_goes_out():
    """Lead-off data reaching the pipeline through MessageParser.receive_data on a Python thread
    (the BLE road) still get their chip switch written on the installer's connection."""
    sdk.set_cfg(250, 100, 20)
    sdk.set_imp_data_callback(lambda chip, values: None)
    try:
        with TimedCap(answer=False) as commands, TimedCap() as streamer:
            async def install():
                client = await connected(commands.port)
                await client.start_leadoff_check(True, sdk.LeadOffFreq.Ac31p2hz, sdk.LeadOffCurrent.Cur6nA)
                return client

            client = run(install())
            parser = sdk.MessageParser("python-fed", sdk.MsgType.EEGCap)
            sock = socket.create_connection(("127.0.0.1", streamer.port))
            sock.settimeout(0.2)
            sock.sendall(frames.frame_message(lead_off_message(1, 1, 3, 1)))
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and len(lead_off_chips(commands)) < 2:
                try:
                    data = sock.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                parser.receive_data(data)
            sock.close()
            assert lead_off_chips(commands)[:2] == [1, 2]
            client.disconnect_tcp_blocking()
    finally:
        sdk.set_imp_data_callback(None)
        sdk.set_cfg(250, 100, 250)
