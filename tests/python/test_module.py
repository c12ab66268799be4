"""Module start-up: registration, the version line, the logging bridge, exit behaviour, LogLevel."""
import textwrap

import pytest

from conftest import exit_faults, run_python


def test_module_shape(sdk):
    assert sdk.__file__.endswith("_vx_dodo_sdk.abi3.so")
    assert sdk.__doc__ == ""
    assert not hasattr(sdk, "__version__")
    assert sdk.__all__[0] == "LogLevel"
    assert len(sdk.__all__) == len(set(sdk.__all__))
    import vx_dodo_sdk
    assert vx_dodo_sdk.__all__ == sdk.__all__


# The module's API in registration order, with each text signature (None: no constructor).
API = [
    ('LogLevel', None),
    ('MsgType', 'MsgType(value)'),
    ('NoiseTypes', 'NoiseTypes(value)'),
    ('EegSampleRate', 'EegSampleRate(value)'),
    ('EegSignalGain', 'EegSignalGain(value)'),
    ('EegSignalSource', 'EegSignalSource(value)'),
    ('ImuSampleRate', 'ImuSampleRate(value)'),
    ('WiFiSecurity', 'WiFiSecurity(value)'),
    ('LeadOffChip', 'LeadOffChip(value)'),
    ('LeadOffFreq', 'LeadOffFreq(value)'),
    ('LeadOffCurrent', 'LeadOffCurrent(value)'),
    ('MdnsScanResult', None),
    ('DOdoClient', 'DOdoClient(addr, port)'),
    ('MessageParser', 'MessageParser(device_id, msg_type)'),
    ('NotchFilter', 'NotchFilter(f0, fs, quality)'),
    ('SosFilter', None),
    ('PyTcpClient', 'PyTcpClient(addr, port)'),
    ('PyTcpStream', None),
    ('LslConfig', 'LslConfig(stream_name=..., stream_type=..., channel_count=32, sample_rate=250.0, source_id=...)'),
    ('LslInletConfig', 'LslInletConfig(stream_name=None, stream_type=..., resolve_timeout=5.0)'),
    ('LowPassFilter', 'LowPassFilter(fs, fl)'),
    ('HighPassFilter', 'HighPassFilter(fs, fu)'),
    ('BandPassFilter', 'BandPassFilter(fs, fl, fu)'),
    ('BandStopFilter', 'BandStopFilter(fs, fl, fu)'),
    ('set_env_noise_cfg', 'set_env_noise_cfg(noise_type, fs)'),
    ('remove_env_noise', 'remove_env_noise(data, channel)'),
    ('remove_env_noise_notch', 'remove_env_noise_notch(data, channel)'),
    ('remove_env_noise_sosfiltfilt', 'remove_env_noise_sosfiltfilt(data, channel)'),
    ('set_msg_resp_callback', 'set_msg_resp_callback(func)'),
    ('set_eeg_data_callback', 'set_eeg_data_callback(func)'),
    ('set_imu_data_callback', 'set_imu_data_callback(func)'),
    ('set_imp_data_callback', 'set_imp_data_callback(func)'),
    ('mdns_start_scan', 'mdns_start_scan(with_sn=None)'),
    ('mdns_start_scan_multi', 'mdns_start_scan_multi(callback)'),
    ('mdns_stop_scan', 'mdns_stop_scan()'),
    ('set_cfg', 'set_cfg(eeg_buffer_len, imu_buffer_len, imp_win_len)'),
    ('clear_eeg_buffer', 'clear_eeg_buffer()'),
    ('clear_imu_buffer', 'clear_imu_buffer()'),
    ('clear_imp_eeg_buffers', 'clear_imp_eeg_buffers()'),
    ('get_eeg_buffer', 'get_eeg_buffer(take, clean)'),
    ('get_imu_buffer', 'get_imu_buffer(take, clean)'),
    ('parse_eeg_data', 'parse_eeg_data(data, gain)'),
    ('calculate_fft_data', 'calculate_fft_data(data, fs)'),
    ('apply_impendance_filter', 'apply_impendance_filter(data, channel)'),
    ('apply_impendance_sosfiltfilt', 'apply_impendance_sosfiltfilt(data, channel)'),
    ('apply_eeg_filter', 'apply_eeg_filter(data, channel)'),
    ('apply_eeg_sosfiltfilt', 'apply_eeg_sosfiltfilt(data, channel)'),
    ('apply_lowpass_filter', 'apply_lowpass_filter(data, channel)'),
    ('apply_highpass_filter', 'apply_highpass_filter(data, channel)'),
    ('apply_bandpass_filter', 'apply_bandpass_filter(data, channel)'),
    ('apply_bandstop_filter', 'apply_bandstop_filter(data, channel)'),
    ('get_ble_device_info', 'get_ble_device_info(id)'),
    ('get_wifi_config', 'get_wifi_config(id)'),
    ('get_wifi_status', 'get_wifi_status(id)'),
    ('set_ble_device_info', 'set_ble_device_info(id, model, sn)'),
    ('set_wifi_config', 'set_wifi_config(id, enable, security, ssid, password)'),
    ('start_edf_recording', 'start_edf_recording(output_dir, code, sex, birthdate, name)'),
    ('stop_edf_recording', 'stop_edf_recording()'),
    ('is_edf_recording', 'is_edf_recording()'),
    ('add_edf_annotation', 'add_edf_annotation(onset_seconds, duration_seconds, description)'),
    ('CentralAdapterState', 'CentralAdapterState(value)'),
    ('ConnectionState', 'ConnectionState(value)'),
    ('BLEDeviceInfo', None),
    ('ScanResult', None),
    ('init_adapter', 'init_adapter()'),
    ('ble_start_scan', 'ble_start_scan(with_uuids=None)'),
    ('ble_stop_scan', 'ble_stop_scan()'),
    ('ble_connect', 'ble_connect(id)'),
    ('ble_disconnect', 'ble_disconnect(id)'),
    ('set_adapter_state_callback', 'set_adapter_state_callback(func)'),
    ('set_device_discovered_callback', 'set_device_discovered_callback(func)'),
    ('set_scan_result_callback', 'set_scan_result_callback(func)'),
    ('set_connection_state_callback', 'set_connection_state_callback(func)'),
    ('set_received_data_callback', 'set_received_data_callback(func)'),
    ('set_battery_level_callback', 'set_battery_level_callback(func)'),
    ('set_device_info_callback', 'set_device_info_callback(func)'),
    ('set_dfu_state_py_callback', 'set_dfu_state_py_callback(func)'),
    ('set_dfu_progress_py_callback', 'set_dfu_progress_py_callback(func)'),
    ('tcp_start_dfu', 'tcp_start_dfu(client, ota_path)'),
    ('ble_start_dfu', 'ble_start_dfu(device_id, ota_path)'),
]


