"""The whole Python face of the module against its tables: the 80 names in order, each function's
signature and docstring, and each class's module, signature, docstring, slots, members (in table
order), static or instance methods, read-only getters and enumeration rows."""
import pytest

MOD = "vx_dodo_sdk._vx_dodo_sdk"

# Registration order. Classes are the names that start with a capital letter.
NAMES = [
    "LogLevel", "MsgType", "NoiseTypes", "EegSampleRate", "EegSignalGain", "EegSignalSource",
    "ImuSampleRate", "WiFiSecurity", "LeadOffChip", "LeadOffFreq", "LeadOffCurrent", "MdnsScanResult",
    "DOdoClient", "MessageParser", "NotchFilter", "SosFilter", "PyTcpClient", "PyTcpStream", "LslConfig",
    "LslInletConfig", "LowPassFilter", "HighPassFilter", "BandPassFilter", "BandStopFilter",
    "set_env_noise_cfg", "remove_env_noise", "remove_env_noise_notch", "remove_env_noise_sosfiltfilt",
    "set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback",
    "mdns_start_scan", "mdns_start_scan_multi", "mdns_stop_scan", "set_cfg", "clear_eeg_buffer",
    "clear_imu_buffer", "clear_imp_eeg_buffers", "get_eeg_buffer", "get_imu_buffer", "parse_eeg_data",
    "calculate_fft_data", "apply_impendance_filter", "apply_impendance_sosfiltfilt", "apply_eeg_filter",
    "apply_eeg_sosfiltfilt", "apply_lowpass_filter", "apply_highpass_filter", "apply_bandpass_filter",
    "apply_bandstop_filter", "get_ble_device_info", "get_wifi_config", "get_wifi_status",
    "set_ble_device_info", "set_wifi_config", "start_edf_recording", "stop_edf_recording",
    "is_edf_recording", "add_edf_annotation", "CentralAdapterState", "ConnectionState", "BLEDeviceInfo",
    "ScanResult", "init_adapter", "ble_start_scan", "ble_stop_scan", "ble_connect", "ble_disconnect",
    "set_adapter_state_callback", "set_device_discovered_callback", "set_scan_result_callback",
    "set_connection_state_callback", "set_received_data_callback", "set_battery_level_callback",
    "set_device_info_callback", "set_dfu_state_py_callback", "set_dfu_progress_py_callback",
    "tcp_start_dfu", "ble_start_dfu",
]

_FILTER = "(data, channel)"
_FUNC = "(func)"
FUNCTION_SIGNATURES = {
    "set_env_noise_cfg": "(noise_type, fs)",
    "remove_env_noise": _FILTER, "remove_env_noise_notch": _FILTER, "remove_env_noise_sosfiltfilt": _FILTER,
    "set_msg_resp_callback": _FUNC, "set_eeg_data_callback": _FUNC, "set_imu_data_callback": _FUNC,
    "set_imp_data_callback": _FUNC,
    "mdns_start_scan": "(with_sn=None)", "mdns_start_scan_multi": "(callback)", "mdns_stop_scan": "()",
    "set_cfg": "(eeg_buffer_len, imu_buffer_len, imp_win_len)",
    "clear_eeg_buffer": "()", "clear_imu_buffer": "()", "clear_imp_eeg_buffers": "()",
    "get_eeg_buffer": "(take, clean)", "get_imu_buffer": "(take, clean)",
    "parse_eeg_data": "(data, gain)", "calculate_fft_data": "(data, fs)",
    "apply_impendance_filter": _FILTER, "apply_impendance_sosfiltfilt": _FILTER, "apply_eeg_filter": _FILTER,
    "apply_eeg_sosfiltfilt": _FILTER, "apply_lowpass_filter": _FILTER, "apply_highpass_filter": _FILTER,
    "apply_bandpass_filter": _FILTER, "apply_bandstop_filter": _FILTER,
    "get_ble_device_info": "(id)", "get_wifi_config": "(id)", "get_wifi_status": "(id)",
    "set_ble_device_info": "(id, model, sn)", "set_wifi_config": "(id, enable, security, ssid, password)",
    "start_edf_recording": "(output_dir, code, sex, birthdate, name)", "stop_edf_recording": "()",
    "is_edf_recording": "()", "add_edf_annotation": "(onset_seconds, duration_seconds, description)",
    "init_adapter": "()", "ble_start_scan": "(with_uuids=None)", "ble_stop_scan": "()",
    "ble_connect": "(id)", "ble_disconnect": "(id)",
    "set_adapter_state_callback": _FUNC, "set_device_discovered_callback": _FUNC,
    "set_scan_result_callback": _FUNC, "set_connection_state_callback": _FUNC,
    "set_received_data_callback": _FUNC, "set_battery_level_callback": _FUNC, "set_device_info_callback": _FUNC,
    "set_dfu_state_py_callback": _FUNC, "set_dfu_progress_py_callback": _FUNC,
    "tcp_start_dfu": "(client, ota_path)", "ble_start_dfu": "(device_id, ota_path)",
}

