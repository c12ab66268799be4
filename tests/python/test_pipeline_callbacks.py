"""The four data callbacks from Python: the setters, the EEG dict, the EEG worker's start, stop
and lag, the IMU and message dispatchers (full queue, restart), raising and non-callable
callbacks, the impedance call, the LSL settings classes, and freedom from deadlock and exit
crashes while data streams.

Batches are fed through the test companion as the batching path feeds them: workers switched by
their consumers, then the batch broadcast. Messages go through python3-protobuf and the parser's
own decoder."""
import json
import logging
import textwrap
import threading
import time

import numpy as np
import pytest

import _vx_testhooks as hooks
import vx_dodo_sdk._vx_dodo_sdk as sdk
from conftest import exit_faults, python_env, run_python, wait_until
from proto.ref import APP, MCU, pb

# Set before the pipeline's targets first log: the bridge caches each logger's level at first use.
logging.getLogger("vx_dodo_sdk").setLevel(logging.DEBUG)

DATA = "vx_dodo_sdk.eeg_cap.data"
DISPATCHER = "vx_dodo_sdk.utils.callback_dispatcher"
CALLBACK = "vx_dodo_sdk.python.callback"
SETTERS = ("set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback")


def batch(first, n=2, undecoded=()):
    counters = [(first + i) % 2**32 for i in range(n)]
    rows = [[] if i in undecoded else [float(first + i) + c / 8 for c in range(32)] for i in range(n)]
    return counters, [1000.0 + 0.004 * i for i in range(n)], rows


def message(msg_id):
    return pb.MainApp(msg_id=msg_id).SerializeToString()


@pytest.fixture(autouse=True)
def clean():
    yield
    for name in SETTERS:
        getattr(sdk, name)(None)
    hooks.eeg_send_batches([batch(0)])  # a cut without any consumer stops the worker
    assert wait_until(lambda: not hooks.eeg_callback_worker_running())


def test_registration_order_signatures_and_binding():
    names = list(sdk.__all__)
    i = names.index("PyTcpStream")  # the client classes sit between SosFilter and these
    assert names[i + 1:i + 3] == ["LslConfig", "LslInletConfig"]
    j = names.index("remove_env_noise_sosfiltfilt")
    assert names[j + 1:j + 5] == list(SETTERS)
    for name in SETTERS:
        fn = getattr(sdk, name)
        assert fn.__text_signature__ == "(func)"
        assert fn.__module__ == "vx_dodo_sdk._vx_dodo_sdk"
        assert fn.__doc__ is None
        assert fn(func=None) is None
        for bad in [(), (1, 2)]:
            with pytest.raises(TypeError):
                fn(*bad)
        with pytest.raises(TypeError):
            fn(callback=print)


@pytest.mark.parametrize("cls, doc, sig", [
    (sdk.LslConfig, "LSL流配置",
     "(stream_name=..., stream_type=..., channel_count=32, sample_rate=250.0, source_id=...)"),
    (sdk.LslInletConfig, "LSL Inlet 配置", "(stream_name=None, stream_type=..., resolve_timeout=5.0)"),
])
def test_lsl_class_shape(cls, doc, sig):
    assert cls.__module__ == "builtins"
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == sig


def test_lsl_config_values_and_errors():
    c = sdk.LslConfig()
    assert (c.stream_name, c.stream_type, c.channel_count, c.sample_rate, c.source_id) == \
        ("Veltaro-EEG-32Ch", "EEG", 32, 250.0, "veltaro-eeg-32ch-001")
    c = sdk.LslConfig("a", "b", 2**32 - 1, 500, source_id="s")
    assert (c.stream_name, c.stream_type, c.channel_count, c.sample_rate, c.source_id) == ("a", "b", 2**32 - 1, 500.0, "s")
    c.channel_count = 2**64 - 1  # the field is 64-bit; only the constructor takes 32 bits
    c.sample_rate = 125.5
    c.stream_name = "x"
    assert (c.channel_count, c.sample_rate, c.stream_name) == (2**64 - 1, 125.5, "x")
    for kwargs in [{"channel_count": -1}, {"channel_count": 2**32}]:
        with pytest.raises(OverflowError):
            sdk.LslConfig(**kwargs)
    for value in [-1, 2**64]:
        with pytest.raises(OverflowError):
            c.channel_count = value
    for kwargs, name in [({"stream_name": 1}, "stream_name"), ({"sample_rate": "fast"}, "sample_rate"),
                         ({"channel_count": 1.5}, "channel_count")]:
        with pytest.raises(TypeError, match=name):
            sdk.LslConfig(**kwargs)
    with pytest.raises(TypeError, match="source_id"):
        c.source_id = None

    i = sdk.LslInletConfig(stream_type="EEG")
    assert (i.stream_name, i.stream_type, i.resolve_timeout) == (None, "EEG", 5.0)
    i = sdk.LslInletConfig("m", "Markers", 1.5)
    assert (i.stream_name, i.resolve_timeout) == ("m", 1.5)
    i.stream_name = None
    assert i.stream_name is None
    with pytest.raises(TypeError, match="stream_type"):
        i.stream_type = None
    with pytest.raises(TypeError, match="resolve_timeout"):
        sdk.LslInletConfig(resolve_timeout="soon")


