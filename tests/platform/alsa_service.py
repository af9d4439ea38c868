"""Shared pieces of the tests and the measuring script that run the real service on ALSA.

The service gets an ALSA configuration of its own (an .asoundrc in a temporary HOME given only
to its process) with capture PCMs in front of a private PulseAudio server
(tests/pulse-server.py): a `pulse` PCM on a null sink's monitor, and a `file` PCM that takes
its timing from that PCM and its samples from a known file. PULSE_SERVER points the service at
a socket nobody listens on, so it finds no sound server and captures through ALSA.
"""
import functools
import importlib.util
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tolvanetest  # noqa: E402
from tolvanetest import ControlClient, ServiceFolder, settings_text, udp_socket  # noqa: E402

PULSE_PCM = "tolvane_alsa_pulse"
PULSE_DESCRIPTION = "Tolvane Pulse Through ALSA"
FILE_PCM = "tolvane_alsa_file"
FILE_DESCRIPTION = "Tolvane Signal File"
SINK = ("tolvane_alsa_8k", 8000, "Tolvane ALSA Sink 8k", 1000)


def load_pulse_server():
    spec = importlib.util.spec_from_file_location("pulse_server", tolvanetest.PULSE_SERVER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


wait_for = functools.partial(tolvanetest.wait_for, interval=0.02)


def signal_bytes(seconds, seed=7):
    """A known 8000 Hz signal: pseudo-random 16-bit samples."""
    out = bytearray()
    x = seed
    for _ in range(8000 * seconds):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += struct.pack("<h", (x >> 8) % 65536 - 32768)
    return bytes(out)


def ulaw(sample):
    """G.711 mu-law code of one 16-bit sample."""
    negative = sample < 0
    magnitude = min(((~sample if negative else sample) >> 2) + 33, 0x1FFF)
    segment = magnitude.bit_length() - 6
    step = (magnitude >> (segment + 1)) & 0x0F
    return (0x7F - (segment << 4) - step) | (0 if negative else 0x80)


class AlsaHome:
    """A temporary HOME with the .asoundrc and the environment for the service's process."""

    def __init__(self, pulse_env, monitor, signal_path=None):
        self.path = tempfile.mkdtemp(prefix="tolvane-alsahome-")
        rc = ('pcm.%s {\n  type pulse\n  server "%s"\n  device "%s"\n'
              '  hint { show on description "%s" }\n}\n'
              % (PULSE_PCM, pulse_env["PULSE_SERVER"], monitor, PULSE_DESCRIPTION))
        if signal_path:
            rc += ('pcm.%s {\n  type file\n  slave.pcm "%s"\n  file "/dev/null"\n'
                   '  infile "%s"\n  format "raw"\n  hint { show on description "%s" }\n}\n'
                   % (FILE_PCM, PULSE_PCM, signal_path, FILE_DESCRIPTION))
        with open(os.path.join(self.path, ".asoundrc"), "w") as f:
            f.write(rc)
        env = dict(os.environ)
        for key in ("PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_SINK", "PULSE_SOURCE"):
            env.pop(key, None)
        runtime = os.path.join(self.path, "run")
        os.mkdir(runtime, 0o700)
        env.update({
            "HOME": self.path,
            "XDG_CONFIG_HOME": os.path.join(self.path, ".config"),
            "XDG_RUNTIME_DIR": runtime,
            "PULSE_SERVER": "unix:" + os.path.join(runtime, "no-server"),
        })
        self.env = env

    def arecord_names(self):
        """First description lines as `arecord -L` prints them in the service's environment."""
        out = subprocess.run(["arecord", "-L"], env=self.env, capture_output=True, text=True,
                             timeout=20).stdout
        names, name, pending = [], None, False
        for line in out.splitlines():
            if not line.strip():
                continue
            if not line.startswith(" "):
                if pending:
                    names.append(name)
                name, pending = line, True
            elif pending:
                names.append(line.strip())
                pending = False
        if pending:
            names.append(name)
        return names

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Service(ServiceFolder):
    """The program in a temporary folder with a settings file written by the caller."""

    def __init__(self, binary, env, **settings):
        super().__init__(binary, "tolvane-alsasvc-")
        self.env = env
        values = {
            "StreamActive": 1, "MulticastIP": "127.0.0.1", "MulticastPort": 9900,
            "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFilter": "afNone", "PacketSize": 160,
            "Amplification": 100, "AudioFormat": 0, "DeviceName": "Default Recording Device",
        }
        values.update(settings)
        self.write_settings(settings_text(values))

    def start(self):
        return super().start(env=self.env)

    def cpu_seconds(self):
        """User plus system CPU time of the running service."""
        return tolvanetest.cpu_seconds(self.proc.pid)

    def request(self, line, timeout=10):
        """Sends one control line, returns the reply line (the welcome skipped)."""
        with ControlClient(timeout=timeout) as c:
            c.line()  # welcome
            return c.exchange(line.encode() + b"\r\n")


class Receiver(tolvanetest.Receiver):
    """Collects RTP datagrams on a port (joined to the group when multicast) in a thread:
    (arrival monotonic, bytes)."""

    def __init__(self, port, group=None):
        super().__init__(udp_socket(port, group))
