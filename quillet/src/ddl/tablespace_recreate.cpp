// What re-creates a global tablespace on the groups that dropped it when
// another group refused the drop: taken from this group's catalog before
// the drop, with the same owner, template, options, comment and rights (each
// right granted again by its own grantor, in the order the ACL lists them).
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "ddl/statement_handlers.hpp"

CRV_PG_BEGIN
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "utils/builtins.h"
CRV_PG_END

namespace quillet {

namespace {

constexpr const char *kTablespaceQuery =
    "SELECT pg_catalog.pg_get_userbyid(s.spcowner), t.location, "
    "pg_catalog.array_to_string(s.spcoptions, ', '), s.spcacl IS NOT NULL, "
    "pg_catalog.shobj_description(s.oid, 'pg_tablespace') "
    "FROM pg_catalog.pg_tablespace s JOIN quillet.tablespaces t ON t.spcname = s.spcname "
    "WHERE s.spcname = $1";

constexpr const char *kRightsQuery =
    "SELECT pg_catalog.pg_get_userbyid(a.grantor), "
    "CASE WHEN a.grantee = 0 THEN NULL ELSE pg_catalog.pg_get_userbyid(a.grantee) END, "
    "a.privilege_type, a.is_grantable "
    "FROM pg_catalog.pg_tablespace s, pg_catalog.aclexplode(s.spcacl) WITH ORDINALITY "
    "AS a(grantor, grantee, privilege_type, is_grantable, n) "
    "WHERE s.spcname = $1 ORDER BY a.n";

void run_query(const char *query, const char *name) {
    Oid types[1] = {TEXTOID};
    Datum values[1] = {CStringGetTextDatum(name)};
    if (SPI_execute_with_args(query, 1, types, values, nullptr, true, 0) != SPI_OK_SELECT)
        elog(ERROR, "could not read tablespace \"%s\"", name);
}

char *value(uint64 row, int column) {
    return SPI_getvalue(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, column);
}

// The rights as a script run by a superuser: the owner's default right
// taken away, then every item granted by its grantor.
void append_rights(StringInfo buf, const char *name, const char *owner) {
    const char *tablespace = quote_identifier(name);
    appendStringInfo(buf, "REVOKE ALL ON TABLESPACE %s FROM %s;", tablespace,
                     quote_identifier(owner));
    for (uint64 i = 0; i < SPI_processed; i++) {
        const char *grantee = value(i, 2);
        const char *grantable = value(i, 4);
        appendStringInfo(buf, "SET ROLE %s;GRANT %s ON TABLESPACE %s TO %s%s;RESET ROLE;",
                         quote_identifier(value(i, 1)), value(i, 3), tablespace,
                         grantee == nullptr ? "PUBLIC" : quote_identifier(grantee),
                         grantable[0] == 't' ? " WITH GRANT OPTION" : "");
    }
}

}  // namespace

List *Qlet_drop_tablespace_undo_commands(Node *node) {
    const char *name = castNode(DropTableSpaceStmt, node)->tablespacename;
    if (!IsGlobalTablespace(name))
        return NIL;
    MemoryContext caller = CurrentMemoryContext;
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    run_query(kTablespaceQuery, name);
    List *commands = NIL;
    if (SPI_processed == 1) {
        MemoryContext spi = MemoryContextSwitchTo(caller);
        char *owner = value(0, 1);
        const char *options = value(0, 3);
        bool has_acl = value(0, 4)[0] == 't';
        const char *comment = value(0, 5);
        commands = list_make1(psprintf(
            "CREATE TABLESPACE %s OWNER %s LOCATION %s WITH (global%s%s)", quote_identifier(name),
            quote_identifier(owner), quote_literal_cstr(value(0, 2)),
            options != nullptr && options[0] != '\0' ? ", " : "", options ? options : ""));
        // Comment and rights in one script, run in one transaction.
        StringInfoData rest;
        initStringInfo(&rest);
        if (comment != nullptr)
            appendStringInfo(&rest, "COMMENT ON TABLESPACE %s IS %s;", quote_identifier(name),
                             quote_literal_cstr(comment));
        MemoryContextSwitchTo(spi);
        if (has_acl) {
            run_query(kRightsQuery, name);
            MemoryContextSwitchTo(caller);
            append_rights(&rest, name, owner);
            MemoryContextSwitchTo(spi);
        }
        if (rest.len > 0)
            commands = lappend(commands, rest.data);
    }
    SPI_finish();
    return commands;
}

}  // namespace quillet
