"""The real service with a settings file on a full disk and with special files in the place
of its settings file. Runs in a private mount namespace of its own (the disk is a small
tmpfs mounted there)."""
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest as tt  # noqa: E402

BINARY = None

SET_A = {"MULTICASTIP": "239.1.1.1", "MULTICASTPORT": "5004", "INTERFACEIP": "10.1.1.255", "TTL": "4",
         "AUDIOFILTER": "NONE", "PACKETSIZE": "160", "STREAMACTIVE": "False", "AUDIOINPUT": "",
         "AMPLIFICATION": "100", "AUDIOFORMAT": "0", "DEVICENAME": "Device A"}
SET_B = dict(SET_A, MULTICASTIP="239.2.2.2", MULTICASTPORT="6006", TTL="8", DEVICENAME="Device B")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def exchange(request):
    with tt.ControlClient() as c:
        c.line()
        return c.exchange(request)


class FullDisk(unittest.TestCase):
    """The service's folder on a tmpfs of its own, filled up while the service runs."""

    def setUp(self):
        self.mount = tempfile.mkdtemp(prefix="tolvane-tmpfs-")
        size = os.path.getsize(BINARY) + 2 * 1024 * 1024
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs", self.mount],
                       check=True)
        self.folder = tt.ServiceFolder.__new__(tt.ServiceFolder)
        self.folder.path = self.mount
        self.folder.exe = os.path.join(self.mount, "tolvane")
        self.folder.ini = os.path.join(self.mount, "qmmusic.ini")
        self.folder.proc = None
        shutil.copy(BINARY, self.folder.exe)
        self.filler = os.path.join(self.mount, "filler")

    def tearDown(self):
        self.folder.kill()
        subprocess.run(["umount", "-l", self.mount])
        os.rmdir(self.mount)

    def fill(self):
        with open(self.filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        # What a partial block left: fill it byte-wise.
        with open(self.filler, "ab", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0")
            except OSError:
                pass

    def test_saves_on_a_full_disk_fail_and_leave_the_file_whole(self):
        self.assertTrue(tt.wait_for_control_port(self.folder.start()))
        self.assertIn(tt.STATUS_OK, exchange(tt.update_request(SET_A)))
        saved = self.folder.settings()
        self.assertIn("DeviceName=Device A\n", saved)
        self.fill()
        answers = {}
        for i in range(300):
            values = SET_B if i % 2 == 0 else SET_A
            if i % 50 == 0:
                values = dict(SET_B, DEVICENAME="y" * 1000)
            reply = exchange(tt.update_request(values))
            key = tt.STATUS_UNABLE if tt.STATUS_UNABLE in reply else reply
            answers[key] = answers.get(key, 0) + 1
            self.assertEqual(self.folder.settings(), saved, "save %d" % i)
        # The service is still there, nothing of a save was left behind.
        self.assertIsNone(self.folder.proc.poll())
        self.assertEqual([n for n in os.listdir(self.mount) if n.startswith(".qmmusic")], [])
        print("\n300 saves on a full disk: %s; file unchanged after each"
              % ", ".join("%d x %s" % (n, k.decode(errors="replace").strip()[-60:]) for k, n in answers.items()))
        self.assertEqual(answers, {tt.STATUS_UNABLE: 300})
        # Space again: the next save goes through, and a restart reads it.
        os.unlink(self.filler)
        self.assertIn(tt.STATUS_OK, exchange(tt.update_request(SET_B)))
        self.assertIn("DeviceName=Device B\n", self.folder.settings())
        self.assertEqual(self.folder.stop(), 0)
        self.assertTrue(tt.wait_for_control_port(self.folder.start()))
        with tt.ControlClient() as c:
            c.line()
            self.assertEqual(tt.config_values(c.exchange(tt.GET_CONFIG))["MULTICASTPORT"], "6006")
        self.assertEqual(self.folder.stop(), 0)


class SpecialSettingsFile(unittest.TestCase):
    """Something in the place of qmmusic.ini that is not a settings file: the service starts
    on its defaults, says so once, never replaces it and answers saves with -1002."""

    def setUp(self):
        self.folder = tt.ServiceFolder(BINARY, "tolvane-special-")

    def tearDown(self):
        self.folder.kill()
        self.folder.remove()

    def fingerprint(self):
        st = os.lstat(self.folder.ini)
        digest = None
        if stat.S_ISREG(st.st_mode):
            with open(self.folder.ini, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        return (stat.S_IFMT(st.st_mode), st.st_ino, st.st_size, digest)

    def test_each_kind(self):
        big = tt.settings_text({"StreamActive": "1", "MulticastPort": "5004"}) + ";" * (1024 * 1024) + "\n"
        kinds = {
            "FIFO": lambda p: os.mkfifo(p),
            "symlink to /dev/zero": lambda p: os.symlink("/dev/zero", p),
            "folder": lambda p: os.mkdir(p),
            "file over 1 MB": lambda p: write(p, big),
        }
        for kind, make in kinds.items():
            with self.subTest(kind=kind):
                make(self.folder.ini)
                before = self.fingerprint()
                proc = self.folder.start()
                self.assertTrue(tt.wait_for_control_port(proc, timeout=20), kind)
                with tt.ControlClient() as c:
                    c.line()
                    config = tt.config_values(c.exchange(tt.GET_CONFIG))
                    self.assertEqual((config["MULTICASTPORT"], config["STREAMACTIVE"]), ("9876", "False"), kind)
                    self.assertIn(tt.STATUS_UNABLE, c.exchange(tt.update_request(SET_A)), kind)
                self.assertEqual(self.fingerprint(), before, kind)
                self.assertEqual(self.folder.stop(), 0, kind)
                notes = [m for m in self.folder.messages() if m.startswith("Settings file " + self.folder.ini)]
                self.assertEqual(len(notes), 1, self.folder.messages())
                self.assertIn("not read", notes[0])
                # The save at start and the one of the update.
                self.assertEqual(self.folder.messages().count("Unable to write to " + self.folder.ini), 2)
                # Clean slate for the next kind.
                if os.path.isdir(self.folder.ini) and not os.path.islink(self.folder.ini):
                    os.rmdir(self.folder.ini)
                else:
                    os.unlink(self.folder.ini)
                shutil.rmtree(os.path.join(self.folder.path, "logs"), ignore_errors=True)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