def collect_eeg():
    got = []
    sdk.set_eeg_data_callback(got.append)
    return got


def test_eeg_dict_keys_order_sizes_and_exact_values():
    got = collect_eeg()
    counters = [16777217, 2**32 - 1, 0]
    times = [12345.678901234, 12345.682901234, 12345.686901234]
    rng = np.random.default_rng(3)
    rows = rng.normal(0, 100, (3, 32)).astype(np.float32)
    big = batch(500, 250)
    hooks.eeg_send_batches([(counters, times, rows.tolist()), big])
    assert wait_until(lambda: len(got) == 2)
    d = got[0]
    assert list(d) == ["sequence_numbers", "lsl_timestamps", "channels", "rows", "cols"]
    assert d["sequence_numbers"] == counters and all(type(c) is int for c in d["sequence_numbers"])
    assert d["lsl_timestamps"] == times
    assert (d["rows"], d["cols"]) == (3, 32)
    assert d["channels"] == rows.reshape(-1).astype(np.float64).tolist()
    d = got[1]
    assert (d["rows"], d["cols"], len(d["channels"])) == (250, 32, 8000)
    assert d["channels"][32 * 7 + 5] == 507 + 5 / 8


def test_undecoded_rows_are_32_nan():
    got = collect_eeg()
    counters, times, rows = batch(10, 4, undecoded=(0, 2))
    hooks.eeg_send_batches([(counters, times, rows)])
    assert wait_until(lambda: len(got) == 1)
    d = got[0]
    assert (d["rows"], d["cols"], len(d["channels"])) == (4, 32, 128)
    ch = np.array(d["channels"]).reshape(4, 32)
    assert np.isnan(ch[[0, 2]]).all()
    assert ch[1].tolist() == rows[1] and ch[3].tolist() == rows[3]


def test_worker_starts_and_stops_at_the_cuts(records):
    hooks.eeg_send_batches([batch(0)])  # no consumer: nothing starts, nothing is sent
    got = collect_eeg()
    assert hooks.eeg_send_batches([batch(1), batch(3)]) == 2
    assert wait_until(lambda: len(got) == 2)  # the batch of the start cut is delivered
    assert [d["sequence_numbers"][0] for d in got] == [1, 3]
    sdk.set_eeg_data_callback(None)
    assert hooks.eeg_callback_worker_running()  # clearing waits for the next cut
    assert hooks.eeg_send_batches([batch(5)]) == 0
    assert not hooks.eeg_callback_worker_running()
    assert records.messages(DATA, logging.INFO) == ["AFE/EEG user callback worker started",
                                                    "AFE/EEG user callback worker stopped"]


def test_held_callback_then_1_256_k_batches_gives_one_lag_warning(records):
    k = 9
    release, entered = threading.Event(), threading.Event()
    got = []

    def slow(d):
        entered.set()
        release.wait(30)
        got.append(d["sequence_numbers"][0])

    sdk.set_eeg_data_callback(slow)
    hooks.eeg_send_batches([batch(0, 1)])
    assert entered.wait(10)
    hooks.eeg_send_batches([batch(i, 1) for i in range(1, 257 + k)])
    release.set()
    assert wait_until(lambda: len(got) == 257)
    assert got == [0] + list(range(1 + k, 257 + k))
    assert wait_until(lambda: records.messages(DATA, logging.WARNING))
    time.sleep(0.1)
    assert records.messages(DATA, logging.WARNING) == [f"AFE/EEG user callback worker lagged by {k} batches"]


