"""Session announcements (SAP, RFC 2974) as a listener receives them."""
import socket
import struct
import time

import tolvanetest

SAP_GROUP = "224.2.127.254"
SAP_PORT = 9875
IP_RECVTTL = 12  # Linux <netinet/in.h>
IP_TTL = 2


class Announcement:
    """One SAP datagram, read field by field."""

    def __init__(self, data, ttl, arrived):
        self.raw = data
        self.ttl = ttl
        self.arrived = arrived
        first = data[0]
        self.version = first >> 5
        self.ipv6 = bool(first & 0x10)
        self.deletion = bool(first & 0x04)
        self.encrypted = bool(first & 0x02)
        self.compressed = bool(first & 0x01)
        auth_words = data[1]
        self.msg_id = struct.unpack("!H", data[2:4])[0]
        self.origin = socket.inet_ntoa(data[4:8])
        rest = data[8 + 4 * auth_words:]
        self.payload_type = None
        if not rest.startswith(b"v=0"):
            end = rest.index(b"\0")
            self.payload_type = rest[:end].decode()
            rest = rest[end + 1:]
        self.sdp = rest.decode()

    def sdp_lines(self):
        return [line for line in self.sdp.split("\r\n") if line]

    def field(self, letter):
        """Values of the SDP lines of a type ("c", "m", "a", ...)."""
        return [line[2:] for line in self.sdp_lines() if line.startswith(letter + "=")]


class SapListener(tolvanetest.Receiver):
    """Collects SAP datagrams on an announcement group (224.2.127.254 unless told) in a thread,
    joined through the interface of address interface (the routing table's choice unless told)."""

    def __init__(self, group=SAP_GROUP, interface=None):
        if interface is None:
            sock = tolvanetest.udp_socket(SAP_PORT, group)
        else:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((group, SAP_PORT))
            mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton(interface))
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        sock.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        super().__init__(sock)

    def read(self):
        data, anc, _flags, _addr = self.sock.recvmsg(65536, 64)
        ttl = None
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == IP_TTL:
                ttl = struct.unpack("i", value[:4])[0]
        return Announcement(data, ttl, time.monotonic())
