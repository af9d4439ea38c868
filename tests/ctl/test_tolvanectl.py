"""tolvanectl against the real service, as an administrator on a headless box uses it.

Runs inside a private network namespace (tests/netns-run.sh) with a private PulseAudio server
(tests/pulse-server.py) playing a 1000 Hz tone into its sinks: the real tolvane program,
copied to a temporary folder, and the real tolvanectl program.

    test_tolvanectl.py TOLVANE_BINARY TOLVANECTL_BINARY
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
import tolvanetest  # noqa: E402
from sap import SapListener  # noqa: E402
from tolvanetest import (stream_settings, Receiver, ServiceFolder, ini_values, settings_text,  # noqa: E402
                         tone_frequency, udp_socket, wait_for)

BINARY = None
CTL = None
GROUP = "224.10.1.1"

# [Main] keys in the file's order.
KEYS = ["StreamActive", "MulticastIP", "MulticastPort", "InterfaceIP", "TTL", "AudioFilter",
        "PacketSize", "Amplification", "AudioFormat", "DeviceName"]
NUMBERS = {"MulticastPort", "TTL", "PacketSize", "Amplification", "AudioFormat"}
# [Main] keys of the music streams, after KEYS in the file; `status` does not show them.
MUSIC_KEYS = ["Channels", "PacketTime", "OpusBitrate"]
# [Announce] keys in the file's order.
ANNOUNCE_KEYS = ["SAP", "SessionName"]
# The stream's figures after the settings, in their order; all numbers but Source and LastLoss.
STATUS_KEYS = ["Source", "LevelRms", "LevelPeak", "SilentSeconds", "Packets", "Octets",
               "RunSeconds", "Losses", "LastLoss", "Receivers", "WorstLoss", "WorstJitter"]
# A line of `watch`: state, source, a bar of 30 characters and the level in dBFS.
WATCH_LINE = re.compile(r"^(\w+) +(\w+) +\[([#.]{30})\] +(-?\d+\.\d) dBFS$")


def ctl(*args, timeout=60):
    """Runs tolvanectl; returns (exit status, stdout, stderr, seconds it took)."""
    started = time.monotonic()
    r = subprocess.run([CTL, *args], capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr, time.monotonic() - started


def pulse_source_descriptions():
    """The sound server's sources in its order, by description."""
    text = subprocess.run(["pactl", "list", "sources"], capture_output=True, text=True,
                          check=True).stdout
    return [line.split(":", 1)[1].strip() for line in text.splitlines()
            if line.strip().startswith("Description:")]


class Service(ServiceFolder):
    def __init__(self, announce=None, **settings):
        super().__init__(BINARY, "tolvane-ctl-")
        values = stream_settings(GROUP, 9876, **settings)
        text = settings_text(values)
        if announce is not None:
            text += settings_text(announce, "Announce")
        self.write_settings(text)

    def start_and_wait(self):
        self.start()
        if not wait_for(lambda: ctl("status")[0] == 0, 20):
            raise AssertionError("the service does not answer: %s" % self.messages())


class OlderService:
    """A stand-in for a service from before GETSETTINGS and SETSETTINGS on the control port: it
    answers GETCONFIGSETTINGS and gives every other request the plain success, changing
    nothing. Records the command of every request line, in order."""

    CONFIG = ('<VXAPPSERVER><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="GETCONFIGSETTINGS">'
              '</VXCOMMAND><REPLY OSTATUS="O" MULTICASTIP="239.1.1.1" MULTICASTPORT="5004" '
              'INTERFACEIP="127.0.0.1" TTL="1" AUDIOFILTER="NONE" PACKETSIZE="160" STREAMACTIVE="False" '
              'AUDIOINPUT="" AMPLIFICATION="100" AUDIOFORMAT="0" DEVICENAME="Line 2"/></VXAPPSERVER>\r\n')
    COMMAND = re.compile(r'<VXCOMMAND NAME="([A-Z]+)"')

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", tolvanetest.CONTROL_PORT))
        self.sock.listen(4)
        self.sock.settimeout(0.1)
        self.requests = []
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _a = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.sendall(tolvanetest.WELCOME)
                reader = conn.makefile("rb")
                for raw in reader:
                    line = raw.decode("ascii", "replace").rstrip("\r\n")
                    m = self.COMMAND.search(line)
                    if not m:
                        continue
                    command = m.group(1)
                    self.requests.append((command, line))
                    if command == "GETCONFIGSETTINGS":
                        conn.sendall(self.CONFIG.encode())
                    else:
                        conn.sendall(('<VXAPPSERVER><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="%s">'
                                      '</VXCOMMAND><STATUS OSTATUS="0"></STATUS></VXAPPSERVER>\r\n'
                                      % command).encode())

    def commands(self):
        return [c for c, _line in self.requests]

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()


