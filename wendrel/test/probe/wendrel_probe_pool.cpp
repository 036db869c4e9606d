// Test-only: many pooler threads borrow local backends from one backend
// pool and run a query on each, then one idle server session is ended and
// the borrowing goes on.  The pooler threads never call the server; this
// session's own thread only starts them and waits.
#include "host/pg.hpp"

// Stresses one backend pool from many coroutines spread over several threads and returns the
// counters as a text array. The SQL function fills a heap-allocated run record, publishes it
// through a global pointer and starts a main pooler thread. That thread creates the pool, runs a
// borrowing phase, ends one idle server session, runs the same phase again and then reports.
// Borrowers update the shared counters through atomics, while the report is written by the main
// coroutine alone. The session thread reads the record only after the join.
CRV_PG_BEGIN
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "catalog/pg_type_d.h"
#include "commands/dbcommands.h"
PGDLLEXPORT Datum local_pool_borrow(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(local_pool_borrow);
CRV_PG_END

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "extension/wd_pooler_secret.hpp"
#include "pool/wd_backend_pool.hpp"
#include "probe_session.hpp"
#include "probe_sql.hpp"

namespace {

// The parent list ends with a null pointer.
const wd_typeid k_object_parents[] = {&wd_i_object__vtable, nullptr};
const wd_class_record k_probe_pool_record = {k_object_parents, "wd_probe_backend_pool_t",
                                             "probe pool"};

// The local pool's backends with the limits the test asks for.
struct probe_pool final : wd_base_backend_pool {
    // Both limits start at 1 and are overwritten in internal__main before the first borrower
    // starts.
    uint64_t bucket_limit = 1, total_limit = 1;
    // Closed here, while the object is still a probe_pool, so calls to the virtual methods during
    // the close still reach the overrides below.
    ~probe_pool() override { wd_base_backend_pool_close(this); }
    const wd_class_record *wd_class() const override { return &k_probe_pool_record; }
    int internal__create_backend(wd_backend_pool_bucket *bucket, wd_base_backend **out,
                                 wd_buffer *refusal) override {
        // Starts as a failure, so a constructor that returned without setting a status would not
        // be taken for success.
        int status = WD_OBJECT_FAILED;
        *out = wd_local_backend_new(bucket, &status, refusal);
        return status;
    }
    const char *internal__get_type() const override { return "local"; }
    uint64_t internal__get_bucket_limit() const override { return bucket_limit; }
    uint64_t internal__get_total_limit() const override { return total_limit; }
    double internal__get_overdue_interval() const override { return 10.0; }
};

struct pool_run {
    int threads, per_thread, rounds;
    uint64_t total_limit, bucket_limit;
    std::string query;
    wd_variables vars{};
    wd_backend_pool_request request{};
    probe_pool *pool = nullptr;
    // Totals over both phases. With 2 threads, 3 borrowers each and 5 rounds, a full phase adds 30
    // to done, so both phases give 60 when no borrower stops early.
    std::atomic<long> done{0}, failed{0}, broken{0}, creation_failures{0};
    std::atomic<uint32_t> most_backends{0};
    std::vector<std::string> report;
};

// The coroutine mains in this file ignore their argument and read the run from here, so it must be
// set before the first thread starts and stay set until the last one is joined.
pool_run *g_run;

// Borrows a backend that is still connected: a dead one is dropped, as the
// router does, and another is taken.
wd_local_backend *internal__borrow(pool_run *run) {
    for (;;) {
        wd_base_backend *backend = nullptr;
        // A failed acquire is counted and ends the borrower, which then leaves its remaining
        // rounds undone.
        if (wd_base_backend_pool_acquire(run->pool, &run->request, nullptr, &backend) !=
            WD_OBJECT_OK) {
            ++run->creation_failures;
            return nullptr;
        }
        uint32_t count = run->pool->backend_count.load();
        uint32_t most = run->most_backends.load();
        // Raises the recorded maximum without a lock. If this thread saw 3 and wants to store 5
        // while another stores 4, the exchange fails, most becomes 4 and the loop tries again; had
        // the other stored 6, the loop would end.
        while (count > most && !run->most_backends.compare_exchange_weak(most, count)) {
        }
        // The cast holds because internal__create_backend makes nothing but local backends.
        if (backend->get_connection_state() == WD_OBJECT_OK)
            return static_cast<wd_local_backend *>(backend);
        ++run->broken;
        // Unlinked before the reference is dropped, so the pool no longer lists a backend that is
        // about to go away.
        wd_base_backend_pool_unlink(run->pool, backend);
        wd_base_backend_unref(backend);
    }
}

void internal__borrower(void *) {
    pool_run *run = g_run;
    // The round counter moves only after a successful query, so a failed one is repeated on
    // another backend and costs no round.
    for (int round = 0; round < run->rounds;) {
        wd_local_backend *backend = internal__borrow(run);
        if (!backend)
            return;
        std::string output;
        int status = probe_query(backend, run->query, &output);
        // The last byte is the ReadyForQuery status. Only 'I' (idle) qualifies for reuse; a query
        // that leaves a transaction open ends in 'T' or 'E' and counts as failed.
        if (status != WD_OBJECT_OK || output.empty() || output.back() != 'I') {
            // The session is gone or unusable: never back into the pool.
            ++run->failed;
            wd_base_backend_pool_unlink(run->pool, backend);
            wd_base_backend_unref(backend);
            continue;
        }
        wd_base_backend_pool_release(run->pool, backend);
        ++run->done;
        ++round;
    }
}

void internal__spawn_borrowers(void *) {
    for (int i = 0; i < g_run->per_thread; ++i) {
        wd_coroutine_params params;
        wd_coroutine_params_init(&params);
        params.name = "borrower";
        params.main = internal__borrower;
        wd_coroutine_new(&params);
    }
}

// Runs one full round of borrowing and waits for it. Starting stops at the first thread that fails
// to start, but those already running are still joined.
bool internal__phase(pool_run *run) {
    std::vector<wd_thread *> threads;
    bool ok = true;
    for (int t = 0; t < run->threads && ok; ++t) {
        wd_thread *thread =
            probe_start_pooler_thread("borrowers", internal__spawn_borrowers, nullptr);
        ok = thread != nullptr;
        if (thread)
            threads.push_back(thread);
    }
    // The join stands before "&& ok" so that it runs for every thread, even after an earlier one
    // has failed.
    for (wd_thread *thread : threads)
        ok = wd_thread_join(thread) == 0 && ok;
    return ok;
}

// Ends the server session of one idle backend (SIGTERM, as
// pg_terminate_backend does) and waits until its process is gone.
int32_t internal__end_one_idle_session(pool_run *run) {
    if (wd_list_empty(&run->pool->idle))
        return 0;
    auto *backend = static_cast<wd_local_backend *>(wd_backend_of(run->pool->idle.next));
    // The ended backend stays in the idle list on purpose of the second phase: a borrower that
    // gets it sees either a dead connection, counted as broken, or a failing query, counted as
    // failed.
    int32_t pid = backend->pid;
    if (pid <= 0 || kill(pid, SIGTERM) != 0)
        return 0;
    // Signal 0 only tests whether the process exists; ESRCH means it is gone. The wait is bounded
    // to 30000 checks, and the pid is returned either way.
    for (int i = 0; i < 30000 && (kill(pid, 0) == 0 || errno != ESRCH); ++i)
        wd_coroutine_sleep(0.001);
    return pid;
}

void internal__main(void *) {
    pool_run *run = g_run;
    run->pool = wd_object_new<probe_pool>();
    if (!run->pool || !wd_base_backend_pool__ctor(run->pool, "probe-pool-purge")) {
        run->report.push_back("pool not created");
        return;
    }
    run->pool->total_limit = run->total_limit;
    run->pool->bucket_limit = run->bucket_limit;
    bool ok = internal__phase(run);
    int32_t ended = internal__end_one_idle_session(run);
    // The phase is called first in the expression so that it runs even when the first one failed.
    ok = internal__phase(run) && ok;
    run->report.push_back(std::string("threads ") + (ok ? "ok" : "failed"));
    run->report.push_back("done " + std::to_string(run->done.load()));
    run->report.push_back("failed " + std::to_string(run->failed.load()));
    run->report.push_back("creation failures " + std::to_string(run->creation_failures.load()));
    run->report.push_back("broken replaced " + std::to_string(run->broken.load()));
    run->report.push_back("ended pid " + std::to_string(ended));
    run->report.push_back("most backends " + std::to_string(run->most_backends.load()));
    run->report.push_back("backends at end " + std::to_string(run->pool->backend_count.load()));
    // Deleted on this pooler thread after the last counter, including the pool's own backend
    // count, has been read.
    wd_delete(run->pool);
    run->pool = nullptr;
}

}  // namespace

// local_pool_borrow(threads, per_thread, rounds, total_limit, bucket_limit, query)
Datum local_pool_borrow(PG_FUNCTION_ARGS) {
    int threads = PG_GETARG_INT32(0), per_thread = PG_GETARG_INT32(1), rounds = PG_GETARG_INT32(2);
    int total_limit = PG_GETARG_INT32(3), bucket_limit = PG_GETARG_INT32(4);
    // The caps allow up to 16 * 64 = 1024 concurrent borrowers. Requiring limits of at least 1
    // also keeps the later casts to uint64_t from turning a negative number into a huge one.
    if (threads < 1 || threads > 16 || per_thread < 1 || per_thread > 64 || rounds < 1 ||
        total_limit < 1 || bucket_limit < 1)
        ereport(ERROR, errmsg("wendrel_probe: arguments out of range"));
    std::string query = TextDatumGetCString(PG_GETARG_DATUM(5));
    probe_prepare_local_backends();

    std::string user = GetUserNameFromId(GetUserId(), false);
    std::string database = get_database_name(MyDatabaseId);
    auto *run = new pool_run();
    run->threads = threads;
    run->per_thread = per_thread;
    run->rounds = rounds;
    run->total_limit = (uint64_t)total_limit;
    run->bucket_limit = (uint64_t)bucket_limit;
    run->query = query;
    // Nothing is handed over to the request: the two strings and the variables stay owned here and
    // must outlive it.
    wd_backend_pool_request_init(&run->request, WD_BACKEND_POOL_REQUEST_LOCAL, 1, user.c_str(),
                                 WD_OWNERSHIP_NONE, database.c_str(), WD_OWNERSHIP_NONE, &run->vars,
                                 WD_OWNERSHIP_NONE);
    g_run = run;

    int joined = probe_run_pooler_thread(internal__main, nullptr);
    wd_local_backend_clear_target();
    // Copied out because the record is deleted below, before the ereport that would leave this
    // function early.
    std::vector<std::string> report = run->report;
    wd_backend_pool_request_deinit(&run->request);
    delete run;
    g_run = nullptr;
    if (joined != 0)
        ereport(ERROR, errmsg("wendrel_probe: pooler thread failed"));

    return probe_report_array(report);
}
