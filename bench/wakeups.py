#!/usr/bin/env python3
"""How often the service wakes up and how much CPU it takes, beside ffmpeg doing the same job,
and how quickly it restarts its stream and stops.

    wakeups.py TOLVANE_BINARY [--seconds 10] [--restarts 10] [--stops 5] [--threads]
                              [--block-msec 10] [--formats g711,mp3,l16,opus]
                              [--chunk-seconds 10] [--capture-timing PROGRAM]...
                              [--chunk-work-us 0]...
                              [--reference-pacer PROGRAM] [--settle 2]
                              (0 skips a measurement)

Runs itself inside a private network namespace (tests/netns-run.sh) with a private PulseAudio
server (tests/pulse-server.py); nothing leaves the namespace. The server's sinks render in
blocks of --block-msec, each block one delivery to every recording client: 10 ms is what the
service's own 10 ms fragments ask of a source it has to itself (the tests use 5 ms, which
wakes every recording client twice as often).

Figures, each measured in this one run:
  * wake-ups: context switches (voluntary + involuntary) of all threads of a process per
    second, from /proc/<pid>/task/*/status, the voluntary ones (a thread going to sleep) in
    brackets, and CPU (utime + stime) as a share of one core, over --seconds:
      - the service with streaming switched off;
      - the service streaming G.711 (mu-law, 20 ms packets, RTP to 127.0.0.1) beside
        `ffmpeg -re` doing the same in the same seconds: the same PulseAudio source (the 8000 Hz
        test sink's monitor, read in 10 ms fragments as the service reads it), pcm_mulaw in
        packets of 160 samples, RTP to 127.0.0.1;
      - the same for MP3 (128 kbit/s mono 44100 Hz, libmp3lame in both, MPEG audio RTP with
        one frame per packet);
      - the same for L16 (48000 Hz stereo, 1 ms packets of 192 bytes; ffmpeg: pcm_s16be in
        48-sample frames) from a 48 kHz stereo sink with 32-bit samples that this script adds;
      - the same for Opus (48000 Hz stereo, 20 ms frames, 128 kbit/s, application audio, in-band
        FEC, 5 % expected loss: ffmpeg's libopus with the same settings);
    --threads adds the figures of each thread (by thread id and name);
  * pacing, for G.711 (20 ms) and L16 (1 ms), from --settle seconds after the first packets,
    in the same seconds beside a plain reference
    pacer (bench/tools/reference_pacer: absolute deadlines, nothing else) sending packets of
    the same size and period to a port of its own; arrival times stamped by the kernel. Per
    stream: gaps (p1 / median / p99 / max), drift (the slope of arrival against RTP time, in
    ppm, and how far the median offset moved from the first to the last fifth of the run),
    lateness against the stream's own schedule (its median offset, drift removed: p99 and max)
    and the packets that came more than half a period before that schedule ("early"), and
    the stream's offset against RTP time by 5 s against its first 5 s (how its schedule moved);
  * capture chunk timing (--capture-timing, each given program at the same time on the same
    monitor: bench/tools/capture_timing built from the trees to compare): intervals between
    the 20 ms chunks the capture layer hands over and their largest lag behind the 20 ms grid,
    at 8000 Hz mono 16-bit and 48000 Hz stereo 32-bit, and whether any audio was lost; with
    busy work on the capture thread per chunk for each --chunk-work-us;
  * restart: from the reply to an UPDATESETTINGS that changes a setting to the first packet of
    the new stream (a new RTP source), --restarts times: median and max;
  * stop: from SIGTERM to the end of the process while it streams G.711, --stops times.
"""
import argparse
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import tolvanetest  # noqa: E402
from tolvanetest import (NETNS, PULSE_SERVER, ControlClient, ServiceFolder,  # noqa: E402
                         cpu_seconds, percentile, settings_text, update_request,
                         wait_for_control_port)

# Goals.
IDLE_WAKEUPS = 2.0        # per second, streaming off
G711_WAKEUPS = 150.0      # per second, streaming G.711 (and fewer than ffmpeg)
L16_WAKEUPS = 1100.0      # per second, streaming L16 in 1 ms packets

