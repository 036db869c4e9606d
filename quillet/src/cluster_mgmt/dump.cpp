// quillet.dump_tablespaces: a script that re-creates the global tablespaces
// with their owners, locations, options, comments and privileges.
#include "quillet.hpp"

// Builds the script in one string buffer. The outer query yields one row per tablespace; a first
// pass over the rows writes the CREATE, ALTER and COMMENT statements, and a second pass writes the
// privileges through appendACLEntry, which expands an ACL with a query on a nested SPI connection.
// The buffer is set up before SPI is connected, so it outlives SPI_finish, unlike the rows and the
// strings read from them.
CRV_PG_BEGIN
#include "executor/spi.h"
#include "utils/builtins.h"

PGDLLEXPORT Datum dump_tablespaces(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(dump_tablespaces);
CRV_PG_END

namespace quillet {

namespace {

// The ACL arrays as the dump tools compute them: granted items beyond the
// owner's defaults, and default items taken away, each in ACL order.
constexpr const char *kTablespacesQuery =
    "SELECT pg_tablespace.spcname, pg_catalog.pg_get_userbyid(spcowner) AS spcowner, "
    "tablespaces.location, "
    "(SELECT pg_catalog.array_agg(a ORDER BY n) FROM pg_catalog.unnest(coalesce(spcacl, "
    "pg_catalog.acldefault('t', spcowner))) WITH ORDINALITY AS g(a, n) "
    "WHERE NOT a = ANY (pg_catalog.acldefault('t', spcowner)))::text AS spcacl, "
    "(SELECT pg_catalog.array_agg(a ORDER BY n) FROM pg_catalog.unnest("
    "pg_catalog.acldefault('t', spcowner)) WITH ORDINALITY AS r(a, n) "
    "WHERE NOT a = ANY (coalesce(spcacl, pg_catalog.acldefault('t', spcowner))))::text "
    "AS rspcacl, "
    "pg_catalog.array_to_string(spcoptions, ', ') AS spcoptions, "
    "pg_catalog.shobj_description(pg_tablespace.oid, 'pg_tablespace') AS description "
    "FROM pg_catalog.pg_tablespace JOIN quillet.tablespaces "
    "ON tablespaces.spcname = pg_tablespace.spcname ORDER BY 1";

// SPI numbers result columns from 1, and the order has to follow the SELECT list of
// kTablespacesQuery; changing one without the other would mix up the script's fields.
enum Column { kName = 1, kOwner, kLocation, kAcl, kRevokedAcl, kOptions, kComment };

void spi_connect() {
    int rc = SPI_connect();
    if (rc != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed: %d", rc);
}

// Runs the query read-only and without a row limit. The result is left in the globals
// SPI_processed and SPI_tuptable, which the next query sets anew.
void spi_execute(const char *sql) {
    int rc = SPI_execute(sql, true, 0);
    if (rc < 0)
        elog(ERROR, "SPI_execute failed: %d", rc);
}

bool present(const char *value) { return value != nullptr && value[0] != '\0'; }

// One GRANT or REVOKE per entry of the ACL; `buf` lives in the caller's
// context, so its growth stays there.
void appendACLEntry(StringInfo buf, const char *spcname, const char *acl, bool grant) {
    spi_connect();
    // aclexplode gives one row per grantee and privilege. The item bob=C/alice becomes grantor
    // alice, grantee bob, CREATE, not grantable, and as a grant is written "GRANT CREATE ON
    // TABLESPACE ts TO bob GRANTED BY alice;". Grantee 0 stands for all roles.
    spi_execute(
        psprintf("SELECT pg_get_userbyid(grantor), case when grantee = 0 then 'public' "
                 "else pg_get_userbyid(grantee) end grantee, privilege_type, "
                 "is_grantable FROM aclexplode(%s)",
                 quote_literal_cstr(acl)));
    SPITupleTable *rows = SPI_tuptable;
    for (uint64 i = 0; i < SPI_processed; i++) {
        HeapTuple row = rows->vals[i];
        appendStringInfo(buf, "%s %s ON TABLESPACE %s %s %s", grant ? "GRANT" : "REVOKE",
                         SPI_getvalue(row, rows->tupdesc, 3), quote_identifier(spcname),
                         grant ? "TO" : "FROM",
                         quote_identifier(SPI_getvalue(row, rows->tupdesc, 2)));
        const char *grantable = SPI_getvalue(row, rows->tupdesc, 4);
        if (grantable != nullptr && grantable[0] == 't')
            appendStringInfoString(buf, " WITH GRANT OPTION");
        appendStringInfo(buf, " GRANTED BY %s;\n",
                         quote_identifier(SPI_getvalue(row, rows->tupdesc, 1)));
    }
    // Frees the rows and strings of this level only; those of the connection opened by dump stay
    // valid.
    SPI_finish();
}

text *dump(void) {
    StringInfoData buf;
    initStringInfo(&buf);
    spi_connect();
    spi_execute(kTablespacesQuery);
    // With no tablespaces the result is nullptr, which dump_tablespaces turns into SQL NULL, not a
    // script of two SET lines.
    if (SPI_processed == 0) {
        SPI_finish();
        return nullptr;
    }
    // Both are kept in locals because appendACLEntry points the SPI globals at its own result
    // while the loops below still need this one.
    SPITupleTable *rows = SPI_tuptable;
    uint64 count = SPI_processed;
    appendStringInfoString(&buf, "SET quillet.sync_schema TO OFF;\n");
    for (uint64 i = 0; i < count; i++) {
        HeapTuple row = rows->vals[i];
        TupleDesc desc = rows->tupdesc;
        const char *name = quote_identifier(SPI_getvalue(row, desc, kName));
        appendStringInfo(&buf, "CREATE TABLESPACE %s OWNER %s LOCATION %s;\n", name,
                         quote_identifier(SPI_getvalue(row, desc, kOwner)),
                         quote_literal_cstr(SPI_getvalue(row, desc, kLocation)));
        const char *options = SPI_getvalue(row, desc, kOptions);
        if (present(options))
            appendStringInfo(&buf, "ALTER TABLESPACE %s SET (%s);\n", name, options);
        const char *comment = SPI_getvalue(row, desc, kComment);
        if (present(comment))
            appendStringInfo(&buf, "COMMENT ON TABLESPACE %s IS %s;", name,
                             quote_literal_cstr(comment));
    }
    for (uint64 i = 0; i < count; i++) {
        HeapTuple row = rows->vals[i];
        TupleDesc desc = rows->tupdesc;
        // The name stays unquoted here because appendACLEntry quotes it; doing it twice would make
        // the quotes part of the name.
        const char *name = SPI_getvalue(row, desc, kName);
        // Revokes are written first, so default rights are taken away before further ones are
        // granted.
        const char *revoked = SPI_getvalue(row, desc, kRevokedAcl);
        if (present(revoked))
            appendACLEntry(&buf, name, revoked, false);
        const char *granted = SPI_getvalue(row, desc, kAcl);
        if (present(granted))
            appendACLEntry(&buf, name, granted, true);
    }
    appendStringInfoString(&buf, "SET quillet.sync_schema TO ON;\n");
    SPI_finish();
    // Back in the caller's context, where the script is to live.
    return cstring_to_text(buf.data);
}

}  // namespace

}  // namespace quillet

Datum dump_tablespaces(PG_FUNCTION_ARGS) {
    text *script = quillet::dump();
    if (script == nullptr)
        PG_RETURN_NULL();
    PG_RETURN_TEXT_P(script);
}
