// Long-operation records: a shared table of kLongopsSlots progress records
// that any session adds to, updates by (rindex, slno) and reads.
//
// Lock order: a writer that scans the table holds at most two record locks
// at a time (the oldest candidate so far and the current record) and always
// takes them in ascending index order, so two scanning writers cannot
// deadlock.  Everything that can raise an error is done before the first
// lock is taken.
#include "dai_shmem.hpp"
#include "dai_text.hpp"
#include "longops_estimate.hpp"
#include "visibility.hpp"

CRV_PG_BEGIN
#include "commands/dbcommands.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/timestamp.h"

PGDLLEXPORT Datum set_session_longops(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum read_v_session_longops(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum invalidate_longops_array(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(set_session_longops);
PG_FUNCTION_INFO_V1(read_v_session_longops);
PG_FUNCTION_INFO_V1(invalidate_longops_array);
CRV_PG_END

namespace dai {

namespace {

constexpr int32 kFreePid = -1;

bool in_use(const dai_longops_record &rec) { return rec.pid > 0; }

// The caller's record in local memory: everything but the lock and the
// text-field addresses, which belong to the shared record it is stored into.
void build_local(FunctionCallInfo fcinfo, TimestampTz now, int32 slno, dai_longops_record *local) {
    memset(local, 0, sizeof(*local));
    auto text_arg = [fcinfo](int n) -> const text * {
        return PG_ARGISNULL(n) ? nullptr : PG_GETARG_TEXT_PP(n);
    };
    auto int_arg = [fcinfo](int n) { return PG_ARGISNULL(n) ? 0 : PG_GETARG_INT32(n); };
    auto float_arg = [fcinfo](int n) { return PG_ARGISNULL(n) ? 0.0 : PG_GETARG_FLOAT8(n); };

    local->slno = slno;
    dai_text_set(&local->operation_name, dai_text_prepare_text(text_arg(2)));
    local->target_id = int_arg(3);
    local->context_value = int_arg(4);
    local->work_done = float_arg(5);
    local->work_total = float_arg(6);
    dai_text_set(&local->target_description, dai_text_prepare_text(text_arg(7)));
    dai_text_set(&local->work_units, dai_text_prepare_text(text_arg(8)));

    local->userid = GetUserId();
    const char *user = GetUserNameFromId(local->userid, false);
    dai_text_set(&local->user_name, dai_text_prepare_cstring(user));
    const char *dbname = OidIsValid(MyDatabaseId) ? get_database_name(MyDatabaseId) : nullptr;
    dai_text_set(&local->database_name, dai_text_prepare_cstring(dbname));

    local->start_time = now;
    local->last_update_time = now;
    local->pid = MyProcPid;
}

// Copies the local record into a shared one under its exclusive lock,
// keeping the shared record's lock and text-field addresses, and its start
// time when keep_start is set.
void store(dai_longops_record *dst, const dai_longops_record &src, bool keep_start) {
    dst->start_time = keep_start ? dst->start_time : src.start_time;
    dst->last_update_time = src.last_update_time;
    dst->pid = src.pid;
    dst->target_id = src.target_id;
    dst->slno = src.slno;
    dst->context_value = src.context_value;
    dst->work_done = src.work_done;
    dst->work_total = src.work_total;
    *dst->operation_name_ptr = src.operation_name;
    *dst->target_description_ptr = src.target_description;
    *dst->work_units_ptr = src.work_units;
    *dst->user_name_ptr = src.user_name;
    *dst->database_name_ptr = src.database_name;
    dst->userid = src.userid;
}

// Updates record rindex when it is still the one numbered slno and belongs
// to a role whose privileges the caller has: another role's record is never
// overwritten through its (guessable) number, nor evicted for a new one
// (record_owners).  The rights are looked up with
// no lock held; the record must be unchanged when the lock is taken again.
bool try_update(int rindex, const dai_longops_record &local) {
    if (rindex < 0 || rindex >= kLongopsSlots)
        return false;
    dai_longops_record *rec = &shared->longops[rindex];
    LWLockAcquire(rec->lock, LW_SHARED);
    const bool candidate = in_use(*rec) && rec->slno == local.slno;
    const Oid owner = rec->userid;
    const TimestampTz seen = rec->last_update_time;
    LWLockRelease(rec->lock);
    if (!candidate || !has_privs_of_role(local.userid, owner))
        return false;
    LWLockAcquire(rec->lock, LW_EXCLUSIVE);
    const bool same = in_use(*rec) && rec->slno == local.slno && rec->userid == owner &&
                      rec->last_update_time == seen;
    if (same)
        store(rec, local, true);
    LWLockRelease(rec->lock);
    return same;
}

// First pass: the first free record.
int place_in_free(const dai_longops_record &local) {
    for (int i = 0; i < kLongopsSlots; i++) {
        dai_longops_record *rec = &shared->longops[i];
        LWLockAcquire(rec->lock, LW_EXCLUSIVE);
        if (!in_use(*rec)) {
            store(rec, local, false);
            LWLockRelease(rec->lock);
            return i;
        }
        LWLockRelease(rec->lock);
    }
    return -1;
}

// Owners of the records as seen before the locked pass, and whether the
// caller has the privileges of each: a live record of another role is never
// overwritten for the caller's new one, or one role could wipe every other
// role's progress by adding 500 records.  Looked up with no lock held; the
// pass takes a record only while its owner is still the one looked up.
struct Owner {
    Oid role;
    bool ours;
};

Owner *record_owners(Oid user) {
    auto *owners = static_cast<Owner *>(palloc(sizeof(Owner) * kLongopsSlots));
    for (int i = 0; i < kLongopsSlots; i++) {
        dai_longops_record *rec = &shared->longops[i];
        LWLockAcquire(rec->lock, LW_SHARED);
        owners[i].role = rec->userid;
        LWLockRelease(rec->lock);
        owners[i].ours = has_privs_of_role(user, owners[i].role);
    }
    return owners;
}

// Second pass over a full table: the first stale record takes the new one and
// later stale records are freed; without a stale record the least recently
// updated one of the caller's roles is overwritten.  -1 when there is none.
int place_over_old(const dai_longops_record &local, TimestampTz now, const Owner *owners) {
    int taken = -1;
    int oldest = -1;  // its lock is held while no stale record has been found
    for (int i = 0; i < kLongopsSlots; i++) {
        dai_longops_record *rec = &shared->longops[i];
        LWLockAcquire(rec->lock, LW_EXCLUSIVE);
        // A record freed since the first pass is as good as a stale one.
        const bool stale = !in_use(*rec) || now - rec->last_update_time > kStaleAfterUsecs;
        const bool ours = owners[i].ours && rec->userid == owners[i].role;
        if (stale && taken < 0) {
            store(rec, local, false);
            taken = i;
            if (oldest >= 0) {
                LWLockRelease(shared->longops[oldest].lock);
                oldest = -1;
            }
        } else if (stale) {
            rec->pid = kFreePid;
        } else if (taken < 0 && ours &&
                   (oldest < 0 ||
                    rec->last_update_time < shared->longops[oldest].last_update_time)) {
            if (oldest >= 0)
                LWLockRelease(shared->longops[oldest].lock);
            oldest = i;
            continue;  // keep this lock
        }
        LWLockRelease(rec->lock);
    }
    if (taken < 0 && oldest >= 0) {
        store(&shared->longops[oldest], local, false);
        LWLockRelease(shared->longops[oldest].lock);
        taken = oldest;
    }
    return taken;
}

constexpr int kLongopsColumns = 17;

void emit_longops_row(ReturnSetInfo *rsinfo, const dai_longops_record &rec, TimestampTz now) {
    Datum values[kLongopsColumns];
    bool nulls[kLongopsColumns] = {};
    const LongopsTimes times =
        longops_times(rec.start_time, rec.last_update_time, now, rec.work_done, rec.work_total);
    char *message = psprintf("%s: %.16g of %.16g %s done", dai_text_cstring(rec.operation_name),
                             rec.work_done, rec.work_total, dai_text_cstring(rec.work_units));

    values[0] = Int32GetDatum(rec.pid);
    values[1] = Int32GetDatum(rec.pid);
    values[2] = dai_text_datum(rec.database_name, &nulls[2]);
    values[3] = dai_text_datum(rec.operation_name, &nulls[3]);
    values[4] = Int32GetDatum(rec.target_id);
    values[5] = dai_text_datum(rec.target_description, &nulls[5]);
    values[6] = Float8GetDatum(rec.work_done);
    values[7] = Float8GetDatum(rec.work_total);
    values[8] = dai_text_datum(rec.work_units, &nulls[8]);
    values[9] = TimestampTzGetDatum(rec.start_time);
    values[10] = TimestampTzGetDatum(rec.last_update_time);
    values[11] = TimestampTzGetDatum(rec.last_update_time);
    values[12] = Int64GetDatum(times.remaining_secs.value_or(0));
    nulls[12] = !times.remaining_secs.has_value();
    values[13] = Int64GetDatum(times.elapsed_secs);
    values[14] = Int32GetDatum(rec.context_value);
    values[15] = CStringGetTextDatum(message);
    values[16] = dai_text_datum(rec.user_name, &nulls[16]);
    tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
}

}  // namespace

}  // namespace dai

using namespace dai;

Datum set_session_longops(PG_FUNCTION_ARGS) {
    const TimestampTz now = GetCurrentTimestamp();
    const bool rindex_null = PG_ARGISNULL(0);
    const bool slno_null = PG_ARGISNULL(1);
    const int32 rindex = rindex_null ? -1 : PG_GETARG_INT32(0);

    bool is_new;
    int32 slno;
    if (rindex == -1 && slno_null) {
        is_new = true;
        slno = longops_serial(now);
    } else if (!rindex_null && rindex != -1 && !slno_null) {
        is_new = false;
        slno = PG_GETARG_INT32(1);
    } else {
        elog(ERROR,
             "Wrong rindex/slno combination. Should be -1/NULL for adding new record or "
             "the previously returned values in other cases.");
    }

    dai_longops_record local;
    build_local(fcinfo, now, slno, &local);

    int32 used = -1;
    if (!is_new && try_update(rindex, local))
        used = rindex;
    // A record that is gone (freed, reused or never there) is added anew under
    // the caller's serial number.
    if (used < 0)
        used = place_in_free(local);
    if (used < 0)
        used = place_over_old(local, now, record_owners(local.userid));
    if (used < 0)
        ereport(ERROR,
                (errcode(ERRCODE_CONFIGURATION_LIMIT_EXCEEDED),
                 errmsg("no long-operation record is free"),
                 errdetail("All %d records belong to other roles and were updated in the "
                           "last %d seconds.",
                           kLongopsSlots, static_cast<int>(kStaleAfterUsecs / USECS_PER_SEC))));

    TupleDesc tupdesc;
    if (get_call_result_type(fcinfo, nullptr, &tupdesc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "return type must be a row type");
    tupdesc = BlessTupleDesc(tupdesc);
    Datum values[2] = {Int32GetDatum(used), Int32GetDatum(slno)};
    bool nulls[2] = {false, false};
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}

Datum read_v_session_longops(PG_FUNCTION_ARGS) {
    const TimestampTz now = GetCurrentTimestamp();
    InitMaterializedSRF(fcinfo, 0);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    const Visibility visibility;

    // Copy under each record's lock, then build rows with no lock held.
    auto *copies =
        static_cast<dai_longops_record *>(palloc(sizeof(dai_longops_record) * kLongopsSlots));
    int ncopies = 0;
    for (int i = 0; i < kLongopsSlots; i++) {
        dai_longops_record *rec = &shared->longops[i];
        LWLockAcquire(rec->lock, LW_SHARED);
        if (in_use(*rec))
            copies[ncopies++] = *rec;
        LWLockRelease(rec->lock);
    }
    for (int i = 0; i < ncopies; i++) {
        if (visibility.may_read(copies[i].userid))
            emit_longops_row(rsinfo, copies[i], now);
    }
    pfree(copies);
    return static_cast<Datum>(0);
}

Datum invalidate_longops_array(PG_FUNCTION_ARGS) {
    // Wiping the table discards every session's progress, not only the
    // caller's: that is an administrator's act.
    if (!superuser())
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("permission denied to invalidate the long-operation records"),
                        errdetail("Only superusers may invalidate the long-operation records.")));
    for (int i = 0; i < kLongopsSlots; i++) {
        dai_longops_record *rec = &shared->longops[i];
        LWLockAcquire(rec->lock, LW_EXCLUSIVE);
        rec->pid = kFreePid;
        LWLockRelease(rec->lock);
    }
    PG_RETURN_VOID();
}