def test_full_message_queue_drops_k_with_warnings_then_delivers_1024_in_order(records):
    k = 4
    release, entered = threading.Event(), threading.Event()
    got = []

    def slow(device_id, text):
        entered.set()
        release.wait(30)
        got.append((device_id, json.loads(text)["Mcu2App"].get("msgId", 0)))

    sdk.set_msg_resp_callback(slow)
    hooks.message_dispatch_payload("cap", MCU, APP, message(1))
    assert entered.wait(10)
    for i in range(2, 2 + 1024 + k):
        hooks.message_dispatch_payload("cap", MCU, APP, message(i))
    full = "⚠️  message callback dispatcher is full (lagging callback). Dropping sample to prevent memory overflow!"
    assert records.messages(DISPATCHER, logging.WARNING) == [full] * k
    release.set()
    assert wait_until(lambda: len(got) == 1025)
    assert got == [("cap", i) for i in range(1, 1026)]


@pytest.mark.parametrize("name", ["IMU", "message"])
def test_a_backlog_of_19_then_1100_while_the_callback_blocks_drops_95_delivers_1026(records, name):
    """The items behind the one in the callback wait whether they are still queued or already due
    from the running job: 1024 places in all, 19 taken when the burst comes."""
    gates = [threading.Event(), threading.Event()]
    entered = [threading.Event(), threading.Event()]
    got = []

    def blocking(*args):
        n = len(got)
        if n < 2:
            entered[n].set()
            gates[n].wait(30)
        got.append(args)

    if name == "IMU":
        sdk.set_imu_data_callback(blocking)
        send = lambda i: hooks.imu_dispatch_rows([[i]])
        item = lambda args: int(args[0][0][0])
    else:
        sdk.set_msg_resp_callback(blocking)
        send = lambda i: hooks.message_dispatch_payload("cap", MCU, APP, message(i + 1))
        item = lambda args: json.loads(args[1])["Mcu2App"]["msgId"] - 1
    send(0)
    assert entered[0].wait(10)
    for i in range(1, 21):
        send(i)
    gates[0].set()  # 0 returns, 1 goes into the callback, 19 wait
    assert entered[1].wait(10)
    for i in range(21, 21 + 1100):
        send(i)
    full = f"⚠️  {name} callback dispatcher is full (lagging callback). Dropping sample to prevent memory overflow!"
    assert records.messages(DISPATCHER, logging.WARNING) == [full] * 95
    gates[1].set()
    assert wait_until(lambda: len(got) >= 1026)
    send(5000)  # delivered after everything that was accepted
    assert wait_until(lambda: got and item(got[-1]) == 5000)
    assert [item(a) for a in got] == list(range(1026)) + [5000]


def test_dispatcher_restarts_after_its_worker_is_killed(records):
    got = []
    sdk.set_imu_data_callback(got.append)
    hooks.imu_dispatch_rows([[1, 0.5, 0.5, 0.5]])
    assert wait_until(lambda: len(got) == 1)
    assert hooks.dispatcher_kill_worker("IMU")
    hooks.imu_dispatch_rows([[2, 1.0, 2.0, 3.0]])
    assert wait_until(lambda: len(got) == 2)
    assert got[1] == [[2.0, 1.0, 2.0, 3.0]]
    assert records.messages(DISPATCHER, logging.WARNING) == ["Restarting IMU callback dispatcher after send failure"]


def test_imu_rows_keep_timestamps_exact():
    got = []
    sdk.set_imu_data_callback(got.append)
    rows = [[16777217, 1.5, -2.25, 3.0], [2**32 - 1, 0.1, 0.2, 0.3, 4, 5, 6, 7, 8, 9], [7]]
    hooks.imu_dispatch_rows(rows)
    assert wait_until(lambda: got)
    expected = [[float(r[0])] + np.array(r[1:], dtype=np.float32).astype(float).tolist() for r in rows]
    assert got == [expected]
    assert got[0][0][0] == 16777217.0 and all(type(v) is float for row in got[0] for v in row)


def test_none_non_callable_and_re_registration(records):
    sdk.set_msg_resp_callback(None)  # before any other call: accepted, messages silently released
    hooks.message_dispatch_payload("cap", MCU, APP, message(3))
    sdk.set_imu_data_callback(42)
    hooks.imu_dispatch_rows([[1]])
    hooks.imu_dispatch_rows([[2]])
    assert wait_until(lambda: len(records.messages(CALLBACK, logging.ERROR)) == 2)
    errors = records.messages(CALLBACK, logging.ERROR)
    assert all(e.startswith("Error calling callback: ") and "TypeError" in e for e in errors)
    first, second = [], []
    sdk.set_imu_data_callback(first.append)
    sdk.set_imu_data_callback(second.append)
    hooks.imu_dispatch_rows([[3]])
    assert wait_until(lambda: second)
    assert first == [] and second == [[[3.0]]]
    assert len(records.messages(CALLBACK)) == 2