def test_registration_order_and_signatures(sdk):
    names = [name for name, _ in API]
    assert sdk.__all__ == [n for n in names if n in sdk.__all__], "registered out of order"
    for name, signature in API:
        if name not in sdk.__all__:
            continue
        obj = getattr(sdk, name)
        if isinstance(obj, type):
            expected = None if signature is None else signature[signature.index("("):]
            if "..." in (expected or ""):
                continue  # defaults shown as "..." are not valid text signatures
            assert obj.__text_signature__ == expected, name
        else:
            assert obj.__module__ == sdk.__name__, name
            assert obj.__text_signature__ == signature[signature.index("("):], name
            assert obj.__doc__ is None or not obj.__doc__.startswith(name), name


def test_import_logs_version_once_and_reimport_panics():
    out = run_python(textwrap.dedent("""
        import importlib, logging, sys
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.name, r.levelno, r.getMessage()))
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.INFO)
        import vx_dodo_sdk._vx_dodo_sdk
        print(records)
        del sys.modules["vx_dodo_sdk._vx_dodo_sdk"]
        try:
            importlib.import_module("vx_dodo_sdk._vx_dodo_sdk")
        except BaseException as e:
            print(type(e).__name__, isinstance(e, Exception), str(e).startswith("Failed to initialize python logging"))
    """))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "[('vx_dodo_sdk.python.py_mod', 20, 'vx_dodo_sdk version: 0.5.0')]"
    assert lines[1] == "PanicException False True"


