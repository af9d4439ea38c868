"""tolvanecfg's window against the real service in a private network namespace: the service
starts, the window reads its configuration, Update changes the port, the settings file holds
the new port. The service's device is one the window's list does not hold: it stays the
service's device through the Update of the port. A service stopped with SIGSTOP (the system
accepts connections for it, nothing answers) leaves the window usable and unconnected; once the
service goes on, the window takes its configuration and an Update goes through."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tolvanetest import CONTROL_PORT, ServiceFolder, settings_text, wait_for  # noqa: E402

SERVICE = None
DRIVER = None
DEVICE = "Gone Device (USB)"


def answers():
    try:
        with socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=1) as s:
            s.settimeout(2)
            return s.recv(16).startswith(b"<VXSERVER")
    except OSError:
        return False


def ini_value(path, key):
    if not os.path.exists(path):
        return None
    for line in open(path, encoding="utf-8", errors="replace"):
        name, sep, value = line.strip().partition("=")
        if sep and name == key:
            return value
    return None


class ServiceEndToEnd(unittest.TestCase):
    def setUp(self):
        self.service = ServiceFolder(SERVICE, "tolvanecfg-e2e-")
        self.runtime = tempfile.mkdtemp(prefix="tolvanecfg-run-")
        self.service.write_settings(settings_text({"StreamActive": "0", "DeviceName": DEVICE}))
        self.service.start(cwd=self.service.path)

    def tearDown(self):
        self.service.stop(timeout=15)
        self.service.remove()
        shutil.rmtree(self.runtime, ignore_errors=True)

    def test_update_port_reaches_settings_file(self):
        self.assertTrue(wait_for(answers, 15.0), "the service does not answer on port 17551")
        ini = self.service.ini
        self.assertTrue(wait_for(lambda: ini_value(ini, "MulticastPort") == "9876", 5.0))
        self.assertEqual(ini_value(ini, "DeviceName"), DEVICE)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=self.runtime)
        run = subprocess.run([DRIVER, "5006", DEVICE], env=env, capture_output=True, timeout=60)
        sys.stdout.write(run.stdout.decode(errors="replace"))
        self.assertEqual(run.returncode, 0, run.stdout.decode(errors="replace"))
        self.assertEqual(ini_value(ini, "MulticastPort"), "5006")
        self.assertEqual(ini_value(ini, "DeviceName"), DEVICE)

    def test_stopped_service_leaves_window_usable(self):
        self.assertTrue(wait_for(answers, 15.0), "the service does not answer on port 17551")
        ini = self.service.ini
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=self.runtime)
        pid = self.service.proc.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            run = subprocess.run([DRIVER, "hang", str(pid), "5008", DEVICE], env=env, capture_output=True,
                                 timeout=90)
        finally:
            os.kill(pid, signal.SIGCONT)
        sys.stdout.write(run.stdout.decode(errors="replace"))
        self.assertEqual(run.returncode, 0, run.stdout.decode(errors="replace"))
        self.assertTrue(wait_for(lambda: ini_value(ini, "MulticastPort") == "5008", 5.0))
        self.assertEqual(ini_value(ini, "DeviceName"), DEVICE)


if __name__ == "__main__":
    SERVICE = sys.argv.pop(1)
    DRIVER = sys.argv.pop(1)
    unittest.main()
