"""The tolvanecfg program as a user starts it, against a stand-in control server on port 17551
of the test's private network namespace: a second start ends at once, silently."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tolvanetest import CONTROL_PORT, WELCOME, wait_for  # noqa: E402

BINARY = None
CONFIG_REPLY = ('<VXAPPSERVER><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="GETCONFIGSETTINGS"></VXCOMMAND>'
                '<REPLY OSTATUS="O" MULTICASTIP="224.10.1.1" MULTICASTPORT="9876" INTERFACEIP="192.168.2.255" '
                'TTL="128" AUDIOFILTER="NONE" PACKETSIZE="160" STREAMACTIVE="False" AUDIOINPUT="" '
                'AMPLIFICATION="100" AUDIOFORMAT="0"/></VXAPPSERVER>')


class StandInServer:
    """Greets every client and answers GETCONFIGSETTINGS; records what it read."""

    def __init__(self, port=CONTROL_PORT):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        self.sock.settimeout(0.1)
        self.lines = []
        self.connections = 0
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(0.1)
        conn.sendall(WELCOME)
        pending = b""
        while not self.stopping:
            try:
                data = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                text = line.rstrip(b"\r").decode("ascii", "replace")
                with self.lock:
                    self.lines.append(text)
                if "GETCONFIGSETTINGS" in text:
                    conn.sendall((CONFIG_REPLY + "\r\n").encode())
        conn.close()

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.server = StandInServer()
        self.runtime = tempfile.mkdtemp(prefix="tolvanecfg-run-")
        self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=self.runtime)
        self.procs = []
        # A copy of the program in a folder of its own, to see that it leaves no files there.
        self.folder = tempfile.mkdtemp(prefix="tolvanecfg-prog-")
        self.exe = os.path.join(self.folder, "tolvanecfg")
        shutil.copy(BINARY, self.exe)

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(10)
        self.server.stop()
        shutil.rmtree(self.runtime, ignore_errors=True)
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self):
        p = subprocess.Popen([self.exe], cwd=self.folder, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def test_second_start_ends_silently(self):
        first = self.start()
        self.assertTrue(wait_for(lambda: any("GETCONFIGSETTINGS" in l for l in self.server.lines)),
                        "the first copy did not ask for the configuration")
        time.sleep(0.2)
        self.assertIsNone(first.poll(), "the first copy ended")
        second = self.start()
        out, err = second.communicate(timeout=20)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"")
        self.assertEqual(self.server.connections, 1, "the second copy connected to the service")
        self.assertIsNone(first.poll(), "the first copy ended")
        self.assertEqual(os.listdir(self.folder), ["tolvanecfg"], "the program wrote files beside itself")

    def test_first_start_after_copy_ended(self):
        # The name is free again once the running copy is gone (killed, not closed).
        first = self.start()
        self.assertTrue(wait_for(lambda: self.server.connections == 1))
        first.kill()
        first.wait(10)
        again = self.start()
        self.assertTrue(wait_for(lambda: self.server.connections == 2), "a new start after the end was refused")
        self.assertIsNone(again.poll())


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
