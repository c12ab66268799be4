"""DNS-SD discovery scenarios, each run in a child process inside a private network namespace.

Run as `python3 mdns_scenarios.py NAME` by test_mdns.py through `unshare -n`: the child brings
lo up with multicast, routes 224.0.0.0/4 to it, starts python3-zeroconf responders on 127.0.0.1
and drives the module. Nothing here may run in the host's namespace: the first thing the child
does is to check that it sees no interface but lo.
"""
import asyncio
import atexit
import errno
import logging
import os
import socket
import subprocess
import sys
import threading
import time

T = "_veltaro-eeg._tcp.local."
LOG = []  # (logger, level, message)


class Capture(logging.Handler):
    def emit(self, record):
        LOG.append((record.name, record.levelname, record.getMessage()))


def setup_namespace():
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    names = [line.split(":")[1].strip().split("@")[0] for line in links.splitlines()]
    if names != ["lo"]:
        raise SystemExit(f"refusing to run outside a private network namespace (links: {names})")
    subprocess.run("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo", shell=True, check=True)


def messages(level=None, logger="vx_dodo_sdk.utils.mdns"):
    return [m for (n, lv, m) in LOG if n == logger and (level is None or lv == level)]


async def wait_for_log(text, timeout=10.0, logger="vx_dodo_sdk.utils.mdns", count=1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if sum(text in m for m in messages(logger=logger)) >= count:
            return
        await asyncio.sleep(0.02)
    raise AssertionError(f"no {count} log lines containing {text!r}; got {messages(logger=logger)}")


class Responders:
    """python3-zeroconf publishing caps on lo."""

    def __init__(self):
        from zeroconf import IPVersion
        from zeroconf.asyncio import AsyncZeroconf
        self.zc = AsyncZeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
        self.infos = {}
        self.announcing = {}

    async def add(self, name, props, addr="127.0.0.2", port=5000, host=None, host_ttl=None):
        """host_ttl: the TTL of the cap's SRV and address records (its PTR and TXT keep 75 minutes)."""
        from zeroconf import ServiceInfo
        ttls = {"host_ttl": host_ttl} if host_ttl else {}
        info = ServiceInfo(T, f"{name}.{T}", port=port, properties=props,
                           server=host or f"{name.lower().replace(' ', '-')}.local.",
                           addresses=[socket.inet_aton(addr)] if addr else [], **ttls)
        self.infos[name] = info
        # Answers start at once; the announcements go on in this task.
        self.announcing[name] = await self.zc.async_register_service(info, cooperating_responders=True)

    async def move(self, name, addr):
        """The cap's new address, announced with the cache-flush bit like its first one."""
        info = self.infos[name]
        info.addresses = [socket.inet_aton(addr)]
        self.announcing[name] = await self.zc.async_update_service(info)

    async def remove(self, name):
        # An announcement still to go after the goodbye would bring the cap back.
        await self.announcing.pop(name)
        await (await self.zc.async_unregister_service(self.infos.pop(name)))

    async def close(self):
        await self.zc.async_close()


class Flood:
    """Unsolicited responses from 127.0.0.1:5353 on lo, encoded by python3-zeroconf, for records
    that no responder of ours could publish in such numbers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind(("127.0.0.1", 5353))  # a unicast address: the group's traffic never queues here
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)

    async def announce(self, records):
        from zeroconf import DNSOutgoing, const
        out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
        for r in records:
            out.add_answer_at_time(r, 0)
        for packet in out.packets():
            self.sock.sendto(packet, ("224.0.0.251", 5353))
            # A pace the receiver's socket buffer can hold, not a wait for anything.
            await asyncio.sleep(0.001)

    def close(self):
        self.sock.close()


def service_records(type_, name, host, addr, port=5000, txt=b"\x04rp=x"):
    """PTR, SRV, TXT and A of one service instance, as python3-zeroconf builds them."""
    from zeroconf import DNSAddress, DNSPointer, DNSService, DNSText, const
    inst = f"{name}.{type_}"
    unique = const._CLASS_IN | const._CLASS_UNIQUE
    return [DNSPointer(type_, const._TYPE_PTR, const._CLASS_IN, 4500, inst),
            DNSService(inst, const._TYPE_SRV, unique, 120, 0, 0, port, host),
            DNSText(inst, const._TYPE_TXT, unique, 4500, txt),
            DNSAddress(host, const._TYPE_A, unique, 120, socket.inet_aton(addr))]


class GroupCapture:
    """Every datagram sent to the mDNS group on lo, with its arrival time, read by a thread."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("0.0.0.0", 5353))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton("224.0.0.251") + socket.inet_aton("127.0.0.1"))
        self.sock.settimeout(0.1)
        self.datagrams = []  # (monotonic time, bytes)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                data, _ = self.sock.recvfrom(1 << 16)
            except socket.timeout:
                continue
            self.datagrams.append((time.monotonic(), data))

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()
        return self.datagrams


def mdns_threads():
    out = []
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm") as f:
            if f.read().strip() == "mDNS_daemon":
                out.append(tid)
    return out


# ---- scenarios -------------------------------------------------------------------------------

async def one_cap(m):
    """One cap: its plain address and port; the daemon thread exists only once discovery ran."""
    assert mdns_threads() == [], "the daemon started at import"
    r = Responders()
    await r.add("Cap A", {b"sn": b"A1", b"model": b"M"}, addr="127.0.0.2", port=5001)
    result = await asyncio.wait_for(m.mdns_start_scan(), 10)
    assert result == ("127.0.0.2", 5001), result
    assert len(mdns_threads()) == 1
    info = messages("INFO")
    assert info[0] == "Starting mdns scan", info
    assert "Resolved Address: 127.0.0.2" in info, info
    assert "SN: A1" not in info  # no filter: the TXT values are not looked at
    await r.close()


async def no_address_then_next(m):
    """A cap without address is skipped with a Warn; the next cap is accepted."""
    r = Responders()
    await r.add("Bare", {b"sn": b"B"}, addr=None)
    scan = asyncio.ensure_future(m.mdns_start_scan())
    await wait_for_log(f"No address found for service: Bare.{T}", timeout=10)
    assert not scan.done()
    await r.add("Cap B", {b"sn": b"B2"}, addr="127.0.0.3", port=5003)
    assert await asyncio.wait_for(scan, 10) == ("127.0.0.3", 5003)
    await r.close()


async def serial_filter(m):
    """with_sn: exact, case-sensitive; a cap without "sn" passes; value-less "sn" equals only ""."""
    r = Responders()
    await r.add("Cap A", {b"sn": b"A", b"model": b"MA"}, addr="127.0.0.2", port=5002)
    await r.add("Cap LowX", {b"sn": b"x"}, addr="127.0.0.4", port=5004)
    scan = asyncio.ensure_future(m.mdns_start_scan(with_sn="X"))
    await wait_for_log("SN: A")
    await wait_for_log("SN: x")  # seen and skipped: the comparison keeps case
    assert "Model: MA" in messages("INFO")
    assert not scan.done()
    await r.add("Cap X", {b"sn": b"X"}, addr="127.0.0.3", port=5003)
    assert await asyncio.wait_for(scan, 10) == ("127.0.0.3", 5003)
    await r.remove("Cap X")
    await r.add("Cap V", {b"sn": None}, addr="127.0.0.5", port=5005)
    assert await asyncio.wait_for(m.mdns_start_scan(with_sn=""), 10) == ("127.0.0.5", 5005)
    await r.add("Cap Nosn", {b"model": b"N"}, addr="127.0.0.6", port=5006)
    assert await asyncio.wait_for(m.mdns_start_scan(with_sn="nothing-like-it"), 10) == ("127.0.0.6", 5006)
    await r.close()


async def txt_keys(m):
    """Keys "SN"/"Model" are found like "sn"/"model"; a non-UTF-8 value reads as ""."""
    r = Responders()
    await r.add("Upper", {b"SN": b"K1", b"Model": b"MM"}, addr="127.0.0.2", port=5002)
    await r.add("Binary", {b"sn": b"\xff\xfe", b"model": b"ok"}, addr="127.0.0.3", port=5003)
    assert await asyncio.wait_for(m.mdns_start_scan(with_sn="K1"), 10) == ("127.0.0.2", 5002)
    got = {}
    done = asyncio.Event()
    loop = asyncio.get_running_loop()

    def cb(res):
        got[res.fullname] = (res.sn, res.model)
        if len(got) == 2:
            loop.call_soon_threadsafe(done.set)

    await m.mdns_start_scan_multi(cb)
    await asyncio.wait_for(done.wait(), 10)
    assert got == {f"Upper.{T}": ("K1", "MM"), f"Binary.{T}": ("", "ok")}, got
    assert await asyncio.wait_for(m.mdns_start_scan(with_sn=""), 10) == ("127.0.0.3", 5003)
    await m.mdns_stop_scan()
    await r.close()


async def multi_scan(m):
    """Fields of MdnsScanResult, a raising callback, replacing the callback, stop and goodbye."""
    r = Responders()
    loop = asyncio.get_running_loop()
    calls = []
    seen = asyncio.Queue()

    def raising(res):
        calls.append(("raising", res.fullname))
        loop.call_soon_threadsafe(seen.put_nowait, res)
        raise ValueError("boom")

    assert await m.mdns_start_scan_multi(raising) == ()
    await r.add("Cap A", {b"sn": b"A1", b"model": b"M1"}, addr="127.0.0.2", port=5002, host="cap-a.local.")
    res = await asyncio.wait_for(seen.get(), 10)
    assert (res.fullname, res.hostname, res.addr, res.port, res.sn, res.model) == (
        f"Cap A.{T}", "cap-a.local.", "127.0.0.2", 5002, "A1", "M1")
    # Read-only attributes, each read a fresh copy; no constructor, no doc, no methods.
    for attr in ("fullname", "hostname", "addr", "port", "sn", "model"):
        try:
            setattr(res, attr, "x")
        except AttributeError:
            pass
        else:
            raise AssertionError(f"{attr} is writable")
    assert res.fullname == res.fullname and res.fullname is not res.fullname
    cls = type(res)
    assert cls is m.MdnsScanResult and cls.__module__ == "builtins" and cls.__doc__ is None
    await wait_for_log("Error in Python mdns callback:", logger="vx_dodo_sdk.python.eeg_cap.py_mod_eeg_cap")
    err = messages("ERROR", logger="vx_dodo_sdk.python.eeg_cap.py_mod_eeg_cap")[0]
    assert "ValueError" in err and "boom" in err and "Traceback" in err, err

    # The next cap still reaches the (raising) callback: the loop went on.
    await r.add("Cap B", {b"sn": b"B1"}, addr="127.0.0.3", port=5003)
    assert (await asyncio.wait_for(seen.get(), 10)).fullname == f"Cap B.{T}"

    # Replacing the callback while the loop runs: the running loop reports to the new one.
    def second(res):
        calls.append(("second", res.fullname))
        loop.call_soon_threadsafe(seen.put_nowait, res)

    await m.mdns_start_scan_multi(second)
    n_before = len(calls)
    await r.add("Cap C", {b"sn": b"C1"}, addr="127.0.0.4", port=5004)
    while True:
        got = await asyncio.wait_for(seen.get(), 10)
        if got.fullname == f"Cap C.{T}":
            break
    assert all(who == "second" for who, _ in calls[n_before:]), calls

    # Goodbye: the loops see the cap removed.
    await r.remove("Cap C")
    await wait_for_log("ServiceRemoved", timeout=5)

    # Stop: every loop logs its end in order; later caps reach no callback.
    LOG.clear()
    assert await m.mdns_stop_scan() == ()
    await wait_for_log("mdns scan stopped", count=2)  # both loops
    info = messages("INFO")
    assert info[:1] == ["Stopping mdns scan"], info
    assert messages("DEBUG")[0] == "Clearing mdns scan result callback"
    # Two loops ran; each says, in order, SearchStopped, Receiver disconnected, mdns scan stopped.
    tail = [x for x in info if x in ("SearchStopped", "Receiver disconnected", "mdns scan stopped")]
    assert sorted(tail) == sorted(["SearchStopped", "Receiver disconnected", "mdns scan stopped"] * 2), info
    assert tail.index("SearchStopped") < tail.index("Receiver disconnected") < tail.index("mdns scan stopped")
    n = len(calls)
    await r.add("Cap D", {b"sn": b"D1"}, addr="127.0.0.5", port=5005)
    await asyncio.sleep(1.5)
    assert len(calls) == n, calls[n:]
    await r.close()


async def cap_moves(m):
    """A cap that moves less than a second after it last announced its old (numerically lower)
    address: the multi-scan reports the new address, and so does a one-shot scan right after."""
    r = Responders()
    loop = asyncio.get_running_loop()
    reports = asyncio.Queue()
    await m.mdns_start_scan_multi(lambda res: loop.call_soon_threadsafe(reports.put_nowait, res.addr))
    await r.add("Cap A", {b"sn": b"A1"}, addr="127.0.0.2", port=5002)
    assert await asyncio.wait_for(reports.get(), 10) == "127.0.0.2"
    await r.announcing["Cap A"]  # the old address's last announcement has just gone out
    await r.move("Cap A", "127.0.0.9")
    await wait_for_log("Resolved Address: 127.0.0.9")
    assert await asyncio.wait_for(m.mdns_start_scan(), 10) == ("127.0.0.9", 5002)
    assert await asyncio.wait_for(reports.get(), 10) == "127.0.0.9"
    await m.mdns_stop_scan()
    await r.close()


async def repeated_announcement(m):
    """A cap answering on two interfaces, each address in a datagram of its own 4 ms after the
    other: the callback hears of the second address once, and three repetitions of the same pair
    report nothing new."""
    from zeroconf import DNSAddress, const
    loop = asyncio.get_running_loop()
    reports = []
    await m.mdns_start_scan_multi(lambda res: loop.call_soon_threadsafe(reports.append, res.addr))
    flood = Flood()
    host = "cap-r.local."
    second = DNSAddress(host, const._TYPE_A, const._CLASS_IN | const._CLASS_UNIQUE, 120, socket.inet_aton("10.0.0.7"))
    for _ in range(4):
        await flood.announce(service_records(T, "Cap R", host, "10.0.0.3"))
        await asyncio.sleep(0.004)
        await flood.announce([second])
        await asyncio.sleep(1.3)  # past the second after which a cache-flush record outdates the other
    assert reports == ["10.0.0.3", "10.0.0.7"], reports
    assert await m.mdns_stop_scan() == ()
    flood.close()


async def stop_semantics(m):
    """Stop with nothing running resolves to (); a stop fails a pending scan with the exact text."""
    assert await m.mdns_stop_scan() == ()
    assert [x for x in messages() if True] == ["Stopping mdns scan", "Clearing mdns scan result callback"], messages()
    LOG.clear()
    scan = asyncio.ensure_future(m.mdns_start_scan(with_sn="never"))
    await wait_for_log("SearchStarted")
    assert await m.mdns_stop_scan() == ()
    try:
        await asyncio.wait_for(scan, 5)
    except RuntimeError as e:
        assert str(e) == "Failed to scan for mDNS service: No service found", e
    else:
        raise AssertionError("the scan did not fail")
    info = messages("INFO")
    assert info[-2:] == ["SearchStopped", "Receiver disconnected"], info
    assert not messages("WARNING")


async def cancel_and_pinning(m):
    """Cancelled scans end their wait at once; 3N cancelled scans and 3N loops pin no worker."""
    n = os.cpu_count() or 1
    scans = [asyncio.ensure_future(m.mdns_start_scan(with_sn="never")) for _ in range(3 * n)]
    for _ in range(3 * n):
        await m.mdns_start_scan_multi(lambda res: None)
    await asyncio.sleep(0.3)
    for s in scans:
        s.cancel()
    await asyncio.gather(*scans, return_exceptions=True)
    wait_timed_out = asyncio.ensure_future(asyncio.wait_for(m.mdns_start_scan(with_sn="never"), 0.3))
    try:
        await wait_timed_out
    except asyncio.TimeoutError:
        pass
    # An unrelated awaitable still completes: every worker is free.
    import _vx_testhooks as hooks
    assert await asyncio.wait_for(hooks.aw_value("int", 10, 5), 5) == 5
    r = Responders()
    await r.add("Cap A", {b"sn": b"A1"}, addr="127.0.0.2", port=5002)
    assert await asyncio.wait_for(m.mdns_start_scan(with_sn="A1"), 10) == ("127.0.0.2", 5002)
    await m.mdns_stop_scan()
    await wait_for_log("mdns scan stopped")
    await r.close()


async def hang_guard(m):
    """mdns_start_scan_multi called again and again while a slow callback receives results."""
    r = Responders()
    for i in range(4):
        await r.add(f"Cap {i}", {b"sn": f"S{i}".encode()}, addr=f"127.0.0.{i + 2}", port=5000 + i)
    got = []

    def slow(res):
        got.append(res.fullname)
        time.sleep(0.05)

    end = time.monotonic() + 3
    while time.monotonic() < end:
        await m.mdns_start_scan_multi(slow)
        await asyncio.sleep(0.05)
    assert got, "no result reached the callback"
    assert await asyncio.wait_for(m.mdns_stop_scan(), 5) == ()
    await r.close()


async def link_local_v6(m):
    """A responder in a second namespace behind a veth pair, with only a link-local address. The
    browse starts before veth0 is up: the daemon finds the interface on its own and asks again."""
    peer = os.environ["VX_VETH_PEER"]
    got = asyncio.Queue()
    loop = asyncio.get_running_loop()
    await m.mdns_start_scan_multi(lambda res: loop.call_soon_threadsafe(got.put_nowait, res))
    await asyncio.sleep(0.3)
    subprocess.run("ip link set veth0 up", shell=True, check=True)
    res = await asyncio.wait_for(got.get(), 15)
    assert res.addr == f"{peer}%veth0", (res.addr, peer)
    assert await asyncio.wait_for(m.mdns_start_scan(), 10) == (peer, 5077)
    await m.mdns_stop_scan()


async def daemon_failure(m):
    """A daemon that cannot be created stays failed: scans raise, loops log, stops warn."""
    import resource

    import _vx_testhooks as hooks
    await hooks.aw_value("unit", 0)  # the awaitable runtime, built while descriptors remain
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    lowest_free = os.dup(0)
    os.close(lowest_free)
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free, hard))  # no new descriptor at all
    try:
        await asyncio.wait_for(m.mdns_start_scan(), 5)
    except RuntimeError as e:
        first = str(e)
    else:
        raise AssertionError("the scan did not fail")
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert first.startswith("Failed to scan for mDNS service: no mDNS socket: IPv4 socket: "), first
    try:
        await asyncio.wait_for(m.mdns_start_scan(), 5)
    except RuntimeError as e:
        assert str(e) == first, (str(e), first)  # the same cause, though descriptors are back
    assert await m.mdns_stop_scan() == ()
    cause = first[len("Failed to scan for mDNS service: "):]
    await wait_for_log(f"Failed to stop browsing: {cause}")
    assert await m.mdns_start_scan_multi(lambda res: None) == ()
    await wait_for_log(first)  # the loop's own record, from its runtime thread
    assert first in messages("ERROR"), messages()
    assert mdns_threads() == []


