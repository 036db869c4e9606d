"""The transport's message checks, latches and queues as a server backend
runs them: protocol errors of received messages (08P01), integer reads of
request bodies, a queue in a dynamic shared memory segment, and latch
failures that are logged instead of raised."""

import struct

import psycopg
import pytest

MAGIC = 0xBADC0DED
MAX_MESSAGE = 524288


def header(
    length,
    flags=0x40,
    magic=MAGIC,
    channel=7,
    origin=(10, 1, 2, 3),
    target=(127, 0, 0, 1),
    oport=8000,
    tport=8001,
):
    return (
        struct.pack("<IIHHII", magic, length, 0, flags, 0, channel)
        + bytes(origin)
        + bytes(target)
        + struct.pack("<HH", oport, tport)
    )


def typed(body=b"", flags=0x40, type_=2, **kw):
    return header(34 + len(body), flags, **kw) + struct.pack("<H", type_) + body


def error_msg(texts=(b"", b"", b""), flags=0x83, type_=8):
    body = struct.pack("<HiIHHi", 0, 4242, 0x0100007F, 8000, 0, 0) + b"".join(
        t + b"\0" for t in texts
    )
    return header(34 + len(body), flags) + struct.pack("<H", type_) + body


def test_whole_messages_pass(qnode):
    for msg in (
        typed(),
        typed(b"x" * 100),
        error_msg(),
        header(32, flags=0x20),
        error_msg(flags=0xB3, type_=0),
        typed(b"t" * 176, flags=0x241, type_=3),
    ):
        assert qnode.sql1("select quillet_probe.weft_check_message(%s)", (msg,)) == len(msg)


def with_len(msg, length):
    return msg[:4] + struct.pack("<I", length) + msg[8:]


@pytest.mark.parametrize(
    "msg, message, detail",
    [
        (typed()[:20], "message too short", "Got less than header: 20."),
        (with_len(typed(b"abc"), 1000), "message length mismatch", "Got 37 vs 1000 expected."),
        (with_len(typed(b"abc"), 34), "message length mismatch", "Got 37 vs 34 expected."),
        (
            typed(magic=0xDEADBEEF),
            "message magic word mismatch",
            "Got 0xdeadbeef instead of 0xbadc0ded.",
        ),
        (
            typed(b"z" * (MAX_MESSAGE - 33)),
            f"wrong message size ({MAX_MESSAGE + 1})",
            f"It should be >= 32 and <= {MAX_MESSAGE}.",
        ),
        (header(32), "unexpected message length", "Expects at least 34 bytes (got 32)."),
        (
            typed(b"q" * 60, flags=0x241),
            "unexpected message length",
            "Expects at least 210 bytes (got 94).",
        ),
        (
            with_len(error_msg()[:54], 54),
            "message length (54) < minimal error message length (55)",
            None,
        ),
        # A router's error answering a flow-control packet keeps that flag: still an error.
        (
            typed(flags=0xB3, type_=0),
            "message length (34) < minimal error message length (55)",
            None,
        ),
        (
            with_len(error_msg((b"abc", b"", b""))[:-1] + b"x", 58),
            "malformed error message",
            "Its strings run past its length (58).",
        ),
        (
            error_msg(flags=0x283),
            "got remote error for 10.1.2.3:8000:7 with tracepoints block",
            None,
        ),
        (
            error_msg(flags=0x2C3, type_=7),
            "got ABORT message for 10.1.2.3:8000:7 with tracepoints block",
            None,
        ),
        (
            error_msg(flags=0x293, type_=0),
            "got MpError message for 10.1.2.3:8000:7 with tracepoints block",
            None,
        ),
    ],
    ids=[
        "short",
        "len-too-long",
        "len-too-short",
        "magic",
        "too-large",
        "untyped",
        "tracepoints-missing",
        "error-54",
        "flow-control-error-34",
        "error-unterminated",
        "error-tracepoints",
        "abort-tracepoints",
        "router-error-tracepoints",
    ],
)
def test_malformed_messages_are_protocol_violations(qnode, msg, message, detail):
    with pytest.raises(psycopg.errors.ProtocolViolation) as err:
        qnode.sql("select quillet_probe.weft_check_message(%s)", (msg,))
    assert err.value.diag.message_primary == message
    assert err.value.diag.message_detail == detail


