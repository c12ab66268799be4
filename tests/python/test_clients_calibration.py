"""DOdoClient's IMU calibration commands: readings fed as the cap's IMU records through a parser,
offsets against a NumPy reference, and the frames the simulated cap receives (python3-protobuf)."""
import asyncio
import logging
import time

import numpy as np
import pytest

import vx_dodo_sdk._vx_dodo_sdk as sdk
from proto import frames
from proto.ref import pb
from sim import SimCap

DATA_LOGGER = "vx_dodo_sdk.eeg_cap.data"
logging.getLogger("vx_dodo_sdk").setLevel(logging.DEBUG)
PAUSE = 0.5


class TimedCap(SimCap):
    """The simulated cap; its host frames bracket when each arrived (`at`, `after`), so that
    b.at - a.after is at least the pause the host made between frames a and b."""


@pytest.fixture
def cap():
    with TimedCap(answer=False) as c:
        yield c


def data_records(level):
    seen = []

    class Handler(logging.Handler):
        def emit(self, record):
            if record.name == DATA_LOGGER and record.levelno == level:
                seen.append(record.getMessage())

    h = Handler(logging.DEBUG)
    logger = logging.getLogger("vx_dodo_sdk")
    logger.addHandler(h)
    yield seen
    logger.removeHandler(h)


@pytest.fixture
def warnings():
    yield from data_records(logging.WARNING)


@pytest.fixture
def infos():
    yield from data_records(logging.INFO)


def run(coro, timeout=20):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def connected(port):
    client = sdk.DOdoClient("127.0.0.1", port)
    await client.start_data_stream(sdk.MessageParser("calibration", sdk.MsgType.EEGCap))
    return client


def feed(vectors, sensor):
    """The cap's IMU records, one per vector, through a parser fed from this thread."""
    parser = sdk.MessageParser("imu-records", sdk.MsgType.EEGCap)
    data = b""
    for i, (x, y, z) in enumerate(vectors):
        m = pb.MainApp(msg_id=0)
        m.imu.data.timestamp = i
        value = getattr(m.imu.data, sensor)
        value.cord_x, value.cord_y, value.cord_z = x, y, z
        data += frames.frame_message(m)
    parser.receive_data(data)


def drifting(m):
    """float32 readings whose single-precision sum drifts from the double one: one large value
    first, then small ones whose low bits a float accumulator loses."""
    v = np.empty((m, 3), dtype=np.float32)
    i = np.arange(m, dtype=np.float32)
    v[:, 0] = 0.1 + 0.001 * i
    v[:, 1] = -(0.2 + 0.003 * i)
    v[:, 2] = 0.05 * np.sin(i)
    v[0] = (16777216.0, -3.0e7, 1.0e-3)
    return v


def imu_messages(cap, n, timeout=5.0):
    return [f.message.imu for f in cap.wait_for_frames(n, timeout)]


def xyz(v):
    return (v.x, v.y, v.z)


@pytest.mark.parametrize("m", [40, 59, 60, 250])
def test_gyro_offset_is_the_double_mean_of_all_but_the_last_fifty(cap, warnings, m):
    readings = drifting(m)
    n = max(m - 50, 0)

    async def main():
        client = await connected(cap.port)
        start_id = await client.start_imu_gyro_calibration()
        await asyncio.to_thread(feed, readings.tolist(), "gyro")
        count = client.get_imu_calibration_sample_count()
        result = await client.stop_imu_gyro_calibration()
        return client, start_id, count, result, client.get_imu_calibration_sample_count()

    client, start_id, count, result, after = run(main())
    assert count == m and after == 0
    sent = imu_messages(cap, 3 if n >= 10 else 1)
    assert sent[0].config.gyro_type == pb.RAW_DATA and sent[0].enable.value
    if n < 10:
        assert result is None
        assert warnings == [f"IMU gyro calibration: only {n} samples (need ≥ 10), aborting"]
        time.sleep(0.1)
        assert len(cap.host_frames) == 1
    else:
        want = (readings[:n].astype(np.float64).sum(axis=0) / n).astype(np.float32)
        # The case must tell a double accumulator from a single-precision one.
        assert np.cumsum(readings[:n, 0], dtype=np.float32)[-1] / np.float32(n) != want[0]
        assert isinstance(result, tuple) and len(result) == 3
        assert np.array_equal(np.array(result, dtype=np.float32), want)
        corr, out = sent[1], sent[2]
        assert corr.config.correction.HasField("gyro") and not corr.HasField("enable")
        assert np.array_equal(np.array(xyz(corr.config.correction.gyro), dtype=np.float32), want)
        assert out.config.gyro_type == pb.CALIBRATED_DATA and out.enable.value
        timed = cap.wait_for_frames(3)
        assert timed[2].at - timed[1].after >= PAUSE - 0.005
    client.disconnect_tcp_blocking()