# The seven function docstrings; every other function carries its text signature alone.
FUNCTION_DOCS = {
    "start_edf_recording": "\n".join([
        "开始 EDF+ 录制", "", "# Arguments", "* `code` - 患者代码", '* `sex` - 性别 ("M", "F", "X")',
        '* `birthdate` - 出生日期 (格式: "dd-MMM-yyyy")', "* `name` - 患者姓名", "", "# Example", "```python",
        "from vx_dodo_sdk import start_edf_recording", "",
        'start_edf_recording("P001", "M", "01-JAN-1990", "TestPatient")', "```"]),
    "stop_edf_recording": "\n".join([
        "停止 EDF+ 录制", "", "# Example", "```python", "from vx_dodo_sdk import stop_edf_recording", "",
        "stop_edf_recording()", "```"]),
    "add_edf_annotation": "\n".join([
        "Add annotation to EDF recording", "",
        "Adds a time-stamped annotation (marker/event) to the currently active EDF recording.",
        "Annotations are saved as EDF+ TAL (Time-stamped Annotations Lists) format.", "", "Args:",
        "  onset_seconds: Time of annotation in seconds (relative to recording start)",
        "  duration_seconds: Duration of annotation in seconds (optional, for event intervals)",
        "  description: Annotation text/marker description", "", "Returns: None", "", "Example:",
        "  ```python", "  # Add instantaneous marker at 5.5 seconds",
        '  add_edf_annotation(5.5, None, "stimulus_onset")', "",
        "  # Add event marker with 2.5 second duration at 10.2 seconds",
        '  add_edf_annotation(10.2, 2.5, "task_block")', "  ```"]),
    "set_dfu_state_py_callback": "\n".join([
        "Register a Python callback for DFU state changes.", "", "Callback signature: ``fn(state: str)``",
        'where state is one of: "Idle", "Starting", "Transferring",',
        '"TransferFinished", "Rebooting", "Completed", "Error"']),
    "set_dfu_progress_py_callback": "\n".join([
        "Register a Python callback for DFU transfer progress.", "",
        "Callback signature: ``fn(pct: float, uploaded: int, total: int)``"]),
    "tcp_start_dfu": "\n".join([
        "Start a TCP (WiFi) DFU update using an existing DOdoClient connection.", "", "Args:",
        "    client: An ``DOdoClient`` already connected to the device.",
        "    ota_path: Path to the ``.ota`` firmware binary file.", "",
        "The function returns as soon as the transfer is kicked off; state/progress",
        "are delivered via the callbacks registered with",
        "``set_dfu_state_py_callback`` / ``set_dfu_progress_py_callback``."]),
    "ble_start_dfu": "\n".join([
        "Start a BLE DFU update using an existing BLE connection.", "", "Args:",
        "    device_id: The BLE peripheral ID string (from scan results).",
        "    ota_path: Path to the ``.ota`` firmware binary file.", "",
        "The caller must have already called ``await sdk.ble_connect(device_id)``",
        "(i.e., the launcher already has a connection). This function reuses that",
        "connection for the firmware transfer; the device reboots afterwards."]),
}