def test_import_fails_without_logging(tmp_path):
    (tmp_path / "logging.py").write_text("raise ImportError('no logging here')\n")
    out = run_python(textwrap.dedent(f"""
        import sys
        sys.modules.pop("logging", None)
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import vx_dodo_sdk._vx_dodo_sdk
        except BaseException as e:
            print(type(e).__name__, str(e))
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("PanicException Failed to initialize python logging")


BRIDGE_SCRIPT = """
import logging
import _vx_testhooks as hooks  # imports the module first: its version record is not counted here
records = []
class H(logging.Handler):
    def emit(self, r): records.append((r.name, r.levelno, r.getMessage()))
root = logging.getLogger(); root.addHandler(H()); root.setLevel(logging.NOTSET)
logging.getLogger("vx_dodo_sdk.tests.quiet").setLevel(logging.WARNING)
ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5
hooks.emit_log(ERROR, "vx_dodo_sdk::tests::a", "e")
hooks.emit_log(WARN, "vx_dodo_sdk::tests::a", "w")
hooks.emit_log(INFO, "vx_ble_core::callbacks", "i")
hooks.emit_log(DEBUG, "vx_dodo_sdk::tests::a", "d")
hooks.emit_log(TRACE, "vx_dodo_sdk::tests::a", "t")
hooks.emit_log(INFO, "vx_dodo_sdk::tests::quiet", "dropped")
hooks.emit_log(WARN, "vx_dodo_sdk::tests::quiet", "kept")
# More verbose later: the cached level still drops; less verbose: takes effect at once.
logging.getLogger("vx_dodo_sdk.tests.quiet").setLevel(logging.DEBUG)
hooks.emit_log(INFO, "vx_dodo_sdk::tests::quiet", "still dropped")
logging.getLogger("vx_dodo_sdk.tests.a").setLevel(logging.ERROR)
hooks.emit_log(WARN, "vx_dodo_sdk::tests::a", "now dropped")
for r in records: print(r)
"""


def test_logging_bridge_names_levels_and_cache():
    out = run_python(BRIDGE_SCRIPT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "('vx_dodo_sdk.tests.a', 40, 'e')",
        "('vx_dodo_sdk.tests.a', 30, 'w')",
        "('vx_ble_core.callbacks', 20, 'i')",
        "('vx_dodo_sdk.tests.a', 10, 'd')",
        "('vx_dodo_sdk.tests.quiet', 30, 'kept')",
    ]


@pytest.mark.slow
def test_exit_with_logging_native_threads_is_clean():
    code = textwrap.dedent("""
        import logging, sys
        logging.basicConfig(level=logging.INFO, stream=sys.stdout)
        import _vx_testhooks as hooks
        import vx_dodo_sdk
        hooks.spawn_logging_threads(4)
        import time; time.sleep(0.02)
    """)
    for _ in range(20):
        out = run_python(code)
        assert out.returncode == 0 and not exit_faults(out.stderr), out.stderr[-2000:]


RUNTIME_LOG_SCRIPT = """
import asyncio, logging
import _vx_testhooks as hooks  # imports the module first: its version record is not counted here
records = []
class H(logging.Handler):
    def emit(self, r): records.append(r.getMessage())
logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.INFO)
async def main():
    n = await hooks.aw_log(500)
    # Records from the worker arrive, in order, before the result they preceded.
    print(n, records == [f"record {i}" for i in range(500)])
asyncio.run(main())
"""


def test_runtime_thread_records_arrive_in_order_before_results():
    out = run_python(RUNTIME_LOG_SCRIPT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["500", "True"]


@pytest.mark.slow
def test_exit_with_logging_runtime_tasks_is_clean():
    code = textwrap.dedent("""
        import logging, sys
        logging.basicConfig(level=logging.INFO, stream=sys.stdout)
        import _vx_testhooks as hooks
        hooks.spawn_logging_tasks(8)
        hooks.spawn_logging_threads(2)
        import time; time.sleep(0.05)
    """)
    for _ in range(20):
        out = run_python(code)
        assert out.returncode == 0 and not exit_faults(out.stderr), out.stderr[-2000:]


def test_log_level_rows(sdk):
    L = sdk.LogLevel
    rows = ["Error", "Warn", "Info", "Debug", "Trace"]
    for value, name in enumerate(rows):
        row = getattr(L, name)
        assert row is getattr(L, name)
        assert int(row) == value
        assert repr(row) == str(row) == f"LogLevel.{name}"
    assert L.__module__ == "builtins" and L.__doc__ is None
    assert not hasattr(L.Info, "int_value")
    assert bool(L.Error)


@pytest.mark.parametrize("left, right, equal", [
    ("Info", 2, True), ("Info", 3, False), ("Warn", True, True), ("Error", False, True),
    ("Trace", 4.0, False), ("Trace", "Trace", False), ("Error", -1, False), ("Error", 256, False),
    ("Info", ("row", "Info"), True), ("Info", ("row", "Debug"), False),
])
def test_log_level_equality(sdk, left, right, equal):
    L = sdk.LogLevel
    a = getattr(L, left)
    b = getattr(L, right[1]) if isinstance(right, tuple) else right
    assert (a == b) is equal and (a != b) is (not equal)
    assert (b == a) is equal


def test_log_level_refusals(sdk):
    L = sdk.LogLevel
    for call in (lambda: L(), lambda: L(2), lambda: hash(L.Info), lambda: L.Debug < L.Trace,
                 lambda: type("Sub", (L,), {})):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(AttributeError):
        L.Info.extra = 1