@pytest.mark.parametrize("m", [49, 50])
def test_mag_offset_needs_fifty_readings(cap, m):
    rng = np.random.default_rng(m)
    readings = rng.uniform(-60, 40, size=(m, 3)).astype(np.float32)

    async def main():
        client = await connected(cap.port)
        await client.start_imu_mag_calibration()
        await asyncio.to_thread(feed, readings.tolist(), "mag")
        count = client.get_imu_mag_calibration_sample_count()
        return client, count, await client.stop_imu_mag_calibration()

    client, count, result = run(main())
    assert count == m
    if m < 50:
        assert result is None
        time.sleep(0.1)
        assert len(cap.host_frames) == 1
    else:
        want = (readings.max(axis=0) + readings.min(axis=0)) * np.float32(0.5)
        assert isinstance(result, tuple)
        assert np.array_equal(np.array(result, dtype=np.float32), want)
        sent = imu_messages(cap, 3)
        assert sent[0].config.mag_type == pb.RAW_DATA
        assert np.array_equal(np.array(xyz(sent[1].config.correction.mag_hard_iron), dtype=np.float32), want)
        assert sent[2].config.mag_type == pb.CALIBRATED_DATA and sent[2].enable.value
    client.disconnect_tcp_blocking()


def test_pop_returns_the_readings_and_ends_the_collection(cap, warnings):
    readings = np.float32(np.arange(30).reshape(10, 3) * 1.1 - 7)

    async def main():
        client = await connected(cap.port)
        await client.start_imu_mag_calibration()
        await asyncio.to_thread(feed, readings.tolist(), "mag")
        popped = client.pop_imu_mag_calibration_raw_samples()
        await asyncio.to_thread(feed, readings.tolist(), "mag")  # ended: not collected
        return client, popped, client.get_imu_mag_calibration_sample_count()

    client, popped, after = run(main())
    assert all(isinstance(t, tuple) for t in popped)
    assert np.array_equal(np.array(popped, dtype=np.float32), readings)
    assert after == 0
    assert warnings == ["IMU mag calibration: only 10 samples (need ≥ 50), aborting"]
    time.sleep(0.1)
    assert len(cap.host_frames) == 1
    client.disconnect_tcp_blocking()


def test_stop_while_idle_resolves_to_none_and_sends_nothing(cap, warnings):
    async def main():
        client = await connected(cap.port)
        return client, await client.stop_imu_gyro_calibration(), await client.stop_imu_mag_calibration()

    client, gyro, mag = run(main())
    assert (gyro, mag) == (None, None)
    assert warnings == ["IMU gyro calibration: only 0 samples (need ≥ 10), aborting",
                        "IMU mag calibration: only 0 samples (need ≥ 50), aborting"]
    time.sleep(0.1)
    assert cap.host_frames == []
    client.disconnect_tcp_blocking()


def test_advanced_correction_with_ints_and_a_command_landing_in_the_pause(cap):
    values = list(range(-5, 7))  # Python ints, sent as the equal floats

    async def main():
        client = await connected(cap.port)
        fut = client.set_imu_mag_calibration_advanced(*values)
        await asyncio.to_thread(cap.wait_for_frames, 1)
        battery = await client.get_battery_level()
        return client, await fut, battery

    client, result, battery = run(main())
    assert result == ()
    sent = cap.wait_for_frames(3)
    corr = sent[0].message.imu.config.correction
    assert [xyz(corr.mag_hard_iron), xyz(corr.mag_soft_iron_a), xyz(corr.mag_soft_iron_b),
            xyz(corr.mag_soft_iron_c)] == [tuple(float(v) for v in values[i:i + 3]) for i in range(0, 12, 3)]
    assert not corr.HasField("gyro") and not corr.HasField("acc")
    assert sent[1].message.msg_id == battery and sent[1].message.HasField("hw_info_req")
    out = sent[2].message
    assert out.imu.config.mag_type == pb.CALIBRATED_DATA and out.imu.enable.value
    assert out.msg_id > battery
    assert sent[2].at - sent[0].after >= PAUSE - 0.005
    with pytest.raises(TypeError, match="argument 's_b_y'"):
        client.set_imu_mag_calibration_advanced(*values[:7], "1", *values[8:])
    client.disconnect_tcp_blocking()