# Method docstring bodies; methods not listed carry their text signature alone.
METHOD_DOCS = {
    ("PyTcpClient", "disconnect_tcp"): "Disconnect TCP connection and abort background read/parse tasks.\n\n"
        "This is important for graceful shutdown to avoid native crashes during\n"
        "interpreter teardown when background callbacks might still run.",
    ("PyTcpClient", "disconnect_tcp_blocking"):
        "Blocking disconnect. Does NOT require a running Python asyncio event loop.\n\n"
        'Use this in Qt shutdown paths where "no running event loop" can occur,\n'
        "to ensure background tasks are aborted before interpreter teardown.",
    ("DOdoClient", "disconnect_tcp"): "Disconnect TCP connection and abort background tasks.\n\n"
        "Use this during shutdown to ensure there are no background threads still\n"
        "calling into Python while the interpreter is tearing down.",
    ("DOdoClient", "disconnect_tcp_blocking"):
        "Blocking disconnect. Does NOT require a running Python asyncio event loop.",
    ("DOdoClient", "start_stream"): "One-key high-cohesion API to start EEG and IMU data streaming.\n\n"
        "Automatically starts the background TCP reader, configures the device, and starts streaming.\n"
        "Supports partial parameters: if any option is provided, missing parameters will automatically be\n"
        "merged and filled with default values (SR_250Hz, GAIN_6, NORMAL).",
    ("DOdoClient", "update_eeg_config"):
        "One-key transactional Pause-Apply-Resume API to hot-reload EEG configuration.\n\n"
        "Expects all three parameters to be fully provided, unlike start_stream which allows partial config "
        "merges.",
    ("DOdoClient", "enable_eeg_stream_mode"):
        "Enable normal EEG data stream mode in a high-cohesion, one-key manner.\n\n"
        "Automatically stops the high-precision impedance detection (sending stop_leadoff_check),\n"
        "sleeps for 150ms for channel silence, optionally applies the new EEG configuration options\n"
        "and sleeps for another 150ms, and finally issues the start_eeg_stream command to resume.",
    ("DOdoClient", "disable_impedance_detection_mode"):
        "Disable impedance detection and gracefully switch back to normal EEG mode.\n\n"
        "Automatically sends the stop_leadoff_check command, sleeps for 150ms for channel silence,\n"
        "and finally issues the start_eeg_stream command to resume the normal high-frequency EEG stream.",
    ("DOdoClient", "enable_impedance_detection_mode"):
        "Enable high-precision impedance detection mode in a high-cohesion, one-key manner.\n\n"
        "Automatically stops the normal EEG data stream (sending stop_eeg_stream),\n"
        "sleeps for 150ms for channel silence, then saves the impedance configuration,\n"
        "registers multi-chip polling callbacks, and finally issues the switch_and_start_leadoff_check command.",
    ("DOdoClient", "start_imu_gyro_calibration"): "Start IMU gyro zero-bias calibration.\n\n"
        "The device must already be streaming IMU data.\n"
        "Keep the headset perfectly still for a few seconds, then call\n"
        "`stop_imu_gyro_calibration()` to compute and apply the offset.",
    ("DOdoClient", "stop_imu_gyro_calibration"):
        "Stop IMU gyro calibration, compute offset, and send it to the device.",
    ("DOdoClient", "get_imu_calibration_sample_count"):
        "Return the number of gyro samples collected so far during calibration.",
    ("DOdoClient", "start_imu_mag_calibration"): "Start IMU mag hard-iron calibration.\n\n"
        "The device must already be streaming IMU data.\n"
        "Rotate the headset in all directions (figure-8 motion) to collect min/max readings.\n"
        "Then call `stop_imu_mag_calibration()` to compute and apply the hard-iron offset.",
    ("DOdoClient", "stop_imu_mag_calibration"):
        "Stop IMU mag calibration, compute hard-iron offset, and send it to the device.",
    ("DOdoClient", "get_imu_mag_calibration_sample_count"):
        "Return the number of mag samples collected so far during calibration.",
    ("DOdoClient", "pop_imu_mag_calibration_raw_samples"):
        "Stop IMU mag calibration and return all collected raw samples (x, y, z)\n"
        "without automatically calculating or sending any correction to the device.\n"
        "Python can use this to perform advanced ellipsoid fitting (soft/hard iron).",
    ("DOdoClient", "set_imu_mag_calibration_advanced"):
        "Send advanced mag soft-iron and hard-iron calibration matrices to the device.",
}

