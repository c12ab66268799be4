#!/usr/bin/python3
"""Time to the first discovered cap: mdns_start_scan against python3-zeroconf's own browser.

Usage: PYTHONPATH=$BUILD/python /usr/bin/python3 bench/mdns_bench.py [runs]

Runs inside a private network namespace it makes itself (`unshare -n`, or `unshare -rn` without
root): lo up with multicast, 224.0.0.0/4 routed to it, one python3-zeroconf responder publishing
a cap on 127.0.0.1. Each measurement is a fresh process, so both sides start cold (sockets,
first query): ours from the call of mdns_start_scan() to its result; the reference from the
creation of its Zeroconf instance to the first service its browser resolves with an address.
Runs alternate between the two (20 each by default), a little over a second apart so that the
responder's one-second multicast rate limit treats both alike. Prints both medians and their
ratio (ours / reference); the target is at most 1.25.

Reading the numbers: our first query waits the 20-120 ms that continuous querying asks for, and a
QM query's shared PTR answer is multicast by the responder after its own 20-120 ms, so ours
lands around 70 + 70 ms. The reference browser as Debian ships it sends its first query at once
(its scheduler adds that random delay in seconds to a time in milliseconds) and asks QU, which
the responder answers at once; its time is a few milliseconds of local round trip.
"""
import statistics
import subprocess
import sys
import time

from mdns_netns import T, main, start_responder, stop_responder

OURS = """
import asyncio, os, time
import vx_dodo_sdk._vx_dodo_sdk as m
async def main():
    t = time.perf_counter()
    r = await m.mdns_start_scan()
    print(time.perf_counter() - t, flush=True)
    assert r == ("127.0.0.2", 5000), r
asyncio.run(main())
os._exit(0)
"""

REFERENCE = f"""
import asyncio, os, time
from zeroconf import IPVersion, ServiceStateChange
from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo, AsyncZeroconf
async def main():
    t = time.perf_counter()
    done = asyncio.get_running_loop().create_future()
    azc = AsyncZeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    async def resolve(name):
        info = AsyncServiceInfo("{T}", name)
        if await info.async_request(azc.zeroconf, 3000) and info.addresses and not done.done():
            done.set_result(time.perf_counter() - t)
    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            asyncio.ensure_future(resolve(name))
    browser = AsyncServiceBrowser(azc.zeroconf, ["{T}"], handlers=[on_change])
    print(await asyncio.wait_for(done, 30), flush=True)
    os._exit(0)
asyncio.run(main())
"""


def in_namespace(runs):
    responder = start_responder()

    def measure(code):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise SystemExit(f"a measurement failed:\n{out.stderr[-3000:]}")
        time.sleep(1.1)
        return float(out.stdout.strip().splitlines()[-1])

    ours, ref = [], []
    for i in range(runs):
        if i % 2 == 0:
            ours.append(measure(OURS))
            ref.append(measure(REFERENCE))
        else:
            ref.append(measure(REFERENCE))
            ours.append(measure(OURS))
    stop_responder(responder)
    mo, mr = statistics.median(ours), statistics.median(ref)
    print(f"runs: {runs} each, interleaved, each in a fresh process")
    print(f"mdns_start_scan, first result:        median {mo * 1e3:8.1f} ms  (min {min(ours) * 1e3:.1f}, max {max(ours) * 1e3:.1f})")
    print(f"zeroconf browser, first resolved:     median {mr * 1e3:8.1f} ms  (min {min(ref) * 1e3:.1f}, max {max(ref) * 1e3:.1f})")
    print(f"ratio ours / reference: {mo / mr:.2f} (target <= 1.25)")


if __name__ == "__main__":
    main(__file__, 20, in_namespace)
