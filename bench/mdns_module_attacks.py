"""The discovery engine through the module under hostile input, inside a private network namespace:
`unshare -rn /usr/bin/python3 bench/mdns_module_attacks.py repeats|pile|exit_mid_flood` with the built
module on PYTHONPATH. "repeats": one announcement in six shapes (order, split), with and without the
cache-flush bit, 18 times: the callback must hear of the cap once. "pile": 2000 caps on one host;
mDNS-thread CPU per refreshing and per adding datagram, RSS, the scan replaced while datagrams wait.
"exit_mid_flood": the interpreter exits while datagrams pour in."""
import asyncio, os, socket, sys, threading, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))  # noqa: E402
import mdns_scenarios as sc
from mdns_scenarios import T, Flood, service_records, mdns_threads


def thread_cpu(tid):
    with open(f"/proc/self/task/{tid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])


async def repeats(m):
    from zeroconf import DNSAddress, DNSText, DNSService, DNSPointer, const
    loop = asyncio.get_running_loop()
    reports = []
    await m.mdns_start_scan_multi(lambda res: loop.call_soon_threadsafe(reports.append, (res.fullname, res.addr)))
    flood = Flood()
    for flush in (True, False):
        cls = const._CLASS_IN | (const._CLASS_UNIQUE if flush else 0)
        name = f"Cap {'F' if flush else 'N'}"
        host = f"cap-{'f' if flush else 'n'}.local."
        inst = f"{name}.{T}"
        recs = [DNSPointer(T, const._TYPE_PTR, const._CLASS_IN, 4500, inst),
                DNSService(inst, const._TYPE_SRV, cls, 120, 0, 0, 5000, host),
                DNSText(inst, const._TYPE_TXT, cls, 4500, b"\x04sn=1"),
                DNSAddress(host, const._TYPE_A, cls, 120, socket.inet_aton("10.0.0.3")),
                DNSAddress(host, const._TYPE_A, cls, 120, socket.inet_aton("10.0.0.7"))]
        shapes = [[recs], [recs[::-1]], [[r] for r in recs], [[r] for r in recs[::-1]], [recs[:4], recs[4:]],
                  [recs[4:], recs[:4]]]
        for rep in range(3):
            for shape in shapes:
                for part in shape:
                    await flood.announce(part)
                    await asyncio.sleep(0.004)
                await asyncio.sleep(1.2)
        got = [r for r in reports if r[0] == inst]
        print(f"repeats flush={flush}: {len(shapes) * 3} repetitions, reports {got}")
    await m.mdns_stop_scan()
    flood.close()


async def pile(m, n=2000):
    from zeroconf import DNSAddress, DNSService, DNSText, DNSPointer, const
    count = [0]
    def cb(res):
        count[0] += 1
    await m.mdns_start_scan_multi(cb)
    await asyncio.sleep(0.3)
    tid = mdns_threads()[0]
    flood = Flood()
    unique = const._CLASS_IN | const._CLASS_UNIQUE
    host = "pile.local."
    records = []
    for i in range(n):
        inst = f"Cap {i}.{T}"
        records += [DNSPointer(T, const._TYPE_PTR, const._CLASS_IN, 4500, inst),
                    DNSService(inst, const._TYPE_SRV, unique, 4500, 0, 0, 5000, host),
                    DNSText(inst, const._TYPE_TXT, unique, 4500, b"\x04sn=1")]
    await flood.announce(records)
    addr = lambda i, flush=True: DNSAddress(host, const._TYPE_A, unique if flush else const._CLASS_IN, 120,
                                            socket.inet_aton(f"10.9.{i >> 8}.{i & 255}"))
    await flood.announce([addr(0)])
    for _ in range(200):
        if count[0] >= n:
            break
        await asyncio.sleep(0.05)
    print(f"pile {n}: {count[0]} reports after the first address; RSS {rss_kb()} kB")
    c0, r0 = thread_cpu(tid), count[0]
    for _ in range(100):
        await flood.announce([addr(0)])
        await asyncio.sleep(0.002)
    await asyncio.sleep(0.5)
    c1 = thread_cpu(tid)
    print(f"  100 refreshes of the host's address: {(c1 - c0) / 100 * 1e3:.3f} ms mDNS-thread CPU each, "
          f"{count[0] - r0} reports")
    for i in range(1, 6):
        await flood.announce([addr(i, flush=False)])
        await asyncio.sleep(0.3)
    await asyncio.sleep(1)
    c2 = thread_cpu(tid)
    print(f"  5 new addresses: {(c2 - c1) / 5 * 1e3:.1f} ms mDNS-thread CPU each"
          f", {count[0] - r0} reports (five per cap the 4096-record cache holds); RSS {rss_kb()} kB")
    # The scan replaced while datagrams wait: stop and start while the flood goes on.
    t = asyncio.ensure_future(flood.announce([addr(i % 6, flush=False) for i in range(3000)]))
    for _ in range(5):
        await m.mdns_stop_scan()
        await m.mdns_start_scan_multi(cb)
        await asyncio.sleep(0.05)
    await t
    before = count[0]
    await asyncio.sleep(2)
    print(f"  scan replaced 5 times mid-flood: {count[0] - before} reports in the 2 s after, threads {len(mdns_threads())}")
    await m.mdns_stop_scan()
    flood.close()


async def exit_mid_flood(m):
    await m.mdns_start_scan_multi(lambda res: time.sleep(0.001))
    flood = Flood()
    records = []
    for i in range(300):
        records += service_records(T, f"Cap {i}", "pile.local.", "10.0.0.3")
    stop = threading.Event()

    def spam():
        while not stop.is_set():
            for j in range(0, len(records), 20):
                out = __import__("zeroconf").DNSOutgoing(0x8400)
                for r in records[j:j + 20]:
                    out.add_answer_at_time(r, 0)
                for p in out.packets():
                    flood.sock.sendto(p, ("224.0.0.251", 5353))
    threading.Thread(target=spam, daemon=True).start()
    await asyncio.sleep(float(os.environ.get("EXIT_AFTER", "0.5")))
    # return without stopping: the interpreter exits mid-flood


SCEN = {"repeats": repeats, "pile": pile, "exit_mid_flood": exit_mid_flood}

if __name__ == "__main__":
    sc.setup_namespace()
    import logging
    logging.basicConfig(level=logging.WARNING)
    import vx_dodo_sdk._vx_dodo_sdk as m
    asyncio.run(SCEN[sys.argv[1]](m))
    print("DONE", flush=True)
    if sys.argv[1] != "exit_mid_flood":
        os._exit(0)