_NOARGS = "($self)"
DODO_METHODS = [
    ("start_data_stream", "m", "($self, py_parser)"),
    ("start_stream", "m", "($self, py_parser, fs=None, gain=None, signal=None)"),
    ("disconnect_tcp", "n", _NOARGS), ("disconnect_tcp_blocking", "n", _NOARGS),
    ("send_command", "m", "($self, msg_id, data)"),
    ("get_battery_level", "n", _NOARGS), ("get_device_info", "n", _NOARGS),
    ("enable_eeg_stream_mode", "m", "($self, fs=None, gain=None, signal=None)"),
    ("enable_impedance_detection_mode", "m", "($self, loop_check=False, freq=..., current=...)"),
    ("disable_impedance_detection_mode", "n", _NOARGS),
    ("start_leadoff_check", "m", "($self, loop_check, freq, current)"),
    ("stop_leadoff_check", "n", _NOARGS), ("start_eeg_stream", "n", _NOARGS), ("stop_eeg_stream", "n", _NOARGS),
    ("start_imu_stream", "n", _NOARGS), ("stop_imu_stream", "n", _NOARGS),
    ("get_eeg_config", "n", _NOARGS), ("get_imu_config", "n", _NOARGS),
    ("set_eeg_config", "m", "($self, fs, gain, signal)"), ("update_eeg_config", "m", "($self, fs, gain, signal)"),
    ("set_imu_config", "m", "($self, fs)"),
    ("start_imu_gyro_calibration", "n", _NOARGS), ("stop_imu_gyro_calibration", "n", _NOARGS),
    ("get_imu_calibration_sample_count", "n", _NOARGS),
    ("start_imu_mag_calibration", "n", _NOARGS), ("stop_imu_mag_calibration", "n", _NOARGS),
    ("get_imu_mag_calibration_sample_count", "n", _NOARGS),
    ("pop_imu_mag_calibration_raw_samples", "n", _NOARGS),
    ("set_imu_mag_calibration_advanced", "m",
     "($self, h_x, h_y, h_z, s_a_x, s_a_y, s_a_z, s_b_x, s_b_y, s_b_z, s_c_x, s_c_y, s_c_z)"),
]
_BUTTERWORTH_METHODS = [("filter", "m", "($self, iter)"), ("apply", "m", "($self, input)")]
_TWO = ["a", "d1", "d2", "w0", "w1", "w2"]
_FOUR = ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4"]
_ENUM_SLOTS = {"new", "repr", "int", "cmp"}


def _enum(rows, module=MOD, constructible=True):
    return dict(module=module, signature="(value)" if constructible else None, doc="" if constructible else None,
                slots=_ENUM_SLOTS if constructible else _ENUM_SLOTS - {"new"},
                getters=["int_value"] if constructible else [], rows=rows)


