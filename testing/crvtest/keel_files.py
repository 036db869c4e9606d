"""keel's two state files, keel.conf and keel.state: 4096-byte blocks of
"name=value" lines ending with a CRC-32C line, as tests and the demo write
them before a node first starts."""

BLOCK = 4096


def crc32c(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def block(text: str) -> bytes:
    """A 4096-byte state block: the text, its crc line, zero fill."""
    raw = text.encode()
    raw += b"crc=%d\n" % crc32c(raw)
    assert len(raw) < BLOCK
    return raw + b"\0" * (BLOCK - len(raw))


def block_text(data: bytes) -> str:
    return data.rstrip(b"\0").decode()


def conf_block(nodes, conninfo="", sync_standby_names=""):
    """keel.conf listing (id, host, keel port, pg port[, mode]) tuples."""
    text = (
        f"primary_conninfo={conninfo}\nsynchronous_standby_names={sync_standby_names}\n"
        f"node_count={len(nodes)}\n"
    )
    for node_id, host, kport, pport, *mode in nodes:
        text += f"{node_id}:{host}:{kport}:{pport}:{mode[0] if mode else 'regular'}\n"
    return block(text)
