"""Correct uses of the SDK: mypy must accept every line against the stub."""
import vx_dodo_sdk
from vx_dodo_sdk import (
    DOdoClient, EegSampleRate, EegSignalGain, LeadOffChip, LeadOffCurrent, LeadOffFreq, LowPassFilter, LslConfig,
    LslInletConfig, MessageParser, MsgType, SosFilter, add_edf_annotation, calculate_fft_data, get_eeg_buffer,
    parse_eeg_data, set_eeg_data_callback, start_edf_recording, tcp_start_dfu,
)

path: str = start_edf_recording(None, "c", "s", "b", "n")
start_edf_recording("out", code="c", sex="s", birthdate="b", name="n")
add_edf_annotation(1.5, None, "stimulus")
recording: bool = vx_dodo_sdk.is_edf_recording()

inlet = LslInletConfig()
inlet.stream_name = None
timeout: float = inlet.resolve_timeout
config = LslConfig(channel_count=16)
config.sample_rate = 500.0

same: bool = LeadOffFreq.Dc == LeadOffFreq.Dc
differs: bool = LeadOffFreq.Dc != 1
value: int = int(EegSampleRate.SR_500Hz) + EegSampleRate(2).int_value
chip_none = getattr(LeadOffChip, "None")

sos = SosFilter.create_band_pass(4, 250.0, 1.0, 30.0)
filtered: list[float] = sos.apply([1.0, 2.0, 3.0])
low = LowPassFilter(250.0, 30.0)
one: float = low.apply(1.0) + low.a
rows: list[list[float]] = get_eeg_buffer(10, True)
freqs, amps = calculate_fft_data([0.0] * 8, 250.0)
microvolts: list[float] = parse_eeg_data(bytes(108), EegSignalGain.GAIN_24)
set_eeg_data_callback(None)
set_eeg_data_callback(print)


async def session() -> None:
    client = DOdoClient("127.0.0.1", 7000)
    parser = MessageParser("dev", MsgType.EEGCap)
    parser.receive_data(bytearray(b"abc"))
    parser.receive_data([1, 2, 3])
    await client.start_stream(parser, fs=EegSampleRate.SR_500Hz)
    await client.enable_impedance_detection_mode()
    await client.enable_impedance_detection_mode(True, LeadOffFreq.Dc, LeadOffCurrent.Cur6nA)
    await client.set_eeg_config(EegSampleRate.SR_250Hz, EegSignalGain.GAIN_6, vx_dodo_sdk.EegSignalSource.NORMAL)
    await client.send_command(5, b"")
    offset = await client.stop_imu_gyro_calibration()
    samples: list[tuple[float, float, float]] = client.pop_imu_mag_calibration_raw_samples()
    count: int = client.get_imu_calibration_sample_count()
    await tcp_start_dfu(client, "fw.ota")
    client.disconnect_tcp_blocking()