# The 48 kHz stereo sink with 32-bit samples that this script adds to the test sound server.
MUSIC_SINK = "tolvane_bench_48k"
MUSIC_DESCRIPTION = "Tolvane Bench 48k"
MUSIC_MONITOR = "Monitor of " + MUSIC_DESCRIPTION
RESTART_MEDIAN_MS = 50.0
STOP_MS = 100.0


# -- helpers ---------------------------------------------------------------------------------
def wait_for(predicate, timeout):
    return tolvanetest.wait_for(predicate, timeout, interval=0.01)


def thread_switches(pid):
    """{thread id: (name, (voluntary, involuntary) context switches so far)} of a running
    process."""
    out = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "status")) as f:
                status = f.read()
            with open(os.path.join(task, tid, "stat")) as f:
                nice = int(f.read().rsplit(")", 1)[1].split()[16])
        except OSError:
            continue  # the thread ended meanwhile
        fields = dict(l.split(":", 1) for l in status.splitlines() if ":" in l)
        switches = (int(fields["voluntary_ctxt_switches"]),
                    int(fields["nonvoluntary_ctxt_switches"]))
        name = fields["Name"].strip() + (" nice %d" % nice if nice else "")
        out[int(tid)] = (name, switches)
    return out


class Sample:
    """Context switches and CPU of one process over a stretch of time."""

    def __init__(self, pid):
        self.pid = pid
        self.threads0 = thread_switches(pid)
        self.cpu0 = cpu_seconds(pid)
        self.t0 = time.monotonic()

    def finish(self):
        self.threads1 = thread_switches(self.pid)
        self.cpu1 = cpu_seconds(self.pid)
        self.t1 = time.monotonic()
        return self

    @property
    def seconds(self):
        return self.t1 - self.t0

    def per_thread(self):
        """[(tid, name, voluntary per second, involuntary per second)]: threads alive at the
        end (a new thread counts from zero)."""
        rows = []
        for tid, (name, (v1, n1)) in sorted(self.threads1.items()):
            v0, n0 = self.threads0.get(tid, (name, (0, 0)))[1]
            rows.append((tid, name, (v1 - v0) / self.seconds, (n1 - n0) / self.seconds))
        return rows

    @property
    def wakeups(self):
        """Context switches per second of all threads, voluntary and involuntary (those of a
        thread that ended meanwhile are lost, so a stretch in steady state is what this is
        meant for)."""
        return sum(v + n for _tid, _name, v, n in self.per_thread())

    @property
    def voluntary(self):
        """Voluntary context switches per second: the times a thread went to sleep."""
        return sum(v for _tid, _name, v, _n in self.per_thread())

    @property
    def cpu_percent(self):
        return (self.cpu1 - self.cpu0) / self.seconds * 100.0


def measure(pids, seconds):
    samples = [Sample(pid) for pid in pids]
    time.sleep(seconds)
    return [s.finish() for s in samples]


