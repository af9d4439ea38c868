"""The service streaming on network time from a recording device that runs fast or slow.

    test_network_time_e2e.py TOLVANE REFERENCE_PACER TONE_PROBE PPM [SECONDS]

Runs inside a private network namespace (tests/netns-run.sh) and starts a private PulseAudio
server (tests/pulse-server.py) with a pipe source (module-pipe-source, 48 kHz stereo s32le). A
writer thread feeds the pipe with a 1 kHz tone at -6 dBFS at 48000 x (1 + PPM / 1e6) frames per
second of the system's clock, so the source delivers at that rate. The real tolvane program
streams it as L24 with 1 ms packets and AES67 on (no ptp4l answers here: network time is the
system clock, the known offset 0). Beside it, in the same seconds, the reference pacer sends
1 ms packets on the system clock to the next port. Receivers take the kernel's arrival time of
every packet (SO_TIMESTAMPNS, free of their own scheduling), and GStreamer (rtpL24depay)
decodes the stream for the last seconds.

Checks:
  * every packet carries exactly 48 frames of timestamp after the one before, sequence numbers
    without gaps, one timeline (the marker on the first packet only);
  * every RTP timestamp against the arrival time (CLOCK_REALTIME + 0): no packet arrives before
    its timestamp's time; machine stalls (runs of packets later than 1 ms) are counted apart and
    set beside the reference pacer's in the same run: at most 1.5 times as many plus 10, and the
    share of packets within 1 ms at most 2 points below the reference's;
  * the tone on the wire over the last 20 s: no break of the sine (a frame dropped or
    repeated), THD+N at or below -90 dB; GStreamer's decoding of the last seconds has the tone
    at its level and THD+N at or below -90 dB.
"""
import array
import importlib.util
import math
import multiprocessing
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest  # noqa: E402
from tolvanetest import PULSE_SERVER, ServiceFolder, settings_text  # noqa: E402

_spec = importlib.util.spec_from_file_location("pulse_server", PULSE_SERVER)
pulse_server = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pulse_server)

BINARY = REFERENCE = PROBE = None
PPM = 0.0
SECONDS = 60.0
GROUP = "239.69.11.1"
PORT = 5004
REFERENCE_PORT = 5006
DESCRIPTION = "Tolvane Pipe 48k"
TONE_HZ = 1000
AMPLITUDE = 0.5              # -6 dBFS
WIRE_TAIL_S = 20.0           # seconds of the wire's tone that are measured
GST_SECONDS = 4
EARLY_NS = 100000            # arrival before the timestamp's time beyond reading noise
LATE_NS = 1000000


class PipeWriter(multiprocessing.Process):
    """Writes the tone into the pipe at rate frames per second of the monotonic clock, in 10 ms
    blocks (stereo s32le). A process of its own, favoured as a sound card would be: the test's
    receiver threads, busy with 2000 packets a second, must not hold it up."""

    def __init__(self, path, rate):
        super().__init__(daemon=True)
        self.path = path
        self.rate = rate
        self.stopping = multiprocessing.Event()
        period = 48  # frames of one cycle of 1 kHz at 48 kHz
        frames = []
        for i in range(period):
            v = int(round(AMPLITUDE * 2147483647 * math.sin(2 * math.pi * i / period)))
            frames.append(struct.pack("<ii", v, v))
        self.cycle = b"".join(frames) * 2
        self.period = period

    def finish(self):
        """Stops the writer and waits for its end."""
        self.stopping.set()
        self.join(timeout=5)
        if self.is_alive():
            self.kill()

    def run(self):
        tolvanetest.favour_this_thread()
        fd = os.open(self.path, os.O_WRONLY)
        try:
            start = time.monotonic()
            written = 0
            while not self.stopping.is_set():
                due = start + (written + 480) / self.rate
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                count = int((time.monotonic() - start) * self.rate) - written
                out = []
                left = count
                while left > 0:
                    phase = written % self.period
                    n = min(left, self.period)
                    out.append(self.cycle[phase * 8:(phase + n) * 8])
                    written += n
                    left -= n
                if out:
                    os.write(fd, b"".join(out))
        finally:
            os.close(fd)


class StampedReceiver(tolvanetest.Receiver):
    """(kernel arrival time in ns of CLOCK_REALTIME, bytes) of every datagram."""

    def __init__(self, port):
        super().__init__(tolvanetest.stamp_arrivals(tolvanetest.udp_socket(port, GROUP)))

    def read(self):
        data, _sender, stamp = tolvanetest.recv_stamped(self.sock)
        return (time.time_ns() if stamp is None else stamp), data


