"""What the service tells about the audio it sends: the level, and dead air on the recording
device.

Runs inside a private network namespace (tests/netns-run.sh) with a private PulseAudio server
(tests/pulse-server.py) playing a 1000 Hz tone into an 8000 Hz null sink whose monitor the
real tolvane program records. The level it reports through GETSTREAMSTATUS is compared with
the tone's own amplitude and with the level of what arrives on the wire; the tone is muted
(pactl set-sink-input-mute) for dead air and unmuted again. Syslog goes to a catcher of the
test (tests/tolvanetest.py SyslogCatcher).

    test_stream_status.py TOLVANE_BINARY
"""
import math
import os
import re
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
from tolvanetest import (ControlClient, Receiver, ServiceFolder, SyslogCatcher, pulse_objects,  # noqa: E402
                         settings_text, stream_settings, udp_socket, ulaw_to_linear, wait_for)

BINARY = None
GROUP = "224.10.1.1"
STATUS_REQUEST = (b'<VXAPPCLIENT><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="GETSTREAMSTATUS">'
                  b'</VXCOMMAND></VXAPPCLIENT>\r\n')
ATTRIBUTES = ["STATE", "SOURCE", "LEVELRMS", "LEVELPEAK", "SILENTSECONDS", "PACKETS", "OCTETS",
              "RUNSECONDS", "LOSSES", "LASTLOSS", "RECEIVERS", "WORSTLOSS", "WORSTJITTER",
              "CLOCK", "GRANDMASTER"]
# module-sine plays a sine of amplitude 1/2 full scale: -6.02 dBFS peak, -9.03 dBFS RMS.
TONE_RMS_DBFS = 20 * math.log10(0.5 / math.sqrt(2))
DEAD_AIR_LINE = re.compile(r"^Dead air: the recording device has been silent for (\d+) s$")
SOUND_BACK_LINE = "Sound back on the recording device"


def stream_status():
    """The attributes of the STREAMSTATUS element, in their order (a list of pairs)."""
    with ControlClient() as c:
        c.line()  # welcome
        reply = c.exchange(STATUS_REQUEST)
    root = ET.fromstring(reply.decode("ascii").strip())
    element = root[2]
    assert element.tag == "STREAMSTATUS", reply
    return list(element.attrib.items())


def status():
    return dict(stream_status())


def dbfs(samples):
    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
    return 20 * math.log10(rms / 32768.0)


def tone_inputs():
    """Indexes of the sound server's sink inputs (the tones)."""
    return [o["heading"].split("#", 1)[1] for o in pulse_objects("sink-inputs")]


def mute_tones(mute):
    for index in tone_inputs():
        subprocess.run(["pactl", "set-sink-input-mute", index, "1" if mute else "0"], check=True,
                       timeout=10)


