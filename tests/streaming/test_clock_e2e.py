"""The service following a recording device that runs fast or slow.

    test_clock_e2e.py TOLVANE_BINARY PPM [SECONDS]

Runs inside a private network namespace (tests/netns-run.sh) and starts a private PulseAudio
server (tests/pulse-server.py) with a pipe source (module-pipe-source, 8000 Hz mono s16le). A
writer thread feeds the pipe with a 1000 Hz tone at 8000 x (1 + PPM / 1e6) samples per second
of the system clock, so the source delivers at that rate. The real tolvane program captures
the source and sends G.711 to a receiver on 127.0.0.1. After the first 30 s the receiver's
packet period (a least-squares fit of arrival time over sequence number, which machine stalls
hardly move) is set beside the writer's own period for 160 samples, measured over the same
span; the two must agree to within 400 ppm while the offset itself is PPM, and no packet may
be lost or repeated.
"""
import importlib.util
import math
import os
import statistics
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest  # noqa: E402
from tolvanetest import PULSE_SERVER, ServiceFolder, settings_text, udp_socket  # noqa: E402

_spec = importlib.util.spec_from_file_location("pulse_server", PULSE_SERVER)
pulse_server = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pulse_server)

BINARY = None
PPM = 0.0
SECONDS = 120.0
PORT = 9890
SETTLE_S = 30.0
TOLERANCE_PPM = 400.0
DESCRIPTION = "Tolvane Pipe"


class PipeWriter(threading.Thread):
    """Writes a tone into the pipe at rate samples per second of the monotonic clock, in
    10 ms blocks; keeps (monotonic time, samples written) after each block."""

    def __init__(self, path, rate):
        super().__init__(daemon=True)
        self.path = path
        self.rate = rate
        self.running = True
        self.marks = []
        self.lock = threading.Lock()

    def run(self):
        tolvanetest.favour_this_thread()
        fd = os.open(self.path, os.O_WRONLY)
        try:
            start = time.monotonic()
            written = 0
            phase = 0
            while self.running:
                due = start + (written + 80) / self.rate
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                target = int((time.monotonic() - start) * self.rate)
                count = max(0, target - written)
                if count == 0:
                    continue
                block = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 1000 * (phase + i) / 8000)))
                                 for i in range(count))
                phase = (phase + count) % 8000
                os.write(fd, block)
                written += count
                with self.lock:
                    self.marks.append((time.monotonic(), written))
        finally:
            os.close(fd)

    def period(self, t0, t1):
        """Seconds per 160 samples between t0 and t1 (least squares over the blocks)."""
        with self.lock:
            pts = [(t, n) for t, n in self.marks if t0 <= t <= t1]
        return fit_slope([n / 160.0 for _t, n in pts], [t for t, _n in pts])


def fit_slope(xs, ys):
    return statistics.linear_regression(xs, ys).slope


class ClockTest(unittest.TestCase):
    def test_packet_period_follows_the_device(self):
        with pulse_server.PulseServer(sinks=[], high_priority=True) as ps:
            pipe = ps.pipe_source("tolvane_pipe", DESCRIPTION, "s16le", 8000, 1)
            writer = PipeWriter(pipe, 8000 * (1 + PPM / 1e6))
            writer.start()
            rx = tolvanetest.Receiver(udp_socket(PORT))
            svc = ServiceFolder(BINARY, "tolvane-clock-")
            try:
                svc.write_settings(settings_text({
                    "StreamActive": 1, "MulticastIP": "127.0.0.1", "MulticastPort": PORT,
                    "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFilter": "afNone",
                    "PacketSize": 160, "Amplification": 100, "AudioFormat": 0,
                    "DeviceName": DESCRIPTION}))
                svc.start(env=ps.env)
                self.assertTrue(tolvanetest.wait_for(lambda: rx.count() >= 50, 20), svc.messages())
                first = rx.snapshot()[0][0]
                tolvanetest.wait_for(lambda: False, SECONDS)  # let it stream
                self.assertIsNone(svc.proc.poll(), svc.messages())
                packets = rx.snapshot()
            finally:
                writer.running = False
                svc.stop()
                rx.close()
                svc_messages = svc.messages()
                svc.remove()
            writer.join(timeout=5)

        seqs = [struct.unpack("!H", p[2:4])[0] for _t, p in packets]
        stamps = [struct.unpack("!I", p[4:8])[0] for _t, p in packets]
        for a, b in zip(seqs, seqs[1:]):
            self.assertEqual((b - a) & 0xFFFF, 1, "a packet lost or repeated")
        for a, b in zip(stamps, stamps[1:]):
            self.assertEqual((b - a) & 0xFFFFFFFF, 160)
        t0 = first + SETTLE_S
        t1 = packets[-1][0]
        span = [(i, t) for i, (t, _p) in enumerate(packets) if t >= t0]
        self.assertGreater(len(span), 1000, svc_messages)
        sent = fit_slope([i for i, _t in span], [t for _i, t in span])
        device = writer.period(t0, t1)
        nominal = 0.020
        off = (sent / device - 1) * 1e6
        print("device %+.0f ppm: writer period %.6f ms (%+.0f ppm), packet period %.6f ms "
              "(%+.0f ppm), packets follow the device within %+.0f ppm, %d packets"
              % (PPM, device * 1e3, (device / nominal - 1) * 1e6, sent * 1e3,
                 (sent / nominal - 1) * 1e6, off, len(packets)), file=sys.stderr)
        self.assertLess(abs(off), TOLERANCE_PPM)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    PPM = float(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SECONDS = float(sys.argv.pop(1))
    unittest.main(verbosity=2)
