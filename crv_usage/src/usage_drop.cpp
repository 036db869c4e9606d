// crv_usage: the sql_drop event trigger that forgets dropped relations and
// functions, so a new object that reuses the OID starts from nothing.
#include "usage.hpp"

#include <cstdlib>

// Reads the list of dropped objects through SPI, maps each one's catalog to a counter kind and
// removes the matching entries from the shared hash. The trigger function checks its
// preconditions, then does this work in a temporary memory context.
CRV_PG_BEGIN
#include "catalog/pg_class.h"
#include "catalog/pg_proc.h"
#include "commands/event_trigger.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "utils/memutils.h"

PGDLLEXPORT Datum crvu_drop_sql(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(crvu_drop_sql);
CRV_PG_END

namespace crv::usage {

namespace {

// Dropped columns are reported with their table's OID: only whole objects
// (objsubid 0) take their counters with them.
constexpr const char *kDroppedObjects =
    "SELECT classid, objid, is_temporary\n"
    "  FROM pg_catalog.pg_event_trigger_dropped_objects()\n"
    " WHERE objsubid = 0";

// OIDs are unsigned and reach 4294967295, beyond a signed 32-bit int, hence strtoul.
Oid parse_oid(const char *text) { return static_cast<Oid>(strtoul(text, nullptr, 10)); }

void forget_dropped_objects() {
    int ret = SPI_connect();
    if (ret != SPI_OK_CONNECT)
        elog(ERROR, "crvu_drop_sql: SPI_connect returned %d", ret);
    ret = SPI_execute(kDroppedObjects, true, 0);
    if (ret != SPI_OK_SELECT)
        elog(ERROR, "crvu_drop_sql: SPI_execute returned %d", ret);

    for (uint64 i = 0; i < SPI_processed; i++) {
        HeapTuple row = SPI_tuptable->vals[i];
        TupleDesc desc = SPI_tuptable->tupdesc;
        // Temporary objects were never counted.
        const char *temporary = SPI_getvalue(row, desc, 3);
        // SPI_getvalue returns a boolean as "t" or "f".
        if (temporary == nullptr || temporary[0] == 't')
            continue;
        const char *classid = SPI_getvalue(row, desc, 1);
        const char *objid = SPI_getvalue(row, desc, 2);
        if (classid == nullptr || objid == nullptr)
            continue;
        Oid cls = parse_oid(classid);
        uint32 kind;
        // Anything outside pg_proc and pg_class, such as a type or a constraint, has no counter
        // kind and is skipped.
        if (cls == ProcedureRelationId)
            kind = kKindFunction;
        else if (cls == RelationRelationId)
            kind = kKindRelation;
        else
            continue;
        Oid obj = parse_oid(objid);
        // Removal needs the exclusive mode; taking the lock per object lets counting sessions in
        // between two removals.
        LWLockAcquire(usage_state->lock, LW_EXCLUSIVE);
        entry_remove(MyDatabaseId, InvalidOid, obj, kind);
        LWLockRelease(usage_state->lock);
    }
    SPI_finish();
}

}  // namespace

}  // namespace crv::usage

Datum crvu_drop_sql(PG_FUNCTION_ARGS) {
    using namespace crv::usage;
    // Without the preloaded library there is nothing to forget, and an error here would make the
    // user's DROP fail.
    if (usage_state == nullptr)
        PG_RETURN_NULL();
    if (!CALLED_AS_EVENT_TRIGGER(fcinfo))
        elog(ERROR, "not fired by event trigger manager");

    MemoryContext temp = AllocSetContextCreate(CurrentMemoryContext, "crv_usage temporary context",
                                               ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(temp);
    forget_dropped_objects();
    // Switch back first, as the current context must not be deleted.
    MemoryContextSwitchTo(old);
    MemoryContextDelete(temp);
    PG_RETURN_NULL();
}
