"""Pacing and CPU of a G.711 stream captured through ALSA, side by side with PulseAudio.

Runs two copies of the real service at the same time, each in a private network namespace of
its own with a private PulseAudio server playing a tone into a null sink:
  alsa   the service reaches no sound server and captures through ALSA's pulse PCM on the
         sink's monitor (the ALSA backend),
  pulse  the service captures the sink's monitor from the server (the PulseAudio backend).
Both stream G.711 to a multicast group on loopback; a receiver in the namespace stamps every
datagram. Reported per backend: packets against the 20 ms schedule, the spread of the arrival
times around that schedule, the intervals between packets, and the service's CPU time.

    alsa_stream_perf.py TOLVANE_BINARY [SECONDS]      (default 60)
"""
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import alsa_service as A  # noqa: E402
from tolvanetest import NETNS, percentile  # noqa: E402

GROUP = "224.10.7.2"
PORT = 9920
WARMUP_S = 2.0


def measure(binary, mode, seconds):
    pulse_server = A.load_pulse_server().PulseServer
    monitor = A.SINK[0] + ".monitor"
    with pulse_server(sinks=[A.SINK]) as ps:
        home = A.AlsaHome(ps.env, monitor)
        try:
            if mode == "alsa":
                env, device = home.env, A.PULSE_DESCRIPTION
            else:
                env, device = dict(home.env, PULSE_SERVER=ps.env["PULSE_SERVER"]), \
                    "Monitor of " + A.SINK[2]
            rx = A.Receiver(PORT, GROUP)
            svc = A.Service(binary, env, MulticastIP=GROUP, MulticastPort=PORT, DeviceName=device)
            try:
                svc.start()
                if not A.wait_for(lambda: rx.count() > 0, 20):
                    return {"error": "no packets", "log": svc.messages()[-20:]}
                time.sleep(WARMUP_S)
                start_count = rx.count()
                cpu0, t0 = svc.cpu_seconds(), time.monotonic()
                time.sleep(seconds)
                cpu1, t1 = svc.cpu_seconds(), time.monotonic()
                packets = rx.snapshot()[start_count:]
                capture_lines = [m for m in svc.messages()
                                 if m.startswith(("Audio capture", "Stream lost", "Stream still lost"))]
            finally:
                svc.remove()
                rx.close()
        finally:
            home.remove()
    arrivals = [t for t, _p in packets if t <= t1]
    intervals = [(b - a) * 1000 for a, b in zip(arrivals, arrivals[1:])]
    # Arrival against the 20 ms grid through the first packet; the spread is what matters.
    offsets = [(t - arrivals[0]) * 1000 - i * 20 for i, t in enumerate(arrivals)]
    base = min(offsets)
    late = [o - base for o in offsets]
    return {
        "packets": len(arrivals),
        "expected": int(round((t1 - t0) * 50)),
        "interval_mean_ms": statistics.fmean(intervals),
        "interval_stdev_ms": statistics.pstdev(intervals),
        "interval_max_ms": max(intervals),
        "spread_p50_ms": percentile(late, 50),
        "spread_p99_ms": percentile(late, 99),
        "spread_max_ms": max(late),
        "cpu_percent": (cpu1 - cpu0) / (t1 - t0) * 100,
        "capture_lines": capture_lines,
    }


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--child":
        _flag, mode, binary, seconds = sys.argv[1:5]
        print(json.dumps(measure(binary, mode, float(seconds))))
        return 0
    binary = os.path.abspath(sys.argv[1])
    seconds = sys.argv[2] if len(sys.argv) > 2 else "60"
    children = {mode: subprocess.Popen([NETNS, sys.executable, os.path.abspath(__file__),
                                        "--child", mode, binary, seconds],
                                       stdout=subprocess.PIPE, text=True)
                for mode in ("alsa", "pulse")}
    results = {}
    for mode, proc in children.items():
        out, _err = proc.communicate(timeout=float(seconds) + 120)
        results[mode] = json.loads(out.strip().splitlines()[-1]) if out.strip() else {"error": "no result"}
    keys = ["packets", "expected", "interval_mean_ms", "interval_stdev_ms", "interval_max_ms",
            "spread_p50_ms", "spread_p99_ms", "spread_max_ms", "cpu_percent"]
    print("G.711 stream, %s s, both backends at the same time" % seconds)
    print("%-20s %12s %12s" % ("", "ALSA", "PulseAudio"))
    failed = False
    for key in keys:
        row = []
        for mode in ("alsa", "pulse"):
            value = results[mode].get(key)
            row.append("-" if value is None else ("%d" % value if isinstance(value, int) else "%.2f" % value))
        print("%-20s %12s %12s" % (key, row[0], row[1]))
    for mode in ("alsa", "pulse"):
        if "error" in results[mode]:
            failed = True
            print("%s: %s" % (mode, results[mode]), file=sys.stderr)
        elif results[mode]["capture_lines"]:
            print("%s capture lines: %s" % (mode, results[mode]["capture_lines"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
