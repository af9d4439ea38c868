"""The fallback as a listener on the network hears it: while the recording device is lost, from a
second recording device, in a music format, and when it cannot be played.

Runs inside a private network namespace (tests/netns-run.sh). Each test starts a private
PulseAudio server of its own (tests/pulse-server.py) with a null sink playing the main tone
(1000 Hz) whose monitor the real tolvane program records; the fallback is a file of another
tone (400 Hz, or 250 Hz beside a fallback device) or the monitor of a second sink playing
400 Hz. Faults are real: the main sink is unloaded (`pactl unload-module`) and loaded again,
or a tone is muted (`pactl set-sink-input-mute`: dead air). Checked on the wire: which tone goes out when,
one RTP stream throughout (one SSRC, sequence numbers and timestamps stepping evenly), and no
sample step at a switch larger than the tones' own; in the status: STATE and SOURCE. The times
from each fault to the tone on the wire and the largest step are printed.

    test_fallback_e2e.py TOLVANE_BINARY
"""
import importlib.util
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest  # noqa: E402
from tolvanetest import (ControlClient, Receiver, ServiceFolder, as_user, ordinary_user,  # noqa: E402
                         settings_text, stream_settings, udp_socket, ulaw_to_linear, wait_for)

BINARY = None
GROUP = "224.10.1.1"
MAIN = ("tolvane_fb_main", 8000, "Tolvane Main 8k", 1000)
SPARE = ("tolvane_fb_spare", 8000, "Tolvane Spare 8k", 400)
MUSIC_SINK = "tolvane_fb_music"
MUSIC_DESCRIPTION = "Tolvane Music 48k"
STATUS_REQUEST = (b'<VXAPPCLIENT><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="GETSTREAMSTATUS">'
                  b'</VXCOMMAND></VXAPPCLIENT>\r\n')
LOST_LINE = "Recording device lost ("
BACK_LINE = "Recording device back"