# Per class: module, text signature (None: no constructor), __doc__, slots, methods (name, kind,
# text signature) in method-table order, getters in order, whether they have setters, rows.
CLASSES = {
    "LogLevel": _enum(["Error", "Warn", "Info", "Debug", "Trace"], module="builtins", constructible=False),
    "MsgType": _enum(["Halvorn", "Pellix", "Quenna", "QuennaV1_5", "Dravik", "DravikV2", "Tessuro", "Sorel",
                      "KAV", "Wendal", "Obrin", "EEGCap", "Kelo", "Fenlo", "Ystra", "Ombrel"]),
    "NoiseTypes": _enum(["FIFTY", "SIXTY", "FIFTY_AND_SIXTY"]),
    "EegSampleRate": _enum(["SR_None", "SR_250Hz", "SR_500Hz", "SR_1000Hz", "SR_2000Hz"]),
    "EegSignalGain": _enum(["GAIN_NONE", "GAIN_1", "GAIN_2", "GAIN_4", "GAIN_6", "GAIN_8", "GAIN_12", "GAIN_24"]),
    "EegSignalSource": _enum(["SIGNAL_NONE", "NORMAL", "SHORTED", "MVDD", "TEST_SIGNAL"]),
    "ImuSampleRate": _enum(["SR_NONE", "SR_50Hz", "SR_100Hz"]),
    "WiFiSecurity": _enum(["SECURITY_NONE", "SECURITY_OPEN", "SECURITY_WPA2_MIXED_PSK"]),
    "LeadOffChip": _enum(["None", "Chip1", "Chip2", "Chip3", "Chip4"]),
    "LeadOffFreq": _enum(["None", "Dc", "Ac7p8hz", "Ac31p2hz", "AcFdr4"]),
    "LeadOffCurrent": _enum(["None", "Cur6nA", "Cur24nA", "Cur6uA", "Cur24uA"]),
    "MdnsScanResult": dict(module="builtins", signature=None, doc=None,
                           getters=["fullname", "hostname", "addr", "port", "sn", "model"]),
    "DOdoClient": dict(signature="(addr, port)", slots={"new"}, methods=DODO_METHODS),
    "MessageParser": dict(signature="(device_id, msg_type)", slots={"new"},
                          methods=[("receive_data", "m", "($self, data)")]),
    "NotchFilter": dict(signature="(f0, fs, quality)", slots={"new"}, methods=[("apply", "m", "($self, signal)")]),
    "SosFilter": dict(signature=None, doc=None, methods=[
        ("create_low_pass", "s", "(order, fs, lowcut)"), ("create_high_pass", "s", "(order, fs, highcut)"),
        ("create_band_pass", "s", "(order, fs, lowcut, highcut)"),
        ("create_band_stop", "s", "(order, fs, lowcut, highcut)"), ("apply", "m", "($self, signal)")]),
    "PyTcpClient": dict(signature="(addr, port)", slots={"new"}, methods=[
        ("start_data_stream", "m", "($self, py_parser)"), ("send_command", "m", "($self, msg_id, data)"),
        ("disconnect_tcp", "n", _NOARGS), ("disconnect_tcp_blocking", "n", _NOARGS)]),
    "PyTcpStream": dict(signature=None, doc=None, slots={"aiter", "anext"}),
    "LslConfig": dict(module="builtins", doc="LSL流配置", slots={"new"}, setters=True,
                      signature="(stream_name=..., stream_type=..., channel_count=32, sample_rate=250.0, "
                                "source_id=...)",
                      getters=["stream_name", "stream_type", "channel_count", "sample_rate", "source_id"]),
    "LslInletConfig": dict(module="builtins", doc="LSL Inlet 配置", slots={"new"}, setters=True,
                           signature="(stream_name=None, stream_type=..., resolve_timeout=5.0)",
                           getters=["stream_name", "stream_type", "resolve_timeout"]),
    "LowPassFilter": dict(module="builtins", signature="(fs, fl)", slots={"new"}, methods=_BUTTERWORTH_METHODS,
                          getters=_TWO),
    "HighPassFilter": dict(module="builtins", signature="(fs, fu)", slots={"new"}, methods=_BUTTERWORTH_METHODS,
                           getters=_TWO),
    "BandPassFilter": dict(module="builtins", signature="(fs, fl, fu)", slots={"new"},
                           methods=_BUTTERWORTH_METHODS, getters=_FOUR),
    "BandStopFilter": dict(module="builtins", signature="(fs, fl, fu)", slots={"new"},
                           methods=_BUTTERWORTH_METHODS, getters=_FOUR + ["r", "s"]),
    "CentralAdapterState": _enum(["Unknown", "PoweredOn", "PoweredOff"]),
    "ConnectionState": _enum(["Connecting", "Connected", "Disconnecting", "Disconnected"]),
    "BLEDeviceInfo": dict(module="builtins", signature=None, doc=None,
                          getters=["manufacturer", "model", "serial", "hardware", "firmware"]),
    "ScanResult": dict(module="builtins", signature=None, doc=None,
                       getters=["id", "name", "rssi", "is_in_pairing_mode", "battery_level"]),
}