class Receiver(tolvanetest.Receiver):
    """Datagrams on 127.0.0.1:port. The receiving thread stands in for a receiver on another
    machine: it is a batch thread at nice 10, which the kernel never lets take the processor
    from a running thread when a packet wakes it, so the packets do not cost the sender measured
    (tolvane and ffmpeg alike) a switch. Pacing figures come from the kernel's arrival stamps,
    which its scheduling does not move."""

    def __init__(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind(("127.0.0.1", port))
        super().__init__(sock)

    def run(self):
        me = threading.get_native_id()
        os.sched_setscheduler(me, os.SCHED_BATCH, os.sched_param(0))
        os.setpriority(os.PRIO_PROCESS, me, 10)
        super().run()


class TimedReceiver(Receiver):
    """Datagrams on 127.0.0.1:port: (arrival monotonic, bytes, kernel arrival seconds)."""

    def __init__(self, port):
        super().__init__(port)
        tolvanetest.stamp_arrivals(self.sock)

    def read(self):
        data, _sender, stamp = tolvanetest.recv_stamped(self.sock)
        t = time.monotonic()
        return t, data, (t if stamp is None else stamp / 1e9)


def pacing(packets, clock_rate, period_ms, since):
    """Pacing figures of packets (TimedReceiver entries) stamped at or after `since`."""
    rows = [(k, struct.unpack("!I", p[4:8])[0]) for _t, p, k in packets
            if len(p) >= 12 and k >= since]
    if len(rows) < 10:
        return None
    arrivals, media, base, last, wraps = [], [], rows[0][1], rows[0][1], 0
    for k, ts in rows:
        if ts < last and last - ts > 1 << 31:
            wraps += 1 << 32
        last = ts
        arrivals.append(k)
        media.append((ts + wraps - base) / clock_rate)
    gaps = [(b - a) * 1000 for a, b in zip(arrivals, arrivals[1:])]
    offsets = [a - m for a, m in zip(arrivals, media)]
    # Arrival against RTP time: the slope beyond 1 is the drift.
    mm, ma = statistics.fmean(media), statistics.fmean(arrivals)
    slope = (sum((m - mm) * (a - ma) for m, a in zip(media, arrivals)) /
             sum((m - mm) ** 2 for m in media))
    residual = [o - (slope - 1) * m for o, m in zip(offsets, media)]
    schedule = statistics.median(residual)
    late = [(r - schedule) * 1000 for r in residual]
    fifth = max(1, len(offsets) // 5)
    # How the schedule moved: the median offset of each 5 s of the run against the first's.
    bins = {}
    for a, o in zip(arrivals, offsets):
        bins.setdefault(int((a - arrivals[0]) // 5), []).append(o)
    first_bin = statistics.median(bins[0])
    return {
        "path": [(statistics.median(v) - first_bin) * 1000 for _k, v in sorted(bins.items())],
        "count": len(rows), "rate": (len(rows) - 1) / (arrivals[-1] - arrivals[0]),
        "p1": percentile(gaps, 1), "median": statistics.median(gaps),
        "p99": percentile(gaps, 99), "max": max(gaps),
        "drift_ppm": (slope - 1) * 1e6,
        "moved_ms": (statistics.median(offsets[-fifth:]) - statistics.median(offsets[:fifth])) * 1000,
        "late_p99": percentile(late, 99), "late_max": max(late),
        "early": sum(1 for x in late if x < -period_ms / 2),
    }


def show_pacing(name, p):
    if p is None:
        print("  %-10s too few packets" % name)
        return
    print("  %-10s %6.1f pkt/s  gaps p1/med/p99/max %.3f / %.3f / %.3f / %.2f ms  "
          "drift %+.0f ppm (moved %+.3f ms)  late p99/max %.3f / %.2f ms  early %d"
          % (name, p["rate"], p["p1"], p["median"], p["p99"], p["max"], p["drift_ppm"],
             p["moved_ms"], p["late_p99"], p["late_max"], p["early"]))
    print("  %-10s offset by 5 s (ms): %s" % ("", " ".join("%+.2f" % x for x in p["path"])))


def add_music_sink(block_msec):
    """Adds the 48 kHz stereo sink with 32-bit samples and a 440 Hz tone, held on render blocks
    of block_msec as the test sound server holds its own; returns its latency recorder."""
    pactl = lambda *a: subprocess.run(["pactl", *a], check=True, capture_output=True, text=True)
    pactl("load-module", "module-null-sink", "sink_name=" + MUSIC_SINK, "rate=48000",
          "channels=2", "format=s32le",
          "sink_properties=\"device.description='%s'\"" % MUSIC_DESCRIPTION)
    pactl("load-module", "module-sine", "sink=" + MUSIC_SINK, "frequency=440")
    pin = subprocess.Popen(["parec", "--latency-msec=%d" % block_msec, "--raw", "--format=s32le",
                            "--channels=2", "--rate=48000", "-d", MUSIC_SINK + ".monitor"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    pactl("suspend-sink", MUSIC_SINK, "1")
    pactl("suspend-sink", MUSIC_SINK, "0")
    return pin


def sink(rate):
    """(name, monitor description) of the test sound server's sink at rate."""
    for entry in os.environ["TOLVANE_TEST_SINKS"].split(";"):
        name, sink_rate, _desc, monitor, _tone = entry.split("|")
        if int(sink_rate) == rate:
            return name, monitor
    raise RuntimeError("no test sink at %d Hz" % rate)


def stream_values(port, audio_format=0, rate=8000, active=1):
    device = MUSIC_MONITOR if rate == 48000 else sink(rate)[1]
    values = {"StreamActive": active, "MulticastIP": "127.0.0.1", "MulticastPort": port,
              "InterfaceIP": "127.0.0.1", "TTL": 1, "AudioFilter": "afNone", "PacketSize": 160,
              "Amplification": 100, "AudioFormat": audio_format, "DeviceName": device}
    if rate == 48000:
        values.update({"Channels": 2, "PacketTime": 1, "OpusBitrate": 128000})
    return values


def start_service(binary, values):
    svc = ServiceFolder(binary, "tolvane-wakeups-")
    svc.write_settings(settings_text(values))
    svc.start()
    if not wait_for_control_port(svc.proc):
        svc.remove()
        raise RuntimeError("the service did not start")
    return svc


def reference_sender(port, rate, codec_args, packet_size, block_msec, channels=1):
    """ffmpeg -re capturing the test sink's monitor as the service does (s16le, fragments of
    block_msec) and sending RTP datagrams of at most packet_size bytes to 127.0.0.1:port."""
    name = MUSIC_SINK if rate == 48000 else sink(rate)[0]
    chunk = rate // 50 * 2 * channels
    return subprocess.Popen(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
         "-f", "pulse", "-sample_rate", str(rate), "-channels", str(channels),
         "-frame_size", str(chunk), "-fragment_size", str(chunk * block_msec // 20),
         "-i", name + ".monitor"] + codec_args +
        ["-f", "rtp", "rtp://127.0.0.1:%d?pkt_size=%d" % (port, packet_size)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def line(name, value, goal="", ok=None):
    mark = "" if ok is None else ("  [met]" if ok else "  [MISSED]")
    print("  %-40s %-34s %s%s" % (name, value, ("goal: " + goal) if goal else "", mark))


def show_threads(label, sample):
    for tid, name, voluntary, involuntary in sample.per_thread():
        print("      %-10s thread %-7d %-16s %8.1f /s (%.1f voluntary, %.1f involuntary)"
              % (label, tid, name, voluntary + involuntary, voluntary, involuntary))


# -- measurements ----------------------------------------------------------------------------
def measure_idle(binary, seconds, threads):
    print("Streaming off, %d s" % seconds)
    svc = start_service(binary, stream_values(9890, active=0))
    try:
        time.sleep(1)  # start-up settles
        (s,) = measure([svc.proc.pid], seconds)
    finally:
        svc.remove()
    line("tolvane wake-ups (voluntary)", "%.1f (%.1f) /s" % (s.wakeups, s.voluntary),
         "at most %g /s" % IDLE_WAKEUPS, s.wakeups <= IDLE_WAKEUPS)
    line("tolvane CPU", "%.3f %% of a core" % s.cpu_percent)
    if threads:
        show_threads("tolvane", s)


# Per format: sample rate, AudioFormat, service port, ffmpeg port, ffmpeg's datagram limit,
# channels, ffmpeg's codec arguments, and the reference pacer's (payload bytes, period in us,
# RTP ticks per packet, RTP clock rate) or None for no pacing figures.
FORMATS = {
    # 160-sample frames: one 172-byte packet each, as the service sends.
    "g711": ("G.711", 8000, 0, 9892, 9894, 172, 1,
             ["-af", "asetnsamples=n=160:p=0", "-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"],
             (160, 20000, 160, 8000)),
    # Datagrams too small for two frames: one frame (417 or 418 bytes) per packet.
    "mp3": ("MP3", 44100, 4, 9896, 9898, 450, 1,
            ["-c:a", "libmp3lame", "-b:a", "128k", "-ar", "44100", "-ac", "1"], None),
    # 48-sample stereo frames: one 204-byte packet per ms.
    "l16": ("L16 1 ms", 48000, 6, 9904, 9906, 204, 2,
            ["-af", "asetnsamples=n=48:p=0", "-c:a", "pcm_s16be", "-ar", "48000", "-ac", "2"],
            (192, 1000, 48, 48000)),
    "opus": ("Opus 128k", 48000, 8, 9908, 9910, 1400, 2,
             ["-c:a", "libopus", "-b:a", "128k", "-frame_duration", "20", "-application", "audio",
              "-fec:a", "1", "-packet_loss", "5", "-ar", "48000", "-ac", "2"], None),
}
REFERENCE_PORT = 9912
RTP_CLOCK = {"g711": 8000, "mp3": 90000, "l16": 48000, "opus": 48000}


def media_rate(packets, clock_rate):
    """Seconds of RTP time per second of arrival over the packets (TimedReceiver entries): the
    least-squares slope of RTP time against the kernel's arrival stamps, so that packets leaving
    in bursts (MP3 frames) do not move the figure by where the window cuts a burst."""
    if len(packets) < 10:
        return None
    base_ts, base_at = struct.unpack("!I", packets[0][1][4:8])[0], packets[0][2]
    xs = [p[2] - base_at for p in packets]
    ys = [((struct.unpack("!I", p[1][4:8])[0] - base_ts) % (1 << 32)) / clock_rate for p in packets]
    try:
        return statistics.linear_regression(xs, ys).slope
    except statistics.StatisticsError:  # every packet stamped at the same instant
        return None


def measure_streaming(binary, seconds, threads, key, block_msec, pacer_program, settle=2.0):
    (fmt, rate, audio_format, port, ref_port, packet_size, channels, codec,
     paced) = FORMATS[key]
    paced = paced if pacer_program else None
    print("Streaming %s, %d s, beside ffmpeg -re doing the same%s" %
          (fmt, seconds, " and the reference pacer" if paced else ""))
    rx, rx_ref = TimedReceiver(port), TimedReceiver(ref_port)
    rx_pacer = TimedReceiver(REFERENCE_PORT) if paced else None
    ref = reference_sender(ref_port, rate, codec, packet_size, block_msec, channels)
    svc = pacer = None
    try:
        svc = start_service(binary, stream_values(port, audio_format, rate))
        if not wait_for(lambda: rx.count() > 0 and rx_ref.count() > 0, 20):
            print("  no packets (tolvane %d, ffmpeg %d)" % (rx.count(), rx_ref.count()))
            return
        if paced:
            payload, period_us, ticks, _clock = paced
            pacer = subprocess.Popen([pacer_program, "127.0.0.1", str(REFERENCE_PORT), str(payload),
                                      str(period_us), str(ticks), "96", str(seconds + 4)])
        time.sleep(settle)  # all past their start
        since = time.clock_gettime(time.CLOCK_REALTIME)  # the kernel stamps are wall time
        n0, r0 = rx.count(), rx_ref.count()
        s, r = measure([svc.proc.pid, ref.pid], seconds)
        n1, r1 = rx.count(), rx_ref.count()
        until = time.clock_gettime(time.CLOCK_REALTIME)
    finally:
        if svc:
            svc.remove()
        ref.terminate()
        ref.wait(timeout=10)
        if pacer:
            pacer.wait(timeout=30)
        for receiver in (rx, rx_ref, rx_pacer):
            if receiver:
                receiver.close()
    line("tolvane / ffmpeg packets", "%.1f / %.1f /s" % ((n1 - n0) / s.seconds,
                                                         (r1 - r0) / r.seconds))
    media = media_rate(rx.snapshot()[n0:n1], RTP_CLOCK[key])
    theirs = media_rate(rx_ref.snapshot()[r0:r1], RTP_CLOCK[key])
    if media is not None and theirs is not None:
        line("tolvane / ffmpeg RTP time per second", "%.4f / %.4f s/s" % (media, theirs),
             "1 (no audio lost)", abs(media - 1) < 0.001)
    figures = "%.1f (%.1f) / %.1f (%.1f) /s" % (s.wakeups, s.voluntary, r.wakeups, r.voluntary)
    if key == "g711":
        line("tolvane / ffmpeg wake-ups (voluntary)", figures,
             "at most %g /s and fewer than ffmpeg" % G711_WAKEUPS,
             s.wakeups <= G711_WAKEUPS and s.wakeups < r.wakeups)
    elif key == "l16":
        line("tolvane / ffmpeg wake-ups (voluntary)", figures, "at most %g /s" % L16_WAKEUPS,
             s.wakeups <= L16_WAKEUPS)
    else:
        line("tolvane / ffmpeg wake-ups (voluntary)", figures)
    line("tolvane / ffmpeg CPU", "%.2f / %.2f %% of a core" % (s.cpu_percent, r.cpu_percent),
         "no more than ffmpeg", s.cpu_percent <= r.cpu_percent)
    if threads:
        show_threads("tolvane", s)
        show_threads("ffmpeg", r)
    if paced:
        clock, period_ms = paced[3], paced[1] / 1000.0

        def window(receiver):
            return [e for e in receiver.snapshot() if e[2] < until]
        mine = pacing(window(rx), clock, period_ms, since)
        theirs = pacing(window(rx_pacer), clock, period_ms, since)
        print("  pacing, the same %d s (kernel arrival stamps; early: more than %.1f ms before"
              " the stream's own schedule):" % (seconds, period_ms / 2))
        show_pacing("tolvane", mine)
        show_pacing("reference", theirs)
        if mine and theirs:
            line("tolvane: early packets, drift", "%d, %+.0f ppm" % (mine["early"], mine["drift_ppm"]),
                 "none early; drift as small as the reference's (%+.0f ppm)" % theirs["drift_ppm"],
                 mine["early"] == 0 and abs(mine["drift_ppm"]) <= abs(theirs["drift_ppm"]) + 100)


def chunk_figures(out):
    rows = [tuple(map(int, l.split())) for l in out.splitlines() if l.strip()]
    times = [us / 1000.0 for _n, us in rows][5:]
    if len(times) < 10:
        return None
    gaps = [b - a for a, b in zip(times, times[1:])]
    grid = [t - 20 * i for i, t in enumerate(times)]
    base = min(grid)
    lag = [g - base for g in grid]
    return {"chunks": len(rows), "sizes": sorted({n for n, _us in rows}), "p1": percentile(gaps, 1),
            "median": statistics.median(gaps), "p99": percentile(gaps, 99), "max": max(gaps),
            "lag_p99": percentile(lag, 99), "lag_max": max(lag)}


def measure_chunks(programs, seconds, work_us=0):
    """The capture layer's chunk timing, each program at the same time on the same monitor,
    each doing work_us of busy work per chunk on the capture thread."""
    print("Capture chunk timing, %d s, %d program(s) at the same time, %d us of work per chunk"
          % (seconds, len(programs), work_us))
    for desc, rate, channels, samples in ((sink(8000)[1], 8000, 1, "s16"),
                                          (MUSIC_MONITOR, 48000, 2, "s32")):
        procs = [subprocess.Popen([p, desc, str(rate), str(channels), samples, str(seconds),
                                   str(work_us)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for p in programs]
        for program, proc in zip(programs, procs):
            out, err = proc.communicate(timeout=seconds + 30)
            f = chunk_figures(out)
            label = "%d Hz %d ch: %s" % (rate, channels, os.path.relpath(program))
            if f is None:
                print("  %s: too few chunks (%s)" % (label, err.strip()))
                continue
            print("  %s" % label)
            line("    chunks, sizes", "%d, %s bytes" % (f["chunks"], f["sizes"]),
                 "%d (no audio lost)" % round(seconds * 50), f["chunks"] >= seconds * 50 - 2)
            line("    interval p1 / median / p99 / max",
                 "%.2f / %.2f / %.2f / %.2f ms" % (f["p1"], f["median"], f["p99"], f["max"]))
            line("    lag behind the 20 ms grid p99 / max", "%.2f / %.2f ms" % (f["lag_p99"], f["lag_max"]),
                 "under 20 ms (the sender's margin)", f["lag_max"] < 20)


def measure_restart(binary, restarts):
    print("Restart, %d times: UPDATESETTINGS reply -> first packet of the new stream" % restarts)
    port = 9900
    rx = Receiver(port)
    values = stream_values(port)
    svc = start_service(binary, values)
    times = []
    try:
        if not wait_for(lambda: rx.count() > 10, 20):
            print("  the service sent nothing")
            return
        with ControlClient() as c:
            c.line()  # welcome
            for i in range(restarts):
                old = rx.snapshot()[-1][1][8:12]
                request = update_request({
                    "MULTICASTIP": "127.0.0.1", "MULTICASTPORT": port,
                    "INTERFACEIP": "127.0.0.1", "TTL": 1, "AUDIOFILTER": "NONE",
                    "PACKETSIZE": 160, "STREAMACTIVE": "True", "AUDIOINPUT": "",
                    "AMPLIFICATION": 100 if i % 2 else 90, "AUDIOFORMAT": 0,
                    "DEVICENAME": values["DeviceName"]})
                c.exchange(request)
                replied = time.monotonic()

                def new_packet():
                    return next((t for t, p in rx.snapshot()[-10:]
                                 if p[8:12] != old and t >= replied - 0.5), None)
                if not wait_for(lambda: new_packet() is not None, 10):
                    print("  restart %d: no new stream" % i)
                    continue
                times.append((new_packet() - replied) * 1000)
                time.sleep(0.5)
    finally:
        svc.remove()
        rx.close()
    if times:
        line("restart median / max", "%.1f / %.1f ms" % (statistics.median(times), max(times)),
             "median under %g ms" % RESTART_MEDIAN_MS, statistics.median(times) < RESTART_MEDIAN_MS)
        print("    each: " + ", ".join("%.0f" % t for t in times))


def measure_stop(binary, stops):
    print("Stop, %d times: SIGTERM while streaming G.711 -> end of the process" % stops)
    port = 9902
    times = []
    for i in range(stops):
        rx = Receiver(port)
        svc = start_service(binary, stream_values(port))
        try:
            if not wait_for(lambda: rx.count() > 10, 20):
                print("  stop %d: the service sent nothing" % i)
                continue
            time.sleep(0.3)
            sent = time.monotonic()
            svc.proc.send_signal(signal.SIGTERM)
            svc.proc.wait(timeout=20)
            times.append((time.monotonic() - sent) * 1000)
        finally:
            svc.remove()
            rx.close()
    if times:
        line("SIGTERM to exit median / max", "%.1f / %.1f ms" % (statistics.median(times), max(times)),
             "under %g ms" % STOP_MS, max(times) < STOP_MS)
        print("    each: " + ", ".join("%.0f" % t for t in times))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--restarts", type=int, default=10)
    ap.add_argument("--stops", type=int, default=5)
    ap.add_argument("--threads", action="store_true")
    ap.add_argument("--block-msec", type=int, default=10)
    ap.add_argument("--formats", default="g711,mp3,l16,opus")
    ap.add_argument("--chunk-seconds", type=int, default=10)
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("--chunk-work-us", type=int, action="append")
    ap.add_argument("--capture-timing", action="append", default=[])
    ap.add_argument("--reference-pacer")
    args = ap.parse_args()
    args.chunk_work_us = args.chunk_work_us or [0]
    if os.environ.get("TOLVANE_IN_NETNS") != "1" or "TOLVANE_TEST_PULSE_DIR" not in os.environ:
        os.execv(NETNS, [NETNS, sys.executable, PULSE_SERVER, "--block-msec", str(args.block_msec),
                         "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    binary = os.path.abspath(args.binary)
    tools = os.path.join(os.path.dirname(binary), "..", "..", "bench")
    pacer = args.reference_pacer or os.path.join(tools, "reference_pacer")
    pacer = pacer if os.access(pacer, os.X_OK) else None
    timing = args.capture_timing or [os.path.join(tools, "capture_timing")]
    timing = [os.path.abspath(t) for t in timing if os.access(t, os.X_OK)]
    music_pin = add_music_sink(args.block_msec)
    print("Tolvane wake-ups, CPU, restart and stop (%d cores, load %.1f, %d ms render blocks)"
          % (os.cpu_count(), os.getloadavg()[0], args.block_msec))
    try:
        if args.chunk_seconds and timing:
            for work in args.chunk_work_us:
                measure_chunks(timing, args.chunk_seconds, work)
        if args.seconds:
            measure_idle(binary, args.seconds, args.threads)
            for key in args.formats.split(","):
                measure_streaming(binary, args.seconds, args.threads, key, args.block_msec, pacer,
                                  args.settle)
        if args.restarts:
            measure_restart(binary, args.restarts)
        if args.stops:
            measure_stop(binary, args.stops)
    finally:
        music_pin.terminate()
        music_pin.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
