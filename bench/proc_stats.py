"""What the soaks and benches read of their own process, and the SDK's warnings they count."""
import collections
import logging
import os


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def threads():
    return len(os.listdir("/proc/self/task"))


class WarningCounts(logging.Handler):
    """Counts the SDK's warnings and errors by the first `width` characters of their text."""

    def __init__(self, width):
        super().__init__(logging.WARNING)
        self.width = width
        self.counts = collections.Counter()
        logging.getLogger("vx_dodo_sdk").addHandler(self)

    def emit(self, record):  # under the handler's own lock
        self.counts[record.getMessage()[:self.width]] += 1

    def take(self):
        self.acquire()
        try:
            out, self.counts = self.counts, collections.Counter()
        finally:
            self.release()
        return out