def load_pulse_server():
    spec = importlib.util.spec_from_file_location("pulse_server", tolvanetest.PULSE_SERVER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.PulseServer


PulseServer = load_pulse_server()
os.environ.setdefault("TOLVANE_TEST_MONITOR_8000", "Monitor of " + MAIN[2])


def status():
    with ControlClient() as c:
        c.line()  # welcome
        reply = c.exchange(STATUS_REQUEST)
    return dict(ET.fromstring(reply.decode("ascii").strip())[2].attrib)


def mute_tone(ps, sink, mute):
    """Mutes or unmutes the tone playing into sink (its sink input stays: the sink runs on)."""
    sinks = dict((f.split("\t")[1], f.split("\t")[0]) for f in ps.pactl("list", "short", "sinks").splitlines())
    for line in ps.pactl("list", "short", "sink-inputs").splitlines():
        fields = line.split("\t")
        if fields[1] == sinks[sink]:
            ps.pactl("set-sink-input-mute", fields[0], "1" if mute else "0")


def write_tone_wav(path, hz, rate=8000, seconds=1):
    """A mono 16-bit WAV of a sine of amplitude 1/2 (whole periods, so that it loops cleanly)."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(16384 * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(rate * seconds)))


def tone_of(samples, rate):
    """The tone of a block of samples, by its zero crossings: 1000, 400, 250, 0 (silence), or
    None for anything between (a fade, a gap)."""
    if max(abs(x) for x in samples) < 100:
        return 0
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    for tone in (1000, 400, 250):
        # A block that does not start on a crossing may hold one more or one less.
        expected = 2.0 * tone * len(samples) / rate
        if abs(crossings - expected) <= max(1.5, 0.08 * expected):
            return tone
    return None


def tone_runs(tones, least=5):
    """The tones in order, each run of at least `least` blocks once."""
    runs = []
    for t in tones:
        if t is None:
            continue
        if runs and runs[-1][0] == t:
            runs[-1][1] += 1
        else:
            runs.append([t, 1])
    out = []
    for t, n in runs:
        if n >= least and (not out or out[-1] != t):
            out.append(t)
    return out


class Wire:
    """What a receiver got, as blocks of 20 ms: (arrival, samples of the first channel)."""

    def __init__(self, packets, music=False, channels=1):
        self.packets = packets
        self.payloads = [p[1] for p in packets]
        if not music:
            self.rate = 8000
            self.blocks = [(p[0], [ulaw_to_linear(b) for b in p[1][12:]]) for p in packets]
            return
        self.rate = 48000
        self.blocks = []
        samples, first = [], None
        for at, payload in packets:
            body = payload[12:]
            values = struct.unpack("!%dh" % (len(body) // 2), body)
            samples.extend(values[0::channels])
            first = first if first is not None else at
            if len(samples) >= 960:
                self.blocks.append((at, samples[:960]))
                samples = samples[960:]

    def tones(self):
        return [tone_of(s, self.rate) for _at, s in self.blocks]

    def check_one_stream(self, test, step):
        """One SSRC; sequence numbers step by 1 and timestamps by `step`."""
        test.assertEqual(len({p[8:12] for p in self.payloads}), 1)
        for a, b in zip(self.payloads, self.payloads[1:]):
            seq_a, ts_a = struct.unpack("!HI", a[2:8])
            seq_b, ts_b = struct.unpack("!HI", b[2:8])
            test.assertEqual(((seq_b - seq_a) & 0xFFFF, (ts_b - ts_a) & 0xFFFFFFFF), (1, step))

    def first_block(self, tone, start=0):
        tones = self.tones()
        return next(i for i in range(start, len(tones)) if tones[i] == tone)

    def largest_step(self, begin, end):
        samples = [x for _at, s in self.blocks[max(0, begin):end] for x in s]
        return max(abs(b - a) for a, b in zip(samples, samples[1:]))


# The largest step between samples of the tones themselves: a sine of half full scale at 1000 Hz
# of 8000, 2 * 16384 * sin(pi / 8), with room for G.711. At 48 kHz the tones step far less.
TONE_STEP = 1.1 * 2 * 16384 * math.sin(math.pi / 8)


class FallbackTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tolvane-fallback-e2e-")
        os.chmod(self.folder, 0o755)
        self.addCleanup(shutil.rmtree, self.folder, True)

    def pulse(self, sinks=(MAIN,)):
        ps = PulseServer(sinks=list(sinks))
        ps.__enter__()
        self.addCleanup(ps.__exit__, None, None, None)
        return ps

    def tone_file(self, hz):
        path = os.path.join(self.folder, "tone-%d.wav" % hz)
        write_tone_wav(path, hz)
        os.chmod(path, 0o644)
        return path

    def service(self, ps, port, fallback, silence=None, user=None, **settings):
        svc = ServiceFolder(BINARY, "tolvane-fallback-")
        self.addCleanup(svc.remove)
        values = stream_settings(GROUP, port, DeviceName="Monitor of " + MAIN[2])
        values.update(settings)
        text = settings_text(values)
        if silence is not None:
            text += settings_text(silence, "Silence")
        text += settings_text(fallback, "Fallback")
        svc.write_settings(text)
        prefix = []
        if user is not None:
            prefix = as_user(*user)
            for path in (svc.path, svc.exe, svc.ini):
                os.chown(path, *user)
        svc.proc = subprocess.Popen(prefix + [svc.exe], cwd="/", env=ps.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.assertTrue(tolvanetest.wait_for_control_port(svc.proc), svc.messages())
        return svc

    def receiver(self, port):
        r = Receiver(udp_socket(port, GROUP))
        self.addCleanup(r.close)
        return r

    def test_device_unloaded_while_a_fallback_file_plays_and_loaded_again(self):
        ps = self.pulse()
        rx = self.receiver(9960)
        svc = self.service(ps, 9960, {"File": self.tone_file(400), "ReturnAfter": 1})
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Streaming", 20), svc.messages())
        time.sleep(1)
        ps.unload_sink(MAIN[0])
        unloaded = time.monotonic()
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Fallback", 10), svc.messages())
        self.assertEqual(status()["SOURCE"], "fallback")
        time.sleep(2.5)  # a few attempts to open it again
        self.assertEqual(status()["STATE"], "Fallback")
        ps.reload_sink(MAIN[0])
        reloaded = time.monotonic()
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Streaming", 15), svc.messages())
        self.assertEqual(status()["SOURCE"], "main")
        time.sleep(1)
        self.assertEqual(svc.stop(), 0)

        wire = Wire(rx.snapshot())
        wire.check_one_stream(self, 160)
        self.assertEqual(tone_runs(wire.tones()), [1000, 400, 1000])
        first_file = wire.first_block(400)
        main_again = wire.first_block(1000, first_file)
        # The main tone ends where the server cut it; from the stand-in's first packet on, the
        # file fades in, and it fades out into the main tone again.
        last_main = max(i for i in range(first_file) if wire.tones()[i] == 1000)
        largest = max(wire.largest_step(last_main + 1, first_file + 5),
                      wire.largest_step(main_again - 5, main_again + 5))
        self.assertLess(largest, TONE_STEP)
        messages = svc.messages()
        self.assertEqual(len([m for m in messages if m.startswith(LOST_LINE)]), 1, messages)
        self.assertEqual(messages.count(BACK_LINE), 1, messages)
        self.assertEqual(messages.count("Playing the fallback file"), 1, messages)
        self.assertEqual(messages.count("Back to the recording device"), 1, messages)
        self.assertFalse([m for m in messages if m.startswith("Stream lost")], messages)
        print("device lost: file tone on the wire %.2f s after the unload, main tone %.2f s after "
              "the reload (ReturnAfter=1); largest sample step %d"
              % (wire.blocks[first_file][0] - unloaded, wire.blocks[main_again][0] - reloaded, largest),
              file=sys.stderr)

    def test_fallback_device_first_then_the_file_when_it_is_silent_too(self):
        ps = self.pulse((MAIN, SPARE))
        rx = self.receiver(9962)
        svc = self.service(ps, 9962, {"Device": "Monitor of " + SPARE[2], "File": self.tone_file(250),
                                      "ReturnAfter": 1}, {"After": 2})
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Streaming", 20), svc.messages())
        time.sleep(1)
        steps = []  # (what happened, when, the tone expected next)
        for sink, mute, expected, state in ((MAIN[0], True, 400, "Fallback"), (SPARE[0], True, 250, "Fallback"),
                                            (SPARE[0], False, 400, "Fallback"), (MAIN[0], False, 1000, "Streaming")):
            mute_tone(ps, sink, mute)
            steps.append((time.monotonic(), expected))
            self.assertTrue(wait_for(lambda: status()["STATE"] == state, 15), svc.messages())
            time.sleep(3.5)  # longer than After: the fallback device's own dead air too
        self.assertEqual(svc.stop(), 0)

        wire = Wire(rx.snapshot())
        wire.check_one_stream(self, 160)
        self.assertEqual(tone_runs(wire.tones()), [1000, 0, 400, 0, 250, 400, 1000], svc.messages())
        start, times = 0, []
        for at, expected in steps:
            start = wire.first_block(expected, next(i for i, b in enumerate(wire.blocks) if b[0] >= at))
            times.append(wire.blocks[start][0] - at)
        messages = svc.messages()
        self.assertEqual(messages.count("Playing the fallback device"), 2, messages)
        self.assertEqual(messages.count("Playing the fallback file"), 1, messages)
        self.assertEqual(messages.count("Back to the recording device"), 1, messages)
        print("fallback device: its tone %.2f s after the main tone went (After=2), the file %.2f s "
              "after the device's went, the device again %.2f s after its tone came back, the main "
              "tone %.2f s after its own (ReturnAfter=1)" % tuple(times), file=sys.stderr)

    def test_dead_air_to_the_fallback_and_back_in_l16_stereo(self):
        ps = self.pulse()
        ps.pactl("load-module", "module-null-sink", "sink_name=" + MUSIC_SINK, "rate=48000", "channels=2",
                 "format=s32le", "sink_properties=\"device.description='%s'\"" % MUSIC_DESCRIPTION)
        ps.set_tone(MUSIC_SINK, 1000)
        rx = self.receiver(9964)
        svc = self.service(ps, 9964, {"File": self.tone_file(400), "ReturnAfter": 1}, {"After": 2},
                           DeviceName="Monitor of " + MUSIC_DESCRIPTION, AudioFormat=6, Channels=2,
                           PacketTime=5)
        self.assertTrue(wait_for(lambda: int(status()["RUNSECONDS"]) >= 3, 20), svc.messages())
        level = float(status()["LEVELRMS"])
        mute_tone(ps, MUSIC_SINK, True)
        muted = time.monotonic()
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Fallback", 15), svc.messages())
        time.sleep(2)
        fallback_level = float(status()["LEVELRMS"])
        mute_tone(ps, MUSIC_SINK, False)
        unmuted = time.monotonic()
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Streaming", 15), svc.messages())
        time.sleep(1)
        self.assertEqual(svc.stop(), 0)

        wire = Wire(rx.snapshot(), music=True, channels=2)
        wire.check_one_stream(self, 240)
        self.assertEqual(tone_runs(wire.tones()), [1000, 0, 400, 1000])
        # module-sine plays half of full scale, as the file does: -9.0 dBFS RMS each.
        self.assertAlmostEqual(level, -9.0, delta=0.5)
        self.assertAlmostEqual(fallback_level, -9.0, delta=0.5)
        first_file = wire.first_block(400)
        main_again = wire.first_block(1000, first_file)
        largest = max(wire.largest_step(first_file - 5, first_file + 5),
                      wire.largest_step(main_again - 5, main_again + 5))
        # Sines of half full scale at 48 kHz: 2 * 16384 * sin(pi * 1000 / 48000), with room.
        self.assertLess(largest, 1.1 * 2 * 16384 * math.sin(math.pi * 1000 / 48000))
        print("L16 stereo: file tone on the wire %.2f s after the mute (After=2), main tone %.2f s "
              "after the unmute (ReturnAfter=1); largest sample step %d; level %.1f / %.1f dBFS RMS"
              % (wire.blocks[first_file][0] - muted, wire.blocks[main_again][0] - unmuted, largest,
                 level, fallback_level), file=sys.stderr)

    def test_fallback_that_cannot_be_opened_gives_one_line_and_the_stream_goes_on(self):
        ps = self.pulse()
        user = ordinary_user("tolvane-fbuser")
        # The service user reaches the sound server (it allows anonymous clients).
        for path in (ps.dir, os.path.dirname(ps.env["PULSE_SERVER"][len("unix:"):])):
            os.chmod(path, 0o755)
        os.chmod(ps.env["PULSE_SERVER"][len("unix:"):], 0o777)
        unreadable = self.tone_file(400)
        os.chmod(unreadable, 0o600)  # root's: the service user cannot read it
        not_audio = os.path.join(self.folder, "notes.wav")
        with open(not_audio, "w") as f:
            f.write("these are not samples\n" * 20)
        os.chmod(not_audio, 0o644)
        empty = os.path.join(self.folder, "empty.wav")
        with wave.open(empty, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
        os.chmod(empty, 0o644)
        missing_device = "Monitor of Nothing Here"
        cases = (("missing file", {"File": os.path.join(self.folder, "nothing here.wav")}),
                 ("unreadable file", {"File": unreadable}), ("not audio", {"File": not_audio}),
                 ("empty file", {"File": empty}), ("missing device", {"Device": missing_device}))
        for port, (name, fallback) in zip(range(9970, 9990, 2), cases):
            with self.subTest(case=name):
                rx = self.receiver(port)
                svc = self.service(ps, port, fallback, {"After": 1}, user=user)
                self.assertTrue(wait_for(lambda: rx.count() >= 50, 20), svc.messages())
                # Dead air without a fallback to play: Silent, and the stream goes on.
                mute_tone(ps, MAIN[0], True)
                self.assertTrue(wait_for(lambda: status()["STATE"] == "Silent", 15), svc.messages())
                count = rx.count()
                self.assertTrue(wait_for(lambda: rx.count() >= count + 25, 10), "the stream goes on")
                mute_tone(ps, MAIN[0], False)
                self.assertEqual(svc.stop(), 0)
                named = fallback.get("File") or fallback["Device"]
                lines = [m for m in svc.messages() if named in m]
                self.assertEqual(len(lines), 1, svc.messages())
                print("%s: %s" % (name, lines[0]), file=sys.stderr)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
