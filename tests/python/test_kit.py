"""The binding kit through the test companion: converters, borrow guards, the panic boundary."""
import subprocess
import sys
import weakref

import numpy as np
import pytest

import _vx_testhooks as hooks
from conftest import python_env, run_python


@pytest.mark.parametrize("fn, value, expected", [
    ("conv_str", "héllo", "héllo"),
    ("conv_str", "a\0b", "a\0b"),  # only paths refuse the NUL
    ("conv_path", "dir/fw ä.ota", "dir/fw ä.ota"),
    ("conv_bool", True, True),
    ("conv_bool", np.bool_(False), False),
    ("conv_f64", 3, 3.0),
    ("conv_f64", np.float64(2.5), 2.5),
    ("conv_i8", -128, -128),
    ("conv_u8", 255, 255),
    ("conv_i16", -32768, -32768),
    ("conv_u16", 65535, 65535),
    ("conv_i32", -2**31, -2**31),
    ("conv_u32", 2**32 - 1, 2**32 - 1),
    ("conv_i64", -2**63, -2**63),
    ("conv_u64", 2**64 - 1, 2**64 - 1),
    ("conv_u8", np.uint8(7), 7),
    ("conv_bytes", b"\x00\xff", b"\x00\xff"),
    ("conv_bytes", bytearray(b"ab"), b"ab"),
    ("conv_bytes", [1, 2, 255], b"\x01\x02\xff"),
    ("conv_bytes", np.array([9, 8], dtype=np.uint8), b"\x09\x08"),
    ("conv_f64_vec", [1, 2.5], [1.0, 2.5]),
    ("conv_f64_vec", np.array([0.5, -1.0]), [0.5, -1.0]),
    ("conv_f64_vec", np.array([0.5], dtype=np.float32), [0.5]),
    ("conv_f64_vec", (1, 2), [1.0, 2.0]),
    ("conv_str_vec", ["a", "b"], ["a", "b"]),
    ("conv_str_vec", ("x",), ["x"]),
])
def test_converters_accept(fn, value, expected):
    assert getattr(hooks, fn)(value) == expected


@pytest.mark.parametrize("fn, value, exc, message", [
    ("conv_str", 1, TypeError, "argument 'x': 'int' object cannot be converted to 'str'"),
    ("conv_path", "fw.ota\0junk", ValueError, "embedded null byte"),
    ("conv_path", "\0", ValueError, "embedded null byte"),
    ("conv_path", b"fw.ota", TypeError, "argument 'x': 'bytes' object cannot be converted to 'str'"),
    ("conv_bool", 1, TypeError, "argument 'x': 'int' object cannot be converted to 'bool'"),
    ("conv_f64", "1", TypeError, "argument 'x': must be real number, not str"),
    ("conv_i8", 128, OverflowError, None),
    ("conv_u8", 256, OverflowError, None),
    ("conv_u8", -1, OverflowError, None),
    ("conv_u32", 2**32, OverflowError, None),
    ("conv_i64", 2**63, OverflowError, None),
    ("conv_u64", 2**64, OverflowError, None),
    ("conv_i32", 1.5, TypeError, "argument 'x': 'float' object cannot be interpreted as an integer"),
    ("conv_bytes", "abc", TypeError, "argument 'x': Can't extract `str` to `Vec`"),
    ("conv_bytes", [1, 256], OverflowError, None),
    ("conv_bytes", [1, "a"], TypeError, "argument 'x': 'str' object cannot be interpreted as an integer"),
    ("conv_bytes", 5, TypeError, "argument 'x': 'int' object cannot be converted to 'Sequence'"),
    ("conv_f64_vec", "1.0", TypeError, "argument 'x': Can't extract `str` to `Vec`"),
    ("conv_f64_vec", np.float64(1.0), TypeError, "argument 'x': 'float64' object cannot be converted to 'Sequence'"),
    ("conv_bytes", np.uint8(1), TypeError, "argument 'x': 'uint8' object cannot be converted to 'Sequence'"),
    ("conv_str_vec", "ab", TypeError, "argument 'x': Can't extract `str` to `Vec`"),
    ("conv_str_vec", ["a", 1], TypeError, "argument 'x': 'int' object cannot be converted to 'str'"),
])
def test_converters_refuse(fn, value, exc, message):
    with pytest.raises(exc) as info:
        getattr(hooks, fn)(value)
    if exc is OverflowError:
        assert not str(info.value).startswith("argument")
    if message is not None:
        assert str(info.value) == message


