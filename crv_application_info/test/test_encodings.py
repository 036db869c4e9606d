"""Texts published in one database are read in another, whose encoding may
differ: they are kept in UTF-8 and reach every reader in its own encoding."""

import pytest

from conftest import make_server


@pytest.fixture(scope="module")
def latin1(pg_module_factory):
    server = make_server(pg_module_factory)
    server.sql("create database lat encoding 'LATIN1' locale 'C' template template0")
    server.sql("create extension crv_application_info", dbname="lat")
    return server


def test_latin1_session_is_read_correctly_from_utf8(latin1):
    with latin1.connect(dbname="lat") as writer, latin1.connect() as reader:
        writer.execute("select set_module('café', 'naïve')")
        writer.execute("select set_client_info(repeat('é', 40))")
        writer.execute("select set_session_longops(null, null, 'déjà', 1, 0, 1, 2, 'ça', 'pièces')")
        assert writer.execute("select module, action from read_module()").fetchone() == (
            "café",
            "naïve",
        )
        row = reader.execute(
            "select database_name, module, action, client_info"
            " from read_v_session() where pid = %s",
            (writer.info.backend_pid,),
        ).fetchone()
        # 40 two-byte characters in UTF-8 are cut to the 32 that fit in 64 bytes.
        assert row == ("lat", "café", "naïve", "é" * 32)
        assert reader.execute(
            "select opname, target_desc, units, message"
            " from read_v_session_longops() where pid = %s",
            (writer.info.backend_pid,),
        ).fetchone() == ("déjà", "ça", "pièces", "déjà: 1 of 2 pièces done")


def test_characters_latin1_lacks_read_as_question_marks(latin1):
    with latin1.connect() as writer, latin1.connect(dbname="lat") as reader:
        writer.execute("select set_module('日本 é', null)")
        assert reader.execute(
            "select module from read_v_session() where pid = %s", (writer.info.backend_pid,)
        ).fetchone() == ("?? é",)
