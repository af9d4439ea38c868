"""Hostile and edge values sent to the real service through its control port, with a restart
after each: what GETCONFIGSETTINGS reports before the restart is what it reports after it, a
refused value changes neither the settings nor the file, and an accepted one is stored as
the table says. Prints the table: value -> answer -> what is in force."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest as tt  # noqa: E402

BINARY = None

BASE = {"MULTICASTIP": "239.9.9.9", "MULTICASTPORT": "5004", "INTERFACEIP": "10.9.9.255", "TTL": "16",
        "AUDIOFILTER": "NONE", "PACKETSIZE": "320", "STREAMACTIVE": "False", "AUDIOINPUT": "",
        "AMPLIFICATION": "120", "AUDIOFORMAT": "2", "DEVICENAME": "USB Mic"}

REFUSED = None
# (parameter, value as it stands in the request line, what the setting then holds or REFUSED)
CASES = [
    ("MULTICASTIP", "224.10.1.1&#10;MulticastPort=5004&#10;TTL=255", REFUSED),
    ("MULTICASTIP", "224.10.1.1&#13;", REFUSED),
    ("MULTICASTIP", "", REFUSED),
    ("MULTICASTIP", "   ", REFUSED),
    ("MULTICASTIP", " 239.1.2.3 ", "239.1.2.3"),
    ("DEVICENAME", "&#10;[Evil]", REFUSED),
    ("DEVICENAME", "Mic&#10;2026-01-01 00:00:00 Forged line", REFUSED),
    ("DEVICENAME", "Mic&#27;[2J", REFUSED),
    ("DEVICENAME", "Mic&#127;", REFUSED),
    ("DEVICENAME", "Mic&#9;1", REFUSED),
    ("DEVICENAME", "  Monitor of Null Output  ", "Monitor of Null Output"),
    ("DEVICENAME", "x" * 1000, "x" * 1000),
    ("DEVICENAME", "x" * 1001, REFUSED),
    ("DEVICENAME", "'" * 1001, REFUSED),
    ("AUDIOFORMAT", "258", REFUSED),
    ("AUDIOFORMAT", "-1", REFUSED),
    ("AUDIOFORMAT", "4", "4"),
    ("INTERFACEIP", "10.0.0.255&#10;", REFUSED),
    ("INTERFACEIP", "", ""),
    ("AUDIOFILTER", "BAND&#10;", REFUSED),
    ("MULTICASTPORT", "70000", REFUSED),
    ("MULTICASTPORT", "-1", REFUSED),
    ("MULTICASTPORT", "0", REFUSED),
    ("MULTICASTPORT", "65535", "65535"),
    ("MULTICASTPORT", "1", "1"),
    ("TTL", "256", REFUSED),
    ("TTL", "-5", REFUSED),
    ("TTL", "0", "0"),
    ("TTL", "255", "255"),
    ("PACKETSIZE", "159", REFUSED),
    ("PACKETSIZE", "801", REFUSED),
    ("PACKETSIZE", "800", "800"),
    ("AMPLIFICATION", "-1", REFUSED),
    ("AMPLIFICATION", "201", REFUSED),
    ("AMPLIFICATION", "1000", REFUSED),
    ("AMPLIFICATION", "0", "0"),
    ("AMPLIFICATION", "200", "200"),
]

# Attributes that live in memory only (or tell the stream's state), not in the file.
NOT_KEPT = ("AUDIOINPUT", "STREAMSTATE")


def kept(config):
    return {k: v for k, v in config.items() if k not in NOT_KEPT}


class HostileValues(unittest.TestCase):
    def setUp(self):
        self.folder = tt.ServiceFolder(BINARY, "tolvane-hostile-")

    def tearDown(self):
        self.folder.kill()
        self.folder.remove()

    def start(self):
        proc = self.folder.start()
        self.assertTrue(tt.wait_for_control_port(proc), self.folder.log_text()[-2000:])

    def restart(self):
        self.assertEqual(self.folder.stop(), 0)
        self.start()

    def config(self):
        with tt.ControlClient() as c:
            c.line()
            return tt.config_values(c.exchange(tt.GET_CONFIG))

    def update(self, values, raw=()):
        with tt.ControlClient() as c:
            c.line()
            return c.exchange(tt.update_request(values, raw))

    def test_each_value_holds_across_a_restart(self):
        self.start()
        self.assertIn(tt.STATUS_OK, self.update(BASE))
        table = []
        for name, value, stored in CASES:
            before, file_before = self.config(), self.folder.settings()
            reply = self.update(dict(BASE, **{name: value}), raw=(name,))
            in_force = self.config()
            self.restart()
            after = self.config()
            shown = repr(value) if len(value) < 40 else repr(value[:20]) + "...(%d)" % len(value)
            if stored is REFUSED:
                self.assertIn(tt.STATUS_INVALID, reply, shown)
                self.assertEqual(in_force, before, shown)
                self.assertEqual(self.folder.settings(), file_before, shown)
                table.append((name, shown, "-1001", "unchanged"))
            else:
                self.assertIn(tt.STATUS_OK, reply, shown)
                self.assertEqual(in_force[name], stored, shown)
                table.append((name, shown, "success", repr(stored if len(stored) < 40 else stored[:20] + "...")))
            self.assertEqual(kept(after), kept(in_force), shown)
            # Back to the base set for the next case.
            self.assertIn(tt.STATUS_OK, self.update(BASE))
        self.assertEqual(self.folder.stop(), 0)
        # No value ever forged a line: every line of the log is a stamped message or the
        # start-up block.
        for line in self.folder.log_text().splitlines():
            self.assertFalse(line.startswith("2026-01-01 00:00:00 Forged"), line)
            self.assertFalse(line.startswith("[Evil]"), line)
        self.assertNotIn("[Evil]", self.folder.settings())
        print("\nparameter      value sent                               answer   in force after restart")
        for row in table:
            print("%-14s %-40s %-8s %s" % row)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