def test_plancache_record_with_tracepoints_fails_the_internal_check(qnode):
    msg = typed(b"t" * 180, flags=0x240, type_=15)
    with pytest.raises(
        psycopg.errors.InternalError,
        match=r'^Failed "\(usermsg->header.flags & MpFlag_WithTracepoints\) == 0": '
        r'cannot attach tracepoints to MT_PLANCACHE_RECORD; File: ".*", '
        r'Line: \d+, PID: \d+$',
    ):
        qnode.sql("select quillet_probe.weft_check_message(%s)", (msg,))


def test_request_body_integers(qnode):
    body = bytes([0x34, 0x12, 0x7F, 0x78, 0x56, 0x34, 0x12])
    assert qnode.sql1("select quillet_probe.weft_copyint(%s, '{2,1,4}')", (body,)) == [
        0x1234,
        0x7F,
        0x12345678,
    ]
    with pytest.raises(psycopg.errors.InternalError, match="^unsupported integer size 3$"):
        qnode.sql("select quillet_probe.weft_copyint(%s, '{3}')", (body,))
    # A body shorter than the integer asked for is refused, not read past.
    with pytest.raises(psycopg.errors.ProtocolViolation, match="insufficient data left"):
        qnode.sql("select quillet_probe.weft_copyint(%s, '{4,4}')", (body,))


def test_queue_in_a_segment(qnode):
    sizes = [0, 1, 7, 8, 9, 100, 4095, 4096, 4097, 20000, 3, 5000]
    assert (
        qnode.sql1("select quillet_probe.weft_queue_roundtrip(%s, 4096)", (sizes,))
        == f"intact={len(sizes)} woken=t"
    )


def test_queue_size_limit(qnode):
    # The largest allowed message is taken (the small ring then would block).
    assert qnode.sql1("select quillet_probe.weft_queue_send_size(1073741823)") == 1
    with pytest.raises(
        psycopg.errors.ProgramLimitExceeded,
        match="^cannot send a message of size 1073741824 via shared memory queue$",
    ):
        qnode.sql("select quillet_probe.weft_queue_send_size(1073741824)")


def test_latches_are_the_routers(qnode):
    with pytest.raises(
        psycopg.errors.InternalError,
        match=r'^Failed "weft_worker_type == SW_MP": you should not try to init efd'
        r' latches outside of MP process; File: ".*efd_latch\.cpp", Line: \d+,'
        r' PID: \d+$',
    ):
        qnode.sql("select quillet_probe.weft_latch_init_here()")


def test_a_latch_without_its_descriptor_logs(qnode):
    start = qnode.log_size()
    qnode.sql("select quillet_probe.weft_latch_set_unsent()")
    qnode.wait_for_log(r"LOG:  \[SHMQE\] eventfd_write failed: Bad file descriptor", start=start)


WEFT_PROBES = [
    ("weft_check_message", "'\\x00'::bytea"),
    ("weft_copyint", "'\\x00'::bytea, '{1}'"),
    ("weft_queue_roundtrip", "'{1}', 4096"),
    ("weft_queue_send_size", "1"),
    ("weft_latch_init_here", ""),
    ("weft_latch_set_unsent", ""),
    ("weft_wait_incoming", "0"),
]


@pytest.mark.parametrize("name, args", WEFT_PROBES, ids=[p[0] for p in WEFT_PROBES])
def test_probes_are_not_public(qnode, name, args):
    # Even where the probe's schema is open to a role, its entry points into
    # latches, queues and shared memory stay the superuser's.
    qnode.sql(
        "do $$ begin if not exists (select from pg_roles where rolname = 'weft_plain')"
        " then create role weft_plain; end if; end $$"
    )
    qnode.sql("grant usage on schema quillet_probe to weft_plain")
    with qnode.connect() as conn:
        conn.execute("set role weft_plain")
        with pytest.raises(
            psycopg.errors.InsufficientPrivilege, match=f"^permission denied for function {name}$"
        ):
            conn.execute(f"select quillet_probe.{name}({args})")