class CtlTest(unittest.TestCase):
    def service(self, **settings):
        s = Service(**settings)
        self.addCleanup(s.remove)
        s.start_and_wait()
        return s

    def receiver(self, port, group=GROUP):
        r = Receiver(udp_socket(port, group))
        self.addCleanup(r.close)
        return r

    def status(self):
        code, out, err, _t = ctl("status", "--json")
        self.assertEqual(code, 0, err)
        return json.loads(out)

    # -- without a service ------------------------------------------------------------------
    def test_usage_errors_exit_2_without_touching_the_network(self):
        for args in ([], ["bogus"], ["set"], ["set", "Nonsense=1"], ["set", "TTL=abc"],
                     ["set", "TTL"], ["set", "AudioFilter=loud"], ["set", "AudioFormat=flac"],
                     ["set", "StreamActive=maybe"], ["status", "--xml"], ["on", "now"],
                     ["devices", "x"], ["sdp", "x"], ["settings", "x"], ["set", "TTL=999"],
                     ["set", "Announce.SAP=maybe"], ["set", "Announce.Nope=1"], ["watch", "x"]):
            with self.subTest(args=args):
                code, out, err, _t = ctl(*args)
                self.assertEqual(code, 2, (out, err))
                self.assertIn("tolvanectl --help", err)
                self.assertEqual(out, "")

    def test_help_lists_every_command(self):
        code, out, _err, _t = ctl("--help")
        self.assertEqual(code, 0)
        for word in ("status", "--json", "settings", "on", "off", "set KEY=VALUE", "Section.Key",
                     "Announce.SAP=1", "devices", "sdp", "watch", "Exit status"):
            self.assertIn(word, out)

    def test_no_service_exits_3_for_every_command(self):
        for args in (["status"], ["status", "--json"], ["on"], ["off"], ["set", "TTL=2"],
                     ["set", "Announce.SAP=1"], ["settings"], ["devices"], ["sdp"], ["watch"]):
            with self.subTest(args=args):
                code, out, err, _t = ctl(*args)
                self.assertEqual(code, 3, (out, err))
                self.assertIn("no service answers", err)
                self.assertEqual(out, "")

    def test_a_listener_that_never_answers_gives_3_after_the_reply_deadline(self):
        # Accepts and stays silent; a second one accepts, greets and never replies.
        silent = socket.socket()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind(("127.0.0.1", tolvanetest.CONTROL_PORT))
        silent.listen(8)
        silent.settimeout(0.1)
        held = []
        greet, stop = threading.Event(), threading.Event()

        def accept():
            while not stop.is_set():
                try:
                    c, _a = silent.accept()
                except socket.timeout:
                    continue
                held.append(c)
                if greet.is_set():
                    c.sendall(tolvanetest.WELCOME)
        t = threading.Thread(target=accept)
        t.start()
        try:
            code, _out, err, silent_s = ctl("status")
            self.assertEqual(code, 3, err)
            greet.set()
            code, _out, err, greeted_s = ctl("on")
            self.assertEqual(code, 3, err)
            self.assertIn("did not answer", err)
            # Both end by the same deadline; neither hangs.
            print("silent listener: %.1f s, greeting listener: %.1f s" % (silent_s, greeted_s),
                  file=sys.stderr)
        finally:
            stop.set()
            t.join()
            silent.close()
            for c in held:
                c.close()

    # -- with the service -------------------------------------------------------------------
    def test_status_reports_what_the_file_holds(self):
        svc = self.service(MulticastPort=9890, TTL=3, AudioFilter="afBand", Amplification=120)
        self.assertTrue(wait_for(lambda: self.status()["StreamState"] == "Streaming", 10))
        code, text, err, _t = ctl("status")
        self.assertEqual(code, 0, err)
        data = self.status()
        file_values = ini_values(svc.settings())
        self.assertEqual(list(data), KEYS + ["StreamState"] + STATUS_KEYS + ["ReceiverList", "Clock", "Grandmaster"])
        for key in KEYS:
            expected = file_values[key]
            if key == "StreamActive":
                expected = expected == "1"
            elif key in NUMBERS:
                expected = int(expected)
            self.assertEqual(data[key], expected, key)
        lines = text.splitlines()
        self.assertEqual(lines[:len(KEYS) + 1],
                         ["%s=%s" % (k, file_values[k]) for k in KEYS] + ["StreamState=Streaming"])
        self.assertEqual([line.split("=", 1)[0] for line in lines[len(KEYS) + 1:]],
                         STATUS_KEYS + ["Clock", "Grandmaster"])
        self.assertEqual((data["Clock"], data["Grandmaster"]), ("local", ""))
        # The stream's figures, numbers as numbers: the tone is heard, packets of 160 octets go out.
        self.assertTrue(wait_for(lambda: self.status()["RunSeconds"] >= 2, 10))
        data = self.status()
        self.assertEqual(data["Source"], "main")
        for key in ("LevelRms", "LevelPeak", "SilentSeconds", "Packets", "Octets", "RunSeconds", "Losses"):
            self.assertIsInstance(data[key], (int, float), key)
        self.assertGreater(data["LevelRms"], -40.0)
        self.assertGreaterEqual(data["LevelPeak"], data["LevelRms"])
        self.assertEqual(data["SilentSeconds"], 0)
        self.assertGreater(data["Packets"], 50)
        self.assertEqual(data["Octets"], 160 * data["Packets"])
        self.assertEqual((data["Losses"], data["LastLoss"]), (0, ""))

    def test_watch_prints_a_line_a_second_until_interrupted(self):
        self.service(MulticastPort=9906)
        self.assertTrue(wait_for(lambda: self.status()["RunSeconds"] >= 1, 10))
        proc = subprocess.Popen([CTL, "watch"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        lines = out.splitlines()
        self.assertGreaterEqual(len(lines), 2, out)
        for line in lines:
            m = WATCH_LINE.match(line)
            self.assertIsNotNone(m, line)
            self.assertEqual(m.group(1, 2), ("Streaming", "main"))
            level = float(m.group(4))
            self.assertGreater(level, -40.0)
            # The bar: one character per 2 dB from -60 dBFS.
            self.assertLessEqual(abs(m.group(3).count("#") - (max(level, -60.0) + 60.0) / 2.0), 1.0, line)

    def test_an_older_service_gets_no_status_lines(self):
        older = OlderService()
        self.addCleanup(older.close)
        code, out, err, _t = ctl("status")
        self.assertEqual(code, 0, (out, err))
        self.assertEqual(out.splitlines()[-1], "StreamState=Off")
        code, out, err, _t = ctl("status", "--json")
        self.assertEqual(code, 0, (out, err))
        self.assertEqual(list(json.loads(out)), KEYS + ["StreamState"])
        code, out, err, _t = ctl("watch")
        self.assertEqual(code, 1, (out, err))
        self.assertIn("does not report the stream status", err)

    def test_off_and_on_switch_the_stream_and_the_file(self):
        svc = self.service(MulticastPort=9892)
        rx = self.receiver(9892)
        self.assertTrue(wait_for(lambda: rx.count() >= 10, 20), svc.messages())
        code, _o, err, _t = ctl("off")
        self.assertEqual(code, 0, err)
        self.assertEqual(ini_values(svc.settings())["StreamActive"], "0")
        self.assertFalse(self.status()["StreamActive"])
        self.assertTrue(wait_for(lambda: self.status()["StreamState"] == "Off", 10))
        time.sleep(0.5)
        stopped_at = rx.count()
        time.sleep(1.0)
        self.assertEqual(rx.count(), stopped_at, "nothing is sent while off")
        code, _o, err, _t = ctl("on")
        self.assertEqual(code, 0, err)
        self.assertEqual(ini_values(svc.settings())["StreamActive"], "1")
        self.assertTrue(wait_for(lambda: rx.count() >= stopped_at + 10, 20), svc.messages())
        self.assertTrue(self.status()["StreamActive"])
        self.assertEqual(self.status()["StreamState"], "Streaming")

    def test_set_moves_the_stream_to_another_port_and_keeps_the_rest(self):
        svc = self.service(MulticastPort=9894, TTL=2, Amplification=90)
        old, new = self.receiver(9894), self.receiver(9896)
        self.assertTrue(wait_for(lambda: old.count() >= 10, 20), svc.messages())
        before = self.status()
        code, _o, err, _t = ctl("set", "multicastport=9896")
        self.assertEqual(code, 0, err)
        self.assertTrue(wait_for(lambda: new.count() >= 25, 20), svc.messages())
        time.sleep(0.3)
        moved_at = old.count()
        time.sleep(0.5)
        self.assertEqual(old.count(), moved_at, "the old port gets nothing more")
        after = self.status()
        settings = KEYS + ["StreamState"]  # the stream's figures move on
        self.assertEqual({k: after[k] for k in settings}, {k: before[k] for k in settings} | {"MulticastPort": 9896})
        self.assertEqual(ini_values(svc.settings())["MulticastPort"], "9896")

    def test_set_several_keys_with_names_and_spellings(self):
        svc = self.service(StreamActive=0)
        code, _o, err, _t = ctl("set", "AudioFormat=g722", "AUDIOFILTER=afnoise", "ttl=0x10",
                                "DeviceName=Some Mic, USB", "Amplification=80")
        self.assertEqual(code, 0, err)
        s = self.status()
        self.assertEqual((s["AudioFormat"], s["AudioFilter"], s["TTL"], s["DeviceName"],
                          s["Amplification"], s["StreamActive"]),
                         (2, "afNoise", 16, "Some Mic, USB", 80, False))
        for name, ordinal in (("mp3", 4), ("g711a", 1), ("G711U", 0), ("5", 5)):
            self.assertEqual(ctl("set", "AudioFormat=" + name)[0], 0)
            self.assertEqual(self.status()["AudioFormat"], ordinal, name)
        self.assertEqual(ini_values(svc.settings())["AudioFormat"], "5")

    def test_device_name_outside_ascii_travels_whole(self):
        svc = self.service(StreamActive=0, DeviceName="Micro int\u00e9gr\u00e9")
        self.assertEqual(self.status()["DeviceName"], "Micro int\u00e9gr\u00e9")
        code, _o, err, _t = ctl("set", "TTL=2")
        self.assertEqual(code, 0, err)
        values = ini_values(svc.settings())
        self.assertEqual((values["TTL"], values["DeviceName"]), ("2", "Micro int\u00e9gr\u00e9"))
        # A client of the older framing sends the name back with "?" for each letter: the
        # service keeps its device.
        sent = dict(zip(tolvanetest.UPDATE_NAMES, (
            GROUP, 9876, "127.0.0.1", 3, "NONE", 160, "False", "", 100, 0, "Micro int?gr?")))
        with tolvanetest.ControlClient() as c:
            c.line()
            self.assertIn(tolvanetest.STATUS_OK, c.exchange(tolvanetest.update_request(sent)))
        values = ini_values(svc.settings())
        self.assertEqual((values["TTL"], values["DeviceName"]), ("3", "Micro int\u00e9gr\u00e9"))

    def test_output_that_cannot_be_written_exits_4(self):
        self.service(StreamActive=0)
        for command in (["status"], ["status", "--json"], ["settings"], ["devices"], ["sdp"], ["--help"]):
            with open("/dev/full", "w") as full:
                r = subprocess.run([CTL, *command], stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
            self.assertEqual(r.returncode, 4, command)
            self.assertEqual(r.stderr, "tolvanectl: cannot write the output: No space left on device\n", command)
        # A command with nothing to print is not affected.
        with open("/dev/full", "w") as full:
            r = subprocess.run([CTL, "set", "TTL=3"], stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_a_refused_value_exits_2_naming_its_key_and_changes_nothing(self):
        svc = self.service(StreamActive=0, announce={"SAP": 0, "SessionName": "Lobby"})
        file_before = svc.settings()
        settings_before = ctl("settings")[1]
        for args, named in ((["TTL=999"], "TTL must lie between 0 and 255"),
                            (["TTL=-1"], "TTL must lie between 0 and 255"),
                            (["TTL=5", "PacketSize=900"], "PacketSize must lie between 160 and 800"),
                            (["Announce.SAP=2"], "'2' is no value for Announce.SAP"),
                            (["MulticastPort=7000", "announce.nope=1"], "unknown setting 'announce.nope'")):
            with self.subTest(args=args):
                code, out, err, _t = ctl("set", *args)
                self.assertEqual(code, 2, (out, err))
                self.assertIn(named, err)
        self.assertEqual(svc.settings(), file_before, "nothing was changed")
        self.assertEqual(ctl("settings")[1], settings_before)

    def test_a_refused_request_exits_1_with_the_services_message(self):
        svc = self.service(StreamActive=0)
        # The settings file cannot be written any more: the update is refused.
        os.remove(svc.ini)
        os.mkdir(svc.ini)
        code, out, err, _t = ctl("set", "TTL=5")
        self.assertEqual(code, 1, (out, err))
        self.assertIn("Error: -1002 - WARNING: Unable to update settings", err)
        self.assertEqual(self.status()["TTL"], 1, "nothing was applied")

    def test_settings_lists_every_row_as_the_file_holds_it(self):
        svc = self.service(StreamActive=0, TTL=3, AudioFilter="afBand",
                           announce={"SAP": 0, "SessionName": "Lobby music"})
        code, out, err, _t = ctl("settings")
        self.assertEqual(code, 0, err)
        main, announce = ini_values(svc.settings()), ini_values(svc.settings(), "Announce")
        self.assertEqual(out.splitlines(),
                         ["Main.%s=%s" % (k, main[k]) for k in KEYS + MUSIC_KEYS] +
                         ["Announce.%s=%s" % (k, announce[k]) for k in ANNOUNCE_KEYS] +
                         ["Silence.Threshold=-50", "Silence.After=30", "Fallback.Device=", "Fallback.File=", "Fallback.ReturnAfter=5",
                          "Rtcp.Enabled=1",
                          "AES67.Enabled=0", "AES67.PtpDomain=0", "AES67.PtpSocket=/var/run/ptp4l",
                          "Metrics.TextfilePath="])

    def test_set_announce_keys_with_section_dot_key(self):
        svc = self.service(MulticastPort=9900, announce={"SAP": 0})
        rx = self.receiver(9900)
        self.assertTrue(wait_for(lambda: rx.count() >= 10, 20), svc.messages())
        sap = SapListener()
        self.addCleanup(sap.close)
        code, out, err, _t = ctl("set", "Announce.SAP=on", "announce.SESSIONNAME=Lobby music", "ttl=2")
        self.assertEqual(code, 0, (out, err))
        announce = ini_values(svc.settings(), "Announce")
        self.assertEqual((announce["SAP"], announce["SessionName"]), ("1", "Lobby music"))
        self.assertEqual(ini_values(svc.settings())["TTL"], "2")
        self.assertIn("Announce.SAP=1", ctl("settings")[1].splitlines())
        # The running stream starts announcing itself under the new name.
        self.assertTrue(wait_for(lambda: any(a.field("s") == ["Lobby music"] for a in sap.snapshot()), 20),
                        svc.messages())
        self.assertTrue(wait_for(lambda: rx.count() >= 20, 20), svc.messages())

    def test_an_older_service_gets_updatesettings_for_main_keys(self):
        older = OlderService()
        self.addCleanup(older.close)
        code, out, err, _t = ctl("set", "TTL=4", "AudioFormat=mp3")
        self.assertEqual(code, 0, (out, err))
        self.assertEqual(older.commands(), ["SETSETTINGS", "GETCONFIGSETTINGS", "UPDATESETTINGS"])
        sent = ET.fromstring(older.requests[-1][1]).find("PARAMETERS").attrib
        self.assertEqual(list(sent), list(tolvanetest.UPDATE_NAMES))
        self.assertEqual(sent["TTL"], "4")
        self.assertEqual(sent["AUDIOFORMAT"], "4")
        self.assertEqual((sent["MULTICASTIP"], sent["MULTICASTPORT"], sent["DEVICENAME"]),
                         ("239.1.1.1", "5004", "Line 2"), "the rest as the service holds it")
        # Other sections cannot reach it; listing the settings is not there either.
        del older.requests[:]
        code, out, err, _t = ctl("set", "TTL=4", "Announce.SAP=1")
        self.assertEqual(code, 1, (out, err))
        self.assertIn("cannot set Announce.SAP", err)
        self.assertEqual(older.commands(), ["SETSETTINGS"])
        code, out, err, _t = ctl("settings")
        self.assertEqual(code, 1, (out, err))
        self.assertIn("does not list its settings", err)

    def test_devices_are_the_sound_servers_sources_in_order(self):
        self.service(StreamActive=0)
        code, out, err, _t = ctl("devices")
        self.assertEqual(code, 0, err)
        names = out.splitlines()
        self.assertEqual(names, pulse_source_descriptions())
        self.assertIn(os.environ["TOLVANE_TEST_MONITOR_8000"], names)
        self.assertNotIn("Default Recording Device", names)

    def test_sdp_output_plays_the_tone_in_ffmpeg_for_each_format(self):
        self.service(StreamActive=0, MulticastPort=9898)
        folder = tempfile.mkdtemp(prefix="tolvane-sdp-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        for fmt, rate, device, payload in (
                ("g711u", 8000, "TOLVANE_TEST_MONITOR_8000", "PCMU/8000"),
                ("g711a", 8000, "TOLVANE_TEST_MONITOR_8000", "PCMA/8000"),
                ("g722", 16000, "TOLVANE_TEST_MONITOR_8000", "G722/8000"),
                ("mp3", 44100, "TOLVANE_TEST_MONITOR_44100", "MPA/90000")):
            with self.subTest(fmt=fmt):
                code, _o, err, _t = ctl("set", "AudioFormat=" + fmt,
                                        "DeviceName=" + os.environ[device], "StreamActive=1")
                self.assertEqual(code, 0, err)
                code, sdp, err, _t = ctl("sdp")
                self.assertEqual(code, 0, err)
                self.assertIn("c=IN IP4 %s/1" % GROUP, sdp)
                self.assertIn("m=audio 9898 RTP/AVP", sdp)
                self.assertIn(payload, sdp)
                path = os.path.join(folder, fmt + ".sdp")
                with open(path, "w") as f:
                    f.write(sdp)
                out = os.path.join(folder, fmt + ".raw")
                r = subprocess.run(
                    ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                     "-protocol_whitelist", "file,udp,rtp", "-i", path, "-t", "2",
                     "-f", "s16le", "-ac", "1", "-ar", str(rate), "-y", out],
                    capture_output=True, timeout=60)
                with open(out, "rb") as f:
                    data = f.read()
                samples = [int.from_bytes(data[i:i + 2], "little", signed=True)
                           for i in range(0, len(data) - 1, 2)]
                self.assertGreater(len(samples), rate, r.stderr)
                freq = tone_frequency(samples[len(samples) // 4:], rate)
                self.assertAlmostEqual(freq, 1000, delta=30, msg="%s: %s" % (fmt, r.stderr))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CTL = sys.argv.pop(1)
    unittest.main(verbosity=2)
