# Type stub of the native module vx_dodo_sdk._vx_dodo_sdk.
# Every function that returns an awaitable at run time is hinted as returning typing.Any.

import builtins
import typing

__all__ = [
    "LogLevel",
    "MsgType",
    "NoiseTypes",
    "EegSampleRate",
    "EegSignalGain",
    "EegSignalSource",
    "ImuSampleRate",
    "WiFiSecurity",
    "LeadOffChip",
    "LeadOffFreq",
    "LeadOffCurrent",
    "MdnsScanResult",
    "DOdoClient",
    "MessageParser",
    "NotchFilter",
    "SosFilter",
    "PyTcpClient",
    "PyTcpStream",
    "LslConfig",
    "LslInletConfig",
    "LowPassFilter",
    "HighPassFilter",
    "BandPassFilter",
    "BandStopFilter",
    "set_env_noise_cfg",
    "remove_env_noise",
    "remove_env_noise_notch",
    "remove_env_noise_sosfiltfilt",
    "set_msg_resp_callback",
    "set_eeg_data_callback",
    "set_imu_data_callback",
    "set_imp_data_callback",
    "mdns_start_scan",
    "mdns_start_scan_multi",
    "mdns_stop_scan",
    "set_cfg",
    "clear_eeg_buffer",
    "clear_imu_buffer",
    "clear_imp_eeg_buffers",
    "get_eeg_buffer",
    "get_imu_buffer",
    "parse_eeg_data",
    "calculate_fft_data",
    "apply_impendance_filter",
    "apply_impendance_sosfiltfilt",
    "apply_eeg_filter",
    "apply_eeg_sosfiltfilt",
    "apply_lowpass_filter",
    "apply_highpass_filter",
    "apply_bandpass_filter",
    "apply_bandstop_filter",
    "get_ble_device_info",
    "get_wifi_config",
    "get_wifi_status",
    "set_ble_device_info",
    "set_wifi_config",
    "start_edf_recording",
    "stop_edf_recording",
    "is_edf_recording",
    "add_edf_annotation",
    "CentralAdapterState",
    "ConnectionState",
    "BLEDeviceInfo",
    "ScanResult",
    "init_adapter",
    "ble_start_scan",
    "ble_stop_scan",
    "ble_connect",
    "ble_disconnect",
    "set_adapter_state_callback",
    "set_device_discovered_callback",
    "set_scan_result_callback",
    "set_connection_state_callback",
    "set_received_data_callback",
    "set_battery_level_callback",
    "set_device_info_callback",
    "set_dfu_state_py_callback",
    "set_dfu_progress_py_callback",
    "tcp_start_dfu",
    "ble_start_dfu",
]

# Enumeration classes compare only for equality (with a row of their own class or an int 0..255)
# and are not hashable; ordering is a type error. The row named "None" of LeadOffChip, LeadOffFreq
# and LeadOffCurrent cannot be written here: reach it with getattr(LeadOffChip, "None").

