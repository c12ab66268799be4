"""The type stub against the built module: stubtest, a syntax-tree cross-check of every signature
and docstring with what the module carries at run time, and mypy on small usage files."""
import ast
import os
import re
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, REPO, python_env
from test_api_audit import NAMES

PACKAGE = BUILD_DIR / "python" / "vx_dodo_sdk"
STUB = PACKAGE / "_vx_dodo_sdk.pyi"
CASES = REPO / "tests" / "python" / "typing_cases"

# Declared by the stub although the module never registers them, with their rows.
ABSENT_AT_RUN_TIME = {
    "TcpExitReason": ["Normal", "Disconnected", "Timeout", "ConnectionError"],
    "EEGCapModuleId": ["MCU", "BLE", "APP"],
    "DfuState": ["Idle", "Starting", "Transferring", "TransferFinished", "Rebooting", "Success", "Error"],
}
# Rows a stub cannot declare: reached with getattr(cls, "None").
KEYWORD_ROWS = {"LeadOffChip", "LeadOffFreq", "LeadOffCurrent"}


def _tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def _decorators(node):
    return {ast.unparse(d) for d in node.decorator_list}


def _is_enumeration(node):
    return any(isinstance(n, ast.FunctionDef) and n.name == "__int__" for n in node.body)


def _parameters(args, drop_first):
    """(name, kind, default source or None) of each parameter, leaving out self/cls."""
    positional = [(a, "positional-only") for a in args.posonlyargs] + [(a, "positional") for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [(a.arg, kind, None if d is None else ast.unparse(d)) for (a, kind), d in zip(positional, defaults)]
    if args.vararg:
        out.append((args.vararg.arg, "var-positional", None))
    out += [(a.arg, "keyword-only", None if d is None else ast.unparse(d))
            for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        out.append((args.kwarg.arg, "var-keyword", None))
    return out[1:] if drop_first else out


def _runtime_parameters(text_signature):
    """The same list from a runtime __text_signature__ such as "($self, fs=None, gain=None)"."""
    bound = re.match(r"\(\$\w+(, )?", text_signature)
    source = "(" + text_signature[bound.end():] if bound else text_signature
    node = ast.parse(f"def f{source}: pass").body[0]
    return _parameters(node.args, drop_first=False)


def _defaults_agree(runtime, stub):
    if runtime is None or stub is None:
        return runtime is stub
    if runtime == "...":  # the module shows some defaults only as "...": any stub default fits
        return True
    return stub != "..." and ast.literal_eval(runtime) == ast.literal_eval(stub)


def _check_signature(where, text_signature, stub_node, drop_first):
    runtime = _runtime_parameters(text_signature)
    stub = _parameters(stub_node.args, drop_first)
    assert [(n, k) for n, k, _ in stub] == [(n, k) for n, k, _ in runtime], where
    for (name, _, r), (_, _, s) in zip(runtime, stub):
        assert _defaults_agree(r, s), f"{where}: default of {name}: runtime {r}, stub {s}"


def test_the_build_puts_the_stub_and_the_marker_beside_the_module():
    assert (PACKAGE / "_vx_dodo_sdk.abi3.so").is_file()
    assert STUB.read_bytes() == (REPO / "python" / "vx_dodo_sdk" / "_vx_dodo_sdk.pyi").read_bytes()
    assert (PACKAGE / "py.typed").is_file()


def test_the_stub_declares_every_name_in_order():
    tree = _tree()
    declared_all = next(ast.literal_eval(n.value) for n in tree.body
                        if isinstance(n, ast.Assign) and ast.unparse(n.targets[0]) == "__all__")
    functions = [n.name for n in tree.body if isinstance(n, ast.FunctionDef)]
    classes = [n for n in tree.body if isinstance(n, ast.ClassDef)]
    enumerations = [c.name for c in classes if _is_enumeration(c)]
    assert len(functions) == 52
    assert len(classes) - len(enumerations) == 15 and len(enumerations) == 16
    assert set(ABSENT_AT_RUN_TIME) <= set(enumerations)
    declared = [n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))]
    assert declared[-3:] == list(ABSENT_AT_RUN_TIME)
    assert declared_all == declared[:-3] == NAMES
    for c in classes:
        assert "typing.final" in _decorators(c), c.name


def _declarations():
    return {n.name: n for n in _tree().body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}


@pytest.mark.parametrize("name", list(_declarations()))
def test_the_stub_matches_the_module(sdk, name):
    """Names, order, kinds and defaults of every parameter against the runtime text signatures,
    docstrings against the runtime docstrings, static and instance methods, getters and rows."""
    node = _declarations()[name]
    if name in ABSENT_AT_RUN_TIME:
        assert not hasattr(sdk, name)
    elif isinstance(node, ast.FunctionDef):
        fn = getattr(sdk, name)
        _check_signature(name, fn.__text_signature__, node, drop_first=False)
        assert ast.get_docstring(node) == fn.__doc__, name
    else:
        _check_class(getattr(sdk, name), node)


