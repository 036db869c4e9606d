// The commit sequence number of a snapshot.  The server keeps none, so the
// counter's value is taken when a query starts executing with a snapshot,
// once per query under read committed.  Under repeatable read and
// serializable all statements share the transaction's snapshot: the counter
// is read at the first hook that runs after the server took that snapshot
// (parse analysis of the first statement, the start of a utility statement
// such as DO or CALL, or the executor start), so that a transaction that
// first sleeps or waits in a DO block does not see in-memory rows committed
// after its snapshot of ordinary tables.
// A version committed with CSN c is visible to the snapshot when c < its CSN.
#include "host/pg.hpp"

#include "host/ramtab_csn.hpp"
#include "ramtab.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "executor/executor.h"
#include "parser/analyze.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
CRV_PG_END

namespace ramtab {

namespace {

struct SnapshotCsn {
    Snapshot snapshot;
    uint64_t csn;
    int level;  // the subtransaction nesting level that started the query
};

// Queries running now, newest last.  A query that ended by an error leaves
// its entry until its subtransaction or transaction ends.  An entry without
// a snapshot belongs to the query whose executor is starting.
constexpr int kMaxRunning = 64;
SnapshotCsn running[kMaxRunning];
int nrunning = 0;
uint64_t xact_csn = 0;  // repeatable read: read once the transaction snapshot exists

ExecutorStart_hook_type prev_executor_start = nullptr;
ExecutorEnd_hook_type prev_executor_end = nullptr;
post_parse_analyze_hook_type prev_post_parse_analyze = nullptr;

uint64_t fresh_csn() {
    if (IsolationUsesXactSnapshot()) {
        if (xact_csn == 0)
            xact_csn = crv::host::crv_csn_current();
        return xact_csn;
    }
    return crv::host::crv_csn_current();
}

void ramtab_post_parse_analyze(ParseState *pstate, Query *query, JumbleState *jstate) {
    if (prev_post_parse_analyze)
        prev_post_parse_analyze(pstate, query, jstate);
    snapshot_csn_note_xact_snapshot();
}

void remember(Snapshot snapshot) {
    if (nrunning == kMaxRunning) {
        // Deeply nested queries: the oldest entries give way.
        memmove(&running[0], &running[1], sizeof(SnapshotCsn) * (kMaxRunning - 1));
        nrunning--;
    }
    running[nrunning++] = SnapshotCsn{snapshot, fresh_csn(), GetCurrentTransactionNestLevel()};
}

// The starting query at i gets its snapshot.  A query running below it
// with the same snapshot (a STABLE function's query reads at its caller's
// snapshot) reads at that query's CSN, as its heap rows are read.
void claim(int i, Snapshot snapshot) {
    running[i].snapshot = snapshot;
    for (int j = i - 1; j >= 0; j--)
        if (running[j].snapshot == snapshot) {
            running[i].csn = running[j].csn;
            return;
        }
}

// Entries of queries an aborted subtransaction ran go with it: a later
// query given the same snapshot address must not take their CSN.  Those of
// a committed one belong to its parent from then on.
void snapshot_subxact_callback(SubXactEvent event, SubTransactionId, SubTransactionId, void *) {
    int level = GetCurrentTransactionNestLevel();
    if (event == SUBXACT_EVENT_COMMIT_SUB) {
        for (int i = 0; i < nrunning; i++)
            if (running[i].level >= level)
                running[i].level = level - 1;
    } else if (event == SUBXACT_EVENT_ABORT_SUB) {
        int kept = 0;
        for (int i = 0; i < nrunning; i++)
            if (running[i].level < level)
                running[kept++] = running[i];
        nrunning = kept;
    }
}

void run_executor_start(QueryDesc *query, int eflags) {
    if (prev_executor_start)
        prev_executor_start(query, eflags);
    else
        standard_ExecutorStart(query, eflags);
}

// The query's entry goes on top before the executor starts, with no
// snapshot yet: its scans look their CSN up while the executor starts, and
// must find this entry, never one an earlier query left at the same
// snapshot address (a read-committed statement would read at that
// query's CSN).  The first look-up, or the end of the start, claims it.
void ramtab_executor_start(QueryDesc *query, int eflags) {
    if (!engine.attached) {
        run_executor_start(query, eflags);
        return;
    }
    remember(nullptr);
    int mine = nrunning - 1;
    PG_TRY();
    {
        run_executor_start(query, eflags);
    }
    PG_CATCH();
    {
        if (mine < nrunning)
            nrunning = mine;
        PG_RE_THROW();
    }
    PG_END_TRY();
    Snapshot s = query->estate ? query->estate->es_snapshot : nullptr;
    if (mine < nrunning && running[mine].snapshot == nullptr) {
        if (s)
            claim(mine, s);
        else
            nrunning = mine;
    }
}

void ramtab_executor_end(QueryDesc *query) {
    Snapshot s = query->estate ? query->estate->es_snapshot : nullptr;
    for (int i = nrunning - 1; i >= 0; i--)
        if (running[i].snapshot == s) {
            memmove(&running[i], &running[i + 1], sizeof(SnapshotCsn) * size_t(nrunning - i - 1));
            nrunning--;
            break;
        }
    if (prev_executor_end)
        prev_executor_end(query);
    else
        standard_ExecutorEnd(query);
}

}  // namespace

uint64_t snapshot_csn(Snapshot snapshot) {
    for (int i = nrunning - 1; i >= 0; i--) {
        if (running[i].snapshot == nullptr)
            claim(i, snapshot);  // the query starting now
        if (running[i].snapshot == snapshot)
            return running[i].csn;
    }
    remember(snapshot);
    return running[nrunning - 1].csn;
}

uint64_t snapshot_csn_now() { return fresh_csn(); }

void snapshot_csn_note_xact_snapshot() {
    if (engine.attached && xact_csn == 0 && FirstSnapshotSet && IsolationUsesXactSnapshot())
        xact_csn = crv::host::crv_csn_current();
}

void snapshot_csn_reset() {
    nrunning = 0;
    xact_csn = 0;
}

void snapshot_csn_install() {
    prev_executor_start = ExecutorStart_hook;
    ExecutorStart_hook = ramtab_executor_start;
    prev_executor_end = ExecutorEnd_hook;
    ExecutorEnd_hook = ramtab_executor_end;
    prev_post_parse_analyze = post_parse_analyze_hook;
    post_parse_analyze_hook = ramtab_post_parse_analyze;
    RegisterSubXactCallback(snapshot_subxact_callback, nullptr);
}

}  // namespace ramtab