@typing.final
class LogLevel:
    Error: LogLevel
    Warn: LogLevel
    Info: LogLevel
    Debug: LogLevel
    Trace: LogLevel
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class MsgType:
    Halvorn: MsgType
    Pellix: MsgType
    Quenna: MsgType
    QuennaV1_5: MsgType
    Dravik: MsgType
    DravikV2: MsgType
    Tessuro: MsgType
    Sorel: MsgType
    KAV: MsgType
    Wendal: MsgType
    Obrin: MsgType
    EEGCap: MsgType
    Kelo: MsgType
    Fenlo: MsgType
    Ystra: MsgType
    Ombrel: MsgType
    def __new__(cls, value: int) -> MsgType: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class NoiseTypes:
    FIFTY: NoiseTypes
    SIXTY: NoiseTypes
    FIFTY_AND_SIXTY: NoiseTypes
    def __new__(cls, value: int) -> NoiseTypes: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class EegSampleRate:
    SR_None: EegSampleRate
    SR_250Hz: EegSampleRate
    SR_500Hz: EegSampleRate
    SR_1000Hz: EegSampleRate
    SR_2000Hz: EegSampleRate
    def __new__(cls, value: int) -> EegSampleRate: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class EegSignalGain:
    GAIN_NONE: EegSignalGain
    GAIN_1: EegSignalGain
    GAIN_2: EegSignalGain
    GAIN_4: EegSignalGain
    GAIN_6: EegSignalGain
    GAIN_8: EegSignalGain
    GAIN_12: EegSignalGain
    GAIN_24: EegSignalGain
    def __new__(cls, value: int) -> EegSignalGain: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class EegSignalSource:
    SIGNAL_NONE: EegSignalSource
    NORMAL: EegSignalSource
    SHORTED: EegSignalSource
    MVDD: EegSignalSource
    TEST_SIGNAL: EegSignalSource
    def __new__(cls, value: int) -> EegSignalSource: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class ImuSampleRate:
    SR_NONE: ImuSampleRate
    SR_50Hz: ImuSampleRate
    SR_100Hz: ImuSampleRate
    def __new__(cls, value: int) -> ImuSampleRate: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class WiFiSecurity:
    SECURITY_NONE: WiFiSecurity
    SECURITY_OPEN: WiFiSecurity
    SECURITY_WPA2_MIXED_PSK: WiFiSecurity
    def __new__(cls, value: int) -> WiFiSecurity: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class LeadOffChip:
    # Row "None" (value 0): getattr(LeadOffChip, "None").
    Chip1: LeadOffChip
    Chip2: LeadOffChip
    Chip3: LeadOffChip
    Chip4: LeadOffChip
    def __new__(cls, value: int) -> LeadOffChip: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class LeadOffFreq:
    # Row "None" (value 0): getattr(LeadOffFreq, "None").
    Dc: LeadOffFreq
    Ac7p8hz: LeadOffFreq
    Ac31p2hz: LeadOffFreq
    AcFdr4: LeadOffFreq
    def __new__(cls, value: int) -> LeadOffFreq: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class LeadOffCurrent:
    # Row "None" (value 0): getattr(LeadOffCurrent, "None").
    Cur6nA: LeadOffCurrent
    Cur24nA: LeadOffCurrent
    Cur6uA: LeadOffCurrent
    Cur24uA: LeadOffCurrent
    def __new__(cls, value: int) -> LeadOffCurrent: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class MdnsScanResult:
    @property
    def fullname(self) -> str: ...
    @property
    def hostname(self) -> str: ...
    @property
    def addr(self) -> str: ...
    @property
    def port(self) -> int: ...
    @property
    def sn(self) -> str: ...
    @property
    def model(self) -> str: ...