def _check_class(cls, node):
    name = node.name
    assert (ast.get_docstring(node) or "") == (cls.__doc__ or ""), name
    functions = [n for n in node.body if isinstance(n, ast.FunctionDef)]
    new = [f for f in functions if f.name == "__new__"]
    if new:
        _check_signature(f"{name}.__new__", cls.__text_signature__, new[0], drop_first=True)
    else:
        assert cls.__text_signature__ is None, name
        with pytest.raises(TypeError):
            cls()

    own = vars(cls)
    properties = [f.name for f in functions if "property" in _decorators(f)]
    methods = [f for f in functions if not f.name.startswith("__") and not _decorators(f) & {"property"}
               and not any(d.endswith(".setter") for d in _decorators(f))]
    rows = [ast.unparse(a.target) for a in node.body if isinstance(a, ast.AnnAssign)]
    runtime_rows = [k for k, v in own.items() if type(v) is cls]
    if name in KEYWORD_ROWS:
        assert runtime_rows[0] == "None"
        runtime_rows = runtime_rows[1:]
    assert rows == runtime_rows, name
    assert properties == [k for k, v in own.items() if type(v).__name__ == "getset_descriptor"], name
    assert [m.name for m in methods] == [k for k, v in own.items()
                                         if isinstance(v, staticmethod) or type(v).__name__ == "method_descriptor"]
    for method in methods:
        static = "staticmethod" in _decorators(method)
        assert isinstance(own[method.name], staticmethod) is static, f"{name}.{method.name}"
        runtime = getattr(cls, method.name)
        _check_signature(f"{name}.{method.name}", runtime.__text_signature__, method, drop_first=not static)
        assert ast.get_docstring(method) == runtime.__doc__, f"{name}.{method.name}"
    # A constructor whose parameters all have defaults: the stub's defaults are what it makes.
    if new and all(d is not None for _, _, d in _parameters(new[0].args, drop_first=True)):
        made = cls()
        for param, _, default in _parameters(new[0].args, drop_first=True):
            assert getattr(made, param) == ast.literal_eval(default), f"{name}.{param}"


def test_the_stub_shows_the_inlet_defaults_and_hides_the_keyword_rows():
    tree = _tree()
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    new = next(f for f in classes["LslInletConfig"].body if isinstance(f, ast.FunctionDef) and f.name == "__new__")
    assert [(a.arg, ast.unparse(a.annotation)) for a in new.args.args[1:]] == [
        ("stream_name", "typing.Optional[str]"), ("stream_type", "str"), ("resolve_timeout", "float")]
    assert [ast.unparse(d) for d in new.args.defaults] == ["None", "'Markers'", "5.0"]
    for name, rows in ABSENT_AT_RUN_TIME.items():
        assert [ast.unparse(a.target) for a in classes[name].body if isinstance(a, ast.AnnAssign)] == rows
    for name in KEYWORD_ROWS:
        assert 'getattr(%s, "None")' % name in STUB.read_text(encoding="utf-8")


@pytest.mark.skipif(bool(os.environ.get("VX_SANITIZED")), reason="the API is the same in every build; "
                    "the release run checks it")
def test_stubtest_passes_with_only_the_listed_differences():
    # Unused allowlist entries fail the run, so the list cannot outgrow the differences.
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vx_dodo_sdk._vx_dodo_sdk",
                          "--allowlist", str(REPO / "tests" / "stubtest_allowlist.txt")],
                         env=python_env(), cwd=BUILD_DIR, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout[-4000:] + out.stderr[-2000:]


def test_mypy_accepts_correct_uses_and_rejects_the_marked_lines():
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    env["MYPYPATH"] = str(BUILD_DIR / "python")
    files = [CASES / "accepted.py", CASES / "rejected.py", REPO / "examples" / "demo.py"]
    out = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir=/dev/null", "--check-untyped-defs",
                          "--no-error-summary", *map(str, files)],
                         env=env, cwd=REPO, capture_output=True, text=True, timeout=300)
    assert not out.stderr, out.stderr
    errors = {}
    for line in out.stdout.splitlines():
        m = re.match(r"(.+?):(\d+): error: ", line)
        assert m, line
        errors.setdefault(os.path.basename(m.group(1)), set()).add(int(m.group(2)))
    marked = {i for i, text in enumerate((CASES / "rejected.py").read_text().splitlines(), 1)
              if "# rejected" in text}
    assert errors.pop("rejected.py", set()) == marked, out.stdout
    assert errors == {}, out.stdout


def test_the_package_data_carries_the_stub_and_the_marker(tmp_path):
    # What setuptools copies into the wheel's package, without building the extension again.
    for name in ("pyproject.toml", "setup.py", "README.md"):
        (tmp_path / name).write_bytes((REPO / name).read_bytes())
    package = tmp_path / "python" / "vx_dodo_sdk"
    package.mkdir(parents=True)
    for source in (REPO / "python" / "vx_dodo_sdk").iterdir():
        (package / source.name).write_bytes(source.read_bytes())
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run([sys.executable, "setup.py", "-q", "build_py", "-d", str(tmp_path / "out")],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    built = {p.name for p in (tmp_path / "out" / "vx_dodo_sdk").iterdir()}
    assert {"__init__.py", "_vx_dodo_sdk.pyi", "py.typed"} <= built
