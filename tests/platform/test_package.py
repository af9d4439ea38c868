"""The Debian package: built with CPack from the build tree, its contents listed, lintian run
over it, then installed with dpkg, run, removed and purged.

Everything happens in a private mount namespace: /etc, /var/lib/dpkg are copies, /usr is an
overlay whose changes go to a temporary folder, /var/lib, /var/log and /run/systemd are
empty, so the package never reaches the machine. Started through netns-run.sh, so the
installed service runs in a network namespace of its own. Needs root.

Usage: test_package.py PATH_TO_CPACK PATH_TO_CPACKCONFIG
"""
import glob
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tolvanetest import ControlClient, private_mounts_as_root, wait_for  # noqa: E402
from test_install import (LOGS, MAX_EXPOSURE, PROBE, STATE, SUCCESS, UPDATE, InstalledService,  # noqa: E402
                          Namespace, exposure, mount, owner, user_groups)

CPACK = CPACK_CONFIG = None
PROGRAM = "/usr/lib/tolvane"
UNIT = "/lib/systemd/system/QuillmarkMusicService.service"
ENABLED = "/etc/systemd/system/multi-user.target.wants/QuillmarkMusicService.service"
TIMEOUT_S = 120


def run(*cmd, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT_S)
    if check and r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="tolvane-deb-")
        run(CPACK, "--config", CPACK_CONFIG, "-B", cls.out)
        debs = glob.glob(os.path.join(cls.out, "tolvane_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvane-pkg-")
        os.chmod(self.tmp, 0o755)
        self.ns = Namespace(self.tmp, keep_var_lib=("dpkg",))
        upper, work = os.path.join(self.tmp, "usr-upper"), os.path.join(self.tmp, "usr-work")
        os.mkdir(upper)
        os.mkdir(work)
        mount("-t", "overlay", "overlay", "-o", "lowerdir=/usr,upperdir=%s,workdir=%s" % (upper, work), "/usr")
        self.ns.mounted.append("/usr")

    def tearDown(self):
        self.ns.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def contents(self):
        """path -> (mode text, owner, link target or None) of the package's data."""
        out = {}
        for line in run("dpkg-deb", "--contents", self.deb).stdout.splitlines():
            fields = line.split(None, 5)
            name = fields[5]
            target = None
            if " -> " in name:
                name, target = name.split(" -> ")
            out[name.lstrip(".").rstrip("/") or "/"] = (fields[0], fields[1], target)
        return out

    def test_contents(self):
        files = self.contents()
        print("\n".join("%s %s %s%s" % (v[0], v[1], k, " -> " + v[2] if v[2] else "")
                        for k, v in sorted(files.items())))
        expected = {
            PROGRAM: ("drwxr-xr-x", None),
            PROGRAM + "/tolvane": ("-rwxr-xr-x", None),
            PROGRAM + "/zenthra.html": ("-rw-r--r--", None),
            PROGRAM + "/qmmusic.ini": ("lrwxrwxrwx", STATE + "/qmmusic.ini"),
            PROGRAM + "/logs": ("lrwxrwxrwx", LOGS),
            UNIT: ("-rw-r--r--", None),
            "/usr/share/doc/tolvane/copyright": ("-rw-r--r--", None),
            "/usr/share/doc/tolvane/changelog.Debian.gz": ("-rw-r--r--", None),
            "/lib/systemd/system/ptp4l@.service.d/tolvane.conf": ("-rw-r--r--", None),
            "/usr/share/tolvane/ptp4l-aes67.conf": ("-rw-r--r--", None),
        }
        if PROGRAM + "/tolvanecfg" in files:
            expected["/usr/bin/tolvanecfg"] = ("lrwxrwxrwx", "../lib/tolvane/tolvanecfg")
            expected["/usr/share/man/man1/tolvanecfg.1.gz"] = ("-rw-r--r--", None)
        if PROGRAM + "/tolvanectl" in files:
            expected["/usr/bin/tolvanectl"] = ("lrwxrwxrwx", "../lib/tolvane/tolvanectl")
            expected["/usr/share/man/man1/tolvanectl.1.gz"] = ("-rw-r--r--", None)
        for path, (mode, target) in expected.items():
            self.assertIn(path, files)
            self.assertEqual(files[path][0], mode, path)
            self.assertEqual(files[path][2], target, path)
        for path, (mode, user, _t) in files.items():
            self.assertEqual(user, "root/root", path)
            if mode[0] != "l":  # a link's own mode means nothing
                self.assertTrue(mode[5] != "w" and mode[8] != "w", path)
        # Nothing of the service user's in the package: those folders are made on the machine.
        self.assertFalse([p for p in files if p.startswith("/var")])
        control = run("dpkg-deb", "--field", self.deb, "Depends").stdout
        for dep in ("libc6", "libpulse0", "libasound2", "libsystemd0", "libmp3lame0"):
            self.assertIn(dep, control)

    def test_lintian_reports_no_errors(self):
        r = run("lintian", "--no-tag-display-limit", self.deb, check=False)
        print("lintian:\n" + r.stdout)
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertIn(r.returncode, (0, 1, 2))  # 2: warnings only (errors were checked above)

    def test_install_run_remove_purge(self):
        self.assertRaises(KeyError, pwd.getpwnam, "tolvane")
        run("dpkg", "-i", self.deb)
        # The maintainer script made the user and the folders; the unit is enabled.
        self.assertIn("audio", user_groups("tolvane"))
        self.assertEqual(pwd.getpwnam("tolvane").pw_shell, "/usr/sbin/nologin")
        for folder in (STATE, LOGS):
            self.assertEqual(owner(folder), "tolvane", folder)
            self.assertEqual(os.lstat(folder).st_mode & 0o777, 0o750, folder)
        self.assertEqual(os.readlink(ENABLED), UNIT)
        for path in (PROGRAM, *(os.path.join(PROGRAM, n) for n in os.listdir(PROGRAM))):
            self.assertEqual(owner(path), "root", path)
            if not os.path.islink(path):
                self.assertEqual(os.lstat(path).st_mode & 0o022, 0, path)

        # The unit as installed: clean for systemd, rated safe.
        verify = run("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))
        self.assertLessEqual(exposure(UNIT), MAX_EXPOSURE)

        # The service user cannot change the program; the installed service saves and logs.
        programs = [n for n in os.listdir(PROGRAM) if n not in ("qmmusic.ini", "logs")]
        probe = run("setpriv", "--reuid=tolvane", "--regid=tolvane", "--init-groups",
                    sys.executable, "-c", PROBE, PROGRAM, *programs)
        outcome = json.loads(probe.stdout)
        for what, result in outcome.items():
            if what == "append to settings":
                continue  # no settings file before the first start
            expected = "allowed" if what == "create a log" else "denied"
            self.assertEqual(result, expected, what)
        os.unlink(LOGS + "/probe.log")
        service = InstalledService(PROGRAM + "/tolvane", os.path.join(self.tmp, "run"))
        try:
            self.assertTrue(wait_for(service.answers, timeout=20))
            with ControlClient() as c:
                c.line()
                self.assertIn(SUCCESS, c.exchange(UPDATE))
            with open(STATE + "/qmmusic.ini") as f:
                self.assertIn("MulticastPort=5004", f.read())
        finally:
            self.assertEqual(service.stop(), 0)
        self.assertTrue(os.listdir(LOGS))

        # Removal: program and unit gone, unit disabled, settings and logs kept.
        run("dpkg", "-r", "tolvane")
        self.assertFalse(os.path.lexists(PROGRAM + "/tolvane"))
        self.assertFalse(os.path.exists(UNIT))
        self.assertFalse(os.path.lexists(ENABLED))
        self.assertTrue(os.path.exists(STATE + "/qmmusic.ini"))
        # Installed again: enabled again, the settings still there.
        run("dpkg", "-i", self.deb)
        self.assertEqual(os.readlink(ENABLED), UNIT)
        with open(STATE + "/qmmusic.ini") as f:
            self.assertIn("MulticastPort=5004", f.read())
        # Purge: settings and logs go too.
        run("dpkg", "-P", "tolvane")
        for path in (PROGRAM, UNIT, ENABLED, STATE, LOGS):
            self.assertFalse(os.path.lexists(path), path)


def main():
    global CPACK, CPACK_CONFIG
    code = private_mounts_as_root()
    if code is not None:
        return code
    CPACK, CPACK_CONFIG = sys.argv[1], os.path.abspath(sys.argv[2])
    prog = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