@typing.final
class DOdoClient:
    def __new__(cls, addr: str, port: int) -> DOdoClient: ...
    def start_data_stream(self, py_parser: MessageParser) -> typing.Any: ...
    def start_stream(
        self,
        py_parser: MessageParser,
        fs: typing.Optional[EegSampleRate] = None,
        gain: typing.Optional[EegSignalGain] = None,
        signal: typing.Optional[EegSignalSource] = None,
    ) -> typing.Any:
        r"""
        One-key high-cohesion API to start EEG and IMU data streaming.

        Automatically starts the background TCP reader, configures the device, and starts streaming.
        Supports partial parameters: if any option is provided, missing parameters will automatically be
        merged and filled with default values (SR_250Hz, GAIN_6, NORMAL).
        """
    def disconnect_tcp(self) -> typing.Any:
        r"""
        Disconnect TCP connection and abort background tasks.

        Use this during shutdown to ensure there are no background threads still
        calling into Python while the interpreter is tearing down.
        """
    def disconnect_tcp_blocking(self) -> None:
        r"""
        Blocking disconnect. Does NOT require a running Python asyncio event loop.
        """
    def send_command(self, msg_id: int, data: typing.Sequence[int]) -> typing.Any: ...
    def get_battery_level(self) -> typing.Any: ...
    def get_device_info(self) -> typing.Any: ...
    def enable_eeg_stream_mode(
        self,
        fs: typing.Optional[EegSampleRate] = None,
        gain: typing.Optional[EegSignalGain] = None,
        signal: typing.Optional[EegSignalSource] = None,
    ) -> typing.Any:
        r"""
        Enable normal EEG data stream mode in a high-cohesion, one-key manner.

        Automatically stops the high-precision impedance detection (sending stop_leadoff_check),
        sleeps for 150ms for channel silence, optionally applies the new EEG configuration options
        and sleeps for another 150ms, and finally issues the start_eeg_stream command to resume.
        """
    def enable_impedance_detection_mode(
        self, loop_check: bool = False, freq: LeadOffFreq = ..., current: LeadOffCurrent = ...
    ) -> typing.Any:
        r"""
        Enable high-precision impedance detection mode in a high-cohesion, one-key manner.

        Automatically stops the normal EEG data stream (sending stop_eeg_stream),
        sleeps for 150ms for channel silence, then saves the impedance configuration,
        registers multi-chip polling callbacks, and finally issues the switch_and_start_leadoff_check command.
        """
    def disable_impedance_detection_mode(self) -> typing.Any:
        r"""
        Disable impedance detection and gracefully switch back to normal EEG mode.

        Automatically sends the stop_leadoff_check command, sleeps for 150ms for channel silence,
        and finally issues the start_eeg_stream command to resume the normal high-frequency EEG stream.
        """
    def start_leadoff_check(self, loop_check: bool, freq: LeadOffFreq, current: LeadOffCurrent) -> typing.Any: ...
    def stop_leadoff_check(self) -> typing.Any: ...
    def start_eeg_stream(self) -> typing.Any: ...
    def stop_eeg_stream(self) -> typing.Any: ...
    def start_imu_stream(self) -> typing.Any: ...
    def stop_imu_stream(self) -> typing.Any: ...
    def get_eeg_config(self) -> typing.Any: ...
    def get_imu_config(self) -> typing.Any: ...
    def set_eeg_config(self, fs: EegSampleRate, gain: EegSignalGain, signal: EegSignalSource) -> typing.Any: ...
    def update_eeg_config(self, fs: EegSampleRate, gain: EegSignalGain, signal: EegSignalSource) -> typing.Any:
        r"""
        One-key transactional Pause-Apply-Resume API to hot-reload EEG configuration.

        Expects all three parameters to be fully provided, unlike start_stream which allows partial config merges.
        """
    def set_imu_config(self, fs: ImuSampleRate) -> typing.Any: ...
    def start_imu_gyro_calibration(self) -> typing.Any:
        r"""
        Start IMU gyro zero-bias calibration.

        The device must already be streaming IMU data.
        Keep the headset perfectly still for a few seconds, then call
        `stop_imu_gyro_calibration()` to compute and apply the offset.
        """
    def stop_imu_gyro_calibration(self) -> typing.Any:
        r"""
        Stop IMU gyro calibration, compute offset, and send it to the device.
        """
    def get_imu_calibration_sample_count(self) -> int:
        r"""
        Return the number of gyro samples collected so far during calibration.
        """
    def start_imu_mag_calibration(self) -> typing.Any:
        r"""
        Start IMU mag hard-iron calibration.

        The device must already be streaming IMU data.
        Rotate the headset in all directions (figure-8 motion) to collect min/max readings.
        Then call `stop_imu_mag_calibration()` to compute and apply the hard-iron offset.
        """
    def stop_imu_mag_calibration(self) -> typing.Any:
        r"""
        Stop IMU mag calibration, compute hard-iron offset, and send it to the device.
        """
    def get_imu_mag_calibration_sample_count(self) -> int:
        r"""
        Return the number of mag samples collected so far during calibration.
        """
    def pop_imu_mag_calibration_raw_samples(self) -> builtins.list[tuple[float, float, float]]:
        r"""
        Stop IMU mag calibration and return all collected raw samples (x, y, z)
        without automatically calculating or sending any correction to the device.
        Python can use this to perform advanced ellipsoid fitting (soft/hard iron).
        """
    def set_imu_mag_calibration_advanced(
        self,
        h_x: float,
        h_y: float,
        h_z: float,
        s_a_x: float,
        s_a_y: float,
        s_a_z: float,
        s_b_x: float,
        s_b_y: float,
        s_b_z: float,
        s_c_x: float,
        s_c_y: float,
        s_c_z: float,
    ) -> typing.Any:
        r"""
        Send advanced mag soft-iron and hard-iron calibration matrices to the device.
        """