def test_cancel_in_the_pause_leaves_only_the_correction(cap):
    async def main():
        client = await connected(cap.port)
        await client.start_imu_gyro_calibration()
        await asyncio.to_thread(feed, drifting(70).tolist(), "gyro")
        fut = client.stop_imu_gyro_calibration()
        await asyncio.to_thread(cap.wait_for_frames, 2)
        fut.cancel()
        await asyncio.sleep(PAUSE + 0.2)
        return client, fut.cancelled(), client.get_imu_calibration_sample_count()

    client, cancelled, count = run(main())
    assert cancelled and count == 0
    sent = cap.host_frames
    assert len(sent) == 2 and sent[1].message.imu.config.correction.HasField("gyro")
    client.disconnect_tcp_blocking()


def test_unconnected_start_still_starts_the_collection():
    async def main():
        client = sdk.DOdoClient("127.0.0.1", 9)
        with pytest.raises(RuntimeError, match="^Failed to send command to TCP server: No active connection$"):
            await client.start_imu_gyro_calibration()
        await asyncio.to_thread(feed, [(1.0, 2.0, 3.0)] * 3, "gyro")
        count = client.get_imu_calibration_sample_count()
        await client.stop_imu_gyro_calibration()
        return count

    assert run(main()) == 3


def test_each_start_logs_that_its_collection_started(cap, infos):
    async def main():
        client = await connected(cap.port)
        started = lambda: [m for m in infos if "collection started" in m]
        gyro = client.start_imu_gyro_calibration()
        at_gyro_call = started()  # logged by the call itself, before anything is sent
        mag = client.start_imu_mag_calibration()
        at_mag_call = started()
        await gyro, await mag
        client.pop_imu_mag_calibration_raw_samples()
        await client.stop_imu_gyro_calibration()
        return client, at_gyro_call, at_mag_call

    client, at_gyro_call, at_mag_call = run(main())
    assert at_gyro_call == ["IMU gyro calibration: collection started"]
    assert at_mag_call == at_gyro_call + ["IMU mag calibration: collection started"]
    client.disconnect_tcp_blocking()


def shortest_text(value):
    """A float32 as the calibration records write it, from NumPy's shortest round-trip digits:
    plain with at least one digit after the point from 1e-4 up to 1e16 (and zero), otherwise the
    digits with a bare exponent (1e-5, 1e20, -1.5e-7)."""
    v = np.float32(value)
    mantissa, exponent = np.format_float_scientific(v, unique=True, trim="-").split("e")
    if v == 0 or -4 <= int(exponent) < 16:
        return np.format_float_positional(v, unique=True, trim="0")
    return f"{mantissa}e{int(exponent)}"


def float32_values():
    f = np.float32
    edges = [f(1e-4), np.nextafter(f(1e-4), f(0)), f(1e16), np.nextafter(f(1e16), f(0)), f(1e15),
             f(-1e-4), np.nextafter(f(-1e-4), f(0))]
    special = [0.0, -0.0, 12.5, -3.0, 40.25, 0.1, 1 / 3, 123456.79, 1e-45, -2.5e-38, 1.7e38, 7e22]
    bits = np.random.default_rng(107).integers(0, 2**32, 60, dtype=np.uint64).astype(np.uint32)
    drawn = [v for v in bits.view(np.float32) if np.isfinite(v) and abs(v) < 1e38]
    values = [f(v) for v in edges + special + drawn]
    return values[:len(values) // 3 * 3]


def test_offset_records_write_numbers_in_their_shortest_form(cap, infos):
    """The numbers of both offset records against NumPy's shortest digits; equal readings make
    the offset the reading itself."""
    values = float32_values()

    async def main():
        client = await connected(cap.port)
        await client.start_imu_gyro_calibration()
        await asyncio.to_thread(feed, [(1e-5, 1e20, -1.5e-7)] * 60, "gyro")
        await client.stop_imu_gyro_calibration()
        for i in range(0, len(values), 3):
            await client.start_imu_mag_calibration()
            await asyncio.to_thread(feed, [tuple(float(v) for v in values[i:i + 3])] * 50, "mag")
            client.pop_imu_mag_calibration_raw_samples()
        return client

    client = run(main())
    offsets = [m for m in infos if " computed from " in m]
    assert offsets[0] == "IMU gyro calibration: offset [1e-5, 1e20, -1.5e-7] computed from 10 samples"
    assert offsets[1:] == [
        "IMU mag calibration: hard-iron offset [{}] computed from 50 samples".format(
            ", ".join(shortest_text(v) for v in values[i:i + 3])) for i in range(0, len(values), 3)]
    client.disconnect_tcp_blocking()
