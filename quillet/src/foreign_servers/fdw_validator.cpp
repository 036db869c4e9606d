// Option validator installed on the postgres_fdw wrapper by the extension
// script.  Servers of replication groups carry two options of this system,
// weft_port and extended_features, which the stock validator does not know:
// this one checks those two on foreign servers and hands every other option
// to the stock validator unchanged.
//
// The wrapper depends on this validator, which would keep DROP EXTENSION
// quillet from dropping it: an event trigger gives the wrapper back to the
// stock validator when, and only when, quillet itself is being dropped.
#include "quillet.hpp"
#include "foreign_servers/foreign.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/reloptions.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/dependency.h"
#include "catalog/indexing.h"
#include "catalog/namespace.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_extension.h"
#include "catalog/pg_foreign_data_wrapper.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "commands/event_trigger.h"
#include "commands/extension.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "parser/parse_func.h"
#include "storage/lmgr.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"

PGDLLEXPORT Datum quillet_postgres_fdw_validator(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(quillet_postgres_fdw_validator);
PGDLLEXPORT Datum quillet_release_fdw_validator(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(quillet_release_fdw_validator);
CRV_PG_END

#include <cstring>

namespace {

bool is_own_option(const char *name) {
    return strcmp(name, "weft_port") == 0 || strcmp(name, "extended_features") == 0;
}

void check_own_option(DefElem *def) {
    if (strcmp(def->defname, "extended_features") == 0) {
        (void)defGetBoolean(def);  // raises on anything but a boolean
        return;
    }
    const char *value = defGetString(def);
    int port;
    // The same reading as the options cache's, so what passes here is the
    // number the transport will use.
    if (!quillet::ParsePortNumber(value, &port))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("invalid value for option \"%s\": \"%s\"", def->defname, value),
                        errhint("Valid values are port numbers from 1 to 65535.")));
}

PGFunction stock_validator() {
    static PGFunction fn = nullptr;
    if (fn == nullptr)
        fn = reinterpret_cast<PGFunction>(load_external_function(
            "$libdir/postgres_fdw", "postgres_fdw_validator", true, nullptr));
    return fn;
}

}  // namespace

Datum quillet_postgres_fdw_validator(PG_FUNCTION_ARGS) {
    ArrayType *options = PG_GETARG_ARRAYTYPE_P(0);
    Oid catalog = PG_GETARG_OID(1);

    Datum *items;
    bool *nulls;
    int count;
    deconstruct_array_builtin(options, TEXTOID, &items, &nulls, &count);

    // Items are "name=value" texts.  Only foreign servers may carry the two
    // options of this system; elsewhere the stock validator refuses them.
    Datum *rest = static_cast<Datum *>(palloc(sizeof(Datum) * (count + 1)));
    int nrest = 0;
    ListCell *cell;
    List *defs = untransformRelOptions(PointerGetDatum(options));
    int i = 0;
    foreach (cell, defs) {
        DefElem *def = static_cast<DefElem *>(lfirst(cell));
        if (catalog == ForeignServerRelationId && is_own_option(def->defname))
            check_own_option(def);
        else
            rest[nrest++] = items[i];
        i++;
    }

    ArrayType *passed = construct_array_builtin(rest, nrest, TEXTOID);
    DirectFunctionCall2(stock_validator(), PointerGetDatum(passed), ObjectIdGetDatum(catalog));
    PG_RETURN_VOID();
}

namespace {

// Does the DROP EXTENSION statement name quillet?
bool drops_quillet(Node *parsetree) {
    if (parsetree == nullptr || !IsA(parsetree, DropStmt))
        return false;
    auto *stmt = castNode(DropStmt, parsetree);
    if (stmt->removeType != OBJECT_EXTENSION)
        return false;
    ListCell *cell;
    foreach (cell, stmt->objects) {
        if (strcmp(strVal(lfirst(cell)), "quillet") == 0)
            return true;
    }
    return false;
}

// A validator function: (text[], oid) in the given schema.
Oid validator_oid(const char *schema) {
    Oid argtypes[2] = {TEXTARRAYOID, OIDOID};
    List *name =
        list_make2(makeString(pstrdup(schema)), makeString(pstrdup("postgres_fdw_validator")));
    return LookupFuncName(name, 2, argtypes, true);
}

// The stock validator, in the schema of the postgres_fdw extension.
Oid stock_validator_oid() {
    Oid ext = get_extension_oid("postgres_fdw", true);
    if (!OidIsValid(ext))
        return InvalidOid;
    char *schema = get_namespace_name(get_extension_schema(ext));
    return schema != nullptr ? validator_oid(schema) : InvalidOid;
}

// Points the wrapper at the stock validator, as ALTER FOREIGN DATA WRAPPER
// would, without its superuser check: the caller owns quillet, and this is
// the one change dropping it needs.
void hand_back_validator() {
    ForeignDataWrapper *fdw = GetForeignDataWrapperByName("postgres_fdw", true);
    if (fdw == nullptr)
        return;
    Oid own = validator_oid("quillet");
    Oid stock = stock_validator_oid();
    if (!OidIsValid(own) || !OidIsValid(stock) || fdw->fdwvalidator != own)
        return;

    Relation rel = table_open(ForeignDataWrapperRelationId, RowExclusiveLock);
    HeapTuple tuple = SearchSysCacheCopy1(FOREIGNDATAWRAPPEROID, ObjectIdGetDatum(fdw->fdwid));
    if (!HeapTupleIsValid(tuple))
        elog(ERROR, "cache lookup failed for foreign-data wrapper %u", fdw->fdwid);
    reinterpret_cast<Form_pg_foreign_data_wrapper>(GETSTRUCT(tuple))->fdwvalidator = stock;
    CatalogTupleUpdate(rel, &tuple->t_self, tuple);
    (void)changeDependencyFor(ForeignDataWrapperRelationId, fdw->fdwid, ProcedureRelationId, own,
                              stock);
    InvokeObjectPostAlterHook(ForeignDataWrapperRelationId, fdw->fdwid, 0);
    heap_freetuple(tuple);
    table_close(rel, RowExclusiveLock);
    CommandCounterIncrement();
}

}  // namespace

// ddl_command_start of DROP EXTENSION.  Drops of other extensions pass
// untouched, whoever runs them.
Datum quillet_release_fdw_validator(PG_FUNCTION_ARGS) {
    if (!CALLED_AS_EVENT_TRIGGER(fcinfo))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("function \"quillet_release_fdw_validator\" was not called by "
                               "the event trigger manager")));
    auto *trigger = reinterpret_cast<EventTriggerData *>(fcinfo->context);
    if (!drops_quillet(trigger->parsetree))
        PG_RETURN_VOID();

    Oid ext = get_extension_oid("quillet", true);
    // A role that may not drop quillet changes nothing; the DROP itself
    // then reports why it is refused.
    if (!OidIsValid(ext) || !object_ownercheck(ExtensionRelationId, ext, GetUserId()))
        PG_RETURN_VOID();
    // The DROP takes the same lock: concurrent drops of quillet go one
    // after the other, and the second finds the extension gone.
    LockDatabaseObject(ExtensionRelationId, ext, 0, AccessExclusiveLock);
    if (get_extension_oid("quillet", true) != ext)
        PG_RETURN_VOID();
    hand_back_validator();
    PG_RETURN_VOID();
}
