"""The hello a node's router exchanges on a new weft link, made as a peer
that knows the cluster's secret makes it: for tests that speak to a router
from a raw socket."""

import hashlib
import hmac
import os
import struct
import time

WEFT_LOOPBACK = bytes([127, 0, 0, 1])


def weft_hello(
    uuid,
    origin_port,
    target_port,
    version=17000501,
    token=0x55AA,
    answering=None,
    stamp_us=None,
    nonce=None,
    origin=WEFT_LOOPBACK,
    target=WEFT_LOOPBACK,
):
    """A router's 80-byte hello as a peer that knows the cluster's secret
    `uuid` makes it: the time, a nonce and the HMAC-SHA-256 proof keyed with
    the secret over bytes 0-59 and the nonce of the hello it answers
    (`answering`, the 80 bytes received) or zeros for a request."""
    if stamp_us is None:
        stamp_us = time.time_ns() // 1000
    if nonce is None:
        nonce = int.from_bytes(os.urandom(8), "little")
    head = (
        struct.pack("<IIHHII", 0xBADC0DED, 80, 0, 0x20, 0, 0)
        + origin
        + target
        + struct.pack("<HHQIqQ", origin_port, target_port, token, version, stamp_us, nonce)
    )
    answered = answering[52:60] if answering is not None else b"\0" * 8
    return head + hmac.new(uuid.encode(), head + answered, hashlib.sha256).digest()[:20]