def test_optional_and_binding_errors():
    assert hooks.conv_opt_str() is None
    assert hooks.conv_opt_str(None) is None
    assert hooks.conv_opt_str(x="s") == "s"
    cases = [
        (lambda: hooks.conv_str(), "conv_str() missing 1 required positional argument: 'x'"),
        (lambda: hooks.conv_str("a", "b"), "conv_str() takes 1 positional argument but 2 were given"),
        (lambda: hooks.conv_str(y="a"), "conv_str() got an unexpected keyword argument 'y'"),
        (lambda: hooks.conv_str("a", x="a"), "conv_str() got multiple values for argument 'x'"),
        (lambda: hooks.emit_log(1), "emit_log() missing 2 required positional arguments: 'target' and 'message'"),
        (lambda: hooks.conv_opt_str(1, 2), "conv_opt_str() takes from 0 to 1 positional arguments but 2 were given"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_borrow_guards_refuse_reentry():
    r = hooks.Reentrant()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        r.mutate(lambda s: s.mutate(lambda _: None))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        r.mutate(lambda s: s.calls)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        r.read(lambda s: s.mutate(lambda _: None))
    assert r.read(lambda s: s.read(lambda t: t.calls)) == 2  # shared borrows nest
    assert r.calls == 2  # each refused call left the flag as it was


def test_class_shape_rules():
    for cls in (hooks.Reentrant, hooks.Opaque):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    r = hooks.Reentrant()
    with pytest.raises(AttributeError):
        r.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(r)
    with pytest.raises(TypeError):
        hooks.Opaque()
    assert hooks.Opaque.__doc__ is None
    assert hooks.Reentrant.__text_signature__ == "(dummy=None)"
    assert hooks.Reentrant.__module__ == "vx_dodo_sdk._vx_dodo_sdk"
    assert hooks.Opaque.__module__ == "builtins"


@pytest.mark.parametrize("value, message", [
    ("s", "argument 'obj': 'str' object is not an instance of 'Reentrant'"),
    (None, "argument 'obj': 'None' is not an instance of 'Reentrant'"),
    (hooks.Opaque, "argument 'obj': 'type' object is not an instance of 'Reentrant'"),
])
def test_downcast_errors(value, message):
    assert hooks.take_reentrant(hooks.Reentrant()) == 0
    with pytest.raises(TypeError) as info:
        hooks.take_reentrant(value)
    assert str(info.value) == message


def test_panic_is_base_exception_not_exported():
    with pytest.raises(BaseException) as info:
        hooks.raise_panic("boom")
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "boom"
    assert type(info.value).__name__ == "PanicException"
    assert "PanicException" not in hooks.__all__


FAILING_DELIVERY_JOB = """
import asyncio, logging
import _vx_testhooks as hooks
records = []
class H(logging.Handler):
    def emit(self, r): records.append((r.name, r.levelno, r.getMessage()))
logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.INFO)
hooks.post_failing_python_job("cache insert failed")
hooks.post_failing_python_job("out of memory")
async def main():
    return await hooks.aw_value("int", 1, 5)
assert asyncio.run(main()) == 5, "the delivery thread goes on"
text = "A job handed to Python failed and was skipped: "
errors = lambda: [m for n, l, m in records if n == "vx_dodo_sdk.python.kit" and l == logging.ERROR]
# The reports reach logging through the delivery thread too, and may trail the awaitable's result.
import time
deadline = time.monotonic() + 20
while len(errors()) < 2 and time.monotonic() < deadline:
    time.sleep(0.01)
print(errors() == [text + "cache insert failed", text + "out of memory"])
"""


def test_throwing_delivery_job_is_reported_once_and_the_thread_goes_on():
    r = run_python(FAILING_DELIVERY_JOB)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["True"]


FIRST_RECORDS_AT_ONCE = """
import logging, os, time
tasks = set()
class Tasks(logging.Handler):
    def emit(self, record):
        tasks.add(record.getMessage().split()[1])
logging.getLogger("vx_dodo_sdk").setLevel(logging.INFO)
logging.getLogger("vx_dodo_sdk").addHandler(Tasks())
import _vx_testhooks as hooks
hooks.spawn_logging_tasks(6)  # the workers post their first records all at once
# Every task's records have reached Python: each delivery thread they were handed to has run.
deadline = time.monotonic() + 30
while len(tasks) < 6 and time.monotonic() < deadline:
    time.sleep(0.01)
names = [open("/proc/self/task/%s/comm" % t).read().strip() for t in os.listdir("/proc/self/task")]
print(names.count("vx-delivery"), flush=True)
os._exit(0)
"""


def test_threads_that_post_their_first_records_at_once_share_one_delivery_thread():
    # Two delivery threads would run handlers at once: a handler holding its own lock and waiting
    # for the app's, while a caller holding the app's runs the same handler, never returns.
    procs = [subprocess.Popen([sys.executable, "-c", FIRST_RECORDS_AT_ONCE], env=python_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(8)]
    counts = []
    for p in procs:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err[-2000:]
        counts.append(int(out))
    assert counts == [1] * len(procs)
