// The two event-trigger functions: records of schema changes reported by
// ddl_command_end, and of dropped objects reported by sql_drop.
#include "host/pg.hpp"

// Writes audit records from inside two event triggers. Both functions query the server's list of
// affected objects through record_rows(), which passes the rows one by one to audit_ddl_row();
// that fills the event of the top audit stack item, emits it and clears the per-object fields. The
// event is shared state: groups set before the query are still there when the first row arrives.
// The two queries agree on their first three columns and differ from the fourth on, which with_tag
// tells apart.
CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "catalog/pg_proc_d.h"
#include "commands/event_trigger.h"
#include "executor/spi.h"
#include "nodes/parsenodes.h"
#include "parser/parse_type.h"
#include "tcop/cmdtag.h"
#include "tcop/utility.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/regproc.h"

PGDLLEXPORT Datum audit_end_ddl(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum audit_drop_sql(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(audit_end_ddl);
PG_FUNCTION_INFO_V1(audit_drop_sql);
CRV_PG_END

#include <cstring>
#include <string>

#include "audit_stack.hpp"
#include "ddl_identity.hpp"
#include "rule.hpp"

using namespace crvaudit;

namespace {

// Keeps C++ exceptions and the std::string inside this frame: the result is a malloc copy that the
// caller frees, and null means memory ran out. The caller can then raise an ERROR, which jumps
// over C++ destructors, with no string alive.
char *object_name_of(const char *identity) noexcept {
    try {
        std::string n = ddl_object_name(identity);
        return strdup(n.c_str());
    } catch (...) {
        return nullptr;
    }
}

char *column_text(HeapTuple row, TupleDesc desc, int column) {
    return SPI_getvalue(row, desc, column);
}

// Names of the objects a GRANT or REVOKE names, as the records show them.
const char *grant_object_name(GrantStmt *stmt, Node *obj) {
    // Tested before the object type, because here the list holds schema names whatever the type
    // is: GRANT ... ON ALL TABLES IN SCHEMA has OBJECT_TABLE but no RangeVar nodes.
    if (stmt->targtype == ACL_TARGET_ALL_IN_SCHEMA)
        return strVal(obj);
    switch (stmt->objtype) {
    case OBJECT_DOMAIN:
    case OBJECT_TYPE: return TypeNameToString(castNode(TypeName, obj));
    case OBJECT_FUNCTION:
    case OBJECT_PROCEDURE:
    case OBJECT_ROUTINE: return NameListToString(castNode(ObjectWithArgs, obj)->objname);
    case OBJECT_LARGEOBJECT: return psprintf("%llu", (unsigned long long)oidparse(obj));
    case OBJECT_SEQUENCE:
    // The bare relation name: a schema written in the GRANT is not part of the result.
    case OBJECT_TABLE: return castNode(RangeVar, obj)->relname;
    case OBJECT_FDW:
    case OBJECT_FOREIGN_SERVER:
    case OBJECT_LANGUAGE:
    case OBJECT_SCHEMA: return strVal(obj);
    default: return nullptr;
    }
}

// Emits the record or records for one result row. The query must deliver schema, object type and
// identity as columns 1 to 3; column 4 is the command tag when with_tag is set, otherwise the
// catalog's OID, followed by the temporary flag in column 5.
void audit_ddl_row(HeapTuple row, TupleDesc desc, bool with_tag, Node *parsetree) {
    AuditStackItem *item = stack_top();
    AuditEvent &e = item->event;
    char *schema = column_text(row, desc, 1);
    e.schema = item_strdup(item, schema);
    e.object_type = item_strdup(item, column_text(row, desc, 2));
    if (with_tag)
        e.event_type = item_strdup(item, column_text(row, desc, 4));

    char *identity = column_text(row, desc, 3);
    e.object_name = nullptr;
    if (identity) {
        char *name = object_name_of(identity);
        if (!name)
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
        e.object_name = item_strdup(item, name);
        free(name);
    }

    bool temporary = false;
    if (!with_tag) {
        char *classid = column_text(row, desc, 4);
        // A dropped routine is recognised by its catalog, since the drop path has no parse tree to
        // look at.
        if (classid && atooid(classid) == ProcedureRelationId)
            e.groups |= kAllProc;
        char *is_temp = column_text(row, desc, 5);
        if (is_temp)
            temporary = strcmp(is_temp, "t") == 0;
        else
            temporary = e.object_name && strstr(e.object_name, "pg_temp");
    } else {
        // Compares the first seven characters, so both "pg_temp" and "pg_temp_3" count as
        // temporary.
        temporary = schema && strncmp(schema, "pg_temp", 7) == 0;
    }

    // The server reports a GRANT or REVOKE as one row without an identity, so the names come from
    // the parse tree instead. GRANT SELECT ON a, b therefore yields two records from a single row.
    if (!identity && parsetree && IsA(parsetree, GrantStmt)) {
        auto *grant = castNode(GrantStmt, parsetree);
        e.groups |= kAllRole;
        ListCell *lc;
        foreach (lc, grant->objects) {
            e.object_name = item_strdup(item, grant_object_name(grant, lfirst_node(Node, lc)));
            audit_emit_event(&e);
            e.statement_logged = false;  // each object's record carries the statement
        }
    } else {
        // Routine changes stay out of the DDL groups. For anything else, a permanent table gets
        // both DDL groups, while a temporary one gets kAllDdl alone.
        if (!(e.groups & kAllProc)) {
            e.groups |= kAllDdl;
            if (!temporary)
                e.groups |= kAllDdlNonTemp;
        }
        audit_emit_event(&e);
    }
    // The event outlives this row, so the per-object fields are reset; the event type is reset
    // only where this function set it.
    e.object_type = e.object_name = e.schema = nullptr;
    if (with_tag)
        e.event_type = nullptr;
}

// Tells whether a statement creates or alters a function, procedure or routine. The generic ALTER
// nodes serve many object types, so their type field decides; RenameStmt keeps it in renameType,
// the others in objectType. DROP is not listed here: audit_ddl_row() finds dropped routines by
// their catalog.
bool is_function_statement(Node *stmt) {
    switch (nodeTag(stmt)) {
    case T_CreateFunctionStmt:
    case T_AlterFunctionStmt: return true;
    case T_RenameStmt: {
        ObjectType t = castNode(RenameStmt, stmt)->renameType;
        return t == OBJECT_FUNCTION || t == OBJECT_PROCEDURE || t == OBJECT_ROUTINE;
    }
    case T_AlterObjectDependsStmt: {
        ObjectType t = castNode(AlterObjectDependsStmt, stmt)->objectType;
        return t == OBJECT_FUNCTION || t == OBJECT_PROCEDURE || t == OBJECT_ROUTINE;
    }
    case T_AlterObjectSchemaStmt: {
        ObjectType t = castNode(AlterObjectSchemaStmt, stmt)->objectType;
        return t == OBJECT_FUNCTION || t == OBJECT_PROCEDURE || t == OBJECT_ROUTINE;
    }
    case T_AlterOwnerStmt: {
        ObjectType t = castNode(AlterOwnerStmt, stmt)->objectType;
        return t == OBJECT_FUNCTION || t == OBJECT_PROCEDURE || t == OBJECT_ROUTINE;
    }
    default: return false;
    }
}

// Runs `query` read-only through SPI and hands every row to audit_ddl_row.
void record_rows(const char *what, const char *query, bool with_tag, Node *parsetree) {
    MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext,
                                              "pg_crvaudit_func_ddl_command_end temporary context",
                                              ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(cxt);
    int rc = SPI_connect();
    if (rc != SPI_OK_CONNECT)
        elog(ERROR, "%s: SPI_connect returned %d", what, rc);
    rc = SPI_execute(query, true, 0);
    if (rc != SPI_OK_SELECT)
        elog(ERROR, "%s: SPI_execute returned %d", what, rc);
    // Rows are handled while SPI is still connected, because SPI_finish() frees the tuple table
    // and the strings SPI_getvalue() returned.
    for (uint64 i = 0; i < SPI_processed; i++)
        audit_ddl_row(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, with_tag, parsetree);
    SPI_finish();
    MemoryContextSwitchTo(old);
    MemoryContextDelete(cxt);
}

}  // namespace

Datum audit_end_ddl(PG_FUNCTION_ARGS) {
    if (capture.in_create_extension)
        PG_RETURN_NULL();
    if (!stack_top())
        elog(ERROR, "pg_crvaudit not loaded before call to audit_end_ddl()");
    if (!CALLED_AS_EVENT_TRIGGER(fcinfo))
        elog(ERROR, "not fired by event trigger manager");
    // The context is an EventTriggerData only when the check above has passed, so the cast must
    // stay after it.
    Node *parsetree = reinterpret_cast<EventTriggerData *>(fcinfo->context)->parsetree;
    if (IsA(parsetree, CreateStmt))
        PG_RETURN_NULL();  // recorded after the statement already

    capture.suppress_perm_records = true;
    AuditEvent &e = stack_top()->event;
    // Must happen before the rows are read: audit_ddl_row() tests kAllProc to decide whether the
    // DDL groups apply.
    if (is_function_statement(parsetree))
        e.groups |= kAllProc;
    // A value for the time until the first row; each row then puts its own command tag here and
    // clears it afterwards.
    e.event_type = GetCommandTagName(CreateCommandTag(parsetree));
    record_rows("audit_end_ddl",
                "SELECT schema_name, pg_catalog.UPPER(object_type),\n  object_identity,\n"
                "  pg_catalog.UPPER(command_tag)\n"
                "  FROM pg_catalog.pg_event_trigger_ddl_commands()",
                true, parsetree);
    capture.suppress_perm_records = false;
    PG_RETURN_NULL();
}

Datum audit_drop_sql(PG_FUNCTION_ARGS) {
    if (!stack_top())
        elog(ERROR, "pg_crvaudit not loaded before call to audit_drop_sql()");
    capture.suppress_perm_records = true;
    if (!CALLED_AS_EVENT_TRIGGER(fcinfo))
        elog(ERROR, "not fired by event trigger manager");
    // Without a parse tree the GRANT branch of audit_ddl_row() cannot be taken, and the event type
    // already on the stack item is left alone.
    record_rows("pg_crvaudit_ddl_drop",
                "SELECT schema_name, pg_catalog.UPPER(object_type),\n"
                "       object_identity, classid, is_temporary\n"
                "  FROM pg_catalog.pg_event_trigger_dropped_objects()",
                false, nullptr);
    capture.suppress_perm_records = false;
    PG_RETURN_NULL();
}
