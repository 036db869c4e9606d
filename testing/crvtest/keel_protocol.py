"""keel's control protocol as its tests write it: messages with a correct
CRC, votes and heartbeats, and the membership a node's heartbeat carries."""

import struct

from crvtest.keel_files import crc32c


def kcp_message(sender, msg_type, body: bytes, version=2) -> bytes:
    """A control-protocol message with a correct CRC."""
    if version >= 2:
        header = struct.pack(
            ">IiIIIiQQI12x",
            0x4B65656C,
            sender,
            msg_type,
            len(body),
            0,
            version,
            0,
            0,
            20 if msg_type == 1 else 0,
        )
    else:
        header = struct.pack(">IiIIIi", 0x4B65656C, sender, msg_type, len(body), 0, version)
    raw = bytearray(header + body)
    struct.pack_into(">I", raw, 16, crc32c(bytes(raw)))
    return bytes(raw)


def kcp_vote_reply(sender, term=1, granted=True):
    return kcp_message(sender, 3, struct.pack(">iB", term, 1 if granted else 0))


def kcp_vote_request(sender, term=1, lsn=0):
    return kcp_message(sender, 2, struct.pack(">iiQ", term, sender, lsn))


def kcp_heartbeat(sender, term, hb_number, leader_id, nodes=None):
    """A heartbeat; `nodes`, (id, host, keel port, pg port) tuples, adds the
    membership (with no settings)."""
    body = struct.pack(">iiiq", sender, term, hb_number, 6)
    body += struct.pack(">II", 0, 5) + struct.pack(">iB", leader_id, 1)
    if nodes is not None:
        config = struct.pack(">5ii", 0, 0, 0, 0, 0, len(nodes)) + b"".join(
            struct.pack(">i", i) + host.encode() + b"\0" + struct.pack(">HHQ", kport, pport, 0)
            for i, host, kport, pport in nodes
        )
        body += struct.pack(">II", 2, len(config)) + config
    return kcp_message(sender, 1, body)


def kcp_heartbeat_members(message: bytes):
    """(term, node ids) of a heartbeat as a node sends it."""
    (term,) = struct.unpack_from(">i", message, 56 + 4)
    pos = 56 + 20
    while pos < len(message):
        tlv, length = struct.unpack_from(">II", message, pos)
        pos += 8
        if tlv == 6:
            at = pos + 26
            (count,) = struct.unpack_from(">i", message, at)
            at += 4
            ids = []
            for _ in range(count):
                ids.append(struct.unpack_from(">i", message, at)[0])
                at = message.index(b"\0", at + 4) + 1 + 12
            return term, ids
        pos += length
    return term, None
