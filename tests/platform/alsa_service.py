"""Shared pieces of the tests and the measuring script that run the real service on ALSA.

The service gets an ALSA configuration of its own (an .asoundrc in a temporary HOME given only
to its process) with capture PCMs in front of a private PulseAudio server
(tests/pulse-server.py): a `pulse` PCM on a null sink's monitor, and a `file` PCM that takes
its timing from that PCM and its samples from a known file. PULSE_SERVER points the service at
a socket nobody listens on, so it finds no sound server and captures through ALSA.
"""
import importlib.util
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CONTROL_PORT = 17551
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$")

PULSE_PCM = "tolvane_alsa_pulse"
PULSE_DESCRIPTION = "Tolvane Pulse Through ALSA"
FILE_PCM = "tolvane_alsa_file"
FILE_DESCRIPTION = "Tolvane Signal File"
SINK = ("tolvane_alsa_8k", 8000, "Tolvane ALSA Sink 8k", 1000)


def load_pulse_server():
    spec = importlib.util.spec_from_file_location("pulse_server",
                                                  os.path.join(HERE, "..", "pulse-server.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def wait_for(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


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


def ulaw_to_linear(b):
    b = ~b & 0xFF
    sign, exponent, mantissa = b & 0x80, (b >> 4) & 7, b & 0x0F
    value = (((mantissa << 3) + 0x84) << exponent) - 0x84
    return -value if sign else value


def tone_frequency(samples, rate):
    """Frequency from rising zero crossings."""
    first = last = None
    crossings = 0
    for i in range(1, len(samples)):
        if samples[i - 1] < 0 <= samples[i]:
            if first is None:
                first = i
            last = i
            crossings += 1
    if crossings < 2:
        return 0.0
    return (crossings - 1) * rate / (last - first)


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


class Service:
    """The program in a temporary folder with a settings file written by the caller."""

    def __init__(self, binary, env, **settings):
        self.path = tempfile.mkdtemp(prefix="tolvane-alsasvc-")
        self.exe = os.path.join(self.path, "tolvane")
        shutil.copy(binary, self.exe)
        self.env = env
        values = {
            "StreamActive": 1, "MulticastIP": "127.0.0.1", "MulticastPort": 9900,
            "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFilter": "afNone", "PacketSize": 160,
            "Amplification": 100, "AudioFormat": 0, "DeviceName": "Default Recording Device",
        }
        values.update(settings)
        with open(os.path.join(self.path, "qmmusic.ini"), "w") as f:
            f.write("[Main]\n" + "".join("%s=%s\n" % kv for kv in values.items()))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.exe], cwd="/", env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def cpu_seconds(self):
        """User plus system CPU time of the running service."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        return self.proc.returncode if self.proc else None

    def messages(self):
        logs = os.path.join(self.path, "logs")
        if not os.path.isdir(logs):
            return []
        out = []
        for n in sorted(os.listdir(logs)):
            with open(os.path.join(logs, n), encoding="utf-8", errors="replace") as f:
                out += [m.group(1) for m in map(STAMP.match, f.read().splitlines()) if m]
        return out

    def request(self, line, timeout=10):
        """Sends one control line, returns the reply line (the welcome skipped)."""
        with socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=timeout) as c:
            reader = c.makefile("rb")
            reader.readline()  # welcome
            c.sendall(line.encode() + b"\r\n")
            return reader.readline()

    def remove(self):
        self.stop()
        shutil.rmtree(self.path, ignore_errors=True)


class Receiver:
    """Collects RTP datagrams on a port (joined to the group when multicast) in a thread."""

    def __init__(self, port, group=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", port))
        if group:
            mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("0.0.0.0"))
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.sock.settimeout(0.2)
        self.packets = []  # (arrival monotonic, bytes)
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            now = time.monotonic()
            with self.lock:
                self.packets.append((now, data))

    def count(self):
        with self.lock:
            return len(self.packets)

    def snapshot(self):
        with self.lock:
            return list(self.packets)

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        self.sock.close()
