"""The awaitable bridge, driven through the test companion."""
import asyncio
import gc
import time
import weakref

import pytest

import _vx_testhooks as hooks
from conftest import exit_faults, run_python


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize("args, expected", [
    (("int", 1, 4294967295), 4294967295),
    (("int", 0, 3), 3),
    (("unit", 1), ()),
    (("pair", 1, "name"), ("name", 7)),
])
def test_resolves(args, expected):
    async def main():
        return await hooks.aw_value(*args)
    assert run(main()) == expected


def test_errors_and_faults():
    async def main(kind, text=None):
        return await hooks.aw_value(kind, 1, text)
    with pytest.raises(RuntimeError, match="^Failed to send command to TCP server: boom$"):
        run(main("error", "Failed to send command to TCP server: boom"))
    with pytest.raises(BaseException, match="broken invariant") as info:
        run(main("panic"))
    assert not isinstance(info.value, Exception), "a fault is the panic exception, not an ordinary error"


def test_needs_a_running_loop_and_starts_work_at_call_time():
    with pytest.raises(RuntimeError, match="no running event loop"):
        hooks.aw_value("unit", 0)

    async def main():
        fut = hooks.aw_hold_mutex()
        # Not awaited yet: the work runs anyway.
        deadline = time.monotonic() + 20
        while not hooks.test_mutex_locked() and time.monotonic() < deadline:
            await asyncio.sleep(0.005)
        assert hooks.test_mutex_locked()
        fut.cancel()
        # The holder keeps the mutex for a minute unless the cancel releases it: a waiter gets it
        # long before that.
        await asyncio.wait_for(hooks.aw_lock_mutex(), 30)
        with pytest.raises(asyncio.CancelledError):
            await fut
    run(main())


ONLY_AWAITABLES = """
import asyncio, _vx_testhooks as hooks
async def main():
    return await hooks.aw_where()
assert asyncio.run(main()) == (True, True), "work and its spawns on the awaitable runtime"
assert not hooks.core_runtime_built(), "only awaitables used: no background runtime"
hooks.block_on_sleep(1)
assert hooks.core_runtime_built(), "the first blocking call builds it"
"""


def test_work_and_its_spawns_run_on_the_awaitable_runtime():
    # A fresh process: what other tests did must not have built the background runtime.
    r = run_python(ONLY_AWAITABLES, timeout=30)
    assert r.returncode == 0, r.stderr


def test_thousand_concurrent_awaitables():
    async def main():
        futs = [hooks.aw_value("int", i % 20, i) for i in range(1000)]
        return await asyncio.gather(*futs)
    assert run(main()) == list(range(1000))


def test_loop_closed_before_completion():
    loop = asyncio.new_event_loop()

    async def start():
        return hooks.aw_value("int", 50, 1)
    fut = loop.run_until_complete(start())
    loop.close()
    time.sleep(0.2)  # the result arrives for a closed loop: dropped, no crash
    assert not fut.done()


def test_cancel_after_result_and_result_after_cancel():
    async def main():
        a = hooks.aw_value("int", 0, 1)
        await asyncio.wait([a])
        a.cancel()  # already resolved: nothing to abort
        b = hooks.aw_value("int", 30, 2)
        b.cancel()
        await asyncio.sleep(0.1)
        return a.result(), b.cancelled()
    assert run(main()) == (1, True)


EXIT_WITH_PENDING = """
import asyncio, _vx_testhooks as hooks
async def main():
    futs = [hooks.aw_value("int", 5 + i % 40, i) for i in range(200)]
    futs.append(hooks.aw_hold_mutex())
    await asyncio.sleep(0.02)
    hooks.block_on_sleep(1)
loop = asyncio.new_event_loop()
loop.run_until_complete(main())
"""


EXIT_WHILE_CALLING_BACK = """
import time, _vx_testhooks as hooks
calls = []
hooks.python_calls_from_blocking_jobs(lambda: calls.append(sum(range(100))), 8)
deadline = time.monotonic() + 20
while not calls and time.monotonic() < deadline:
    time.sleep(0.001)
assert calls  # the jobs are calling back as the interpreter goes
"""


@pytest.mark.slow
@pytest.mark.parametrize("script", [EXIT_WITH_PENDING, EXIT_WHILE_CALLING_BACK], ids=["awaitables", "blocking-jobs"])
def test_process_exits_cleanly_with_work_in_flight(script):
    for _ in range(20):
        r = run_python(script, timeout=30)
        assert r.returncode == 0 and not exit_faults(r.stderr), r.stderr


FORKED_CHILD = """
import asyncio, os, sys, _vx_testhooks as hooks
async def main():
    return await hooks.aw_value("int", 1, 5)
assert asyncio.run(main()) == 5
pid = os.fork()
if pid == 0:
    code = 3
    try:
        asyncio.run(main())
        code = 2
    except BaseException as e:
        code = 0 if "after fork()" in str(e) else 4
    os._exit(code)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_forked_child_fails_fast():
    r = run_python(FORKED_CHILD, timeout=30)
    assert r.returncode == 0, r.stderr


def test_awaitables_abandoned_with_their_closed_loop_release_it():
    async def start():
        return hooks.aw_value("int", 20, 1)
    refs = []
    for _ in range(5):
        loop = asyncio.new_event_loop()
        fut = loop.run_until_complete(start())
        loop.close()
        refs.append((weakref.ref(loop), weakref.ref(fut)))
        del loop, fut
    # The results arrive for closed loops; after that nothing may keep loop or future alive.
    deadline = time.monotonic() + 10
    while any(r() is not None for pair in refs for r in pair) and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.02)
    assert [r() is None for pair in refs for r in pair] == [True] * 10
