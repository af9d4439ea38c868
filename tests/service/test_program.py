"""The service program as a user runs it: start, files it writes, single instance, stop."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tolvanetest import (WELCOME, ControlClient, ServiceFolder, SyslogCatcher, as_user,  # noqa: E402
                         ordinary_user, wait_for)

BINARY = None


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.folder = ServiceFolder(BINARY, "tolvane-svc-")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            for pipe in (p.stdin, p.stdout):
                if pipe is not None:
                    pipe.close()
        self.folder.remove()

    def start(self, *args, env=None):
        p = subprocess.Popen([self.folder.exe, *args], cwd="/", stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=env)
        self.procs.append(p)
        return p

    def stop(self, p):
        p.send_signal(signal.SIGTERM)
        return p.wait(timeout=20)

    def wait_started(self):
        self.assertTrue(wait_for(lambda: "TTL: " in self.folder.log_text()), self.folder.log_text())

    def test_first_start_writes_settings_and_log_and_stops_on_sigterm(self):
        p = self.start()
        self.wait_started()
        with open(os.path.join(self.folder.path, "qmmusic.ini")) as f:
            ini = f.read().splitlines()
        self.assertEqual(ini, [
            "[Main]", "StreamActive=0", "MulticastIP=224.10.1.1", "MulticastPort=9876",
            "InterfaceIP=192.168.2.255", "TTL=128", "AudioFilter=afNone", "PacketSize=160",
            "Amplification=100", "AudioFormat=0", "DeviceName=Default Recording Device",
            "Channels=2", "PacketTime=1", "OpusBitrate=128000"])
        self.assertEqual(self.stop(p), 0)
        text = self.folder.log_text()
        lines = text.splitlines()
        for title in ("OS version info", "CPU info", "Memory status"):
            self.assertIn(title, text)
        banner_at = lines.index("Quillmark Background Music Service Version: Version 1.2")
        self.assertEqual(lines[banner_at + 1], "Build B2A")
        self.assertTrue(lines[banner_at + 2].startswith("Computer Name: "))
        self.assertEqual(lines[banner_at + 3:banner_at + 7], [
            "Multicast Address: 224.10.1.1", "Multicast Port: 9876",
            "Interface IP: 192.168.2.255", "TTL: 128"])
        messages = self.folder.messages()
        self.assertIn("Service stopping...", messages)
        self.assertEqual(messages[-1], "Quillmark Background Music Service logging shutting down")
        self.assertLess(messages.index("Service stopping..."), len(messages) - 1)

    def test_no_thread_but_the_signal_waiter_can_be_ended_by_a_stop_signal(self):
        # A stop signal that reaches a thread which does not block it ends the process at
        # once, without the orderly shutdown. Only the main thread, which waits for the
        # signals, may take them.
        p = self.start()
        self.wait_started()
        self.assertTrue(wait_for(lambda: len(os.listdir(f"/proc/{p.pid}/task")) >= 3))
        stop_bits = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))
        for tid in os.listdir(f"/proc/{p.pid}/task"):
            if int(tid) == p.pid:
                continue
            with open(f"/proc/{p.pid}/task/{tid}/status") as f:
                status = f.read()
            blocked = int(next(l for l in status.splitlines() if l.startswith("SigBlk:")).split()[1], 16)
            self.assertEqual(blocked & stop_bits, stop_bits, f"thread {tid} takes stop signals")
        self.assertEqual(self.stop(p), 0)

    def test_banner_shows_loaded_settings(self):
        with open(os.path.join(self.folder.path, "qmmusic.ini"), "w") as f:
            f.write("[Main]\nStreamActive=0\nMulticastIP=239.1.2.3\nMulticastPort=0x1388\nTTL=4\n")
        p = self.start()
        self.wait_started()
        self.assertEqual(self.stop(p), 0)
        text = self.folder.log_text()
        self.assertIn("Multicast Address: 239.1.2.3\n", text)
        self.assertIn("Multicast Port: 5000\n", text)
        self.assertIn("TTL: 4\n", text)

    def test_second_start_ends_at_once_silently(self):
        unit = "/etc/systemd/system/QuillmarkMusicService.service"
        unit_before = os.path.exists(unit)
        p = self.start()
        self.wait_started()
        second = self.start("--install")
        out, _ = second.communicate(timeout=10)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(out, b"")
        self.assertEqual(os.path.exists(unit), unit_before)  # nothing installed
        logs = os.listdir(os.path.join(self.folder.path, "logs"))
        self.assertEqual(len(logs), 1)
        self.assertIsNone(p.poll())
        self.assertEqual(self.stop(p), 0)

    def test_name_held_by_another_user_the_old_way_does_not_stop_the_start(self):
        # Any local user can bind an abstract socket of any name.
        uid, gid = ordinary_user("tolvane-other")
        squatter = subprocess.Popen(as_user(uid, gid) + [sys.executable, "-c", (
            "import socket, sys\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "s.bind(b'\\0tolvane-instance:Quillmark Background Music Service')\n"
            "print('held', flush=True)\n"
            "sys.stdin.read()\n")], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.procs.append(squatter)
        self.assertEqual(squatter.stdout.readline(), b"held\n")
        p = self.start()
        self.wait_started()
        self.assertIsNone(p.poll())
        self.assertEqual(self.stop(p), 0)

    def squat(self, folder):
        """A lock file of the service's name in folder, made by another user."""
        uid, _gid = ordinary_user("tolvane-other")
        path = os.path.join(folder, "quillmark-background-music-service.lock")
        os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o600))
        os.chown(path, uid, -1)

    def test_files_and_names_of_another_user_do_not_stop_the_start(self):
        # Another user's lock files where earlier versions kept theirs, and the instance name
        # of this user taken by another user: the service starts all the same, and a second
        # copy still meets the first one.
        runtime = tempfile.mkdtemp(prefix="tolvane-run-")
        self.addCleanup(shutil.rmtree, runtime, ignore_errors=True)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        self.squat(self.folder.path)
        self.squat(runtime)
        uid, gid = ordinary_user("tolvane-other")
        squatter = subprocess.Popen(as_user(uid, gid) + [sys.executable, "-c", (
            "import socket, sys\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "s.bind(b'\\0tolvane-instance/quillmark-background-music-service/uid-%d')\n"
            "s.listen(1)\n"
            "print('held', flush=True)\n"
            "sys.stdin.read()\n" % os.geteuid())], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.procs.append(squatter)
        self.assertEqual(squatter.stdout.readline(), b"held\n")
        p = self.start(env=env)
        self.wait_started()
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.folder.path, "qmmusic.ini"))))
        second = self.start(env=env)
        out, _ = second.communicate(timeout=10)
        self.assertEqual((second.returncode, out), (0, b""))
        self.assertIsNone(p.poll())
        self.assertEqual(self.stop(p), 0)
        self.assertEqual(sorted(os.listdir(runtime)), ["quillmark-background-music-service.lock"])

    def test_check_that_cannot_be_made_is_a_failure(self):
        # Without the kernel's socket tables (a /proc without /proc/net) the control port's
        # owner cannot be told: the start fails, writes nothing and says why in the syslog.
        catcher = SyslogCatcher()
        self.addCleanup(catcher.close)
        hide = ["sh", "-c", 'mount -t proc -o subset=pid proc /proc && exec "$0"', self.folder.exe]
        p = subprocess.Popen(catcher.prefix() + hide, cwd="/", stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.procs.append(p)
        p.communicate(timeout=10)
        self.assertEqual(p.returncode, 1)  # the service manager restarts a failed start
        self.assertEqual(sorted(os.listdir(self.folder.path)), ["tolvane"])
        self.assertTrue(wait_for(lambda: catcher.messages()), "no syslog line")
        self.assertEqual(len(catcher.messages()), 1, catcher.messages())
        self.assertTrue(catcher.messages()[0].startswith("Single-instance check failed: cannot read /proc/net/tcp"),
                        catcher.messages())

    def test_killed_copy_leaves_the_name_free(self):
        p = self.start()
        self.wait_started()
        p.kill()
        p.wait()
        # Nothing of the name is left in the folder: the kernel let go of it with the process.
        self.assertEqual(sorted(os.listdir(self.folder.path)), ["logs", "qmmusic.ini", "tolvane"])
        again = self.start()

        def welcomed():
            try:
                with ControlClient(timeout=5) as c:
                    return c.line() == WELCOME
            except OSError:
                return False
        self.assertTrue(wait_for(welcomed))
        self.assertIsNone(again.poll())
        self.assertEqual(self.stop(again), 0)

    def test_unwritable_settings_file_runs_on(self):
        # A folder where the settings file should be: it can be neither read nor written.
        os.mkdir(os.path.join(self.folder.path, "qmmusic.ini"))
        p = self.start()
        self.wait_started()
        self.assertTrue(wait_for(lambda: any(m.startswith("Unable to write to ") for m in self.folder.messages())),
                        self.folder.log_text())
        self.assertIsNone(p.poll())
        self.assertEqual(self.stop(p), 0)

    def test_unwritable_log_folder_still_starts_and_stops(self):
        with open(os.path.join(self.folder.path, "logs"), "w") as f:
            f.write("not a folder")
        p = self.start()
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.folder.path, "qmmusic.ini"))))
        time.sleep(0.3)
        self.assertIsNone(p.poll())
        self.assertEqual(self.stop(p), 0)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
