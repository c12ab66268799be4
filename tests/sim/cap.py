"""The simulated cap. See the package docstring."""
import asyncio
import fcntl
import math
import random
import socket
import struct
import termios
import threading
import time
from dataclasses import dataclass, field

from proto import frames
from proto.ref import pb, direction_for, message_class

from .dfu import REBOOTING, DfuResponder

AFE_FRAME_LEN = 108
SAMPLES_PER_MESSAGE = 4
EEG_RATES = {1: 250, 2: 500, 3: 1000, 4: 2000}
IMU_RATES = {1: 25, 2: 50, 3: 100, 4: 200}


def afe_frame(counter: int, channels=None) -> bytes:
    """One 108-byte AFE frame: four chips, each three status bytes and eight 24-bit big-endian
    samples. Without `channels` the raw codes are slow sines of different frequency per channel."""
    if channels is None:
        channels = [int(200000 * math.sin(2 * math.pi * (ch + 1) * counter / 250.0)) for ch in range(32)]
    out = bytearray()
    for chip in range(4):
        out += bytes([0xC0, 0x00, 0x00])
        for ch in channels[chip * 8:(chip + 1) * 8]:
            out += (int(ch) & 0xFFFFFF).to_bytes(3, "big")
    assert len(out) == AFE_FRAME_LEN
    return bytes(out)


@dataclass
class HostFrame:
    """A frame the host sent: modules, direction ("App2Mcu", ...), raw payload, the decoded
    message (None when it did not decode) and when it arrived, bracketed on time.monotonic():
    `at` is taken as the cap's reader saw the frame's last byte, `after` is the cap's last look
    before that which found the socket empty, so the byte arrived between the two.

    A busy loop reads late and so moves `at` later, but never `after`: a pause the host made
    between frames a and b is at most b.at - a.after, and at least b.after - a.at."""
    source: int
    destination: int
    direction: str
    payload: bytes
    message: object = None
    at: float = 0.0
    after: float = 0.0


@dataclass
class _Faults:
    split: bool = False          # write every frame in small random pieces
    junk: bool = False           # put random bytes between frames
    bad_crc_every: int = 0       # corrupt the CRC of every n-th frame (0: never)
    silent: bool = False         # send nothing at all, answer nothing
    frames_sent: int = 0
    crc_burst: tuple = (0, 0)    # (length, period): corrupt `length` frames in a row of every `period`


class _Connection(asyncio.Protocol):
    # How often an idle connection looks at its socket: the slack of `HostFrame.after`.
    LOOK_INTERVAL = 0.005

    def __init__(self, cap):
        self.cap = cap
        self.transport = None
        self.buffer = bytearray()
        self.split_queue = None
        self.fd = -1
        self.quiet_at = 0.0  # the last look that found nothing waiting to be read
        self.look_handle = None

    def connection_made(self, transport):
        self.transport = transport
        self.fd = transport.get_extra_info("socket").fileno()
        # Bytes may have come with the connection itself: until a look finds the socket empty,
        # the earliest they can have arrived is when the cap started listening.
        self.quiet_at = self.cap._listening_since
        self._look()
        self.cap._connections.append(self)
        self.cap._connected.set()
        if self.cap.burst_on_connect:
            transport.write(self.cap._take_burst())
        if self.cap._auto_eeg:
            self.cap._start_eeg()
        if self.cap._auto_imu:
            self.cap._start_imu()

    def connection_lost(self, exc):
        if self.look_handle:
            self.look_handle.cancel()
            self.look_handle = None
        self.fd = -1
        if self in self.cap._connections:
            self.cap._connections.remove(self)
        self.cap._lost_count += 1

    def _look(self):
        """Notes the time if nothing waits in the socket: whatever is read later arrived after it.
        The time is taken before the look, so a late loop only makes the bound looser."""
        self.look_handle = None
        if self.fd < 0:
            return
        before = time.monotonic()
        waiting = bytearray(4)
        try:
            fcntl.ioctl(self.fd, termios.FIONREAD, waiting)
        except OSError:
            return
        if int.from_bytes(waiting, "little") == 0:
            self.quiet_at = before
        self.look_handle = asyncio.get_running_loop().call_later(self.LOOK_INTERVAL, self._look)

    def data_received(self, data):
        at = time.monotonic()
        after = self.quiet_at
        self.cap._received.extend(data)
        self.buffer += data
        for src, dst, payload in self._take_frames():
            self.cap._on_host_frame(self, src, dst, payload, at, after)

    def _take_frames(self):
        # A streaming splitter: keeps an incomplete tail, drops bytes before a valid prefix.
        out = []
        buf = self.buffer
        while True:
            i = buf.find(frames.PREFIX)
            if i < 0:
                del buf[:max(0, len(buf) - len(frames.PREFIX) + 1)]
                return out
            del buf[:i]
            if len(buf) < frames.HEADER_LEN:
                return out
            (length,) = struct.unpack_from("<H", buf, 6)
            end = frames.HEADER_LEN + length + 2
            if len(buf) < end:
                return out
            frame = bytes(buf[:end])
            (crc,) = struct.unpack_from("<H", frame, end - 2)
            if crc != frames.crc16_modbus(frame[:-2]):
                self.cap.bad_host_frames += 1
                del buf[:1]
                continue
            del buf[:end]
            out.append((frame[8], frame[9], frame[frames.HEADER_LEN:-2]))


