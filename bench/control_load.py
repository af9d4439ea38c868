#!/usr/bin/env python3
"""Load on the service's control server: many local clients at once.

Starts the real `tolvane` from a temporary folder (run this script inside a private network
namespace, e.g. through tests/netns-run.sh), then runs several rounds in which CLIENTS
connections each send REQUESTS requests, a mix of GETCONFIGSETTINGS and UPDATESETTINGS.
Checks that every request is answered with the right reply and that the settings file is
whole afterwards, and prints the service's resident memory after every round, so that a
growing figure shows.

Usage: control_load.py <tolvane binary> [clients] [requests] [rounds]
"""
import os
import re
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from tolvanetest import (CONTROL_PORT, GET_CONFIG, ControlClient, ServiceFolder,  # noqa: E402
                         wait_for)

CONFIG_PREFIX = (b'<VXAPPSERVER><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="GETCONFIGSETTINGS">'
                 b'</VXCOMMAND><REPLY OSTATUS="O" ')
UPDATE_OK = (b'<VXAPPSERVER><VXOBJECT NAME="MAIN"></VXOBJECT><VXCOMMAND NAME="UPDATESETTINGS">'
             b'</VXCOMMAND><STATUS OSTATUS="0"></STATUS></VXAPPSERVER>\r\n')


def update(client, n):
    """A whole consistent settings set, told apart by client and request number."""
    port = 10000 + client
    return ('<VXAPPCLIENT><VXOBJECTCOUNT NAME="MAIN"/><VXCOMMAND NAME="UPDATESETTINGS"/>'
            '<PARAMETERS MULTICASTIP="239.0.%d.%d" MULTICASTPORT="%d" INTERFACEIP="10.0.%d.255" TTL="%d" '
            'AUDIOFILTER="NONE" PACKETSIZE="160" STREAMACTIVE="False" AUDIOINPUT="client %d" '
            'AMPLIFICATION="%d" AUDIOFORMAT="0" DEVICENAME="Device %d"/></VXAPPCLIENT>\n\r\n'
            % (client, n % 250, port, client, client + 1, client, 100 + client, client)).encode()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def run_client(client, requests, errors, counts):
    try:
        c = ControlClient(timeout=60)
        if not c.line().startswith(b"<VXSERVER>"):
            errors.append("client %d: no welcome" % client)
            return
        answered = 0
        for n in range(requests):
            if n % 4 == 3:
                r = c.exchange(update(client, n))
                ok = r == UPDATE_OK
            else:
                r = c.exchange(GET_CONFIG)
                ok = r.startswith(CONFIG_PREFIX) and r.endswith(b"/></VXAPPSERVER>\r\n")
            if not ok:
                errors.append("client %d request %d: %r" % (client, n, r[:120]))
                break
            answered += 1
        counts[client] = answered
        c.close()
    except OSError as e:
        errors.append("client %d: %s" % (client, e))


def check_settings(path):
    keys = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if "=" in line:
                k, v = line.split("=", 1)
                keys[k] = v
    want = ["StreamActive", "MulticastIP", "MulticastPort", "InterfaceIP", "TTL", "AudioFilter",
            "PacketSize", "Amplification", "AudioFormat", "DeviceName"]
    missing = [k for k in want if k not in keys]
    if missing:
        return "keys missing: %s" % missing
    client = int(keys["MulticastPort"]) - 10000
    if not (0 <= client < 1000):
        return "stray port %s" % keys["MulticastPort"]
    # Every value must come from one and the same update.
    expect = {"InterfaceIP": "10.0.%d.255" % client, "TTL": str(client + 1),
              "Amplification": str(100 + client), "DeviceName": "Device %d" % client}
    for k, v in expect.items():
        if keys[k] != v:
            return "mixed settings: %s=%s, expected %s" % (k, keys[k], v)
    if not re.match(r"^239\.0\.%d\.\d+$" % client, keys["MulticastIP"]):
        return "mixed settings: MulticastIP=%s" % keys["MulticastIP"]
    return None


def main():
    binary = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    requests = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    folder = ServiceFolder(binary, "tolvane-load-")
    proc = folder.start()
    failed = False

    def listening():
        try:
            socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=1).close()
            return True
        except OSError:
            return False
    try:
        if not wait_for(listening, 10):
            raise SystemExit("the service does not listen")
        time.sleep(0.2)
        print("clients %d, requests per client %d, rounds %d" % (clients, requests, rounds))
        print("service RSS at start: %d KiB, threads %d" % (rss_kib(proc.pid), thread_count(proc.pid)))
        figures = []
        for r in range(1, rounds + 1):
            errors, counts = [], [0] * clients
            threads = [threading.Thread(target=run_client, args=(c, requests, errors, counts))
                       for c in range(clients)]
            t0 = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=300)
            took = time.monotonic() - t0
            time.sleep(0.3)  # connection threads end after their clients
            rss = rss_kib(proc.pid)
            figures.append(rss)
            total = sum(counts)
            print("round %d: %d of %d requests answered in %.2f s (%.0f requests/s), "
                  "RSS %d KiB, threads %d"
                  % (r, total, clients * requests, took, total / took if took else 0, rss,
                     thread_count(proc.pid)))
            for e in errors[:5]:
                print("  error: " + e)
            if errors or total != clients * requests:
                failed = True
        problem = check_settings(folder.ini)
        print("settings file: %s" % (problem or "whole, one client's values"))
        failed = failed or problem is not None
        if len(figures) >= 2:
            print("RSS growth from round 1 to round %d: %+d KiB" % (len(figures), figures[-1] - figures[0]))
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=60)
        print("service exit code: %d" % code)
        failed = failed or code != 0
    finally:
        folder.kill()
        folder.remove()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