@typing.final
class MessageParser:
    def __new__(cls, device_id: str, msg_type: MsgType) -> MessageParser: ...
    def receive_data(self, data: typing.Sequence[int]) -> None: ...

@typing.final
class NotchFilter:
    def __new__(cls, f0: float, fs: float, quality: float) -> NotchFilter: ...
    def apply(self, signal: typing.Sequence[float]) -> builtins.list[float]: ...

@typing.final
class SosFilter:
    @staticmethod
    def create_low_pass(order: int, fs: float, lowcut: float) -> SosFilter: ...
    @staticmethod
    def create_high_pass(order: int, fs: float, highcut: float) -> SosFilter: ...
    @staticmethod
    def create_band_pass(order: int, fs: float, lowcut: float, highcut: float) -> SosFilter: ...
    @staticmethod
    def create_band_stop(order: int, fs: float, lowcut: float, highcut: float) -> SosFilter: ...
    def apply(self, signal: typing.Sequence[float]) -> builtins.list[float]: ...

@typing.final
class PyTcpClient:
    def __new__(cls, addr: str, port: int) -> PyTcpClient: ...
    def start_data_stream(self, py_parser: MessageParser) -> typing.Any: ...
    def send_command(self, msg_id: int, data: typing.Sequence[int]) -> typing.Any: ...
    def disconnect_tcp(self) -> typing.Any:
        r"""
        Disconnect TCP connection and abort background read/parse tasks.

        This is important for graceful shutdown to avoid native crashes during
        interpreter teardown when background callbacks might still run.
        """
    def disconnect_tcp_blocking(self) -> None:
        r"""
        Blocking disconnect. Does NOT require a running Python asyncio event loop.

        Use this in Qt shutdown paths where "no running event loop" can occur,
        to ensure background tasks are aborted before interpreter teardown.
        """

@typing.final
class PyTcpStream:
    def __aiter__(self) -> PyTcpStream: ...
    def __anext__(self) -> typing.Any: ...

@typing.final
class LslConfig:
    r"""
    LSL流配置
    """
    def __new__(
        cls,
        stream_name: str = 'Veltaro-EEG-32Ch',
        stream_type: str = 'EEG',
        channel_count: int = 32,
        sample_rate: float = 250.0,
        source_id: str = 'veltaro-eeg-32ch-001',
    ) -> LslConfig: ...
    @property
    def stream_name(self) -> str:
        r"""
        流名称
        """
    @stream_name.setter
    def stream_name(self, value: str) -> None:
        r"""
        流名称
        """
    @property
    def stream_type(self) -> str:
        r"""
        流类型（通常为"EEG"）
        """
    @stream_type.setter
    def stream_type(self, value: str) -> None:
        r"""
        流类型（通常为"EEG"）
        """
    @property
    def channel_count(self) -> int:
        r"""
        通道数
        """
    @channel_count.setter
    def channel_count(self, value: int) -> None:
        r"""
        通道数
        """
    @property
    def sample_rate(self) -> float:
        r"""
        采样率
        """
    @sample_rate.setter
    def sample_rate(self, value: float) -> None:
        r"""
        采样率
        """
    @property
    def source_id(self) -> str:
        r"""
        源ID（唯一标识符）
        """
    @source_id.setter
    def source_id(self, value: str) -> None:
        r"""
        源ID（唯一标识符）
        """