# Dunder names that each slot of the class table puts into the type's dictionary.
SLOT_NAMES = {"new": {"__new__"}, "repr": {"__repr__"}, "int": {"__int__"},
              "cmp": {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"},
              "aiter": {"__aiter__"}, "anext": {"__anext__"}}
# Slots no class has: a type that grew one of them would answer an operation the API does not offer.
OTHER_SLOT_NAMES = {"__str__", "__init__", "__call__", "__index__", "__float__", "__bool__", "__iter__",
                    "__next__", "__len__", "__getitem__", "__setitem__", "__contains__", "__await__",
                    "__add__", "__getattr__", "__setattr__", "__del__"}

# A few arguments that build an instance of each constructible class without touching a device.
SAMPLE_ARGS = {"LowPassFilter": (250.0, 30.0), "HighPassFilter": (250.0, 1.0), "BandPassFilter": (250.0, 1.0, 30.0),
               "BandStopFilter": (250.0, 45.0, 55.0), "LslConfig": (), "LslInletConfig": ()}

Py_TPFLAGS_BASETYPE = 1 << 10


def test_the_tables_describe_80_names():
    assert len(NAMES) == len(set(NAMES)) == 80
    assert set(CLASSES) | set(FUNCTION_SIGNATURES) == set(NAMES)
    assert len(CLASSES) == 28 and len(FUNCTION_SIGNATURES) == 52
    assert len(DODO_METHODS) == 29 and set(FUNCTION_DOCS) <= set(FUNCTION_SIGNATURES)


def test_all_is_the_80_names_in_order_and_nothing_else_is_public(sdk):
    import vx_dodo_sdk
    assert sdk.__all__ == NAMES
    assert vx_dodo_sdk.__all__ == NAMES
    assert sorted(n for n in dir(sdk) if not n.startswith("_")) == sorted(NAMES)
    assert sorted(n for n in dir(vx_dodo_sdk) if not n.startswith("_")) == sorted(NAMES)
    for name in NAMES:
        assert getattr(vx_dodo_sdk, name) is getattr(sdk, name), name
        assert isinstance(getattr(sdk, name), type) is (name in CLASSES), name


@pytest.mark.parametrize("name", list(FUNCTION_SIGNATURES))
def test_function(sdk, name):
    fn = getattr(sdk, name)
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__name__ == name
    assert fn.__module__ == MOD
    assert fn.__text_signature__ == FUNCTION_SIGNATURES[name]
    assert fn.__doc__ == FUNCTION_DOCS.get(name)


def test_every_function_is_bound_to_the_module(sdk):
    unbound = [name for name in FUNCTION_SIGNATURES if getattr(sdk, name).__self__ is not sdk]
    assert unbound == []
    # Bound, they still take their arguments as before: no-argument and keyword forms alike.
    assert sdk.is_edf_recording() is False
    freqs, amps = sdk.calculate_fft_data(data=[1.0] * 8, fs=8.0)
    assert len(freqs) == len(amps) > 0


@pytest.mark.parametrize("name", list(CLASSES))
def test_class(sdk, name):
    spec = CLASSES[name]
    cls = getattr(sdk, name)
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__module__ == spec.get("module", MOD)
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == spec["signature"]
    assert cls.__doc__ == spec.get("doc", "")
    # Not a base class, no instance dictionary, no weak references.
    assert not cls.__flags__ & Py_TPFLAGS_BASETYPE
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0

    own = vars(cls)
    slots = spec.get("slots", set())
    expected_dunders = set().union(*(SLOT_NAMES[s] for s in slots))
    assert {k for k in own if k in set().union(*SLOT_NAMES.values()) | OTHER_SLOT_NAMES} == expected_dunders
    # Equality without a hash: rows cannot be dict keys.
    assert (own.get("__hash__", "absent") is None) == ("cmp" in slots)
    if "new" not in slots:
        with pytest.raises(TypeError):
            cls()

    methods = spec.get("methods", [])
    getters = spec.get("getters", [])
    rows = spec.get("rows", [])
    assert [k for k in own if not k.startswith("_")] == [m for m, _, _ in methods] + getters + rows

    for method, kind, signature in methods:
        raw = own[method]
        if kind == "s":
            assert isinstance(raw, staticmethod), method
        else:
            assert type(raw).__name__ == "method_descriptor", method
            assert (signature == _NOARGS) == (kind == "n"), method
        bound = getattr(cls, method)
        assert bound.__text_signature__ == signature, method
        assert bound.__doc__ == METHOD_DOCS.get((name, method)), method

    for getter in getters:
        assert type(own[getter]).__name__ == "getset_descriptor", getter
    for row in rows:
        assert type(own[row]) is cls and own[row] is getattr(cls, row), row


@pytest.mark.parametrize("name", [n for n, s in CLASSES.items() if s.get("rows") or n in SAMPLE_ARGS])
def test_getters_are_read_only_unless_the_class_has_setters(sdk, name):
    spec = CLASSES[name]
    cls = getattr(sdk, name)
    instance = getattr(cls, spec["rows"][1]) if spec.get("rows") else cls(*SAMPLE_ARGS[name])
    for getter in spec.get("getters", []):
        value = getattr(instance, getter)
        if spec.get("setters"):
            setattr(instance, getter, value)
            assert getattr(instance, getter) == value
        else:
            with pytest.raises(AttributeError):
                setattr(instance, getter, value)
    with pytest.raises(AttributeError):
        instance.not_a_member = 1

