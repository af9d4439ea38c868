"""The 48 kHz music streams as a listener on the network hears them.

Runs inside a private network namespace (tests/netns-run.sh) with a private PulseAudio server
(tests/pulse-server.py). The test adds a 48 kHz stereo null sink with 32-bit samples and plays
a different tone into each channel (left 440 Hz at -6 dBFS, right 1000 Hz at -18 dBFS); the
real tolvane program captures its monitor, and ffmpeg and GStreamer (rtpL16depay, rtpL24depay,
rtpopusdepay) decode the stream from the SDP that `tolvanectl sdp` prints.

    test_music_e2e.py TOLVANE_BINARY TOLVANECTL_BINARY
"""
import functools
import math
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest  # noqa: E402
from tolvanetest import (stream_settings, ControlClient, ServiceFolder, settings_text,  # noqa: E402
                         udp_socket)

BINARY = None
CTL = None
GROUP = "224.10.1.1"
SINK = "music48"
SINK_DESCRIPTION = "Music 48k stereo"
MONITOR = "Monitor of " + SINK_DESCRIPTION
QUIET_SINK = "quiet48"
QUIET_MONITOR = "Monitor of Quiet 48k stereo"
QUIET = (1000, -100.0)  # below the last bit of 16-bit samples, within 24 bits
LEFT = (440, -6.0)     # Hz, dBFS (peak)
RIGHT = (1000, -18.0)

# name: (AudioFormat ordinal, payload type, bytes per sample, ffmpeg's name of the encoding)
FORMATS = {
    "l16": (6, 96, 2, "L16"),
    "l24": (7, 97, 3, "L24"),
    "opus": (8, 98, 0, "opus"),  # 0: packets of varying size
}

wait_for = functools.partial(tolvanetest.wait_for, interval=0.02)
PLAYERS = ()


def amplitude(db):
    return 10 ** (db / 20)


def start_player(sink, left, right):
    """Plays a tone (Hz, dBFS) into each channel of a stereo sink until stopped."""
    expr = "%.9f*sin(2*PI*%d*t)|%.9f*sin(2*PI*%d*t)" % (amplitude(left[1]), left[0],
                                                        amplitude(right[1]), right[0])
    source = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
         "-i", "aevalsrc=%s:s=48000:c=stereo" % expr, "-t", "600", "-f", "s32le", "-"],
        stdout=subprocess.PIPE)
    player = subprocess.Popen(
        ["pacat", "--raw", "--format=s32le", "--rate=48000", "--channels=2",
         "--latency-msec=20", "-d", sink], stdin=source.stdout)
    source.stdout.close()
    return source, player


def setUpModule():
    global PLAYERS
    for sink, description in ((SINK, SINK_DESCRIPTION), (QUIET_SINK, QUIET_MONITOR[len("Monitor of "):])):
        subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=" + sink,
                        "rate=48000", "channels=2", "format=s32le",
                        "sink_properties=\"device.description='%s'\"" % description],
                       check=True, capture_output=True)
    PLAYERS = start_player(SINK, LEFT, RIGHT) + start_player(QUIET_SINK, QUIET, QUIET)


def tearDownModule():
    for p in PLAYERS:
        p.kill()
        p.wait()


