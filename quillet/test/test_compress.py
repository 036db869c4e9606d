"""The compression table: algorithms by name, and round trips."""

import psycopg
import pytest


@pytest.mark.parametrize(
    "name, index",
    [
        ("none", 0),
        ("pglz", 1),
        ("ZLIB", 2),
        ("lz4", 3),
        ("ZSTD", 4),
        ("Off", 0),
        ("no", 0),
        ("false", 0),
        ("0", 0),
        ("", 0),
        (None, 0),
    ],
)
def test_names(qnode, name, index):
    assert qnode.sql1("select quillet_probe.get_compressor(%s)", (name,)) == index


@pytest.mark.parametrize("name", ["gzip", "1", "nonee"])
def test_unknown_names(qnode, name):
    with pytest.raises(
        psycopg.errors.InternalError, match=f"compression algorithm {name} is not recognized"
    ):
        qnode.sql("select quillet_probe.get_compressor(%s)", (name,))


@pytest.mark.parametrize("algorithm", [1, 2, 3, 4])
def test_round_trip(qnode, algorithm):
    data = b"quillet block " * 400
    packed, unpacked, same = qnode.sql1(
        "select quillet_probe.compress_roundtrip(%s, %s, %s)", (data, algorithm, 2 * len(data))
    )
    assert 0 < packed < len(data) and unpacked == len(data) and same == 1


@pytest.mark.parametrize("algorithm", [1, 2, 3, 4])
def test_too_little_room_fails(qnode, algorithm):
    # Random bytes do not shrink: 16 bytes of room cannot hold them.  pglz
    # would write past the room it was given: it is refused instead.
    data = bytes(range(256)) * 4
    packed, _, _ = qnode.sql1(
        "select quillet_probe.compress_roundtrip(%s, %s, 16)", (data, algorithm)
    )
    assert packed <= 0
