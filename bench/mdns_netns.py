"""What the mDNS benches share: a private network namespace with one python3-zeroconf responder
publishing a cap, so that no bench sends multicast off the machine."""
import os
import subprocess
import sys
import time

T = "_veltaro-eeg._tcp.local."
UNSHARE = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]

RESPONDER = f"""
import socket, sys
from zeroconf import IPVersion, ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
zc.register_service(ServiceInfo("{T}", "Bench Cap.{T}", port=5000, server="bench-cap.local.",
                                properties={{b"sn": b"B1", b"model": b"M"}},
                                addresses=[socket.inet_aton("127.0.0.2")]))
print("ready", flush=True)
sys.stdin.read()
zc.close()
"""


def start_responder():
    """Brings lo up for multicast and starts the responder; returns it once its announcements are
    over. Refuses to run anywhere but in a namespace of its own."""
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    if [line.split(":")[1].strip() for line in links.splitlines()] != ["lo"]:
        raise SystemExit("refusing to run outside a private network namespace")
    subprocess.run("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo", shell=True, check=True)
    responder = subprocess.Popen([sys.executable, "-c", RESPONDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
    assert responder.stdout.readline().strip() == "ready"
    time.sleep(2.5)  # past its announcements and their rate limit
    return responder


def stop_responder(responder):
    responder.stdin.close()
    responder.wait(10)


def main(script, default, in_namespace):
    """Runs in_namespace(n) inside a fresh private network namespace, n being the script's one
    argument (or default); says it was skipped where namespaces are not permitted."""
    n = int(sys.argv[1]) if len(sys.argv) > 1 else default
    if os.environ.get("VX_MDNS_BENCH_IN_NS") == "1":
        in_namespace(n)
        return
    try:
        probe = subprocess.run(UNSHARE + ["true"], capture_output=True, text=True, timeout=30)
        error = probe.stderr.strip() if probe.returncode != 0 else None
    except (OSError, subprocess.SubprocessError) as e:
        error = str(e)
    if error is not None:
        print(f"skipped: network namespaces not permitted: {error}")
        return
    env = dict(os.environ, VX_MDNS_BENCH_IN_NS="1")
    sys.exit(subprocess.run(UNSHARE + [sys.executable, os.path.abspath(script), str(n)], env=env).returncode)