@typing.final
class LslInletConfig:
    r"""
    LSL Inlet 配置
    """
    def __new__(
        cls, stream_name: typing.Optional[str] = None, stream_type: str = 'Markers', resolve_timeout: float = 5.0
    ) -> LslInletConfig: ...
    @property
    def stream_name(self) -> typing.Optional[str]:
        r"""
        要监听的流名称（可选，为空则监听所有）
        """
    @stream_name.setter
    def stream_name(self, value: typing.Optional[str]) -> None:
        r"""
        要监听的流名称（可选，为空则监听所有）
        """
    @property
    def stream_type(self) -> str:
        r"""
        要监听的流类型（通常为 "Markers"）
        """
    @stream_type.setter
    def stream_type(self, value: str) -> None:
        r"""
        要监听的流类型（通常为 "Markers"）
        """
    @property
    def resolve_timeout(self) -> float:
        r"""
        超时时间（秒）
        """
    @resolve_timeout.setter
    def resolve_timeout(self, value: float) -> None:
        r"""
        超时时间（秒）
        """

@typing.final
class LowPassFilter:
    def __new__(cls, fs: float, fl: float) -> LowPassFilter: ...
    def filter(self, iter: typing.Sequence[float]) -> builtins.list[float]: ...
    def apply(self, input: float) -> float: ...
    @property
    def a(self) -> float: ...
    @property
    def d1(self) -> float: ...
    @property
    def d2(self) -> float: ...
    @property
    def w0(self) -> float: ...
    @property
    def w1(self) -> float: ...
    @property
    def w2(self) -> float: ...

@typing.final
class HighPassFilter:
    def __new__(cls, fs: float, fu: float) -> HighPassFilter: ...
    def filter(self, iter: typing.Sequence[float]) -> builtins.list[float]: ...
    def apply(self, input: float) -> float: ...
    @property
    def a(self) -> float: ...
    @property
    def d1(self) -> float: ...
    @property
    def d2(self) -> float: ...
    @property
    def w0(self) -> float: ...
    @property
    def w1(self) -> float: ...
    @property
    def w2(self) -> float: ...

@typing.final
class BandPassFilter:
    def __new__(cls, fs: float, fl: float, fu: float) -> BandPassFilter: ...
    def filter(self, iter: typing.Sequence[float]) -> builtins.list[float]: ...
    def apply(self, input: float) -> float: ...
    @property
    def a(self) -> float: ...
    @property
    def d1(self) -> float: ...
    @property
    def d2(self) -> float: ...
    @property
    def d3(self) -> float: ...
    @property
    def d4(self) -> float: ...
    @property
    def w0(self) -> float: ...
    @property
    def w1(self) -> float: ...
    @property
    def w2(self) -> float: ...
    @property
    def w3(self) -> float: ...
    @property
    def w4(self) -> float: ...

@typing.final
class BandStopFilter:
    def __new__(cls, fs: float, fl: float, fu: float) -> BandStopFilter: ...
    def filter(self, iter: typing.Sequence[float]) -> builtins.list[float]: ...
    def apply(self, input: float) -> float: ...
    @property
    def a(self) -> float: ...
    @property
    def d1(self) -> float: ...
    @property
    def d2(self) -> float: ...
    @property
    def d3(self) -> float: ...
    @property
    def d4(self) -> float: ...
    @property
    def w0(self) -> float: ...
    @property
    def w1(self) -> float: ...
    @property
    def w2(self) -> float: ...
    @property
    def w3(self) -> float: ...
    @property
    def w4(self) -> float: ...
    @property
    def r(self) -> float: ...
    @property
    def s(self) -> float: ...

