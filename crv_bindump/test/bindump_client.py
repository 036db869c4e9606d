"""A backup client for the tests: a libpq replication connection
(replication=database) that enters the command host and runs backup
commands, plus a reader of the encoder's stream format that restores files
into a directory."""

import os
import struct

from psycopg import pq

PASSWORD = "backup-secret"


class CommandError(Exception):
    def __init__(self, sqlstate, message):
        super().__init__(f"{sqlstate}: {message}")
        self.sqlstate = sqlstate
        self.message = message


def conninfo(server, user="backup_user", password=PASSWORD, options=None):
    parts = [
        f"host={server.host}",
        f"port={server.port}",
        "dbname=postgres",
        f"user={user}",
        "replication=database",
        "connect_timeout=30",
    ]
    if password is not None:
        parts.append(f"password={password}")
    if options:
        parts.append(f"options='{options}'")
    return " ".join(parts)


class BackupConnection:
    """One connection to the command host."""

    def __init__(self, server, user="backup_user", password=PASSWORD, options=None):
        self.conn = pq.PGconn.connect(conninfo(server, user, password, options).encode())
        if self.conn.status != pq.ConnStatus.OK:
            message = self.conn.error_message.decode(errors="replace")
            self.conn.finish()
            raise ConnectionError(message)
        self.notices = []
        self.conn.notice_handler = lambda res: self.notices.append(
            res.error_message.decode(errors="replace")
        )
        self.pid = self.conn.backend_pid
        results = self.run("CALL crv_bindump_serve()")
        assert results[-1] == ("done", "CALL"), results

    def run(self, text, on_copy=None):
        """Sends one command; returns its results in order: ("rows", columns,
        rows), ("copy", bytes) and ("done", tag).  A failing command raises
        CommandError once every message of it was read.  `on_copy` (if given)
        is called with each CopyData payload instead of collecting them."""
        self.conn.send_query(text.encode())
        results, error = [], None
        while True:
            res = self.conn.get_result()
            if res is None:
                break
            status = res.status
            if status == pq.ExecStatus.TUPLES_OK:
                columns = [res.fname(i).decode() for i in range(res.nfields)]
                rows = [
                    tuple(
                        None if res.get_value(r, c) is None else res.get_value(r, c).decode()
                        for c in range(res.nfields)
                    )
                    for r in range(res.ntuples)
                ]
                results.append(("rows", columns, rows))
            elif status == pq.ExecStatus.COPY_OUT:
                chunks = []
                while True:
                    n, data = self.conn.get_copy_data(0)
                    if n == -1:
                        break
                    if n == -2:
                        break  # the error arrives as the next result
                    if on_copy:
                        on_copy(bytes(data))
                    else:
                        chunks.append(bytes(data))
                results.append(("copy", chunks))
            elif status == pq.ExecStatus.COMMAND_OK:
                results.append(("done", res.command_status.decode()))
            elif status == pq.ExecStatus.EMPTY_QUERY:
                results.append(("empty",))
            else:
                sqlstate = res.error_field(pq.DiagnosticField.SQLSTATE)
                message = res.error_field(pq.DiagnosticField.MESSAGE_PRIMARY)
                error = CommandError(
                    sqlstate.decode() if sqlstate else None,
                    message.decode() if message else res.error_message.decode(),
                )
        if error:
            raise error
        return results

    def close(self):
        self.conn.finish()


def payload_stream(chunks, packed):
    """The encoder's byte stream from the CopyData payloads of one command."""
    if not packed:
        return b"".join(chunks)
    out = bytearray()
    for message in chunks:
        pos = 0
        while pos < len(message):
            (n,) = struct.unpack_from(">I", message, pos)
            out += message[pos + 4 : pos + 4 + n]
            pos += 4 + n
        assert pos == len(message), "a packed message ends inside a frame"
    return bytes(out)


class StreamReader:
    """Records of the encoder's format (crv_bindump/encoder/format.md)."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def u32(self):
        (v,) = struct.unpack_from("<I", self.data, self.pos)
        self.pos += 4
        return v

    def u64(self):
        (v,) = struct.unpack_from("<Q", self.data, self.pos)
        self.pos += 8
        return v

    def raw(self, n):
        v = self.data[self.pos : self.pos + n]
        assert len(v) == n, "stream ends inside a record"
        self.pos += n
        return v

    def text(self):
        return self.raw(self.u32()).decode()

    def records(self):
        while self.pos < len(self.data):
            tag = chr(self.raw(1)[0])
            if tag == "B":
                yield tag, dict(
                    label=self.text(),
                    sysid=self.u64(),
                    oldest_xid=self.u32(),
                    oldest_multi=self.u32(),
                    blocks_per_segment=self.u32(),
                    start_lsn=self.u64(),
                    tli=self.u32(),
                    version=self.u32(),
                )
            elif tag in "TN":
                yield tag, [(self.u32(), self.text()) for _ in range(self.u32())]
            elif tag == "D":
                yield tag, (self.text(), self.u32())
            elif tag == "F":
                path, mode, size = self.text(), self.u32(), self.u64()
                yield tag, (path, mode, self.raw(size))
            elif tag == "R":
                path, mode, size = self.text(), self.u32(), self.u64()
                pages = []
                while True:
                    block = self.u32()
                    if block == 0xFFFFFFFF:
                        break
                    pages.append((block, self.raw(8192)))
                yield tag, (path, mode, size, pages)
            elif tag == "E":
                yield tag, (self.u64(), self.u32())
            else:
                raise AssertionError(f"unknown record tag {tag!r} at {self.pos - 1}")


def _target(root, path):
    rel = path[2:] if path.startswith("./") else path
    assert not os.path.isabs(rel) and ".." not in rel.split("/"), path
    return os.path.join(root, rel) if rel not in ("", ".") else root


def restore(root, stream, tablespaces=None):
    """Applies one command's stream to `root`; returns the files written.
    A tablespace is restored where `tablespaces` (oid -> empty directory)
    puts it, as pg_basebackup's mapping would: pg_tblspc/<oid> becomes a link
    to that directory, and the files sent under pg_tblspc/<oid> land there."""
    written = []
    for tag, value in StreamReader(stream).records():
        if tag == "T":
            for oid, original in value:
                assert (
                    tablespaces and oid in tablespaces
                ), f"no place for tablespace {oid} ({original})"
                os.makedirs(tablespaces[oid], mode=0o700, exist_ok=True)
                assert not os.listdir(tablespaces[oid]), tablespaces[oid]
                os.makedirs(os.path.join(root, "pg_tblspc"), mode=0o700, exist_ok=True)
                os.symlink(tablespaces[oid], os.path.join(root, "pg_tblspc", str(oid)))
        elif tag == "D":
            os.makedirs(_target(root, value[0]), mode=0o700, exist_ok=True)
        elif tag == "F":
            path, mode, data = value
            target = _target(root, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            os.chmod(target, 0o600)
            written.append(path)
        elif tag == "R":
            path, mode, size, pages = value
            target = _target(root, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            open(target, "ab").close()
            with open(target, "r+b") as f:
                f.truncate(size)
                for block, page in pages:
                    f.seek(block * 8192)
                    f.write(page)
            os.chmod(target, 0o600)
            written.append(path)
    return written
