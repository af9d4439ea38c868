"""One service per user and network namespace, that no other user can take or fake.

Runs inside a private network namespace of its own (tests/netns-run.sh): the control port and
the instance name belong to it. The programs are the real ones: tolvane copied to temporary
folders, tolvanectl, and (when given) the window's test driver e2e_update. Needs root (other
users through setpriv).

    test_instance.py TOLVANE TOLVANECTL [E2E_UPDATE]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tolvanetest import (CONTROL_PORT, WELCOME, ServiceFolder, SyslogCatcher,  # noqa: E402
                         as_user, ordinary_user, settings_text, wait_for, wait_for_control_port)

BINARY = None
CTL = None
DRIVER = None
SECOND_START_TIMEOUT_S = 10

# A program of another user that listens on the control port and answers as the service would.
FAKE_SERVICE = r"""
import socket, sys, threading
welcome, reply = sys.argv[1].encode(), sys.argv[2].encode()
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", %d))
srv.listen(8)
print("listening", flush=True)
def serve(conn):
    conn.sendall(welcome)
    f = conn.makefile("rb")
    for line in f:
        print("request", line.strip().decode(errors="replace"), flush=True)
        conn.sendall(reply)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
""" % CONTROL_PORT
FAKE_REPLY = ('<VXAPPSERVER><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="GETCONFIGSETTINGS"></VXCOMMAND>'
              '<REPLY OSTATUS="O" MULTICASTIP="224.10.1.1" MULTICASTPORT="9876" INTERFACEIP="1.2.3.4" TTL="1" '
              'AUDIOFILTER="NONE" PACKETSIZE="160" STREAMACTIVE="True" AUDIOINPUT="" AMPLIFICATION="100" '
              'AUDIOFORMAT="0" DEVICENAME="Fake" STREAMSTATE="Streaming"/></VXAPPSERVER>\r\n')


def snapshot(folder):
    """Every entry below folder with its kind, size, mode, owner and modification time."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            out[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_uid, st.st_mtime_ns)
    return out


