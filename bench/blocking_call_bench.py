#!/usr/bin/python3
"""What a blocking call costs: disconnect_tcp_blocking() on a client that never connected, which
runs its teardown on the runtime and logs three records there, beside a Python function that logs
the same three records itself (the reference, measured in the same run).

Usage: PYTHONPATH=$BUILD/python /usr/bin/python3 bench/blocking_call_bench.py [calls]

Printed: mean and p50 per call in microseconds (every record taken by a handler), and the ratio
of our p50 to the reference's."""
import logging
import statistics
import sys
import time

import vx_dodo_sdk._vx_dodo_sdk as sdk

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 3000


class Count(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.n = 0

    def emit(self, record):
        self.n += 1


def timed(fn, calls):
    out = []
    for i in range(calls):
        t0 = time.perf_counter()
        fn(i)
        out.append(time.perf_counter() - t0)
    return out


def main():
    logging.getLogger("vx_dodo_sdk").setLevel(logging.INFO)
    ref_log = logging.getLogger("bench.reference")
    ref_log.setLevel(logging.INFO)
    handler = Count()
    logging.getLogger().addHandler(handler)

    def ours(i):
        sdk.PyTcpClient("127.0.0.1", 20000 + i % 20000).disconnect_tcp_blocking()

    def reference(i):
        port = 20000 + i % 20000
        ref_log.info("Disconnecting from 127.0.0.1:%d", port)
        ref_log.info("Stopping TCP stream for 127.0.0.1:%d", port)
        ref_log.info("TCP stream stopped for 127.0.0.1:%d", port)

    timed(ours, 200)  # warms the runtime and the logger cache
    a, b = timed(ours, CALLS), timed(reference, CALLS)
    p50a, p50b = statistics.median(a), statistics.median(b)
    print(f"disconnect_tcp_blocking mean {statistics.fmean(a) * 1e6:8.1f} us  p50 {p50a * 1e6:8.1f} us | "
          f"reference p50 {p50b * 1e6:6.1f} us | ratio {p50a / p50b:6.1f} | records {handler.n}")


if __name__ == "__main__":
    main()
