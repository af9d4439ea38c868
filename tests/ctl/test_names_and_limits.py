"""Device names and reply lengths between the real service and its clients (tolvanectl, and
the window through its test driver when given): long device lists listed whole, names outside
ASCII that pick the right source, names with control characters shown and refused, and
settings that try to make the replies unreadable.

Runs inside a private network namespace (tests/netns-run.sh); each test starts a private
PulseAudio server of its own with the sinks it needs, and the real tolvane program copied to a
temporary folder.

    test_names_and_limits.py TOLVANE TOLVANECTL [E2E_UPDATE]
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest  # noqa: E402
from tolvanetest import (ControlClient, ServiceFolder, captured_source, ini_values,  # noqa: E402
                         pulse_objects, settings_text, wait_for)

BINARY = None
CTL = None
DRIVER = None
spec = importlib.util.spec_from_file_location("pulse_server", tolvanetest.PULSE_SERVER)
pulse_server = importlib.util.module_from_spec(spec)
spec.loader.exec_module(pulse_server)

PLAIN = ("plain", 8000, "Plain Line", 1000)
MIKROFON = ("mik", 8000, "Mikr\u00f6fon", 500)
LIST_REQUEST = (b'<VXAPPCLIENT><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="LISTAUDIODEVICES">'
                b'</VXCOMMAND></VXAPPCLIENT>\r\n')


class NamesTest(unittest.TestCase):
    def pulse(self, *sinks, daemon_conf=""):
        ps = pulse_server.PulseServer(sinks=list(sinks), daemon_conf=daemon_conf)
        ps.start()
        self.addCleanup(ps.stop)
        return ps

    def service(self, ps, device, active=1):
        svc = ServiceFolder(BINARY, "tolvane-names-")
        self.addCleanup(svc.remove)
        svc.write_settings(settings_text({
            "StreamActive": active, "MulticastIP": "224.10.1.1", "MulticastPort": 9876,
            "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFormat": 0, "DeviceName": device}))
        svc.start(env=ps.env)
        self.assertTrue(tolvanetest.wait_for_control_port(svc.proc), svc.log_text())
        return svc

    def ctl(self, *args):
        r = subprocess.run([CTL, *args], capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")

    def window(self, *args):
        runtime = tempfile.mkdtemp(prefix="tolvanecfg-run-")
        self.addCleanup(shutil.rmtree, runtime, ignore_errors=True)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime)
        r = subprocess.run([DRIVER, *args], env=env, capture_output=True, timeout=90)
        sys.stdout.write(r.stdout.decode("utf-8", "replace"))
        return r.returncode

    def test_long_device_list_is_listed_whole(self):
        ps = self.pulse(PLAIN, daemon_conf="rlimit-nofile = 4096")
        # 60 sources of 400 characters, with characters that grow on the wire.
        for i in range(60):
            text = ("Source %02d \u00f6 & <Linie> \u20ac " % i) * 40
            ps.load_null_sink(("long%02d" % i, 8000, text[:400], 0))
        svc = self.service(ps, "Monitor of Plain Line", active=0)
        expected = [s["properties"]["device.description"] for s in pulse_objects("sources", ps.env)]
        self.assertEqual(len(expected), 61)
        with ControlClient() as c:
            c.line()
            reply = c.exchange(LIST_REQUEST)
        self.assertGreater(len(reply), 2 * 16384)
        self.assertTrue(all(b < 0x80 for b in reply), "the reply line is 7-bit ASCII")
        code, out, err = self.ctl("devices")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines(), expected)
        self.assertIsNone(svc.proc.poll())

    def test_device_outside_ascii_is_captured_through_tolvanectl_and_the_window(self):
        ps = self.pulse(PLAIN, MIKROFON)
        svc = self.service(ps, "Monitor of Plain Line")
        self.assertTrue(wait_for(lambda: captured_source(svc.proc.pid, ps.env) == "plain.monitor", 20))
        code, out, err = self.ctl("devices")
        self.assertEqual((code, out), (0, "Monitor of Plain Line\nMonitor of Mikr\u00f6fon\n"), err)

        code, _out, err = self.ctl("set", "DeviceName=Monitor of Mikr\u00f6fon")
        self.assertEqual(code, 0, err)
        self.assertTrue(wait_for(lambda: captured_source(svc.proc.pid, ps.env) == "mik.monitor", 20),
                        svc.messages()[-20:])
        self.assertEqual(ini_values(svc.settings())["DeviceName"], "Monitor of Mikr\u00f6fon")
        code, out, err = self.ctl("status")
        self.assertIn("DeviceName=Monitor of Mikr\u00f6fon\n", out)

        if DRIVER:
            self.assertEqual(self.ctl("set", "DeviceName=Monitor of Plain Line")[0], 0)
            self.assertTrue(wait_for(lambda: captured_source(svc.proc.pid, ps.env) == "plain.monitor", 20))
            self.assertEqual(self.window("choose", "Monitor of Mikr\u00f6fon"), 0)
            self.assertTrue(wait_for(lambda: captured_source(svc.proc.pid, ps.env) == "mik.monitor", 20),
                            svc.messages()[-20:])
            self.assertEqual(ini_values(svc.settings())["DeviceName"], "Monitor of Mikr\u00f6fon")

    def test_names_with_control_characters_are_shown_on_one_line_and_refused(self):
        ps = self.pulse(PLAIN, ("tab", 8000, "Line\tIn", 0), ("lf", 8000, "Two\nLines", 0),
                        ("esc", 8000, "Esc\x1b[2J", 0))
        svc = self.service(ps, "Monitor of Plain Line", active=0)
        code, out, err = self.ctl("devices")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "Monitor of Plain Line\nMonitor of Line\\tIn\nMonitor of Two\\nLines\n"
                              "Monitor of Esc\\x1b[2J\n")
        for name in ("Monitor of Line\tIn", "Monitor of Two\nLines", "Monitor of Esc\x1b[2J"):
            code, out, err = self.ctl("set", "DeviceName=" + name)
            self.assertEqual(code, 2, name)
            self.assertIn("control character", err)
            self.assertNotIn("\x1b", err)
        # Through the control port, however written, the service refuses them too.
        sent = dict(zip(tolvanetest.UPDATE_NAMES, ("224.10.1.1", 9876, "127.0.0.1", 1, "NONE", 160, "False",
                                                    "", 100, 0, None)))
        for written in ("Monitor of Line&#9;In", "Monitor of Two&#10;Lines", "Monitor of Esc&#x1b;[2J",
                        "x&#0;y"):
            with ControlClient() as c:
                c.line()
                reply = c.exchange(tolvanetest.update_request(dict(sent, DEVICENAME=written), raw=("DEVICENAME",)))
            self.assertIn(tolvanetest.STATUS_INVALID, reply, written)
        self.assertEqual(ini_values(svc.settings())["DeviceName"], "Monitor of Plain Line")

    def test_settings_that_would_lock_the_clients_out_leave_them_answering(self):
        # 3000 apostrophes (a 3.3 kB request whose reply, escaped, passes 18 kB) and a plain
        # name that fills the request line: the service refuses what it cannot store (once
        # its value limits are in force) or stores it; either way tolvanectl and the window
        # read every reply, before and after a restart.
        ps = self.pulse(PLAIN)
        svc = self.service(ps, "Monitor of Plain Line", active=0)
        sent = dict(zip(tolvanetest.UPDATE_NAMES, ("224.10.1.1", 9876, "127.0.0.1", 1, "NONE", 160, "False",
                                                    "", 100, 0, None)))
        overhead = len(tolvanetest.update_request(dict(sent, DEVICENAME=""))) - 2
        for name in ("'" * 3000, "n" * (16384 - overhead)):
            with ControlClient() as c:
                c.line()
                request = tolvanetest.update_request(dict(sent, DEVICENAME=name), raw=("DEVICENAME",))
                self.assertLessEqual(len(request), 16384 + 2)
                reply = c.exchange(request)
            accepted = tolvanetest.STATUS_OK in reply
            self.assertTrue(accepted or tolvanetest.STATUS_INVALID in reply, reply)
            expected = name if accepted else ini_values(svc.settings())["DeviceName"]
            for restarted in (False, True):
                if restarted:
                    self.assertEqual(svc.stop(), 0)
                    svc.start(env=ps.env)
                    self.assertTrue(tolvanetest.wait_for_control_port(svc.proc), svc.log_text())
                code, out, err = self.ctl("status")
                self.assertEqual(code, 0, err)
                self.assertIn("DeviceName=%s\n" % expected, out)
                self.assertEqual(self.ctl("devices")[0], 0)
                if DRIVER:
                    self.assertEqual(self.window("answers", expected), 0)
            print("%d-character name: %s" % (len(name), "stored" if accepted else "refused"))
        # tolvanectl does not send a request the service could not read.
        code, _out, err = self.ctl("set", "DeviceName=" + "'" * 3000)
        self.assertEqual(code, 2)
        self.assertIn("too long", err)


def main():
    global BINARY, CTL, DRIVER
    BINARY, CTL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    DRIVER = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    prog = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
