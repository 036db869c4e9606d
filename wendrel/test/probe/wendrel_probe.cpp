// Test-only: a local backend driven from SQL.  The pooler thread it starts
// never calls the server; this session's own thread only waits for it.
#include "host/pg.hpp"

// Drives one pooler-side backend from a SQL function and returns a text array describing what
// happened. The SQL function copies its arguments into a run record, looks up the user and
// database names on the session thread, then starts a pooler thread and joins it. That thread
// opens the backend, sends each request, pumps the replies through the traffic parser into the
// collecting frontend, and adds one report line per request. The run record is shared by both
// threads without a lock, because the session thread touches it only before the start and after
// the join.
CRV_PG_BEGIN
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "catalog/pg_type_d.h"
#include "commands/dbcommands.h"
PG_MODULE_MAGIC;
PGDLLEXPORT Datum local_backend_session(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(local_backend_session);
CRV_PG_END

#include <signal.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "pool/wd_backend_pool_bucket.hpp"
#include "backend/wd_be_events.hpp"
#include "backend/wd_local_backend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_thread.hpp"
#include "extension/wd_pooler_secret.hpp"
#include "protocol/wd_pg_traffic_parser.hpp"
#include "probe_session.hpp"
#include "probe_sql.hpp"

namespace {

struct probe_run {
    std::vector<std::string> queries;
    bool terminate;
    bool pass_markers;
    // The backend is created against this bucket, so the record must outlive the pooler thread;
    // the join in local_backend_session ensures that.
    wd_backend_pool_bucket bucket{};
    std::vector<std::string> report;
};

void run_session(probe_run *run) {
    int status = WD_OBJECT_OK;
    wd_local_backend *backend = wd_local_backend_new(&run->bucket, &status);
    run->report.push_back("startup " + std::string(wd_object_status_name(status)));
    if (!backend)
        return;
    run->report.push_back("pid " + std::to_string(backend->pid));
    probe_frontend frontend;
    frontend.pass_markers = run->pass_markers;
    backend->frontend = &frontend;
    backend->sync_state = WD_BACKEND_SYNC_RELAY;
    wd_pg_traffic_parser parser;
    if (!wd_pg_traffic_parser_init(&parser, nullptr, nullptr)) {
        wd_base_backend_unref(backend);
        return;
    }
    frontend.setup_backend_parser(&parser, backend);
    for (const std::string &sql : run->queries) {
        std::string bytes = request(sql);
        // Each request ends in one Query or one Sync, so exactly one more ReadyForQuery is due.
        // The count must go up before pump runs, since pump reads only while it is above zero.
        backend->rfq_pending_count++;
        // Emptied per request so that the first and last bytes reported below belong to this
        // request alone.
        frontend.output.clear();
        status = backend->buffered_write(bytes.data(), bytes.size());
        if (status == WD_OBJECT_OK)
            status = backend->flush();
        if (status == WD_OBJECT_OK)
            status = pump(backend, &parser);
        // The last message passed on is the ReadyForQuery: its status byte.
        bool done = status == WD_OBJECT_OK && !frontend.output.empty();
        char tx = done ? frontend.output.back() : '?';
        char first = done ? frontend.output.front() : '?';
        run->report.push_back(sql + " -> " + std::string(1, tx) +
                              " first=" + std::string(1, first) +
                              " dedicated=" + std::to_string(backend->dedicated) +
                              " pending=" + std::to_string(backend->rfq_pending_count) +
                              (run->pass_markers ? " out=" + hex(frontend.output) : ""));
    }
    if (run->terminate) {
        kill(backend->pid, SIGTERM);
        wd_postgres_packet *chunk = nullptr;
        int read_status = WD_OBJECT_OK;
        // Drains whatever is still readable until read fails; that failing status is the one
        // reported.
        while ((read_status = backend->read(&chunk)) == WD_OBJECT_OK)
            wd_postgres_packet_destroy(chunk);  // the server's goodbye, if any
        run->report.push_back(std::string("after terminate: read ") +
                              wd_object_status_name(read_status) + ", connection " +
                              wd_object_status_name(backend->get_connection_state()));
    }
    wd_pg_traffic_parser_deinit(&parser);
    // The frontend is a local of this function, so the backend must not keep its address.
    backend->frontend = nullptr;
    wd_base_backend_unref(backend);
}

void internal__main(void *argument) { run_session(static_cast<probe_run *>(argument)); }

}  // namespace

Datum local_backend_session(PG_FUNCTION_ARGS) {
    probe_run run;
    ArrayType *array = PG_GETARG_ARRAYTYPE_P(0);
    Datum *items;
    bool *nulls;
    int count;
    deconstruct_array_builtin(array, TEXTOID, &items, &nulls, &count);
    // Null elements are skipped, so an array of three with one null gives two request lines.
    for (int i = 0; i < count; ++i)
        if (!nulls[i])
            run.queries.push_back(TextDatumGetCString(items[i]));
    run.terminate = PG_GETARG_BOOL(1);
    run.pass_markers = PG_GETARG_BOOL(2);
    probe_prepare_local_backends();

    std::string user = GetUserNameFromId(GetUserId(), false);
    std::string database = get_database_name(MyDatabaseId);
    // The request borrows these character pointers; both strings live until this function returns,
    // after the join.
    run.bucket.request.user = user.c_str();
    run.bucket.request.database = database.c_str();

    int joined = probe_run_pooler_thread(internal__main, &run);
    // Target and varcache are released before the check below, because ereport(ERROR) does not
    // come back here.
    wd_local_backend_clear_target();
    wd_varcache_deinit(&run.bucket.initial_varcache);
    if (joined != 0)
        ereport(ERROR, errmsg("wendrel_probe: pooler thread failed"));
    return probe_report_array(run.report);
}
