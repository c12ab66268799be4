"""DNS-SD discovery against python3-zeroconf responders, each scenario in a child process inside a
private network namespace (no multicast ever leaves the machine), plus the checks that need no
network."""
import asyncio
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import exit_faults, python_env, run_python

HERE = pathlib.Path(__file__).resolve().parent
UNSHARE = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]


@pytest.fixture(scope="session")
def netns():
    try:
        probe = subprocess.run(UNSHARE + ["ip", "link", "set", "lo", "up"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as e:
        pytest.skip(f"network namespaces not permitted: {e}")
    if probe.returncode != 0:
        pytest.skip(f"network namespaces not permitted: {probe.stderr.strip() or probe.returncode}")


def run_scenario(name, timeout=90, env=None):
    proc = subprocess.run(UNSHARE + [sys.executable, str(HERE / "mdns_scenarios.py"), name],
                          env={**python_env(), **(env or {})},
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0 and "SCENARIO OK" in proc.stdout and not exit_faults(proc.stderr), (
        f"exit {proc.returncode}\n--- stdout\n{proc.stdout[-3000:]}\n--- stderr\n{proc.stderr[-8000:]}")


@pytest.mark.parametrize("name", ["one_cap", "no_address_then_next", "serial_filter", "txt_keys", "multi_scan", "cap_moves",
                                  "repeated_announcement",
                                  "stop_semantics", "cancel_and_pinning", "daemon_failure", "ipv4_port_held",
                                  "ipv6_port_held",
                                  "exit_while_delivering", "unrelated_flood", "channel_overflow"])
def test_scenario(netns, name):
    if name == "daemon_failure" and os.environ.get("VX_SANITIZED"):
        # The scenario leaves the process without a free descriptor, and the sanitizers' check of
        # whether memory is readable needs one (a pipe): it then reports valid objects as bad.
        pytest.skip("the sanitizers need a free descriptor, which this scenario takes away")
    run_scenario(name)


def test_hang_guard(netns):
    # The scenario itself takes about 3 s; a hang never ends, so the limit leaves a busy machine room.
    run_scenario("hang_guard", timeout=60)


@pytest.mark.slow
@pytest.mark.parametrize("slow_statics", [False, True], ids=["statics-kept", "statics-destroyed-slowly"])
def test_exit_while_a_callback_sleeps_20_runs(netns, slow_statics):
    # The callbacks wake as the interpreter exits: their threads are ended as they take the
    # interpreter lock back, each with a result whose only reference is the caller's. With the
    # statics destroyed slowly, the discovery daemon and the runtimes must be quiet by then.
    failures = []
    for run in range(20):
        env = {"VX_WAKE_AT_EXIT": "1", "VX_CALLBACK_SLEEP": str(0.001 * (run % 10))}
        if slow_statics:
            env["VX_SLOW_STATICS_MS"] = "300"
        try:
            run_scenario("exit_while_delivering", env=env)
        except AssertionError as e:
            failures.append((run, str(e)[-1500:]))
    assert failures == []


@pytest.mark.slow
def test_pending_instances_keep_queries_small_and_the_cap_refreshed(netns):
    # Watches two and a half lifetimes of the cap's 4 s records.
    run_scenario("pending_instances")


def test_link_local_ipv6_behind_veth(netns):
    run_scenario("link_local_v6")


def test_no_constructor_and_argument_errors(sdk):
    with pytest.raises(TypeError):
        sdk.MdnsScanResult()
    assert sdk.MdnsScanResult.__doc__ is None
    assert [n for n in vars(sdk.MdnsScanResult) if not n.startswith("__")] == [
        "fullname", "hostname", "addr", "port", "sn", "model"]

    async def bad():
        with pytest.raises(TypeError) as e:
            sdk.mdns_start_scan(with_sn=5)
        assert str(e.value) == "argument 'with_sn': 'int' object cannot be converted to 'str'"
    asyncio.run(bad())


def test_import_alone_starts_no_daemon():
    r = run_python("import os, vx_dodo_sdk._vx_dodo_sdk\n"
                   "names = [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]\n"
                   "print('mDNS_daemon' in names)")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"
