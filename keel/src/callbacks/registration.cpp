// Registration of callbacks.  The function is looked up by name with the
// argument types of its event when it lives in this database, so a name
// that is not a plain (qualified) function name, or names no function that
// could take the event's values, is refused at once; the executor repeats
// the same lookup where the function lives and calls it by its Oid.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type_d.h"
#include "commands/dbcommands.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parse_func.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/regproc.h"
#include "utils/syscache.h"
#include "utils/varlena.h"

PGDLLEXPORT Datum keel_register_callback(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_unregister_callback(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(keel_register_callback);
PG_FUNCTION_INFO_V1(keel_unregister_callback);
CRV_PG_END

#include "callbacks/callbacks.hpp"
#include "callbacks/shm.hpp"
#include "basics/rights.hpp"

using namespace keel;

namespace {

// The qualified, quoted name of the function this database would run.
char *checked_local_function(List *names, int32 event, const char *given) {
    Oid types[4];
    int nargs = keel_event_signature(event, types);
    Oid fn = LookupFuncName(names, nargs, types, false);
    HeapTuple tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fn));
    if (!HeapTupleIsValid(tup))
        elog(ERROR, "cache lookup failed for function %u", fn);
    auto *proc = reinterpret_cast<Form_pg_proc>(GETSTRUCT(tup));
    bool usable = !proc->proretset && proc->prokind == PROKIND_FUNCTION;
    char *qualified =
        quote_qualified_identifier(get_namespace_name(proc->pronamespace), NameStr(proc->proname));
    ReleaseSysCache(tup);
    if (!usable)
        ereport(ERROR,
                (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                 errmsg("[Keel] callback %s must be a function returning one value", given)));
    if (object_aclcheck(ProcedureRelationId, fn, GetUserId(), ACL_EXECUTE) != ACLCHECK_OK)
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("[Keel] permission denied for function %s", qualified)));
    return qualified;
}

// The table is written by its owner on behalf of the caller, whose right the
// function has checked: a table grant would let a member store rows with
// any executor role, and the rows run as that role.
class AsTableOwner {
public:
    AsTableOwner() {
        Oid rel = RangeVarGetRelid(
            makeRangeVar(const_cast<char *>("keel"), const_cast<char *>("callbacks"), -1), NoLock,
            false);
        HeapTuple tup = SearchSysCache1(RELOID, ObjectIdGetDatum(rel));
        if (!HeapTupleIsValid(tup))
            elog(ERROR, "cache lookup failed for relation %u", rel);
        Oid owner = reinterpret_cast<Form_pg_class>(GETSTRUCT(tup))->relowner;
        ReleaseSysCache(tup);
        GetUserIdAndSecContext(&saved_user_, &saved_context_);
        // An error on the way restores the caller with the transaction's abort.
        SetUserIdAndSecContext(
            owner, saved_context_ | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
    }
    void restore() { SetUserIdAndSecContext(saved_user_, saved_context_); }

private:
    Oid saved_user_ = InvalidOid;
    int saved_context_ = 0;
};

}  // namespace

// unregister_callback(id): whether a row went.
Datum keel_unregister_callback(PG_FUNCTION_ARGS) {
    keel_require_cluster_manager();
    int32 id = PG_GETARG_INT32(0);
    AsTableOwner owner;
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    Oid types[1] = {INT4OID};
    Datum values[1] = {Int32GetDatum(id)};
    int rc = SPI_execute_with_args("DELETE FROM keel.callbacks WHERE id = $1", 1, types, values,
                                   nullptr, false, 0);
    if (rc != SPI_OK_DELETE)
        elog(ERROR, "could not unregister the callback");
    bool gone = SPI_processed > 0;
    SPI_finish();
    owner.restore();
    PG_RETURN_BOOL(gone);
}

// register_callback(event, function name, database): the new row's id.
Datum keel_register_callback(PG_FUNCTION_ARGS) {
    keel_require_cluster_manager();
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("[Keel] the event and the function of a callback are required")));
    char *event_name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char *func = text_to_cstring(PG_GETARG_TEXT_PP(1));
    char *db =
        PG_ARGISNULL(2) ? get_database_name(MyDatabaseId) : text_to_cstring(PG_GETARG_TEXT_PP(2));
    int32 event = keel_event_by_name(event_name);
    if (event < 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("[Keel] unknown callback event \"%s\"", event_name)));
    (void)get_database_oid(db, false);
    if (strlen(db) >= NAMEDATALEN)
        ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                        errmsg("[Keel] database name \"%s\" is too long", db)));
    // Raises "invalid name syntax" for anything but a dotted name.
    List *names = stringToQualifiedNameList(func, nullptr);
    char *stored = get_database_oid(db, false) == MyDatabaseId
                       ? checked_local_function(names, event, func)
                       : NameListToQuotedString(names);
    if (strlen(stored) >= kKcbNameSize)
        ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                        errmsg("[Keel] callback name \"%s\" is too long", stored)));
    char *executor = GetUserNameFromId(GetUserId(), false);

    AsTableOwner owner;
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    Oid types[4] = {TEXTOID, TEXTOID, TEXTOID, TEXTOID};
    Datum values[4] = {CStringGetTextDatum(keel_event_name(event)), CStringGetTextDatum(stored),
                       CStringGetTextDatum(db), CStringGetTextDatum(executor)};
    int rc = SPI_execute_with_args(
        "INSERT INTO keel.callbacks (event, func, db, executor, priority) "
        "VALUES ($1, $2, $3, $4, 0) RETURNING id",
        4, types, values, nullptr, false, 1);
    if (rc != SPI_OK_INSERT_RETURNING || SPI_processed != 1)
        elog(ERROR, "could not register the callback");
    bool isnull = false;
    int32 id =
        DatumGetInt32(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
    SPI_finish();
    owner.restore();
    PG_RETURN_INT32(id);
}
