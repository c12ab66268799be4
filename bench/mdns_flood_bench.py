#!/usr/bin/python3
"""Memory of discovery on a busy network: the RSS of a process browsing for caps while a flood of
records of other services arrives, against python3-zeroconf's own browser under the same flood.

Usage: PYTHONPATH=$BUILD/python /usr/bin/python3 bench/mdns_flood_bench.py [records]

Runs inside a private network namespace it makes itself (`unshare -n`, or `unshare -rn` without
root): lo up with multicast, 224.0.0.0/4 routed to it, one python3-zeroconf responder publishing a
cap on 127.0.0.1. Each browser runs in a fresh process: ours with mdns_start_scan_multi, the
reference with zeroconf's ServiceBrowser. Once it has found the cap, a sender process multicasts
the flood from 127.0.0.1:5353 (100,000 records by default: PTR, SRV, TXT and A of 25,000 services
of another type, encoded by python3-zeroconf, at a pace the receivers' socket buffers hold). The
browser samples its VmRSS every 20 ms and reports it before the flood, its peak during it and
after it, and how long it then takes to find the cap again. Prints both and the ratio of their
growth (ours / reference); ours should stay flat, as records that serve no browse are not kept.
"""
import subprocess
import sys
import time

from mdns_netns import T, main, start_responder, stop_responder

SAMPLER = """
import os, sys, threading, time
def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
peak = [0]
sampling = threading.Event()
def sample():
    while not sampling.wait(0.02):
        peak[0] = max(peak[0], rss_kb())
def flood_window():
    before = rss_kb()
    peak[0] = before
    threading.Thread(target=sample, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.readline()  # the flood is over
    sampling.set()
    return before, max(peak[0], rss_kb()), rss_kb()
"""

OURS = SAMPLER + """
import asyncio
import vx_dodo_sdk._vx_dodo_sdk as m
async def main():
    loop = asyncio.get_running_loop()
    found = asyncio.Event()
    await m.mdns_start_scan_multi(lambda res: loop.call_soon_threadsafe(found.set))
    await asyncio.wait_for(found.wait(), 30)
    before, peak, after = await loop.run_in_executor(None, flood_window)
    t = time.perf_counter()
    assert await asyncio.wait_for(m.mdns_start_scan(), 10) == ("127.0.0.2", 5000)
    print(before, peak, after, time.perf_counter() - t, flush=True)
    os._exit(0)
asyncio.run(main())
"""

REFERENCE = SAMPLER + f"""
import threading
from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf
zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
found = threading.Event()
def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        found.set()
browser = ServiceBrowser(zc, "{T}", handlers=[on_change])
assert found.wait(30)
before, peak, after = flood_window()
t = time.perf_counter()
info = ServiceInfo("{T}", "Bench Cap.{T}")
assert info.request(zc, 10000) and info.parsed_addresses() == ["127.0.0.2"]
print(before, peak, after, time.perf_counter() - t, flush=True)
os._exit(0)
"""

SENDER = """
import asyncio, socket, sys, time
from zeroconf import DNSAddress, DNSOutgoing, DNSPointer, DNSService, DNSText, const
services = int(sys.argv[1]) // 4
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
sock.bind(("127.0.0.1", 5353))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
unique = const._CLASS_IN | const._CLASS_UNIQUE
sent = 0
for start in range(0, services, 1000):
    out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
    for i in range(start, min(start + 1000, services)):
        inst = f"Printer {i}._printer._tcp.local."
        host = f"printer-{i}.local."
        out.add_answer_at_time(DNSPointer("_printer._tcp.local.", const._TYPE_PTR, const._CLASS_IN, 4500, inst), 0)
        out.add_answer_at_time(DNSService(inst, const._TYPE_SRV, unique, 120, 0, 0, 631, host), 0)
        out.add_answer_at_time(DNSText(inst, const._TYPE_TXT, unique, 4500, b"\\x04rp=x"), 0)
        out.add_answer_at_time(DNSAddress(host, const._TYPE_A, unique, 120, socket.inet_aton(f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}")), 0)
        sent += 4
    for packet in out.packets():
        sock.sendto(packet, ("224.0.0.251", 5353))
        time.sleep(0.002)
print(sent, flush=True)
"""


def in_namespace(records):
    responder = start_responder()

    def measure(code):
        browser = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True)
        if browser.stdout.readline().strip() != "ready":
            raise SystemExit(f"the browser did not find the cap (exit {browser.wait()})")
        started = time.perf_counter()
        sender = subprocess.run([sys.executable, "-c", SENDER, str(records)], capture_output=True, text=True,
                                timeout=600)
        if sender.returncode != 0:
            raise SystemExit(f"the sender failed:\n{sender.stderr[-3000:]}")
        took = time.perf_counter() - started
        browser.stdin.write("\n")
        browser.stdin.flush()
        line = browser.stdout.readline().split()
        if browser.wait(60) != 0 or len(line) != 4:
            raise SystemExit("the browser failed after the flood")
        before, peak, after = (int(x) for x in line[:3])
        return int(sender.stdout.strip()), took, before, peak, after, float(line[3])

    results = {"ours (mdns_start_scan_multi)": measure(OURS), "zeroconf ServiceBrowser": measure(REFERENCE)}
    stop_responder(responder)
    for name, (sent, took, before, peak, after, again) in results.items():
        print(f"{name:30s} {sent} records in {took:.1f} s: RSS before {before / 1024:7.1f} MiB, "
              f"peak {peak / 1024:7.1f} MiB (+{(peak - before) / 1024:.1f}), after {after / 1024:7.1f} MiB "
              f"(+{(after - before) / 1024:.1f}); cap found again in {again * 1e3:.0f} ms")
    ours, ref = results.values()
    print(f"ratio of peak growth, ours / reference: {max(ours[3] - ours[2], 1) / max(ref[3] - ref[2], 1):.3f}")


if __name__ == "__main__":
    main(__file__, 100_000, in_namespace)
