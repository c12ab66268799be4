"""A python3-zeroconf responder on veth1 with only a link-local IPv6 address (run by
mdns_scenarios.py in a namespace of its own). Protocol on stdio: prints "in-namespace", waits
for "moved" once veth1 has been moved in, prints the link-local address, then serves until
stdin closes."""
import socket
import subprocess
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

T = "_veltaro-eeg._tcp.local."

links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
if [line.split(":")[1].strip() for line in links.splitlines()] != ["lo"]:
    raise SystemExit("refusing to run outside a private network namespace")
print("in-namespace", flush=True)
assert sys.stdin.readline().strip() == "moved"
subprocess.run("ip link set lo up && sysctl -qw net.ipv6.conf.veth1.accept_dad=0 && ip link set veth1 up multicast on",
               shell=True, check=True)
addr = None
for _ in range(500):
    out = subprocess.run(["ip", "-6", "-o", "addr", "show", "dev", "veth1", "scope", "link"], capture_output=True,
                         text=True).stdout
    if "fe80::" in out and "tentative" not in out:
        addr = out.split()[3].split("/")[0]
        break
    time.sleep(0.02)
assert addr, "no link-local address on veth1"
index = socket.if_nametoindex("veth1")
zc = Zeroconf(interfaces=[index], ip_version=IPVersion.V6Only)
info = ServiceInfo(T, f"Cap Six.{T}", port=5077, properties={b"sn": b"V6", b"model": b"M6"}, server="cap-six.local.",
                   addresses=[socket.inet_pton(socket.AF_INET6, addr)])
zc.register_service(info, cooperating_responders=True)
print(addr, flush=True)
sys.stdin.read()
zc.close()
