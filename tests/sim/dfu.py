"""The cap's side of a firmware update, free of any transport: feed it each OTA command the host
sent (`on_command`), write back what it returns. The TCP sim uses it for the main controller
(answers are MainApp), a mock GATT peripheral can use it for the radio module (BleApp).

    r = DfuResponder("MainApp")
    for delay, action in r.on_command(msg_id, ota_cfg):   # action: a message, or "close"
        ...

It checks every command as the cap would (see `violations`): message ids rising, the start
command's fields for the target (digests by hashlib), each chunk at the offset asked for with
min(chunk, size - offset) bytes and `finished` only on the last one. It assembles the image and
answers: the next offset after each chunk, DOWNLOAD_FINISHED and REBOOTING after the last one,
REBOOTED only after the reboot command.

Scripted faults (`faults`, also `python3 -m sim --ota-fault NAME`):
    repeat            ask one offset twice, then the rest out of order
    end-offset        after the last chunk ask for offset = size instead of reporting the end
    abort             answer ABORT to the second chunk, then nothing more
    battery           send a battery reply beside the answer to the second chunk
    close-after-reboot  close the connection on the reboot command, without REBOOTED
    close-mid-transfer  close the connection instead of answering the 10th chunk
    close-after-rebooted  report REBOOTED and close the connection at once
and `silence` seconds of silence before the answer to the chunk at the middle of the image, and
`reboot_delay` seconds between the reboot command and REBOOTED (a cap that takes its time to come
back; also `--ota-reboot-delay S`).
"""
import hashlib

from proto.ref import pb

DOWNLOADING, DOWNLOAD_FINISHED, REBOOTING, REBOOTED, ABORT = 1, 2, 3, 4, 5
OTA_START, OTA_REBOOT = 1, 2
CHUNK = {"MainApp": 512, "BleApp": 180}
START_DATA = 40
FAULTS = ("repeat", "end-offset", "abort", "battery", "close-after-reboot", "close-mid-transfer",
          "close-after-rebooted")


