"""The protocol enumeration classes: construction by low byte with fallback, shared rows, repr,
int, comparison only by == / != against the class or ints 0..255, no ordering, no hash."""
import pytest

ROWS = {
    "MsgType": [("Halvorn", 0), ("Pellix", 1), ("Quenna", 3), ("QuennaV1_5", 4), ("Dravik", 5),
                ("DravikV2", 6), ("Tessuro", 2), ("Sorel", 7), ("KAV", 8), ("Wendal", 9),
                ("Obrin", 10), ("EEGCap", 11), ("Kelo", 12), ("Fenlo", 13), ("Ystra", 15),
                ("Ombrel", 16)],
    "EegSampleRate": [("SR_None", 0), ("SR_250Hz", 1), ("SR_500Hz", 2), ("SR_1000Hz", 3), ("SR_2000Hz", 4)],
    "EegSignalGain": [("GAIN_NONE", 0), ("GAIN_1", 1), ("GAIN_2", 2), ("GAIN_4", 3), ("GAIN_6", 4),
                      ("GAIN_8", 5), ("GAIN_12", 6), ("GAIN_24", 7)],
    "EegSignalSource": [("SIGNAL_NONE", 0), ("NORMAL", 1), ("SHORTED", 2), ("MVDD", 3), ("TEST_SIGNAL", 4)],
    "ImuSampleRate": [("SR_NONE", 0), ("SR_50Hz", 1), ("SR_100Hz", 2)],
    "WiFiSecurity": [("SECURITY_NONE", 0), ("SECURITY_OPEN", 1), ("SECURITY_WPA2_MIXED_PSK", 2)],
    "LeadOffChip": [("None", 0), ("Chip1", 1), ("Chip2", 2), ("Chip3", 3), ("Chip4", 4)],
    "LeadOffFreq": [("None", 0), ("Dc", 1), ("Ac7p8hz", 2), ("Ac31p2hz", 3), ("AcFdr4", 4)],
    "LeadOffCurrent": [("None", 0), ("Cur6nA", 1), ("Cur24nA", 2), ("Cur6uA", 3), ("Cur24uA", 4)],
}


@pytest.mark.parametrize("name", ROWS)
def test_class_shape_and_rows(sdk, name):
    cls = getattr(sdk, name)
    assert cls.__module__ == "vx_dodo_sdk._vx_dodo_sdk"
    assert cls.__text_signature__ == "(value)"
    assert [k for k in vars(cls) if any(k == r for r, _ in ROWS[name])] == [r for r, _ in ROWS[name]]
    for row, value in ROWS[name]:
        instance = getattr(cls, row)
        assert instance is getattr(cls, row)
        assert type(instance) is cls
        assert instance.int_value == int(instance) == value
        assert repr(instance) == str(instance) == f"{name}.{row}"
        made = cls(value)
        assert made == instance and made is not instance
    with pytest.raises(AttributeError):
        getattr(cls, ROWS[name][1][0]).int_value = 0
    for missing in ("__hash__",):
        assert getattr(cls, missing) is None


@pytest.mark.parametrize("cls, arg, expected", [
    ("LeadOffChip", 257, "Chip1"),
    ("LeadOffChip", -255, "Chip1"),
    ("LeadOffChip", 5, "None"),
    ("LeadOffChip", 255, "None"),
    ("LeadOffChip", -1, "None"),
    ("LeadOffChip", True, "Chip1"),
    ("EegSignalGain", 7, "GAIN_24"),
    ("EegSignalGain", 8, "GAIN_NONE"),
    ("ImuSampleRate", 3, "SR_NONE"),
    ("WiFiSecurity", 3, "SECURITY_NONE"),
    ("MsgType", 14, "Halvorn"),
    ("MsgType", 270, "Halvorn"),
    ("MsgType", 271, "Ystra"),
    ("MsgType", 16, "Ombrel"),
    ("MsgType", 2, "Tessuro"),
    ("EegSampleRate", 2**63 - 1, "SR_None"),
])
def test_construction_keeps_the_low_byte_and_falls_back_to_zero(sdk, cls, arg, expected):
    made = getattr(sdk, cls)(arg)
    assert repr(made) == f"{cls}.{expected}"
    assert made.int_value == dict(ROWS[cls])[expected]


@pytest.mark.parametrize("args, kwargs, exc, text", [
    (("1",), {}, TypeError, "argument 'value': "),
    ((), {}, TypeError, "LeadOffChip.__new__"),
    ((1, 2), {}, TypeError, "LeadOffChip.__new__"),
    ((), {"val": 1}, TypeError, "LeadOffChip.__new__"),
    ((2**70,), {}, OverflowError, ""),
    ((1.0,), {}, TypeError, "argument 'value': "),
])
def test_construction_errors(sdk, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        sdk.LeadOffChip(*args, **kwargs)
    assert text in str(info.value)


def test_construction_from_an_instance_is_refused(sdk):
    with pytest.raises(TypeError, match="argument 'value': "):
        sdk.LeadOffChip(sdk.LeadOffChip.Chip1)
    assert sdk.LeadOffChip(value=2) == sdk.LeadOffChip.Chip2


@pytest.mark.parametrize("other, equal", [
    (1, True), (True, True), ("LeadOffChip", True), (0, False), (257, False), (-255, False),
    ("1", False), (1.0, False), (None, False), ("LeadOffFreq.Dc", False), ("LeadOffChip.Chip2", False),
])
def test_equality(sdk, other, equal):
    chip1 = sdk.LeadOffChip.Chip1
    if other == "LeadOffChip":
        other = sdk.LeadOffChip(1)
    elif isinstance(other, str) and "." in other:
        cls, row = other.split(".")
        other = getattr(getattr(sdk, cls), row)
    assert (chip1 == other) is equal
    assert (other == chip1) is equal
    assert (chip1 != other) is (not equal)
    assert (other != chip1) is (not equal)


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
@pytest.mark.parametrize("other", ["Chip2", 2])
def test_ordering_raises(sdk, op, other):
    other = getattr(sdk.LeadOffChip, other) if isinstance(other, str) else other
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": sdk.LeadOffChip.Chip1, "b": other})


def test_unhashable_and_row_named_none(sdk):
    with pytest.raises(TypeError):
        hash(sdk.EegSampleRate.SR_500Hz)
    with pytest.raises(TypeError):
        {sdk.LeadOffChip.Chip1}
    none_row = getattr(sdk.LeadOffFreq, "None")
    assert none_row.int_value == 0 and repr(none_row) == "LeadOffFreq.None"
    assert str(sdk.EegSampleRate.SR_None) == "EegSampleRate.SR_None"
