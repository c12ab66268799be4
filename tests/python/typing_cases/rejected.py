"""Wrong uses of the SDK: mypy must report an error on every line marked "rejected", and on no other."""
from vx_dodo_sdk import (
    DOdoClient, EegSampleRate, LeadOffFreq, LowPassFilter, LslInletConfig, add_edf_annotation, parse_eeg_data,
    start_edf_recording,
)
import vx_dodo_sdk

start_edf_recording("c", "s", "b", "n")  # rejected: output_dir is optional but has no default
add_edf_annotation(1.5, "stimulus")  # rejected: duration_seconds has no default either
LeadOffFreq.Dc < LeadOffFreq.Dc  # rejected: rows compare for equality only
LowPassFilter(250.0, 30.0).a = 1.0  # rejected: getters are read-only
EegSampleRate.SR_None.int_value = 1  # rejected: int_value is read-only
DOdoClient("127.0.0.1")  # rejected: the port is required
DOdoClient("127.0.0.1", 7000).set_eeg_config(1, 4, 1)  # rejected: enumeration rows, not ints
parse_eeg_data("abc", vx_dodo_sdk.EegSignalGain.GAIN_1)  # rejected: bytes, not text
LslInletConfig(stream_type=5)  # rejected: a str
vx_dodo_sdk.LogLevel(2)  # rejected: LogLevel has no constructor
vx_dodo_sdk.no_such_function()  # rejected: not in the module


class Client(DOdoClient):  # rejected: no class can be subclassed
    pass
