// crv_usage: the SQL functions that read and reset the counters.
#include "usage.hpp"

// Exposes the shared usage counters to SQL, as a set of rows for the current database or as single
// values for one object and user, and lets a superuser reset them. Readers take the shared LWLock
// so entries stay in place, then copy each one under its own spinlock and work on the copy. The
// single-value functions go through one key lookup, while the two set-returning ones snapshot the
// hash and build rows from it afterwards. A reset that keeps entries moves a baseline instead of
// clearing the counters, so both the count since the reset and the full total can be reported.
CRV_PG_BEGIN
#include "catalog/pg_authid.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"

PGDLLEXPORT Datum crv_usage(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_usage_full(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_usage_reset(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum crv_usage_get_last_reset_time(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_func_calls_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_read_req_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_insert_req_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_update_req_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_delete_req_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_truncate_req_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_last_read_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_last_insert_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_last_update_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_last_delete_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_last_truncate_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_func_grants_given_per_user(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_stat_get_grants_given_per_user(PG_FUNCTION_ARGS);
// The server looks up this version-1 info record before it calls a C function, so a new SQL
// function needs one here as well as its declaration and definition.
PG_FUNCTION_INFO_V1(crv_usage);
PG_FUNCTION_INFO_V1(crv_usage_full);
PG_FUNCTION_INFO_V1(crv_usage_reset);
PG_FUNCTION_INFO_V1(crv_usage_get_last_reset_time);
PG_FUNCTION_INFO_V1(pg_stat_get_func_calls_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_read_req_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_insert_req_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_update_req_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_delete_req_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_truncate_req_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_last_read_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_last_insert_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_last_update_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_last_delete_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_last_truncate_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_func_grants_given_per_user);
PG_FUNCTION_INFO_V1(pg_stat_get_grants_given_per_user);
CRV_PG_END

namespace crv::usage {

namespace {

// Seven descriptive columns (0 to 6) plus a count and a time for each of five accesses: 7 + 2 * 5
// = 17. It must match the row type declared in SQL, because the arrays passed to the tuplestore
// have this size.
constexpr int kColumns = 17;

// Copies the counters and times of an entry, consistent with each other.
void copy_entry(UsageEntry *entry, UsageEntry *out) {
    volatile UsageEntry *e = entry;
    SpinLockAcquire(&e->mutex);
    // The copy includes the mutex in its held state, so the copy's own mutex must never be
    // acquired.
    memcpy(out, entry, sizeof(UsageEntry));
    SpinLockRelease(&e->mutex);
}

// Looks up (user, current database, object, kind); false when absent.
bool find_entry(Oid userid, Oid objid, uint32 kind, UsageEntry *out) {
    require_shared_state();
    UsageKey key;
    // The hash is created with HASH_BLOBS and compares keys as raw bytes, so any padding has to be
    // zero for equal keys to match.
    memset(&key, 0, sizeof(key));
    key.userid = userid;
    key.dbid = MyDatabaseId;
    key.objid = objid;
    key.kind = kind;
    // The lock is held until the copy is done, because an entry may be removed as soon as it is
    // released. After that the pointer is only tested for null.
    LWLockAcquire(usage_state->lock, LW_SHARED);
    auto *entry = static_cast<UsageEntry *>(hash_search(usage_hash, &key, HASH_FIND, nullptr));
    if (entry != nullptr)
        copy_entry(entry, out);
    LWLockRelease(usage_state->lock);
    return entry != nullptr;
}

// SQL argument 0 is the object and argument 1 the user. With 12 accesses counted and a baseline of
// 9 from the last reset, the result is 3; a pair with no entry gives 0, not null.
Datum count_since_reset(FunctionCallInfo fcinfo, uint32 kind, Access access) {
    UsageEntry entry;
    if (!find_entry(PG_GETARG_OID(1), PG_GETARG_OID(0), kind, &entry))
        PG_RETURN_INT64(0);
    PG_RETURN_INT64(entry.counters[access] - entry.reset[access]);
}

// Null means no entry or no such access recorded. A reset that keeps entries leaves the times
// alone, so a time can be returned while the matching count is 0.
Datum last_time(FunctionCallInfo fcinfo, Access access) {
    UsageEntry entry;
    if (!find_entry(PG_GETARG_OID(1), PG_GETARG_OID(0), kKindRelation, &entry) ||
        entry.last[access] == 0)
        PG_RETURN_NULL();
    PG_RETURN_TIMESTAMPTZ(entry.last[access]);
}

// Grants have no baseline to subtract, since a reset sets them straight to zero.
Datum grants_given(FunctionCallInfo fcinfo, uint32 kind) {
    UsageEntry entry;
    if (!find_entry(PG_GETARG_OID(1), PG_GETARG_OID(0), kind, &entry))
        PG_RETURN_INT64(0);
    PG_RETURN_INT64(entry.grants);
}

// Entries can outlive their relation or function. They are filtered out when rows are built, not
// removed from the hash.
bool object_exists(const UsageKey &key) {
    int cache = key.kind == kKindFunction ? PROCOID : RELOID;
    return SearchSysCacheExists1(cache, ObjectIdGetDatum(key.objid));
}

void put_time(Datum *values, bool *nulls, int column, TimestampTz time) {
    if (time == 0)
        nulls[column] = true;
    else
        values[column] = TimestampTzGetDatum(time);
}

// Appends one row for a copied entry. It does catalog look-ups, so it must be called without the
// LWLock held.
void add_row(ReturnSetInfo *rsinfo, const UsageEntry &entry, bool full) {
    Datum values[kColumns] = {};
    bool nulls[kColumns] = {};
    const UsageKey &key = entry.key;
    bool function = key.kind == kKindFunction;

    const char *objname = function ? get_func_name(key.objid) : get_rel_name(key.objid);
    Oid nsp = function ? get_func_namespace(key.objid) : get_rel_namespace(key.objid);
    const char *nspname = OidIsValid(nsp) ? get_namespace_name(nsp) : nullptr;
    // Passing true makes a missing role yield null instead of an error, so the row still appears
    // with a null name.
    const char *username = GetUserNameFromId(key.userid, true);
    // Lost in a race with a concurrent drop: no row, as if already gone.
    if (objname == nullptr)
        return;

    values[0] = ObjectIdGetDatum(key.userid);
    values[1] = ObjectIdGetDatum(key.objid);
    if (username != nullptr)
        values[2] = CStringGetTextDatum(username);
    else
        nulls[2] = true;
    values[3] = CStringGetTextDatum(objname);
    if (nspname != nullptr)
        values[4] = CStringGetTextDatum(nspname);
    else
        nulls[4] = true;
    values[5] = CStringGetTextDatum(function ? "FUNCTION" : "RELATION");
    values[6] = Int64GetDatum(entry.grants);

    // Columns 7 and 8 hold reads (or calls); then one count and one time per
    // kind of write, which functions do not have.
    for (int access = 0; access < kAccessCount; access++) {
        // Read gives columns 7 and 8, and the fifth access gives 7 + 2 * 4 = 15 and 16, the last
        // valid index.
        int column = 7 + 2 * access;
        if (function && access != kRead) {
            nulls[column] = nulls[column + 1] = true;
            continue;
        }
        // With a counter of 12 and a baseline of 9, the full view shows 12 and the ordinary one 3.
        int64 count = entry.counters[access] - (full ? 0 : entry.reset[access]);
        values[column] = Int64GetDatum(count);
        put_time(values, nulls, column + 1, entry.last[access]);
    }
    tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
}

Datum crv_usage_internal(FunctionCallInfo fcinfo, bool full) {
    require_shared_state();
    InitMaterializedSRF(fcinfo, 0);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);

    // Copy this database's entries first, so catalog look-ups run without
    // the lock held.
    LWLockAcquire(usage_state->lock, LW_SHARED);
    long capacity = hash_get_num_entries(usage_hash);
    // The entry count covers all databases, so it is an upper bound for the copies kept here. The
    // huge allocator is needed because ordinary allocations stop at 1 GB, about 7 million entries
    // of 152 bytes, and crv_usage.max can be set higher.
    auto *copies = static_cast<UsageEntry *>(MemoryContextAllocHuge(
        CurrentMemoryContext, sizeof(UsageEntry) * (capacity > 0 ? capacity : 1)));
    long count = 0;
    HASH_SEQ_STATUS status;
    hash_seq_init(&status, usage_hash);
    UsageEntry *entry;
    // The scan runs until it returns null, which also ends it; leaving the loop early would
    // require hash_seq_term.
    while ((entry = static_cast<UsageEntry *>(hash_seq_search(&status))) != nullptr) {
        if (entry->key.dbid != MyDatabaseId)
            continue;
        copy_entry(entry, &copies[count++]);
    }
    LWLockRelease(usage_state->lock);

    for (long i = 0; i < count; i++) {
        if (object_exists(copies[i].key))
            add_row(rsinfo, copies[i], full);
    }
    pfree(copies);
    return (Datum)0;
}

}  // namespace

}  // namespace crv::usage

using namespace crv::usage;

Datum crv_usage(PG_FUNCTION_ARGS) { return crv_usage_internal(fcinfo, false); }

Datum crv_usage_full(PG_FUNCTION_ARGS) { return crv_usage_internal(fcinfo, true); }

Datum crv_usage_reset(PG_FUNCTION_ARGS) {
    bool remove = PG_GETARG_BOOL(0);
    require_shared_state();
    // Resetting throws away every user's counters in every database.
    if (!superuser())
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("must be superuser to reset crv_usage statistics")));

    // Taken before waiting for the lock, so the reported reset time can be slightly earlier than
    // the moment the baselines move.
    TimestampTz now = GetCurrentTimestamp();
    LWLockAcquire(usage_state->lock, LW_EXCLUSIVE);
    HASH_SEQ_STATUS status;
    hash_seq_init(&status, usage_hash);
    UsageEntry *entry;
    while ((entry = static_cast<UsageEntry *>(hash_seq_search(&status))) != nullptr) {
        if (remove) {
            // Dynahash allows deleting the element the scan has just returned, but no other. The
            // entry must not be touched afterwards, hence the continue.
            hash_search(usage_hash, &entry->key, HASH_REMOVE, nullptr);
            continue;
        }
        // The exclusive lock keeps every counting backend out.
        entry->grants = 0;
        // Only the baseline moves, so full totals survive, as do the last access times.
        for (int i = 0; i < kAccessCount; i++)
            entry->reset[i] = entry->counters[i];
    }
    // The spinlock is needed even under the exclusive LWLock, because the function returning the
    // reset time reads this field with the spinlock alone.
    SpinLockAcquire(&usage_state->mutex);
    usage_state->last_reset = now;
    SpinLockRelease(&usage_state->mutex);
    LWLockRelease(usage_state->lock);
    PG_RETURN_VOID();
}

Datum crv_usage_get_last_reset_time(PG_FUNCTION_ARGS) {
    require_shared_state();
    SpinLockAcquire(&usage_state->mutex);
    TimestampTz last_reset = usage_state->last_reset;
    SpinLockRelease(&usage_state->mutex);
    PG_RETURN_TIMESTAMPTZ(last_reset);
}

// Function calls are stored in the read slot of function entries, so that slot is the one to read
// here.
Datum pg_stat_get_func_calls_per_user(PG_FUNCTION_ARGS) {
    return count_since_reset(fcinfo, kKindFunction, kRead);
}
Datum pg_stat_get_read_req_per_user(PG_FUNCTION_ARGS) {
    return count_since_reset(fcinfo, kKindRelation, kRead);
}
Datum pg_stat_get_insert_req_per_user(PG_FUNCTION_ARGS) {
    return count_since_reset(fcinfo, kKindRelation, kInsert);
}
Datum pg_stat_get_update_req_per_user(PG_FUNCTION_ARGS) {
    return count_since_reset(fcinfo, kKindRelation, kUpdate);
}
Datum pg_stat_get_delete_req_per_user(PG_FUNCTION_ARGS) {
    return count_since_reset(fcinfo, kKindRelation, kDelete);
}
Datum pg_stat_get_truncate_req_per_user(PG_FUNCTION_ARGS) {
    return count_since_reset(fcinfo, kKindRelation, kTruncate);
}
Datum pg_stat_get_last_read_per_user(PG_FUNCTION_ARGS) { return last_time(fcinfo, kRead); }
Datum pg_stat_get_last_insert_per_user(PG_FUNCTION_ARGS) { return last_time(fcinfo, kInsert); }
Datum pg_stat_get_last_update_per_user(PG_FUNCTION_ARGS) { return last_time(fcinfo, kUpdate); }
Datum pg_stat_get_last_delete_per_user(PG_FUNCTION_ARGS) { return last_time(fcinfo, kDelete); }
Datum pg_stat_get_last_truncate_per_user(PG_FUNCTION_ARGS) { return last_time(fcinfo, kTruncate); }
Datum pg_stat_get_func_grants_given_per_user(PG_FUNCTION_ARGS) {
    return grants_given(fcinfo, kKindFunction);
}
Datum pg_stat_get_grants_given_per_user(PG_FUNCTION_ARGS) {
    return grants_given(fcinfo, kKindRelation);
}