def hold_port(family):
    """The mDNS port taken the way a program that does not share it takes it."""
    s = socket.socket(family, socket.SOCK_DGRAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", 5353))
    return s


async def ipv4_port_held(m):
    """Another program holds 0.0.0.0:5353: the first scan fails with the system's reason, and so
    does every later one, even once the port is free and a cap announces itself."""
    held = hold_port(socket.AF_INET)
    try:
        await asyncio.wait_for(m.mdns_start_scan(), 10)
    except RuntimeError as e:
        first = str(e)
    else:
        raise AssertionError("the scan did not fail")
    assert first == f"Failed to scan for mDNS service: no mDNS socket: IPv4 bind: {os.strerror(errno.EADDRINUSE)}", first
    held.close()
    r = Responders()
    await r.add("Cap A", {b"sn": b"A1"}, addr="127.0.0.2", port=5002)
    try:
        await asyncio.wait_for(m.mdns_start_scan(), 10)
    except RuntimeError as e:
        assert str(e) == first, (str(e), first)
    else:
        raise AssertionError("the second scan did not fail")
    assert mdns_threads() == []
    await r.close()


async def ipv6_port_held(m):
    """Another program holds [::]:5353 (or the host has no IPv6): a Warning says so, and caps are
    found over IPv4."""
    try:
        held, reason = hold_port(socket.AF_INET6), os.strerror(errno.EADDRINUSE)
    except OSError as e:  # no IPv6 here: the daemon's socket is refused the same way
        held, reason = None, os.strerror(e.errno)
    r = Responders()
    await r.add("Cap A", {b"sn": b"A1"}, addr="127.0.0.2", port=5002)
    assert await asyncio.wait_for(m.mdns_start_scan(), 10) == ("127.0.0.2", 5002)
    await wait_for_log("IPv6", logger="vx_dodo_sdk.utils.mdns_daemon")
    warns = messages("WARNING", logger="vx_dodo_sdk.utils.mdns_daemon")
    assert len(warns) == 1 and reason in warns[0], warns
    if held:
        held.close()
    await r.close()


async def exit_while_delivering(m):
    """The interpreter exits normally while loops run and a slow callback is being called."""
    if os.environ.get("VX_SLOW_STATICS_MS"):
        # exit() then sits with the module's statics destroyed: the daemon and the runtimes must
        # be quiet by then.
        import _vx_testhooks as hooks
        hooks.slow_static_destruction(int(os.environ["VX_SLOW_STATICS_MS"]))
    r = Responders()
    for i in range(3):
        await r.add(f"Cap {i}", {b"sn": f"S{i}".encode()}, addr=f"127.0.0.{i + 2}", port=5000 + i)
    first = threading.Event()

    delay = float(os.environ.get("VX_CALLBACK_SLEEP", "0.2"))
    exiting = threading.Event()
    atexit.register(exiting.set)

    def slow(res):
        del res  # the result's last reference is then the caller's own
        first.set()
        if os.environ.get("VX_WAKE_AT_EXIT"):
            exiting.wait()
        time.sleep(delay)

    for _ in range(3):
        await m.mdns_start_scan_multi(slow)
    while not first.is_set():
        await asyncio.sleep(0.01)
    # Return without stopping: main() then leaves through normal interpreter finalisation.


async def unrelated_flood(m):
    """5000 records of other services on the network, announced before a cap is looked for: the
    cap is still found within 2 s."""
    r = Responders()
    await r.add("Cap A", {b"sn": b"A1"}, addr="127.0.0.2", port=5002)
    await r.announcing["Cap A"]  # the cap's records now come only as answers to our queries
    assert await m.mdns_stop_scan() == ()  # the daemon listens from here on
    flood = Flood()
    records = []
    for i in range(1250):
        records += service_records("_printer._tcp.local.", f"Printer {i}", f"printer-{i}.local.",
                                   f"10.1.{i // 250}.{i % 250}", port=631)
    assert len(records) == 5000
    await flood.announce(records)
    start = time.monotonic()
    result = await asyncio.wait_for(m.mdns_start_scan(), 10)
    elapsed = time.monotonic() - start
    assert result == ("127.0.0.2", 5002), result
    assert elapsed < 2.0, elapsed
    flood.close()
    await r.close()


async def channel_overflow(m):
    """A multi-scan whose callback stalls while 700 instances arrive: its event channel (1024)
    overflows, and a cap announced then is reported within 3 s of the callback going on."""
    loop = asyncio.get_running_loop()
    stalled = threading.Event()
    release = threading.Event()
    reported = asyncio.Queue()

    def cb(res):
        stalled.set()
        release.wait()
        loop.call_soon_threadsafe(reported.put_nowait, res.fullname)

    assert await m.mdns_start_scan_multi(cb) == ()
    flood = Flood()
    records = []
    for i in range(700):  # a found and a resolved event each
        records += service_records(T, f"Busy {i}", f"busy-{i}.local.", f"10.2.{i // 250}.{i % 250}")
    await flood.announce(records)
    await wait_for_log("browse channel of", logger="vx_dodo_sdk.utils.mdns_querier")
    assert stalled.is_set()
    r = Responders()
    await r.add("Cap A", {b"sn": b"A1"}, addr="127.0.0.2", port=5002)
    await r.announcing["Cap A"]  # every announcement has gone out while the channel was full
    release.set()
    start = time.monotonic()
    while True:
        left = 3.0 - (time.monotonic() - start)
        assert left > 0, "the cap was not reported within 3 s"
        if await asyncio.wait_for(reported.get(), left) == f"Cap A.{T}":
            break
    assert await m.mdns_stop_scan() == ()
    flood.close()
    await r.close()


async def pending_instances(m):
    """3000 instances that never answer their follow-ups, beside a cap whose SRV and address
    records live 4 s: no query datagram is larger than a 1500-byte MTU takes whole, every pending
    instance is asked for, a known-answer list runs on in truncated-flagged datagrams, and the
    cap's records are refreshed in time, so it never leaves. (Its PTR keeps the usual TTL: one of
    4 s would ask for the type's 3000 known answers every 3 s, which the querier spaces out.)"""
    from zeroconf import DNSIncoming, DNSPointer, const
    ttl = 4
    capture = GroupCapture()
    r = Responders()
    await r.add("Cap A", {b"sn": b"A1"}, addr="127.0.0.2", port=5002, host_ttl=ttl)
    loop = asyncio.get_running_loop()
    found = asyncio.Event()
    await m.mdns_start_scan_multi(lambda res: loop.call_soon_threadsafe(found.set))
    await asyncio.wait_for(found.wait(), 10)
    flood = Flood()
    pending = [f"P{i:04d}.{T}" for i in range(3000)]
    await flood.announce([DNSPointer(T, const._TYPE_PTR, const._CLASS_IN, 4500, name) for name in pending])
    flooded = time.monotonic()
    await asyncio.sleep(2.5 * ttl)  # the span watched: two and a half lifetimes of the cap's records
    datagrams = capture.stop()
    assert await m.mdns_stop_scan() == ()

    queries = [(t, d) for t, d in datagrams if not DNSIncoming(d).is_response()]
    sizes = [len(d) for _, d in queries]
    assert max(sizes) <= 1452, sorted(sizes)[-5:]
    asked = {q.name.lower() for _, d in queries for q in DNSIncoming(d).questions}
    missing = [n for n in pending if n.lower() not in asked]
    assert not missing, (len(missing), missing[:5])
    continued = [d for _, d in queries if DNSIncoming(d).flags & const._FLAGS_TC or not DNSIncoming(d).questions]
    assert continued, "no known-answer list ran on past one datagram"
    # The responder answered the cap's SRV again and again after the flood.
    srv_answers = [t for t, d in datagrams if t > flooded and DNSIncoming(d).is_response()
                   and any(a.type == const._TYPE_SRV and a.name == f"Cap A.{T}" for a in DNSIncoming(d).answers)]
    assert len(srv_answers) >= 2 and srv_answers[-1] - srv_answers[0] >= ttl / 2, srv_answers
    assert not [x for x in messages() if "ServiceRemoved" in x or "No address found" in x], messages()
    flood.close()
    await r.close()


SCENARIOS = {f.__name__: f for f in (exit_while_delivering, daemon_failure, one_cap, no_address_then_next, serial_filter, txt_keys, multi_scan, cap_moves,
                                      repeated_announcement,
                                      stop_semantics, cancel_and_pinning, hang_guard, link_local_v6,
                                      ipv4_port_held, ipv6_port_held,
                                      unrelated_flood, channel_overflow, pending_instances)}


def setup_veth_peer():
    """veth0 here (left down at the end), veth1 in a second namespace whose responder has only a link-local
    address."""
    setup_namespace()
    sh = lambda cmd: subprocess.run(cmd, shell=True, check=True)
    sh("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0")
    sh("ip link add veth0 type veth peer name veth1")
    here = os.path.dirname(os.path.abspath(__file__))
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    peer = subprocess.Popen(unshare + [sys.executable, os.path.join(here, "mdns_v6_responder.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert peer.stdout.readline().strip() == "in-namespace"
    sh(f"ip link set veth1 netns {peer.pid}")
    peer.stdin.write("moved\n")
    peer.stdin.flush()
    # The peer's link-local address needs a carrier: veth0 goes up until the peer has it.
    sh("sysctl -qw net.ipv6.conf.veth0.accept_dad=0 && ip link set veth0 up")
    addr = peer.stdout.readline().strip()
    assert addr.startswith("fe80::"), addr
    sh("ip link set veth0 down")
    os.environ["VX_VETH_PEER"] = addr
    return peer


def main():
    name = sys.argv[1]
    if name == "link_local_v6":
        peer = setup_veth_peer()  # noqa: F841 (kept: its stdin holds the responder open)
    else:
        setup_namespace()
    logging.basicConfig(level=logging.DEBUG)
    logging.getLogger().addHandler(Capture())
    logging.getLogger("zeroconf").setLevel(logging.WARNING)
    logging.getLogger("asyncio").setLevel(logging.WARNING)
    import vx_dodo_sdk._vx_dodo_sdk as m
    asyncio.run(asyncio.wait_for(SCENARIOS[name](m), 60))
    print("SCENARIO OK")
    sys.stdout.flush()
    if name != "exit_while_delivering":
        os._exit(0)  # the daemon thread lives until the process ends


if __name__ == "__main__":
    main()
