// Per-backend module, action and client information.
//
// Each backend owns the record at its process number and is its only writer;
// readers take no lock.  A write is bracketed by two increments of
// change_count inside a critical section, so the count is odd exactly while
// the record may be half-written, and no interrupt can leave it odd.  A
// reader that sees the same even count before and after its copy has a
// consistent copy.
#include "dai_shmem.hpp"
#include "dai_text.hpp"
#include "visibility.hpp"

CRV_PG_BEGIN
#include "commands/dbcommands.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "port/atomics.h"
#include "storage/ipc.h"
#include "storage/procnumber.h"
#include "utils/builtins.h"

PGDLLEXPORT Datum set_module(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum set_action(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum set_client_info(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum read_module(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum read_client_info(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum read_v_session(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(set_module);
PG_FUNCTION_INFO_V1(set_action);
PG_FUNCTION_INFO_V1(set_client_info);
PG_FUNCTION_INFO_V1(read_module);
PG_FUNCTION_INFO_V1(read_client_info);
PG_FUNCTION_INFO_V1(read_v_session);
CRV_PG_END

namespace dai {

namespace {

// This backend's record, once set up; cleared again at exit.
dai_backend_info *own_record = nullptr;
bool own_record_needs_setup = true;

void begin_write(dai_backend_info *rec) {
    START_CRIT_SECTION();
    rec->change_count++;
    pg_write_barrier();
}

void end_write(dai_backend_info *rec) {
    pg_write_barrier();
    rec->change_count++;
    END_CRIT_SECTION();
}

void release_own_record(int, Datum) {
    if (own_record == nullptr)
        return;
    dai_backend_info *rec = own_record;
    begin_write(rec);
    rec->pid = 0;
    own_record = nullptr;
    end_write(rec);
}

void setup_own_record() {
    // Only regular backends and background workers have a slot; auxiliary
    // processes never run SQL, but do not trust that blindly.
    if (MyProcNumber < 0 || MyProcNumber >= MaxBackends)
        elog(ERROR, "process number %d has no session information slot", MyProcNumber);
    // Everything that can fail happens first, so a failed set-up is simply
    // tried again by the next call.
    const char *dbname = OidIsValid(MyDatabaseId) ? get_database_name(MyDatabaseId) : nullptr;
    const StoredText database_name = dai_text_prepare_cstring(dbname);
    const StoredText empty = dai_text_prepare_cstring(nullptr);
    Oid roleid = GetSessionUserId();
    before_shmem_exit(release_own_record, 0);

    own_record_needs_setup = false;
    dai_backend_info *rec = &shared->backend_info[MyProcNumber];
    own_record = rec;
    begin_write(rec);
    rec->pid = MyProcPid;
    rec->roleid = roleid;
    dai_text_set(rec->module_ptr, empty);
    dai_text_set(rec->action_ptr, empty);
    dai_text_set(rec->client_info_ptr, empty);
    dai_text_set(rec->database_name_ptr, database_name);
    end_write(rec);
}

dai_backend_info *get_own_record() {
    if (own_record_needs_setup)
        setup_own_record();
    if (own_record == nullptr)
        elog(ERROR, "session information is not available while the session ends");
    return own_record;
}

const text *text_arg_or_null(FunctionCallInfo fcinfo, int n) {
    return PG_ARGISNULL(n) ? nullptr : PG_GETARG_TEXT_PP(n);
}

// Copies a record, retrying while its owner writes it; a slot not in use is
// not copied beyond its pid.  Pending interrupts are served between tries so
// that a reader can always be cancelled.
void copy_record(const dai_backend_info *rec, dai_backend_info *copy) {
    const volatile dai_backend_info *vrec = rec;
    for (;;) {
        const int32 before = vrec->change_count;
        pg_read_barrier();
        copy->pid = vrec->pid;
        if (copy->pid > 0)
            memcpy(copy, rec, sizeof(*copy));
        pg_read_barrier();
        if (vrec->change_count == before && (before & 1) == 0)
            return;
        CHECK_FOR_INTERRUPTS();
    }
}

// Publishes argument 0 into one text field of this backend's record.
Datum set_own_field(FunctionCallInfo fcinfo, dai_text *dai_backend_info::*field) {
    const StoredText value = dai_text_prepare_text(text_arg_or_null(fcinfo, 0));
    dai_backend_info *rec = get_own_record();
    begin_write(rec);
    dai_text_set(rec->*field, value);
    end_write(rec);
    PG_RETURN_NULL();  // void, returned as NULL
}

TupleDesc row_type(FunctionCallInfo fcinfo) {
    TupleDesc tupdesc;
    if (get_call_result_type(fcinfo, nullptr, &tupdesc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "return type must be a row type");
    return BlessTupleDesc(tupdesc);
}

}  // namespace

}  // namespace dai

using namespace dai;

Datum set_module(PG_FUNCTION_ARGS) {
    // Converted before the write: a conversion error must not happen inside
    // the critical section.
    const StoredText module = dai_text_prepare_text(text_arg_or_null(fcinfo, 0));
    const StoredText action = dai_text_prepare_text(text_arg_or_null(fcinfo, 1));
    dai_backend_info *rec = get_own_record();
    begin_write(rec);
    dai_text_set(rec->module_ptr, module);
    dai_text_set(rec->action_ptr, action);
    end_write(rec);
    PG_RETURN_NULL();  // void, returned as NULL
}

Datum set_action(PG_FUNCTION_ARGS) { return set_own_field(fcinfo, &dai_backend_info::action_ptr); }

Datum set_client_info(PG_FUNCTION_ARGS) {
    return set_own_field(fcinfo, &dai_backend_info::client_info_ptr);
}

Datum read_module(PG_FUNCTION_ARGS) {
    dai_backend_info copy;
    copy_record(get_own_record(), &copy);
    TupleDesc tupdesc = row_type(fcinfo);
    Datum values[2];
    bool nulls[2];
    values[0] = dai_text_datum(copy.module, &nulls[0]);
    values[1] = dai_text_datum(copy.action, &nulls[1]);
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}

Datum read_client_info(PG_FUNCTION_ARGS) {
    dai_backend_info copy;
    copy_record(get_own_record(), &copy);
    TupleDesc tupdesc = row_type(fcinfo);
    Datum values[1];
    bool nulls[1];
    values[0] = dai_text_datum(copy.client_info, &nulls[0]);
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}

Datum read_v_session(PG_FUNCTION_ARGS) {
    InitMaterializedSRF(fcinfo, 0);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    const Visibility visibility;

    for (int i = 0; i < MaxBackends; i++) {
        dai_backend_info copy;
        copy_record(&shared->backend_info[i], &copy);
        if (copy.pid <= 0 || !visibility.may_read(copy.roleid))
            continue;

        Datum values[5];
        bool nulls[5] = {};
        values[0] = Int32GetDatum(copy.pid);
        values[1] = dai_text_datum(copy.database_name, &nulls[1]);
        values[2] = dai_text_datum(copy.module, &nulls[2]);
        values[3] = dai_text_datum(copy.action, &nulls[3]);
        values[4] = dai_text_datum(copy.client_info, &nulls[4]);
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    return static_cast<Datum>(0);
}