class SimCap:
    """A simulated cap on loopback. Thread-safe: its asyncio loop runs on a thread of its own, and
    every method may be called from any thread (a pytest test, an asyncio test, a native thread)."""

    def __init__(self, host="127.0.0.1", port=0, *, stream_eeg=False, stream_imu=False,
                 answer=True, eeg_rate=250, imu_rate=50, seed=1, dfu_faults=(), dfu_silence=0.0,
                 dfu_reboot_delay=0.0):
        self.host = host
        self.port = port
        self.answer = answer
        self.eeg_rate = eeg_rate
        self.imu_rate = imu_rate
        self.bad_host_frames = 0
        self._burst_count = 0
        self._burst = None
        self._auto_eeg = stream_eeg
        self._auto_imu = stream_imu
        self._rng = random.Random(seed)
        self._faults = _Faults()
        self._frames_lock = threading.Lock()
        self._frames_cv = threading.Condition(self._frames_lock)
        self._host_frames = []
        self._received = bytearray()
        self._connections = []
        self._lost_count = 0
        self._loop = None
        self._thread = None
        self._server = None
        self._listening_since = 0.0
        self._eeg_task = None
        self._imu_task = None
        self._eeg_counter = 0
        self._imu_counter = 0
        self._lead_off_chip = 0
        self._connected = None
        self.frames_sent = 0
        self.eeg_codes = None      # counter -> 32 raw AFE codes; None: the default sines
        self.short_frames = set()  # counters whose AFE frame is sent one byte short (undecodable)
        # Sample counters of every EEG frame written with a corrupted CRC, in order, and a hook
        # told each frame's counters as it is damaged (on the cap's loop thread).
        self.damaged_counters = []
        self.on_damaged = None
        # Firmware update: the responder of the latest transfer, its scripted faults, and a hook
        # told ("rebooted" or "violation", responder) as they happen (on the cap's loop thread).
        self.dfu = None
        self.dfu_faults = tuple(dfu_faults)
        self.dfu_silence = dfu_silence
        self.dfu_reboot_delay = dfu_reboot_delay
        self.on_dfu_event = None
        # A threading.Event, or None: the REBOOTING report after the last chunk, and every answer
        # after it, wait until it is set, so a test can see the host's TransferFinished before the
        # next state replaces it.
        self.dfu_hold_rebooting = None
        self._ota_held = None      # the task writing the held answers

    # ---- a burst on connect ----------------------------------------------------------------------
    @property
    def burst_on_connect(self):
        """EEG messages written at once to each new connection (0: none). Set it before any host
        connects: the first burst is built then, for thousands of frames take a busy machine
        seconds to build, and a host left that long without a byte rightly gives the link up."""
        return self._burst_count

    @burst_on_connect.setter
    def burst_on_connect(self, n):
        self._burst_count = n
        self._burst = self._build_burst() if n else None

    def _build_burst(self):
        return b"".join(frames.frame_message(self.eeg_message()) for _ in range(self._burst_count))

    def _take_burst(self):
        burst, self._burst = self._burst, None
        return burst if burst is not None else self._build_burst()

    # ---- life cycle ----------------------------------------------------------------------------
    def start(self):
        ready = threading.Event()
        failure = []
        self._listening_since = time.monotonic()  # no host byte can arrive before this
        # Bound here, on the caller's thread, so that a bind error is raised to the caller.
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        try:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # fixed ports: restart at once
            listener.bind((self.host, self.port))
            listener.listen(16)
        except OSError:
            listener.close()
            raise
        self.port = listener.getsockname()[1]

        def run():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            self._connected = asyncio.Event()
            try:
                self._server = self._loop.run_until_complete(
                    self._loop.create_server(lambda: _Connection(self), sock=listener))
            except Exception as e:  # pragma: no cover - reported to the caller
                failure.append(e)
                ready.set()
                return
            ready.set()
            self._loop.run_forever()
            self._loop.run_until_complete(self._loop.shutdown_asyncgens())
            self._loop.close()

        self._thread = threading.Thread(target=run, name="sim-cap", daemon=True)
        self._thread.start()
        ready.wait(10)
        if failure:
            raise failure[0]
        return self

    def stop(self):
        if not self._loop:
            return
        async def shutdown():
            for t in (self._eeg_task, self._imu_task):
                if t:
                    t.cancel()
            for c in list(self._connections):
                c.transport.abort()
            self._server.close()
            await self._server.wait_closed()
            others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in others:
                t.cancel()
            await asyncio.gather(*others, return_exceptions=True)
        try:
            asyncio.run_coroutine_threadsafe(shutdown(), self._loop).result(10)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
            self._loop = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _call(self, fn, *args):
        """Runs fn on the cap's loop and returns its result."""
        async def wrapper():
            return fn(*args)
        return asyncio.run_coroutine_threadsafe(wrapper(), self._loop).result(10)

    # ---- what the host sent --------------------------------------------------------------------
    @property
    def host_frames(self):
        with self._frames_lock:
            return list(self._host_frames)

    @property
    def received_bytes(self) -> bytes:
        return self._call(lambda: bytes(self._received))

    @property
    def connection_count(self) -> int:
        return self._call(lambda: len(self._connections))

    @property
    def closed_connections(self) -> int:
        return self._call(lambda: self._lost_count)

    def forget(self):
        """Drops the bytes and frames the host sent so far (a long run would keep them all)."""
        def do():
            self._received.clear()
            with self._frames_lock:
                self._host_frames.clear()
        self._call(do)

    def wait_for_frames(self, n, timeout=5.0):
        """Waits until at least n host frames arrived; returns them (fewer on timeout)."""
        with self._frames_cv:
            self._frames_cv.wait_for(lambda: len(self._host_frames) >= n, timeout)
            return list(self._host_frames)

    def wait_for_connection(self, timeout=5.0, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.connection_count >= count:
                return True
            time.sleep(0.01)
        return False

    def _on_host_frame(self, conn, src, dst, payload, at, after):
        direction = direction_for(src, dst)
        message = None
        if direction:
            try:
                message = message_class(direction).FromString(payload)
            except Exception:
                message = None
        with self._frames_cv:
            self._host_frames.append(HostFrame(src, dst, direction, payload, message, at, after))
            self._frames_cv.notify_all()
        if message is not None and direction == "App2Mcu" and self.answer and not self._faults.silent:
            self._answer_main(conn, message)

    # ---- answers -------------------------------------------------------------------------------
    def _answer_main(self, conn, msg):
        reply = pb.MainApp(msg_id=msg.msg_id, err=0)
        if msg.HasField("eeg"):
            req = msg.eeg
            if req.HasField("config"):
                self.eeg_rate = EEG_RATES.get(req.config.freq, self.eeg_rate)
                reply.eeg.config.CopyFrom(req.config)
            if req.HasField("lead_off"):
                reply.eeg.lead_off.CopyFrom(req.lead_off)
                self._lead_off_chip = req.lead_off.chip
            if req.mode:
                reply.eeg.mode = req.mode
                if req.mode == 1:
                    self._lead_off_chip = 0
            if req.HasField("enable"):
                if req.enable.value:
                    self._start_eeg()
                else:
                    self._stop_eeg()
        if msg.HasField("imu"):
            req = msg.imu
            if req.HasField("config"):
                self.imu_rate = IMU_RATES.get(req.config.freq, self.imu_rate)
                reply.imu.config.CopyFrom(req.config)
            if req.HasField("enable"):
                if req.enable.value:
                    self._start_imu()
                else:
                    self._stop_imu()
        if msg.HasField("device_info_req"):
            reply.device_info.CopyFrom(pb.DeviceInfo(model="SIM-32", sn="SIM0001", mac=b"\x02\x00\x00\x00\x00\x01",
                                                     hw_version="1.0", fw_version="0.0.1"))
        if msg.HasField("hw_info_req"):
            reply.hw_info.bat_level = 87
        if msg.HasField("ota_cfg"):
            self._answer_ota(conn, msg.msg_id, msg.ota_cfg)
            return
        self._write(conn, frames.frame_message(reply))

    def _answer_ota(self, conn, msg_id, cfg):
        # The cap drives a transfer: it asks for data at an offset until it has all.
        if cfg.cmd == 1 or self.dfu is None:
            self.dfu = DfuResponder("MainApp", self.dfu_faults, self.dfu_silence, self.dfu_reboot_delay)
        dfu = self.dfu
        seen = len(dfu.violations)
        actions = dfu.on_command(msg_id, cfg)
        if self.on_dfu_event:
            for v in dfu.violations[seen:]:
                self.on_dfu_event("violation", dfu)
            if cfg.cmd == 2:
                self.on_dfu_event("rebooted", dfu)
        loop = asyncio.get_running_loop()
        if self._ota_held is not None and not self._ota_held.done():
            # Answers keep their order behind a held one.
            self._ota_held = loop.create_task(self._answer_ota_after(conn, self._ota_held, actions))
            return
        hold = self.dfu_hold_rebooting
        at = 0.0
        for i, (delay, action) in enumerate(actions):
            if hold is not None and action != "close" and action.ota_resp.state == REBOOTING:
                # Waited for off the loop's thread, so the cap goes on serving meanwhile.
                gate = loop.run_in_executor(None, hold.wait, 60)
                self._ota_held = loop.create_task(self._answer_ota_after(conn, gate, actions[i:], at))
                return
            at += delay
            if action == "close":
                do = conn.transport.close
            else:
                do = (lambda m: lambda: self._write(conn, frames.frame_message(m)))(action)
            if at:
                loop.call_later(at, do)
            else:
                do()

    async def _answer_ota_after(self, conn, before, actions, at=0.0):
        await asyncio.sleep(at)
        await before
        for delay, action in actions:
            await asyncio.sleep(delay)
            if action == "close":
                conn.transport.close()
            else:
                self._write(conn, frames.frame_message(action))

    # ---- streams -------------------------------------------------------------------------------
    def eeg_message(self):
        """The next EEG message (4 samples, consecutive counters) as a MainApp."""
        data = pb.EegData(lead_off_chip=self._lead_off_chip, freq=1)
        for i in range(SAMPLES_PER_MESSAGE):
            sample = getattr(data, f"sample_{i + 1}")
            sample.timestamp = self._eeg_counter
            sample.data = self._eeg_frame(self._eeg_counter)
            self._eeg_counter += 1
        return pb.MainApp(eeg=pb.EegAcqResponse(data=data))

    def _eeg_frame(self, counter):
        codes = self.eeg_codes(counter) if self.eeg_codes else None
        frame = afe_frame(counter, codes)
        return frame[:-1] if counter in self.short_frames else frame

    def imu_message(self):
        t = self._imu_counter
        self._imu_counter += 1
        value = lambda k: pb.ImuValue(cord_x=math.sin(t / 10 + k), cord_y=math.cos(t / 10 + k), cord_z=float(k))
        return pb.MainApp(imu=pb.ImuAcqResponse(data=pb.ImuData(timestamp=t, accel=value(0), gyro=value(1),
                                                                mag=value(2))))

    async def _stream(self, make, rate_attr, per_message):
        loop = asyncio.get_running_loop()
        start = loop.time()
        sent = 0
        while True:
            due = start + sent * per_message / getattr(self, rate_attr)
            await asyncio.sleep(max(0.0, due - loop.time()))
            if not self._faults.silent:
                frame = frames.frame_message(make())
                for c in list(self._connections):
                    self._write(c, frame)
            sent += 1

    def _start_eeg(self):
        if self._eeg_task is None or self._eeg_task.done():
            self._eeg_task = asyncio.get_running_loop().create_task(
                self._stream(self.eeg_message, "eeg_rate", SAMPLES_PER_MESSAGE))

    def _stop_eeg(self):
        if self._eeg_task:
            self._eeg_task.cancel()
            self._eeg_task = None

    def _start_imu(self):
        if self._imu_task is None or self._imu_task.done():
            self._imu_task = asyncio.get_running_loop().create_task(self._stream(self.imu_message, "imu_rate", 1))

    def _stop_imu(self):
        if self._imu_task:
            self._imu_task.cancel()
            self._imu_task = None

    def start_eeg(self):
        self._call(self._start_eeg)

    def stop_eeg(self):
        self._call(self._stop_eeg)

    def start_imu(self):
        self._call(self._start_imu)

    def stop_imu(self):
        self._call(self._stop_imu)

    # ---- writing, with faults ------------------------------------------------------------------
    def _write(self, conn, frame: bytes):
        f = self._faults
        if f.silent or conn.transport.is_closing():
            return
        f.frames_sent += 1
        self.frames_sent += 1
        if (f.bad_crc_every and f.frames_sent % f.bad_crc_every == 0) or self._in_crc_burst(f):
            frame = self._damage_crc(frame)
        if f.junk:
            junk = bytes(self._rng.randrange(256) for _ in range(self._rng.randrange(1, 16)))
            frame = junk.replace(b"V", b"v") + frame
        if f.split or conn.split_queue is not None:
            # One writer per connection keeps the pieces of successive frames in order.
            if conn.split_queue is None:
                conn.split_queue = asyncio.Queue()
                asyncio.get_running_loop().create_task(self._write_split(conn))
            conn.split_queue.put_nowait(frame)
        else:
            conn.transport.write(frame)

    async def _write_split(self, conn):
        # Each piece is a write of its own (asyncio sends it at once when nothing is buffered, and
        # TCP_NODELAY keeps it a segment of its own). A frame is cut at a few random points, one of
        # them inside its header, with a run of tiny pieces somewhere: few enough writes that a
        # 2000 Hz stream keeps flowing.
        while True:
            frame = await conn.split_queue.get()
            for piece in self._split_points(frame):
                if conn.transport.is_closing():
                    return
                conn.transport.write(piece)
            await asyncio.sleep(0)

    def _split_points(self, frame: bytes):
        rng = self._rng
        cuts = {rng.randrange(1, frames.HEADER_LEN)}
        cuts.update(rng.randrange(1, len(frame)) for _ in range(rng.randrange(2, 6)))
        at = rng.randrange(1, len(frame))
        for _ in range(rng.randrange(1, 6)):  # a run of 1..7-byte pieces
            at += rng.randrange(1, 8)
            if at < len(frame):
                cuts.add(at)
        edges = [0] + sorted(cuts) + [len(frame)]
        return [frame[a:b] for a, b in zip(edges, edges[1:])]

    @staticmethod
    def _in_crc_burst(f):
        length, period = f.crc_burst
        return bool(length and period) and (f.frames_sent - 1) % period < length

    def _damage_crc(self, frame: bytes) -> bytes:
        """The frame with its CRC broken; an EEG frame's sample counters are recorded."""
        counters = []
        try:
            msg = pb.MainApp.FromString(frame[frames.HEADER_LEN:-2])
            if msg.HasField("eeg") and msg.eeg.HasField("data"):
                counters = [getattr(msg.eeg.data, f"sample_{i + 1}").timestamp for i in range(SAMPLES_PER_MESSAGE)
                            if msg.eeg.data.HasField(f"sample_{i + 1}")]
        except Exception:
            pass
        if counters:
            self.damaged_counters.extend(counters)
            if self.on_damaged:
                self.on_damaged(counters)
        return frame[:-1] + bytes([frame[-1] ^ 0xFF])

    def send_frame(self, frame: bytes):
        """Writes raw bytes (a frame or anything else) to every connection, faults applied."""
        self._call(lambda: [self._write(c, frame) for c in list(self._connections)])

    def send_message(self, message):
        self.send_frame(frames.frame_message(message))

    def send_imu_records(self, records):
        """Writes exactly len(records) IMU messages at once, faults applied. Each record is a dict
        with any of "accel", "gyro", "mag" mapped to an (x, y, z) vector (a missing key leaves
        that value absent); timestamps continue the cap's IMU counter. Returns how many were sent."""
        def message(record):
            t = self._imu_counter
            self._imu_counter += 1
            data = pb.ImuData(timestamp=t)
            for key in ("accel", "gyro", "mag"):
                if record.get(key) is not None:
                    x, y, z = record[key]
                    getattr(data, key).CopyFrom(pb.ImuValue(cord_x=x, cord_y=y, cord_z=z))
            return pb.MainApp(imu=pb.ImuAcqResponse(data=data))

        def do():
            blob = [frames.frame_message(message(r)) for r in records]
            for c in list(self._connections):
                for frame in blob:
                    self._write(c, frame)
            return len(blob)
        return self._call(do)

    def send_raw(self, data: bytes):
        """Writes bytes to every connection as they are, bypassing the faults."""
        self._call(lambda: [c.transport.write(data) for c in list(self._connections)])

    def burst(self, messages=2000):
        """A large burst: `messages` EEG messages written at once."""
        def do():
            blob = b"".join(frames.frame_message(self.eeg_message()) for _ in range(messages))
            for c in list(self._connections):
                c.transport.write(blob)
            return len(blob)
        return self._call(do)

    def inject_crc_bursts(self, length, period):
        """From now on corrupt the CRC of `length` frames in a row out of every `period` (0, 0: never)."""
        def do():
            self._faults.crc_burst = (length, period)
        self._call(do)

    def inject(self, *, split=None, junk=None, bad_crc_every=None, silent=None):
        """Switches faults on or off for what the cap writes from now on."""
        def do():
            f = self._faults
            if split is not None:
                f.split = split
            if junk is not None:
                f.junk = junk
            if bad_crc_every is not None:
                f.bad_crc_every = bad_crc_every
            if silent is not None:
                f.silent = silent
        self._call(do)

    def close_connections(self):
        """The peer closes: an orderly end of stream on every connection."""
        self._call(lambda: [c.transport.close() for c in list(self._connections)])

    def reset_connections(self):
        """The peer resets: every connection ends with an RST."""
        def do():
            for c in list(self._connections):
                sock = c.transport.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.transport.abort()
        self._call(do)

    def stop_reading(self):
        """The cap stops reading: the host's sends back up once the socket buffers are full."""
        self._call(lambda: [c.transport.pause_reading() for c in list(self._connections)])

    def resume_reading(self):
        self._call(lambda: [c.transport.resume_reading() for c in list(self._connections)])