def set_env_noise_cfg(noise_type: NoiseTypes, fs: float) -> None: ...
def remove_env_noise(data: typing.Sequence[float], channel: int) -> builtins.list[float]: ...
def remove_env_noise_notch(data: typing.Sequence[float], channel: int) -> builtins.list[float]: ...
def remove_env_noise_sosfiltfilt(data: typing.Sequence[float], channel: int) -> builtins.list[float]: ...
def set_msg_resp_callback(func: typing.Optional[typing.Any]) -> None: ...
def set_eeg_data_callback(func: typing.Optional[typing.Any]) -> None: ...
def set_imu_data_callback(func: typing.Optional[typing.Any]) -> None: ...
def set_imp_data_callback(func: typing.Optional[typing.Any]) -> None: ...
def mdns_start_scan(with_sn: typing.Optional[str] = None) -> typing.Any: ...
def mdns_start_scan_multi(callback: typing.Any) -> typing.Any: ...
def mdns_stop_scan() -> typing.Any: ...
def set_cfg(eeg_buffer_len: int, imu_buffer_len: int, imp_win_len: int) -> None: ...
def clear_eeg_buffer() -> None: ...
def clear_imu_buffer() -> None: ...
def clear_imp_eeg_buffers() -> None: ...
def get_eeg_buffer(take: int, clean: bool) -> builtins.list[builtins.list[float]]: ...
def get_imu_buffer(take: int, clean: bool) -> builtins.list[builtins.list[float]]: ...
def parse_eeg_data(data: typing.Sequence[int], gain: EegSignalGain) -> builtins.list[float]: ...
def calculate_fft_data(data: typing.Sequence[float], fs: float) -> tuple[builtins.list[float], builtins.list[float]]: ...
def apply_impendance_filter(data: typing.Sequence[float], channel: int) -> builtins.list[float]: ...
def apply_impendance_sosfiltfilt(data: typing.Sequence[float], channel: int) -> builtins.list[float]: ...
def apply_eeg_filter(data: typing.Sequence[float], channel: int) -> builtins.list[float]: ...
def apply_eeg_sosfiltfilt(data: typing.Sequence[float], channel: int) -> builtins.list[float]: ...
def apply_lowpass_filter(data: typing.Sequence[float], channel: int) -> builtins.list[float]: ...
def apply_highpass_filter(data: typing.Sequence[float], channel: int) -> builtins.list[float]: ...
def apply_bandpass_filter(data: typing.Sequence[float], channel: int) -> builtins.list[float]: ...
def apply_bandstop_filter(data: typing.Sequence[float], channel: int) -> builtins.list[float]: ...
def get_ble_device_info(id: str) -> typing.Any: ...
def get_wifi_config(id: str) -> typing.Any: ...
def get_wifi_status(id: str) -> typing.Any: ...
def set_ble_device_info(id: str, model: str, sn: str) -> typing.Any: ...
def set_wifi_config(id: str, enable: bool, security: WiFiSecurity, ssid: str, password: str) -> typing.Any: ...
def start_edf_recording(output_dir: typing.Optional[str], code: str, sex: str, birthdate: str, name: str) -> str:
    r"""
    开始 EDF+ 录制

    # Arguments
    * `code` - 患者代码
    * `sex` - 性别 ("M", "F", "X")
    * `birthdate` - 出生日期 (格式: "dd-MMM-yyyy")
    * `name` - 患者姓名

    # Example
    ```python
    from vx_dodo_sdk import start_edf_recording

    start_edf_recording("P001", "M", "01-JAN-1990", "TestPatient")
    ```
    """
def stop_edf_recording() -> None:
    r"""
    停止 EDF+ 录制

    # Example
    ```python
    from vx_dodo_sdk import stop_edf_recording

    stop_edf_recording()
    ```
    """
def is_edf_recording() -> bool: ...
def add_edf_annotation(onset_seconds: float, duration_seconds: typing.Optional[float], description: str) -> None:
    r"""
    Add annotation to EDF recording

    Adds a time-stamped annotation (marker/event) to the currently active EDF recording.
    Annotations are saved as EDF+ TAL (Time-stamped Annotations Lists) format.

    Args:
      onset_seconds: Time of annotation in seconds (relative to recording start)
      duration_seconds: Duration of annotation in seconds (optional, for event intervals)
      description: Annotation text/marker description

    Returns: None

    Example:
      ```python
      # Add instantaneous marker at 5.5 seconds
      add_edf_annotation(5.5, None, "stimulus_onset")

      # Add event marker with 2.5 second duration at 10.2 seconds
      add_edf_annotation(10.2, 2.5, "task_block")
      ```
    """

