"""tolvanecfg's window against the real service in a private network namespace: the service
starts, the window reads its configuration, Update changes the port, the settings file holds
the new port."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVICE = None
DRIVER = None


def wait_for(predicate, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def answers():
    try:
        with socket.create_connection(("127.0.0.1", 17551), timeout=1) as s:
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
        self.folder = tempfile.mkdtemp(prefix="tolvanecfg-e2e-")
        self.exe = os.path.join(self.folder, "tolvane")
        shutil.copy(SERVICE, self.exe)
        self.runtime = tempfile.mkdtemp(prefix="tolvanecfg-run-")
        self.service = subprocess.Popen([self.exe], cwd=self.folder, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def tearDown(self):
        if self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            try:
                self.service.wait(15)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait(5)
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def test_update_port_reaches_settings_file(self):
        self.assertTrue(wait_for(answers), "the service does not answer on port 17551")
        ini = os.path.join(self.folder, "qmmusic.ini")
        self.assertEqual(ini_value(ini, "MulticastPort"), "9876")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=self.runtime)
        run = subprocess.run([DRIVER, "5006"], env=env, capture_output=True, timeout=60)
        sys.stdout.write(run.stdout.decode(errors="replace"))
        self.assertEqual(run.returncode, 0, run.stdout.decode(errors="replace"))
        self.assertEqual(ini_value(ini, "MulticastPort"), "5006")


if __name__ == "__main__":
    SERVICE = sys.argv.pop(1)
    DRIVER = sys.argv.pop(1)
    unittest.main()