def test_unrenderable_message_reaches_the_callback_as_empty_text():
    got = []
    sdk.set_msg_resp_callback(lambda *a: got.append(a))
    bad = pb.MainApp(msg_id=8)
    bad.eeg.mode = 9  # a value without a name: the JSON form cannot be made
    hooks.message_dispatch_payload("cap-9", MCU, APP, bad.SerializeToString())
    good = pb.MainApp(msg_id=9)
    good.hw_info.bat_level = 80
    hooks.message_dispatch_payload("cap-9", MCU, APP, good.SerializeToString())
    assert wait_until(lambda: len(got) == 2)
    assert got[0] == ("cap-9", "")
    assert json.loads(got[1][1]) == {"Mcu2App": {"msgId": 9, "hwInfo": {"batLevel": 80}}}


def test_raising_callbacks_are_logged_and_the_stream_goes_on(records):
    calls = {"eeg": 0, "msg": 0}

    def bad_eeg(d):
        calls["eeg"] += 1
        raise ValueError("eeg boom")

    def bad_msg(device_id, text):
        calls["msg"] += 1
        raise KeyError("msg boom")

    sdk.set_eeg_data_callback(bad_eeg)
    sdk.set_msg_resp_callback(bad_msg)
    hooks.eeg_send_batches([batch(i) for i in range(0, 6, 2)])
    for i in range(3):
        hooks.message_dispatch_payload("cap", MCU, APP, message(i + 1))
    assert wait_until(lambda: calls == {"eeg": 3, "msg": 3})
    assert wait_until(lambda: len(records.messages(CALLBACK, logging.ERROR)) == 6)
    errors = records.messages(CALLBACK, logging.ERROR)
    eeg = [e for e in errors if e.startswith("Error calling EEG data callback: ")]
    msg = [e for e in errors if e.startswith("Error calling message response callback: ")]
    assert len(eeg) == 3 and len(msg) == 3
    assert "ValueError" in eeg[0] and "eeg boom" in eeg[0] and "Traceback" in eeg[0] and "bad_eeg" in eeg[0]
    assert "KeyError" in msg[0]
    assert hooks.eeg_callback_worker_running()


def test_impedance_callback_in_place_or_as_a_job_exceptions_silent(records):
    values = [float(i) * 1.5 for i in range(32)]
    assert not hooks.impedance_call(1, values)  # nothing registered
    calls = []
    sdk.set_imp_data_callback(lambda chip, v: calls.append((chip, v, threading.get_ident())))
    assert hooks.impedance_call(2, values)
    assert calls == [(2, values, threading.get_ident())]  # in place on the parsing Python thread
    assert hooks.impedance_call_from_runtime(3, values)  # the parser waits for the job
    assert calls[1][:2] == (3, values) and calls[1][2] != threading.get_ident()

    def bad(chip, v):
        raise RuntimeError("imp boom")

    sdk.set_imp_data_callback(bad)
    assert hooks.impedance_call(1, values) and hooks.impedance_call_from_runtime(1, values)
    sdk.set_imp_data_callback(42)
    assert hooks.impedance_call(1, values)
    time.sleep(0.05)
    assert records.messages(CALLBACK) == []


def test_an_interrupt_in_an_impedance_callback_run_in_place_leaves_that_call(records):
    # What a signal's handler raises where the callback runs on the Python thread that feeds the
    # parser is that thread's to see; on a pool thread it is dropped like any other error.
    def interrupted(chip, v):
        raise KeyboardInterrupt

    sdk.set_imp_data_callback(interrupted)
    values = [0.5] * 32
    with pytest.raises(KeyboardInterrupt):
        hooks.impedance_call(1, values)
    assert hooks.impedance_call_from_runtime(1, values)
    time.sleep(0.05)
    assert records.messages(CALLBACK) == []


NO_DEADLOCK = textwrap.dedent("""
    import faulthandler, sys, threading, time
    faulthandler.dump_traceback_later(90, exit=True)
    import _vx_testhooks as hooks
    import vx_dodo_sdk._vx_dodo_sdk as sdk
    from proto.ref import pb, MCU, APP

    class SlowDel:
        def __init__(self, setter):
            self.setter = setter
        def __call__(self, *a):
            pass
        def __del__(self):
            time.sleep(0.002)
            getattr(sdk, self.setter)(None)  # a finaliser may call the setters themselves

    stop = threading.Event()
    setters = ["set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback"]
    def flipper(name):
        n = 0
        while not stop.is_set():
            getattr(sdk, name)(SlowDel(name) if n % 3 else (lambda *a: None))
            getattr(sdk, name)(None if n % 5 == 0 else 42)
            n += 1
    threads = [threading.Thread(target=flipper, args=(s,)) for s in setters for _ in range(2)]
    for t in threads:
        t.start()
    rows = [[float(c) for c in range(32)]] * 20
    payload = pb.MainApp(msg_id=1).SerializeToString()
    end = time.monotonic() + 3
    i = 0
    while time.monotonic() < end:
        hooks.eeg_send_batches([([i, i + 1] * 10, [0.0] * 20, rows)])
        hooks.imu_dispatch_rows([[i, 1.0, 2.0, 3.0]])
        hooks.message_dispatch_payload("cap", MCU, APP, payload)
        hooks.impedance_call(1, [1.0] * 32)
        if i % 10 == 0:
            hooks.impedance_call_from_runtime(2, [1.0] * 32)
        i += 1
    stop.set()
    for t in threads:
        t.join()
    print("OK", i)
""")