def ctl(*args):
    r = subprocess.run([CTL, *args], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout, r.stderr


def level_db(samples, full_scale=32768):
    """Peak level of a sine, dBFS: from the median RMS of 10 ms blocks, so a gap left by a
    stalled machine does not move it."""
    blocks = [samples[i:i + 480] for i in range(0, len(samples) - 479, 480)]
    rms = sorted(math.sqrt(sum(s * s for s in b) / len(b)) for b in blocks)[len(blocks) // 2]
    return 20 * math.log10(max(rms * math.sqrt(2), 1e-9) / full_scale)


def frequency(samples, rate=48000):
    """Frequency of a tone from the median distance of its rising zero crossings, so a gap
    left by a stalled machine does not move it."""
    crossings = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    gaps = sorted(b - a for a, b in zip(crossings, crossings[1:]))
    if not gaps:
        return 0.0
    # Periods are whole samples only: the mean of the middle half keeps the fraction.
    middle = gaps[len(gaps) // 4:len(gaps) * 3 // 4] or gaps
    return rate / (sum(middle) / len(middle))


class GstDecoder:
    """gst-launch-1.0 receiving the stream an SDP text describes (udpsrc with the caps of its
    rtpmap and fmtp, the format's depayloader, opusdec for Opus) into 16-bit samples of the
    given channel count; stopped with an end of stream after `seconds`."""

    DEPAYLOADERS = {"L16": "rtpL16depay", "L24": "rtpL24depay", "OPUS": "rtpopusdepay ! opusdec"}

    def __init__(self, sdp_text, channels, seconds=3):
        lines = sdp_text.splitlines()
        media = next(l for l in lines if l.startswith("m=audio "))
        port, pt = int(media.split()[1]), int(media.split()[3])
        address = next(l for l in lines if l.startswith("c=IN IP4 ")).split()[2].split("/")[0]
        encoding, rate, stream_channels = next(
            l for l in lines if l.startswith("a=rtpmap:")).split(" ", 1)[1].split("/")
        encoding = encoding.upper()
        caps = ("application/x-rtp,media=audio,payload=%d,clock-rate=%s,encoding-name=%s,"
                "encoding-params=(string)%s" % (pt, rate, encoding, stream_channels))
        if encoding != "OPUS":
            caps += ",channels=%s" % stream_channels
        self.folder = tempfile.mkdtemp(prefix="tolvane-gst-")
        self.out = os.path.join(self.folder, "out.raw")
        pipeline = ("udpsrc address=%s port=%d caps=\"%s\" ! rtpjitterbuffer latency=50 ! %s ! "
                    "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=%d ! "
                    "filesink location=%s" % (address, port, caps, self.DEPAYLOADERS[encoding], channels, self.out))
        self.proc = subprocess.Popen(["timeout", "-s", "INT", str(seconds), "gst-launch-1.0", "-q", "-e"]
                                     + shlex.split(pipeline),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def finish(self, timeout=30):
        try:
            _o, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _o, err = self.proc.communicate()
        data = open(self.out, "rb").read() if os.path.exists(self.out) else b""
        return struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2]), err.decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        shutil.rmtree(self.folder, ignore_errors=True)


class Service(ServiceFolder):
    def __init__(self, **settings):
        super().__init__(BINARY, "tolvane-music-")
        self.write_settings(settings_text(stream_settings(GROUP, 9876, **settings)))


class MusicTest(unittest.TestCase):
    def service(self, **settings):
        s = Service(**settings)
        self.addCleanup(s.remove)
        return s

    def receiver(self, port):
        r = tolvanetest.Receiver(udp_socket(port, GROUP))
        self.addCleanup(r.close)
        return r

    def check_linear_wire(self, packets, pt, payload_bytes, ticks):
        self.assertGreater(len(packets), 100)
        self.assertEqual(packets[0][1], 0x80 | pt, "marker on the first packet")
        self.assertEqual(len({p[8:12] for p in packets}), 1)
        for a, b in zip(packets, packets[1:]):
            self.assertEqual(b[1], pt)
            self.assertEqual(len(b), 12 + payload_bytes)
            seq_a, ts_a = struct.unpack("!HI", a[2:8])
            seq_b, ts_b = struct.unpack("!HI", b[2:8])
            self.assertEqual((seq_b - seq_a) & 0xFFFF, 1)
            self.assertEqual((ts_b - ts_a) & 0xFFFFFFFF, ticks)

    def check_opus_wire(self, packets, pt, channels):
        """One 20 ms frame per packet: 960 ticks apart, the TOC's stereo flag as the channels,
        sizes near 128 kbit/s."""
        self.assertGreater(len(packets), 20)
        self.assertEqual(packets[0][1], 0x80 | pt, "marker on the first packet")
        for a, b in zip(packets, packets[1:]):
            self.assertEqual(b[1], pt)
            self.assertLessEqual(len(b) - 12, 1275)
            seq_a, ts_a = struct.unpack("!HI", a[2:8])
            seq_b, ts_b = struct.unpack("!HI", b[2:8])
            self.assertEqual((seq_b - seq_a) & 0xFFFF, 1)
            self.assertEqual((ts_b - ts_a) & 0xFFFFFFFF, 960)
            self.assertEqual(bool(b[12] & 0x04), channels == 2, "TOC stereo flag")
        mean = sum(len(p) - 12 for p in packets[10:]) / len(packets[10:])
        self.assertAlmostEqual(mean * 8 * 50, 128000, delta=128000 * 0.25)

    def check_tones(self, samples, channels, err):
        self.assertGreater(len(samples), 48000 * channels, err)
        tail = samples[len(samples) // 4:]
        if channels == 2:
            for index, (hz, db) in enumerate((LEFT, RIGHT)):
                channel = tail[index::2]
                self.assertAlmostEqual(frequency(channel), hz, delta=hz * 0.02, msg=err)
                self.assertAlmostEqual(level_db(channel), db, delta=1.0, msg=err)
            return
        # The sound server mixes the stereo monitor down to mono: half of each tone.
        expected = 20 * math.log10(math.sqrt((amplitude(LEFT[1]) / 2) ** 2 + (amplitude(RIGHT[1]) / 2) ** 2))
        self.assertAlmostEqual(level_db(tail), expected, delta=1.5, msg=err)

    # -- tests ------------------------------------------------------------------------------
    def test_each_format_mono_and_stereo_decoded_by_ffmpeg_from_the_sdp(self):
        results = []
        port = 9900
        for fmt, (ordinal, pt, width, name) in FORMATS.items():
            for channels in (1, 2):
                for packet_time in ((1, 5) if width else (1,)):
                    port += 2
                    with self.subTest(fmt=fmt, channels=channels, packet_time=packet_time):
                        rx = self.receiver(port)
                        svc = self.service(AudioFormat=ordinal, MulticastPort=port, DeviceName=MONITOR,
                                           Channels=channels, PacketTime=packet_time)
                        svc.start()
                        try:
                            self.assertTrue(wait_for(lambda: rx.count() >= 50, 20), svc.messages())
                            code, sdp, err = ctl("sdp")
                            self.assertEqual(code, 0, err)
                            lines = sdp.splitlines()
                            self.assertIn("a=rtpmap:%d %s/48000/%d" % (pt, name, channels if width else 2), lines)
                            self.assertIn("a=ptime:%d" % (packet_time if width else 20), lines)
                            if not width:
                                self.assertIn("a=fmtp:%d sprop-stereo=%d; useinbandfec=1" % (pt, channels - 1), lines)
                            decoder = tolvanetest.SdpDecoder(sdp, 48000, channels)
                            self.addCleanup(decoder.close)
                            gst = GstDecoder(sdp, channels)
                            self.addCleanup(gst.close)
                            samples, ffmpeg_err = decoder.finish()
                            ffmpeg_err = ffmpeg_err.decode(errors="replace")
                            gst_samples, gst_err = gst.finish()
                        finally:
                            self.assertEqual(svc.stop(), 0)
                        packets = [p[1] for p in rx.snapshot()]
                        if width:
                            self.check_linear_wire(packets, pt, 48 * packet_time * channels * width,
                                                   48 * packet_time)
                        else:
                            self.check_opus_wire(packets, pt, channels)
                        self.check_tones(samples, channels, ffmpeg_err)
                        self.check_tones(gst_samples, channels, "GStreamer: " + gst_err)
                        if width == 3:
                            # The sink's 32-bit samples keep their third byte to the wire: a
                            # 16-bit path would leave it zero in every sample.
                            low = [p[i] for p in packets[100:200] for i in range(14, len(p), 3)]
                            self.assertGreater(sum(1 for b in low if b != 0), len(low) // 2)
                        tail = samples[len(samples) // 4:]
                        levels = ([level_db(tail[0::2]), level_db(tail[1::2])] if channels == 2
                                  else [level_db(tail)])
                        gst_tail = gst_samples[len(gst_samples) // 4:]
                        gst_levels = ([level_db(gst_tail[0::2]), level_db(gst_tail[1::2])] if channels == 2
                                      else [level_db(gst_tail)])
                        results.append("%s %d ch %d ms: %d packets; ffmpeg %d frames, %s dBFS; "
                                       "GStreamer %d frames, %s dBFS" % (
                                           fmt, channels, packet_time, len(packets), len(samples) // channels,
                                           " / ".join("%.2f" % v for v in levels), len(gst_samples) // channels,
                                           " / ".join("%.2f" % v for v in gst_levels)))
        print("\n" + "\n".join(results), file=sys.stderr)

    def test_l24_keeps_a_tone_at_minus_100_dbfs(self):
        """The quiet sink's tone lies below the last bit of 16-bit samples: only a path of 24
        bits from capture to wire carries it."""
        port = 9960
        rx = self.receiver(port)
        svc = self.service(AudioFormat=7, MulticastPort=port, DeviceName=QUIET_MONITOR, Channels=2,
                           PacketTime=5)
        svc.start()
        try:
            self.assertTrue(wait_for(lambda: rx.count() >= 400, 20), svc.messages())
        finally:
            self.assertEqual(svc.stop(), 0)
        packets = [p[1] for p in rx.snapshot()][100:]
        for channel in (0, 1):
            samples = []
            for p in packets:
                for i in range(12 + 3 * channel, len(p), 6):
                    samples.append(int.from_bytes(p[i:i + 3], "big", signed=True))
            self.assertAlmostEqual(frequency(samples), QUIET[0], delta=20)
            level = level_db(samples, 2 ** 23)
            print("\nL24 quiet tone, channel %d: %.1f dBFS" % (channel, level), file=sys.stderr)
            self.assertAlmostEqual(level, QUIET[1], delta=2.0)

    def test_refused_values_leave_the_settings_unchanged(self):
        svc = self.service()
        proc = svc.start()
        self.assertTrue(tolvanetest.wait_for_control_port(proc), svc.log_text()[-2000:])
        cases = [("PacketTime", "3"), ("PacketTime", "6"), ("PacketTime", "0"), ("Channels", "0"),
                 ("Channels", "3"), ("OpusBitrate", "5999"), ("OpusBitrate", "510001"),
                 ("AudioFormat", "9")]
        for key, value in cases:
            with self.subTest(key=key, value=value):
                before = svc.settings()
                code, _out, err = ctl("set", "%s=%s" % (key, value))
                self.assertNotEqual(code, 0, err)
                request = ('<VXAPPCLIENT><VXOBJECTCOUNT NAME="MAIN"/><VXCOMMAND NAME="SETSETTINGS"/>'
                           '<PARAMETERS><SETTING SECTION="Main" KEY="%s" VALUE="%s"/></PARAMETERS>'
                           '</VXAPPCLIENT>\r\n' % (key, value))
                with ControlClient() as c:
                    c.line()
                    reply = c.exchange(request.encode())
                self.assertIn(tolvanetest.STATUS_INVALID, reply)
                self.assertEqual(svc.settings(), before)
        for key, value in (("PacketTime", "2"), ("PacketTime", "4"), ("PacketTime", "5"), ("Channels", "1"),
                           ("OpusBitrate", "6000"), ("OpusBitrate", "510000"), ("AudioFormat", "l16"),
                           ("AudioFormat", "l24"), ("AudioFormat", "opus")):
            with self.subTest(key=key, value=value):
                code, _out, err = ctl("set", "%s=%s" % (key, value))
                self.assertEqual(code, 0, err)
        self.assertEqual(svc.stop(), 0)

    def test_restart_from_g711u_to_l16_and_back(self):
        port = 9940
        rx = self.receiver(port)
        svc = self.service(MulticastPort=port)
        svc.start()
        self.assertTrue(wait_for(lambda: rx.count() >= 25, 20), svc.messages())
        steps = [("AudioFormat=l16", "DeviceName=" + MONITOR, 96),
                 ("AudioFormat=g711u", "DeviceName=" + os.environ["TOLVANE_TEST_MONITOR_8000"], 0)]
        for setting, device, pt in steps:
            code, _out, err = ctl("set", setting, device)
            self.assertEqual(code, 0, err)
            self.assertTrue(wait_for(lambda: sum(1 for p in rx.snapshot()[-200:] if p[1][1] & 0x7F == pt) >= 100, 20),
                            svc.messages())
        self.assertEqual(svc.stop(), 0)
        runs = []
        for _t, p in rx.snapshot():
            if not runs or runs[-1][0] != p[8:12]:
                runs.append((p[8:12], []))
            runs[-1][1].append(p)
        self.assertEqual([r[1][0][1] for r in runs], [0x80, 0x80 | 96, 0x80], "three runs, each marked")
        self.check_linear_wire(runs[1][1], 96, 48 * 2 * 2, 48)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CTL = sys.argv.pop(1)
    unittest.main(verbosity=2)