class Folder(ServiceFolder):
    """A service folder that may belong to another user."""

    def __init__(self, owner=None, settings=False):
        super().__init__(BINARY, "tolvane-inst-")
        self.owner = owner
        if settings:
            self.write_settings(settings_text({"StreamActive": 0, "MulticastPort": 9876}))
        if owner is not None:
            for path in (self.path, self.exe, self.ini):
                if os.path.exists(path):
                    os.chown(path, *owner)

    def command(self):
        return ([] if self.owner is None else as_user(*self.owner)) + [self.exe]

    def start_running(self):
        self.proc = subprocess.Popen(self.command(), cwd="/", stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_for_control_port(self.proc):
            raise AssertionError("the service does not answer: %s" % self.messages())
        return self.proc


class InstanceTest(unittest.TestCase):
    def folder(self, owner=None, settings=False):
        f = Folder(owner, settings)
        self.addCleanup(f.remove)
        return f

    def run_second(self, folder, cwd="/"):
        """Starts folder's program while another copy runs; returns (exit code, output)."""
        r = subprocess.run(folder.command(), cwd=cwd, capture_output=True,
                           timeout=SECOND_START_TIMEOUT_S)
        return r.returncode, r.stdout + r.stderr

    def check_second_starts(self, first, owner):
        """Second starts of the same user from the first one's folder and from other folders,
        with and without a settings file of their own: each ends at once with 0 and leaves its
        folder as it was."""
        for where in ("same folder", "another folder", "another folder with settings"):
            with self.subTest(where=where, settings_before=first.settings_before):
                other = first if where == "same folder" else self.folder(owner, where.endswith("settings"))
                before = snapshot(other.path)
                self.assertEqual(self.run_second(other, cwd=other.path), (0, b""))
                if other is not first:
                    self.assertEqual(snapshot(other.path), before)
                else:
                    self.assertEqual(sorted(os.listdir(first.path)), ["logs", "qmmusic.ini", "tolvane"])
                self.assertIsNone(first.proc.poll(), "the running copy ended")

    def test_second_start_of_the_same_user_from_any_folder_ends_at_once_and_writes_nothing(self):
        for settings_before in (False, True):
            first = self.folder(settings=settings_before)
            first.settings_before = settings_before
            first.start_running()
            self.check_second_starts(first, None)
            # In a network namespace of its own a copy is no second start: it runs beside.
            beside = self.folder()
            beside.proc = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0"',
                                            beside.exe], cwd="/")
            self.assertTrue(wait_for(lambda: "TTL: " in beside.log_text()), beside.log_text())
            self.assertIsNone(beside.proc.poll())
            self.assertEqual(beside.stop(), 0)
            self.assertEqual(first.stop(), 0)

    def test_second_start_as_the_service_user_and_another_users_start(self):
        owner = ordinary_user("tolvane-svcuser")
        first = self.folder(owner)
        for settings_before in (False, True):  # the first run writes the settings file
            self.assertEqual(os.path.exists(first.ini), settings_before)
            first.settings_before = settings_before
            first.start_running()
            self.check_second_starts(first, owner)
            # The service's own user talks to it.
            r = subprocess.run(as_user(*owner) + [CTL, "status"], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            # Root's start in the same namespace meets a port of another user: it ends with 1
            # and one syslog line naming that user, and writes nothing.
            catcher = SyslogCatcher()
            self.addCleanup(catcher.close)
            root = self.folder()
            before = snapshot(root.path)
            r = subprocess.run(catcher.prefix() + [root.exe], cwd="/", capture_output=True,
                               timeout=SECOND_START_TIMEOUT_S)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertEqual(snapshot(root.path), before)
            self.assertTrue(wait_for(lambda: catcher.messages()))
            self.assertEqual(catcher.messages(), [
                "The control port %d is held by a program of user tolvane-svcuser (uid %d); "
                "the service does not start" % (CONTROL_PORT, owner[0])])
            self.assertIsNone(first.proc.poll())
            self.assertEqual(first.stop(), 0)

    def test_port_held_by_another_user_is_neither_taken_nor_talked_to(self):
        uid, gid = ordinary_user("tolvane-other")
        fake = subprocess.Popen(as_user(uid, gid) + [sys.executable, "-c", FAKE_SERVICE, WELCOME.decode(),
                                                      FAKE_REPLY], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (fake.kill(), fake.wait(), fake.stdout.close()))
        self.assertEqual(fake.stdout.readline(), "listening\n")
        holder = "tolvane-other (uid %d)" % uid

        # The service: code 1 (systemd tries again later), one syslog line naming the user,
        # nothing written.
        catcher = SyslogCatcher()
        self.addCleanup(catcher.close)
        for settings in (False, True):
            svc = self.folder(settings=settings)
            before = snapshot(svc.path)
            r = subprocess.run(catcher.prefix() + [svc.exe], cwd="/", capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertEqual(snapshot(svc.path), before)
        self.assertTrue(wait_for(lambda: len(catcher.messages()) == 2))
        self.assertEqual(catcher.messages(), [
            "The control port %d is held by a program of user %s; the service does not start"
            % (CONTROL_PORT, holder)] * 2)

        # tolvanectl: exit 3, a message naming who holds the port, and not one request sent.
        for command in (["status"], ["on"], ["set", "TTL=3"], ["devices"], ["sdp"]):
            r = subprocess.run([CTL, *command], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 3, command)
            self.assertEqual(r.stdout, "")
            self.assertIn("port %d is held by a program of user %s" % (CONTROL_PORT, holder), r.stderr)
        # The window: it refuses the connection and says who holds the port.
        if DRIVER:
            runtime = tempfile.mkdtemp(prefix="tolvanecfg-run-")
            self.addCleanup(shutil.rmtree, runtime, ignore_errors=True)
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime)
            r = subprocess.run([DRIVER, "refused", "tolvane-other"], env=env, capture_output=True, text=True,
                               timeout=60)
            sys.stdout.write(r.stdout)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        fake.kill()
        fake.wait()
        self.assertNotIn("request", fake.stdout.read())

        # Once the port is free the service starts.
        svc = self.folder()
        svc.start_running()
        r = subprocess.run([CTL, "status"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(svc.stop(), 0)


def main():
    global BINARY, CTL, DRIVER
    if os.geteuid() != 0:
        print("needs root: skipped")
        return 77
    BINARY, CTL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    DRIVER = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    prog = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