def write_tone_wav(path, hz, rate=8000, seconds=1):
    """A mono 16-bit WAV of a sine of amplitude 1/2 (whole periods, so that it loops cleanly)."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(16384 * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(rate * seconds)))


def crossings(samples):
    return sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))


def packet_tone(payload):
    """1000, 400 or 0 (silence), by the zero crossings of one 20 ms G.711 packet; None between."""
    samples = [ulaw_to_linear(b) for b in payload]
    if max(abs(x) for x in samples) < 100:
        return 0
    n = crossings(samples)
    if 36 <= n <= 41:
        return 1000
    if 14 <= n <= 17:
        return 400
    return None


class Service(ServiceFolder):
    def __init__(self, silence=None, fallback=None, **settings):
        super().__init__(BINARY, "tolvane-status-")
        text = settings_text(stream_settings(GROUP, 9876, **settings))
        if silence is not None:
            text += settings_text(silence, "Silence")
        if fallback is not None:
            text += settings_text(fallback, "Fallback")
        self.write_settings(text)


class StreamStatusTest(unittest.TestCase):
    def service(self, silence=None, prefix=(), fallback=None, **settings):
        svc = Service(silence, fallback, **settings)
        self.addCleanup(svc.remove)
        svc.proc = subprocess.Popen(list(prefix) + [svc.exe], cwd="/", stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.assertTrue(tolvanetest.wait_for_control_port(svc.proc), svc.messages())
        return svc

    def receiver(self, port):
        r = Receiver(udp_socket(port, GROUP))
        self.addCleanup(r.close)
        return r

    def test_level_of_a_known_tone_on_the_wire_and_in_the_status(self):
        # Amplification 100, 50 and 150 percent: the level sent is the tone's, scaled.
        for amplification, port in ((100, 9910), (50, 9912), (150, 9914)):
            with self.subTest(amplification=amplification):
                rx = self.receiver(port)
                svc = self.service(MulticastPort=port, Amplification=amplification)
                self.assertTrue(wait_for(lambda: int(status()["RUNSECONDS"]) >= 3, 20), svc.messages())
                reported = status()
                wire = [p[1] for p in rx.snapshot()][-50:]  # the last second
                svc.stop()
                samples = [ulaw_to_linear(b) for p in wire for b in p[12:]]
                on_wire = dbfs(samples)
                expected = TONE_RMS_DBFS + 20 * math.log10(amplification / 100.0)
                rms, peak = float(reported["LEVELRMS"]), float(reported["LEVELPEAK"])
                print("amplification %d%%: expected %.2f dBFS RMS, status %.1f RMS / %.1f peak, wire %.2f"
                      % (amplification, expected, rms, peak, on_wire), file=sys.stderr)
                self.assertAlmostEqual(rms, expected, delta=0.5)
                self.assertAlmostEqual(rms, on_wire, delta=0.5)
                self.assertAlmostEqual(peak - rms, 3.0, delta=0.5, msg="a sine's crest factor")
                self.assertEqual((reported["STATE"], reported["SOURCE"]), ("Streaming", "main"))

    def test_status_attributes_in_order_with_the_figures_of_the_run(self):
        rx = self.receiver(9916)
        svc = self.service(MulticastPort=9916)
        self.assertTrue(wait_for(lambda: int(status()["RUNSECONDS"]) >= 2, 20), svc.messages())
        before = len(svc.messages())
        pairs = stream_status()
        received = rx.count()
        self.assertEqual([k for k, _v in pairs], ATTRIBUTES)
        values = dict(pairs)
        self.assertEqual(int(values["OCTETS"]), 160 * int(values["PACKETS"]))
        # The figures are a second old at most: the receiver has those packets and a few more.
        self.assertLessEqual(int(values["PACKETS"]), received + 5)
        self.assertGreaterEqual(int(values["PACKETS"]), received - 60)
        self.assertEqual((values["SILENTSECONDS"], values["LOSSES"], values["LASTLOSS"]), ("0", "0", ""))
        for _ in range(5):
            stream_status()
        self.assertEqual(svc.stop(), 0)
        polled = svc.messages()[before:]
        self.assertFalse([m for m in polled if "Processing" in m or "STREAMSTATUS" in m], polled)

    def test_muted_tone_is_dead_air_after_the_set_time_and_back_when_unmuted(self):
        catcher = SyslogCatcher()
        self.addCleanup(catcher.close)
        self.addCleanup(mute_tones, False)
        rx = self.receiver(9918)
        svc = self.service({"Threshold": -50, "After": 2}, catcher.prefix(), MulticastPort=9918)
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Streaming", 20), svc.messages())
        time.sleep(3)  # longer than After with sound: nothing happens
        self.assertEqual(status()["STATE"], "Streaming")
        self.assertFalse([m for m in svc.messages() if DEAD_AIR_LINE.match(m)])

        mute_tones(True)
        muted = time.monotonic()
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Silent", 15), svc.messages())
        detected = time.monotonic()
        silent = status()
        self.assertGreaterEqual(int(silent["SILENTSECONDS"]), 2)
        self.assertEqual(silent["LEVELRMS"], "-120.0")
        lines = [m for m in svc.messages() if DEAD_AIR_LINE.match(m)]
        self.assertEqual(len(lines), 1, svc.messages())
        self.assertEqual(DEAD_AIR_LINE.match(lines[0]).group(1), "2")
        count = rx.count()
        self.assertTrue(wait_for(lambda: rx.count() >= count + 50, 10), "the stream goes on")

        mute_tones(False)
        unmuted = time.monotonic()
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Streaming", 15), svc.messages())
        back = time.monotonic()
        self.assertEqual(status()["SILENTSECONDS"], "0")
        self.assertEqual(svc.stop(), 0)
        messages = svc.messages()
        self.assertEqual(len([m for m in messages if DEAD_AIR_LINE.match(m)]), 1, messages)
        self.assertEqual(messages.count(SOUND_BACK_LINE), 1, messages)
        self.assertLess(messages.index(lines[0]), messages.index(SOUND_BACK_LINE))
        logged = catcher.messages()
        self.assertIn(lines[0], logged)
        self.assertIn(SOUND_BACK_LINE, logged)
        warnings = [l for l in catcher.lines if lines[0] in l]
        self.assertTrue(warnings and all(re.match(r"^<28>", l) for l in warnings), warnings)
        print("dead air: Silent %.2f s after the mute (After=2), Streaming %.2f s after the unmute"
              % (detected - muted, back - unmuted), file=sys.stderr)

    def test_detection_off_with_after_zero(self):
        self.addCleanup(mute_tones, False)
        svc = self.service({"After": 0}, MulticastPort=9920)
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Streaming", 20), svc.messages())
        mute_tones(True)
        self.assertTrue(wait_for(lambda: int(status()["SILENTSECONDS"]) >= 3, 15))
        self.assertEqual(status()["STATE"], "Streaming")
        self.assertEqual(svc.stop(), 0)
        self.assertFalse([m for m in svc.messages() if DEAD_AIR_LINE.match(m)])

    def test_fallback_file_plays_during_dead_air_on_one_continuous_stream(self):
        folder = tempfile.mkdtemp(prefix="tolvane-fallback-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        path = os.path.join(folder, "fallback.wav")
        write_tone_wav(path, 400)
        self.addCleanup(mute_tones, False)
        rx = self.receiver(9922)
        svc = self.service({"After": 2}, fallback={"File": path, "ReturnAfter": 1}, MulticastPort=9922)
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Streaming", 20), svc.messages())
        time.sleep(1)
        mute_tones(True)
        muted = time.monotonic()
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Fallback", 15), svc.messages())
        self.assertEqual(status()["SOURCE"], "fallback")
        time.sleep(1.5)
        mute_tones(False)
        unmuted = time.monotonic()
        self.assertTrue(wait_for(lambda: status()["STATE"] == "Streaming", 15), svc.messages())
        self.assertEqual(status()["SOURCE"], "main")
        time.sleep(1)
        self.assertEqual(svc.stop(), 0)

        packets = rx.snapshot()
        payloads = [p[1] for p in packets]
        # One stream: one source identifier, sequence numbers and timestamps step on evenly.
        self.assertEqual(len({p[8:12] for p in payloads}), 1)
        for a, b in zip(payloads, payloads[1:]):
            seq_a, ts_a = struct.unpack("!HI", a[2:8])
            seq_b, ts_b = struct.unpack("!HI", b[2:8])
            self.assertEqual(((seq_b - seq_a) & 0xFFFF, (ts_b - ts_a) & 0xFFFFFFFF), (1, 160))
        # The wire: main tone, silence, the file's tone, the main tone again.
        tones = [packet_tone(p[12:]) for p in payloads]
        runs = []
        for t in tones:
            if t is not None and (not runs or runs[-1][0] != t):
                runs.append([t, 0])
            if t is not None:
                runs[-1][1] += 1
        self.assertEqual([t for t, n in runs if n >= 5], [1000, 0, 400, 1000], runs)
        first_file = next(i for i, t in enumerate(tones) if t == 400)
        last_file = max(i for i, t in enumerate(tones) if t == 400)
        main_again = next(i for i in range(last_file, len(tones)) if tones[i] == 1000)
        # No click at either switch (the fade's packets and a few around them; the mute itself
        # is the sound server's cut, not ours): no step between samples larger than the main
        # tone's own (a sine of half full scale at 1000 Hz of 8000: 2 * 16384 * sin(pi / 8)),
        # with room for G.711.
        largest = 0
        for at in (first_file, main_again):
            window = payloads[max(0, at - 5):at + 5]
            samples = [ulaw_to_linear(b) for p in window for b in p[12:]]
            largest = max(largest, max(abs(b - a) for a, b in zip(samples, samples[1:])))
        self.assertLess(largest, 1.1 * 2 * 16384 * math.sin(math.pi / 8))
        print("fallback: file tone on the wire %.2f s after the mute (After=2), main tone %.2f s "
              "after the unmute (ReturnAfter=1); largest sample step %d"
              % (packets[first_file][0] - muted, packets[main_again][0] - unmuted, largest),
              file=sys.stderr)
        messages = svc.messages()
        self.assertEqual(messages.count("Playing the fallback file"), 1, messages)
        self.assertEqual(messages.count("Back to the recording device"), 1, messages)

    def test_fallback_that_cannot_be_played_gives_one_line_and_the_stream_goes_on(self):
        folder = tempfile.mkdtemp(prefix="tolvane-fallback-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        not_audio = os.path.join(folder, "notes.wav")
        with open(not_audio, "w") as f:
            f.write("these are not samples\n" * 20)
        empty = os.path.join(folder, "empty.wav")
        with wave.open(empty, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
        cases = (("missing", os.path.join(folder, "nothing here.wav"), 9924),
                 ("not audio", not_audio, 9926), ("empty", empty, 9928))
        for name, path, port in cases:
            with self.subTest(case=name):
                rx = self.receiver(port)
                svc = self.service({"After": 2}, fallback={"File": path}, MulticastPort=port)
                self.assertTrue(wait_for(lambda: rx.count() >= 50, 20), svc.messages())
                self.assertEqual(svc.stop(), 0)
                named = [m for m in svc.messages() if path in m]
                self.assertEqual(len(named), 1, svc.messages())


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