def test_no_deadlock_with_setters_looping_while_deliveries_run():
    r = run_python(NO_DEADLOCK, timeout=150)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.startswith("OK")


EXIT_WHILE_STREAMING = textwrap.dedent("""
    import threading, time
    import _vx_testhooks as hooks
    import vx_dodo_sdk._vx_dodo_sdk as sdk
    from proto.ref import pb, MCU, APP

    seen = {"eeg": 0, "imu": 0, "msg": 0, "imp": 0}
    def count(key):
        def f(*a):
            seen[key] += 1
            time.sleep(0.001)
        return f
    sdk.set_eeg_data_callback(count("eeg"))
    sdk.set_imu_data_callback(count("imu"))
    sdk.set_msg_resp_callback(count("msg"))
    sdk.set_imp_data_callback(count("imp"))
    rows = [[1.0] * 32] * 50
    payload = pb.MainApp(msg_id=1).SerializeToString()
    def stream():
        i = 0
        while True:
            hooks.eeg_send_batches([(list(range(i, i + 50)), [0.0] * 50, rows)])
            hooks.imu_dispatch_rows([[i, 1.0, 2.0, 3.0]])
            hooks.message_dispatch_payload("cap", MCU, APP, payload)
            hooks.impedance_call_from_runtime(1, [1.0] * 32)
            hooks.impedance_call(2, [1.0] * 32)
            i += 50
    threading.Thread(target=stream, daemon=True).start()
    deadline = time.monotonic() + 30
    while min(seen.values()) == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    print(min(seen.values()) > 0)
    # the interpreter now exits while all four deliveries are in flight
""")


@pytest.mark.slow
def test_exit_while_streaming_into_all_four_callbacks_20_runs():
    import subprocess
    import sys
    procs = []
    failures = []
    for run in range(20):
        procs.append(subprocess.Popen([sys.executable, "-c", EXIT_WHILE_STREAMING], env=python_env(),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        if len(procs) == 4 or run == 19:
            for p in procs:
                out, err = p.communicate(timeout=60)
                if p.returncode != 0 or out.strip() != "True" or exit_faults(err):
                    failures.append((p.returncode, out, err[-2000:]))
            procs = []
    assert failures == []


AFTER_EXIT_BEGINS = textwrap.dedent("""
    import atexit, os, time
    def late():
        # Runs after the module's own exit hook (handlers run last-registered first).
        hooks.eeg_send_batches([([1, 2], [0.0, 0.0], [[1.0] * 32] * 2)])
        hooks.imu_dispatch_rows([[1, 1.0, 2.0, 3.0]])
        hooks.message_dispatch_payload("cap", MCU, APP, pb.MainApp(msg_id=1).SerializeToString())
        os.write(1, b"SENT\\n")
        time.sleep(0.5)
        os.write(1, b"END\\n")
    atexit.register(late)
    import threading
    import _vx_testhooks as hooks
    import vx_dodo_sdk._vx_dodo_sdk as sdk
    from proto.ref import pb, MCU, APP
    called = threading.Event()
    def say(*a):
        os.write(1, b"CALL\\n")
        called.set()
    for name in ["set_eeg_data_callback", "set_imu_data_callback", "set_msg_resp_callback"]:
        getattr(sdk, name)(say)
    hooks.imu_dispatch_rows([[0]])
    called.wait(30)  # delivered while the interpreter runs
""")


def test_nothing_is_delivered_after_interpreter_exit_begins():
    r = run_python(AFTER_EXIT_BEGINS)
    assert r.returncode == 0 and not exit_faults(r.stderr), r.stderr[-3000:]
    lines = r.stdout.split()
    assert lines[-2:] == ["SENT", "END"] and "CALL" in lines  # delivered before exit, not after