def lateness_ns(arrival_ns, timestamp, offset_ns=0):
    """Arrival time less the time the 48 kHz timestamp names (network time = system clock +
    offset), from the timestamp's 32 bits."""
    network = arrival_ns + offset_ns
    now_ticks = network * 48000 // 1000000000
    behind = ((now_ticks - timestamp + 2 ** 31) % 2 ** 32) - 2 ** 31  # ticks, signed
    return network - (now_ticks - behind) * 1000000000 / 48000


def timing(packets):
    """(share within 1 ms, late count, early count, stall episodes, worst ms) of (arrival,
    bytes) packets."""
    late = [lateness_ns(t, struct.unpack("!I", p[4:8])[0]) for t, p in packets]
    within = sum(1 for x in late if -EARLY_NS <= x <= LATE_NS)
    early = sum(1 for x in late if x < -EARLY_NS)
    episodes = 0
    previous = False
    for x in late:
        now = x > LATE_NS
        episodes += now and not previous
        previous = now
    return within / len(late), len(late) - within - early, early, episodes, max(late) / 1e6, min(late) / 1e6


def probe(raw, fmt, channels, tone_hz):
    out = subprocess.run([PROBE, fmt, str(channels), "%.6f" % tone_hz], input=raw, capture_output=True,
                         check=True).stdout.decode()
    result = []
    for line in out.splitlines():
        fields = line.split(":", 1)[1].split()
        result.append({fields[i]: float(fields[i + 1]) for i in range(0, len(fields), 2)})
    return result