class DfuResponder:
    def __init__(self, target="MainApp", faults=(), silence=0.0, reboot_delay=0.0):
        if target not in CHUNK:
            raise ValueError(target)
        unknown = set(faults) - set(FAULTS)
        if unknown:
            raise ValueError(f"unknown faults {sorted(unknown)}")
        self.target = target
        self.chunk = CHUNK[target]
        self.faults = set(faults)
        self.silence = silence
        self.reboot_delay = reboot_delay
        self.violations = []
        self.offsets_asked = []
        self.chunks_seen = []      # (offset, length) of every chunk, repeats included
        self.size = None
        self.image = None
        self.rebooted = False
        self._have = set()         # offsets already received
        self._last_id = None
        self._plan = []            # offsets still to ask for, in order
        self._asked = None
        self._chunks = 0
        self._start_md5 = self._start_sha256 = ""
        self._start_data = b""
        self._done = False
        self._silenced = False

    # ---- what the cap says -----------------------------------------------------------------
    def _reply(self, state, offset=0):
        resp = pb.OtaConfigResp(state=state, offset=offset)
        return getattr(pb, self.target)(ota_resp=resp)

    def _ask(self, offset):
        self._asked = offset
        self.offsets_asked.append(offset)
        return self._reply(DOWNLOADING, offset)

    def _violation(self, text):
        self.violations.append(text)

    # ---- what the host sent -------------------------------------------------------------------
    def on_command(self, msg_id, cfg):
        """Returns [(delay_seconds, message or "close"), ...] for one OtaConfig the host sent."""
        if self._last_id is not None and msg_id <= self._last_id:
            self._violation(f"msg_id {msg_id} after {self._last_id}")
        self._last_id = msg_id
        if cfg.cmd == OTA_START:
            return self._on_start(cfg)
        if cfg.cmd == OTA_REBOOT:
            return self._on_reboot()
        if cfg.HasField("ota_data"):
            return self._on_chunk(cfg.ota_data)
        self._violation(f"command {cfg.cmd} without data")
        return []

    def _on_start(self, cfg):
        self.size = cfg.file_size
        self.image = bytearray(self.size)
        self._have.clear()
        self._done = False
        if self.target == "MainApp":
            if not cfg.HasField("ota_data") or cfg.ota_data.offset != 0 or len(cfg.ota_data.data) != START_DATA \
                    or cfg.ota_data.finished:
                self._violation("start without the first 40 bytes")
            self._start_data = cfg.ota_data.data
            if cfg.file_md5 or cfg.file_sha256:
                self._violation("digests in a main-controller start")
        else:
            if cfg.HasField("ota_data"):
                self._violation("data in a radio-module start")
            for name, n in (("file_md5", 32), ("file_sha256", 64)):
                value = getattr(cfg, name)
                if len(value) != n or value != value.lower() or any(c not in "0123456789abcdef" for c in value):
                    self._violation(f"{name} {value!r} is not {n} lowercase hex digits")
            self._start_md5, self._start_sha256 = cfg.file_md5, cfg.file_sha256
        offsets = list(range(0, self.size, self.chunk))
        if "repeat" in self.faults and len(offsets) >= 4:
            # the second offset twice, then the rest from the end backwards
            offsets = [offsets[0], offsets[1], offsets[1]] + offsets[2:][::-1]
        self._plan = offsets
        return [(0.0, self._ask(self._plan.pop(0)))]

    def _on_chunk(self, data):
        off, n = data.offset, len(data.data)
        self.chunks_seen.append((off, n))
        self._chunks += 1
        if self.size is None:
            self._violation("chunk before start")
            return []
        if off != self._asked:
            self._violation(f"chunk at {off}, asked for {self._asked}")
        if n != min(self.chunk, self.size - off):
            self._violation(f"chunk of {n} bytes at {off}")
        if data.finished != (off + n >= self.size):
            self._violation(f"finished={data.finished} at {off}")
        if off in self._have and bytes(self.image[off:off + n]) != data.data:
            self._violation(f"different bytes at {off} the second time")
        self.image[off:off + n] = data.data
        self._have.add(off)

        out = []
        delay = 0.0
        if self.silence and not self._silenced and off >= self.size // 2:
            self._silenced = True
            delay = self.silence
        if "battery" in self.faults and self._chunks == 2:
            out.append((0.0, pb.MainApp(hw_info=pb.HardwareInfo(bat_level=42))))
        if "close-mid-transfer" in self.faults and self._chunks == 10:
            self._plan = []
            return out + [(delay, "close")]
        if "abort" in self.faults and self._chunks == 2:
            self._plan = []
            return out + [(delay, self._reply(ABORT))]
        if self._plan:
            return out + [(delay, self._ask(self._plan.pop(0)))]
        self._check_image()
        if "end-offset" in self.faults:
            return out + [(delay, self._ask(self.size))]
        return out + [(delay, self._reply(DOWNLOAD_FINISHED)), (0.0, self._reply(REBOOTING))]

    def _check_image(self):
        self._done = True
        if len(self._have) != len(range(0, self.size, self.chunk)):
            self._violation("image incomplete")
        if self.target == "MainApp":
            if bytes(self.image[:START_DATA]) != self._start_data:
                self._violation("start data differs from the image")
        else:
            if hashlib.md5(self.image).hexdigest() != self._start_md5:
                self._violation("md5 differs from the image")
            if hashlib.sha256(self.image).hexdigest() != self._start_sha256:
                self._violation("sha256 differs from the image")

    def _on_reboot(self):
        if not self._done:
            self._violation("reboot before the whole image")
        self.rebooted = True
        if "close-after-reboot" in self.faults:
            return [(0.0, "close")]
        if "close-after-rebooted" in self.faults:
            return [(self.reboot_delay, self._reply(REBOOTED)), (0.0, "close")]
        return [(self.reboot_delay, self._reply(REBOOTED))]

    def sha256(self):
        return hashlib.sha256(self.image or b"").hexdigest()
