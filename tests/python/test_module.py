"""Module start-up: registration, the version line, the logging bridge, exit behaviour, LogLevel."""
import textwrap

import pytest

from conftest import run_python


def test_module_shape(sdk):
    assert sdk.__file__.endswith("_vx_dodo_sdk.abi3.so")
    assert sdk.__doc__ == ""
    assert not hasattr(sdk, "__version__")
    assert sdk.__all__[0] == "LogLevel"
    assert len(sdk.__all__) == len(set(sdk.__all__))
    for name in sdk.__all__:
        obj = getattr(sdk, name)
        if callable(obj) and not isinstance(obj, type):
            assert obj.__module__ == "_vx_dodo_sdk" or obj.__module__ == sdk.__name__
    import vx_dodo_sdk
    assert vx_dodo_sdk.__all__ == sdk.__all__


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
records = []
class H(logging.Handler):
    def emit(self, r): records.append((r.name, r.levelno, r.getMessage()))
root = logging.getLogger(); root.addHandler(H()); root.setLevel(logging.NOTSET)
logging.getLogger("vx_dodo_sdk.tests.quiet").setLevel(logging.WARNING)
import _vx_testhooks as hooks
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
        assert out.returncode == 0, out.stderr[-2000:]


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