class GstL24:
    """gst-launch-1.0 decoding the stream (rtpL24depay) into S32LE for `seconds`. Its jitter
    buffer holds 200 ms (GStreamer's default): this shared machine stalls now and then for up
    to 130 ms, and a packet held up that long by a stall must not count as lost to the tone."""

    def __init__(self, seconds):
        self.folder = tempfile.mkdtemp(prefix="tolvane-nt-gst-")
        self.out = os.path.join(self.folder, "out.raw")
        caps = ("application/x-rtp,media=audio,payload=97,clock-rate=48000,encoding-name=L24,"
                "encoding-params=(string)2,channels=2")
        pipeline = ("udpsrc address=%s port=%d caps=\"%s\" ! rtpjitterbuffer latency=200 ! rtpL24depay ! "
                    "audioconvert ! audio/x-raw,format=S32LE,rate=48000,channels=2 ! filesink location=%s"
                    % (GROUP, PORT, caps, self.out))
        self.proc = subprocess.Popen(["timeout", "-s", "INT", str(seconds), "gst-launch-1.0", "-q", "-e"]
                                     + shlex.split(pipeline), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def finish(self):
        try:
            _o, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _o, err = self.proc.communicate()
        data = b""
        if os.path.exists(self.out):
            with open(self.out, "rb") as f:
                data = f.read()
        shutil.rmtree(self.folder, ignore_errors=True)
        return data, err.decode(errors="replace")


class NetworkTimeTest(unittest.TestCase):
    def test_timestamps_follow_network_time_and_the_device_is_bridged(self):
        with pulse_server.PulseServer(sinks=[], high_priority=True) as ps:
            pipe = ps.pipe_source("tolvane_pipe48", DESCRIPTION, "s32le", 48000, 2)
            writer = PipeWriter(pipe, 48000 * (1 + PPM / 1e6))
            writer.start()
            rx = StampedReceiver(PORT)
            ref_rx = StampedReceiver(REFERENCE_PORT)
            svc = ServiceFolder(BINARY, "tolvane-nt-")
            reference = None
            gst_data, gst_err = b"", ""
            try:
                svc.write_settings(
                    settings_text({
                        "StreamActive": 1, "MulticastIP": GROUP, "MulticastPort": PORT,
                        "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFilter": "afNone", "Amplification": 100,
                        "AudioFormat": 7, "Channels": 2, "PacketTime": 1, "DeviceName": DESCRIPTION})
                    + settings_text({"Enabled": 1}, "AES67"))
                svc.start(env=ps.env)
                self.assertTrue(tolvanetest.wait_for(lambda: rx.count() >= 100, 20), svc.messages())
                reference = subprocess.Popen([REFERENCE, GROUP, str(REFERENCE_PORT), str(SECONDS)])
                tolvanetest.wait_for(lambda: False, SECONDS - GST_SECONDS - 2)
                gst = GstL24(GST_SECONDS)
                gst_data, gst_err = gst.finish()
                reference.wait(timeout=30)
                self.assertIsNone(svc.proc.poll(), svc.messages())
                packets = rx.snapshot()
                ref_packets = ref_rx.snapshot()
            finally:
                writer.finish()
                if reference and reference.poll() is None:
                    reference.kill()
                svc.stop()
                rx.close()
                ref_rx.close()
                messages = svc.messages()
                svc.remove()

        # The wire: 48 frames of timestamp per packet, nothing lost or repeated, one timeline.
        self.assertGreater(len(packets), 1000 * (SECONDS - 10), messages)
        wire = [p for _t, p in packets]
        self.assertEqual(wire[0][1], 0x80 | 97, "marker on the first packet")
        for a, b in zip(wire, wire[1:]):
            seq_a, ts_a = struct.unpack("!HI", a[2:8])
            seq_b, ts_b = struct.unpack("!HI", b[2:8])
            self.assertEqual((seq_b - seq_a) & 0xFFFF, 1, "a packet lost or repeated")
            self.assertEqual((ts_b - ts_a) & 0xFFFFFFFF, 48,
                             "48 frames per packet of 1 ms: %s" % [m for m in messages if "behind" in m])
            self.assertEqual(b[1], 97, "no new timeline: the marker on the first packet only")
            self.assertEqual(len(b), 12 + 288)

        # Timestamps against the arrival time, beside the reference pacer of the same seconds
        # (both from the reference's first packet on).
        first_ref = ref_packets[0][0]
        span = [e for e in packets if first_ref <= e[0] <= ref_packets[-1][0]]
        share, late, early, episodes, worst, least = timing(span)
        ref_share, ref_late, ref_early, ref_episodes, ref_worst, ref_least = timing(ref_packets)
        print("\ndevice %+.0f ppm, %d packets: within 1 ms of the timestamp's time %.3f %% (reference pacer "
              "%.3f %%); late %d in %d stalls, worst %.2f ms (reference: late %d in %d stalls, worst %.2f ms); "
              "earliest %.3f ms (reference %.3f ms); early %d"
              % (PPM, len(span), share * 100, ref_share * 100, late, episodes, worst, ref_late, ref_episodes,
                 ref_worst, least, ref_least, early), file=sys.stderr)
        self.assertEqual(ref_early, 0, "the receiver's clock reading")
        self.assertEqual(early, 0, "a packet left before its timestamp's time")
        # Machine stalls hit both: a stall makes a run of late packets (the service also waits
        # for audio the stall held back and catches up a little slower than the reference, which
        # sends all it missed at once). Counted apart, the service's late runs are about as many
        # as the reference's, and its share within 1 ms close to the reference's.
        self.assertLessEqual(episodes, 1.5 * ref_episodes + 10)
        self.assertGreaterEqual(share, ref_share - 0.02)

        # The tone on the wire over the last seconds: no break, clean.
        tail = b"".join(p[12:] for p in wire[-int(WIRE_TAIL_S * 1000):])
        tone_hz = TONE_HZ * (1 + PPM / 1e6)
        for channel in probe(tail, "l24", 2, tone_hz):
            print("wire: %s" % channel, file=sys.stderr)
            self.assertLess(channel["break"], 1e-3, "a frame dropped or repeated")
            self.assertLessEqual(channel["thdn_db"], -90.0)
            self.assertAlmostEqual(channel["amplitude"], AMPLITUDE, delta=0.01)

        # GStreamer's decoding.
        self.assertGreater(len(gst_data), 8 * 48000 * 2, gst_err)
        for channel in probe(gst_data[8 * 4800:], "s32le", 2, tone_hz):  # past the first 100 ms
            print("GStreamer rtpL24depay: %s" % channel, file=sys.stderr)
            self.assertLessEqual(channel["thdn_db"], -90.0, gst_err)
            self.assertAlmostEqual(channel["amplitude"], AMPLITUDE, delta=0.01)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    REFERENCE = sys.argv.pop(1)
    PROBE = sys.argv.pop(1)
    PPM = float(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SECONDS = float(sys.argv.pop(1))
    unittest.main(verbosity=2)