@typing.final
class CentralAdapterState:
    Unknown: CentralAdapterState
    PoweredOn: CentralAdapterState
    PoweredOff: CentralAdapterState
    def __new__(cls, value: int) -> CentralAdapterState: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class ConnectionState:
    Connecting: ConnectionState
    Connected: ConnectionState
    Disconnecting: ConnectionState
    Disconnected: ConnectionState
    def __new__(cls, value: int) -> ConnectionState: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class BLEDeviceInfo:
    @property
    def manufacturer(self) -> str: ...
    @property
    def model(self) -> str: ...
    @property
    def serial(self) -> str: ...
    @property
    def hardware(self) -> str: ...
    @property
    def firmware(self) -> str: ...

@typing.final
class ScanResult:
    @property
    def id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def rssi(self) -> int: ...
    @property
    def is_in_pairing_mode(self) -> bool: ...
    @property
    def battery_level(self) -> int: ...

def init_adapter() -> typing.Any: ...
def ble_start_scan(with_uuids: typing.Optional[typing.Sequence[str]] = None) -> None: ...
def ble_stop_scan() -> None: ...
def ble_connect(id: str) -> typing.Any: ...
def ble_disconnect(id: str) -> typing.Any: ...
def set_adapter_state_callback(func: typing.Optional[typing.Any]) -> None: ...
def set_device_discovered_callback(func: typing.Optional[typing.Any]) -> None: ...
def set_scan_result_callback(func: typing.Optional[typing.Any]) -> None: ...
def set_connection_state_callback(func: typing.Optional[typing.Any]) -> None: ...
def set_received_data_callback(func: typing.Optional[typing.Any]) -> None: ...
def set_battery_level_callback(func: typing.Optional[typing.Any]) -> None: ...
def set_device_info_callback(func: typing.Optional[typing.Any]) -> None: ...
def set_dfu_state_py_callback(func: typing.Optional[typing.Any]) -> None:
    r"""
    Register a Python callback for DFU state changes.

    Callback signature: ``fn(state: str)``
    where state is one of: "Idle", "Starting", "Transferring",
    "TransferFinished", "Rebooting", "Completed", "Error"
    """
def set_dfu_progress_py_callback(func: typing.Optional[typing.Any]) -> None:
    r"""
    Register a Python callback for DFU transfer progress.

    Callback signature: ``fn(pct: float, uploaded: int, total: int)``
    """
def tcp_start_dfu(client: DOdoClient, ota_path: str) -> typing.Any:
    r"""
    Start a TCP (WiFi) DFU update using an existing DOdoClient connection.

    Args:
        client: An ``DOdoClient`` already connected to the device.
        ota_path: Path to the ``.ota`` firmware binary file.

    The function returns as soon as the transfer is kicked off; state/progress
    are delivered via the callbacks registered with
    ``set_dfu_state_py_callback`` / ``set_dfu_progress_py_callback``.
    """
def ble_start_dfu(device_id: str, ota_path: str) -> typing.Any:
    r"""
    Start a BLE DFU update using an existing BLE connection.

    Args:
        device_id: The BLE peripheral ID string (from scan results).
        ota_path: Path to the ``.ota`` firmware binary file.

    The caller must have already called ``await sdk.ble_connect(device_id)``
    (i.e., the launcher already has a connection). This function reuses that
    connection for the firmware transfer; the device reboots afterwards.
    """

# The module does not have the three classes below at run time: nothing registers them.

@typing.final
class TcpExitReason:
    Normal: TcpExitReason
    Disconnected: TcpExitReason
    Timeout: TcpExitReason
    ConnectionError: TcpExitReason
    def __new__(cls, value: int) -> TcpExitReason: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class EEGCapModuleId:
    MCU: EEGCapModuleId
    BLE: EEGCapModuleId
    APP: EEGCapModuleId
    def __new__(cls, value: int) -> EEGCapModuleId: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@typing.final
class DfuState:
    Idle: DfuState
    Starting: DfuState
    Transferring: DfuState
    TransferFinished: DfuState
    Rebooting: DfuState
    Success: DfuState
    Error: DfuState
    def __new__(cls, value: int) -> DfuState: ...
    @property
    def int_value(self) -> int: ...
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
