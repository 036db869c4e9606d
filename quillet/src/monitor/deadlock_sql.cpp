// SQL entry points of the deadlock detector: quillet.vxid_current, which
// the view quillet.lock_graph and the detector's reports use, and
// quillet.find_deadlock_in_graph, which runs the search on a graph given
// as text.
#include "monitor/deadlock_graph.hpp"
#include "monitor/monitor.hpp"
#include "ddl/routing.hpp"

// Reads a backend's virtual transaction id as text, and runs the cycle search on a graph built
// from text instead of live locks. The graph text is cut at semicolons, each piece becomes one
// waiter-to-holder edge in a hash table, and the table is frozen before the search. The members of
// a found cycle come back as text; NULL means null input or no cycle.
CRV_PG_BEGIN
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "storage/lwlock.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "utils/builtins.h"

PGDLLEXPORT Datum vxid_current(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(vxid_current);
PGDLLEXPORT Datum find_deadlock_in_graph(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(find_deadlock_in_graph);
CRV_PG_END

#include <cstdio>

using namespace quillet;

Datum vxid_current(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    PGPROC *proc = BackendPidGetProc(PG_GETARG_INT32(0));
    // A single space can never equal a "number/lxid" string, so a process that has gone matches no
    // row in the report's query, and the caller gets no error.
    if (proc == nullptr)
        PG_RETURN_TEXT_P(cstring_to_text(" "));
    LWLockAcquire(&proc->fpInfoLock, LW_SHARED);
    int number = proc->vxid.procNumber;
    uint64 lxid = proc->vxid.lxid;
    LWLockRelease(&proc->fpInfoLock);
    PG_RETURN_TEXT_P(
        cstring_to_text(psprintf("%d/%llu", number, static_cast<unsigned long long>(lxid))));
}

Datum find_deadlock_in_graph(PG_FUNCTION_ARGS) {
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    // The graph is created in the detector's context, which only the worker loop sets otherwise,
    // so an ordinary backend must set it before lock_graph_create.
    SetDeadlockMonitorContext(CurrentMemoryContext);
    char *lines = text_to_cstring(PG_GETARG_TEXT_PP(0));
    HTAB *graph = lock_graph_create(GetDeadlockMonitorContext());
    char *save = nullptr;
    for (char *piece = strtok_r(lines, ";", &save); piece != nullptr;
         piece = strtok_r(nullptr, ";", &save)) {
        // The piece "1 5/7" -> "2 3/9", quotes included, makes group 1, proc 5, lxid 7 wait for
        // group 2, proc 3, lxid 9. Fewer than six numbers raise an error.
        GraphNode waiter{}, holder{};
        if (sscanf(piece, " \"%d %d/%u\" -> \"%d %d/%u\"", &waiter.rgid, &waiter.proc, &waiter.lxid,
                   &holder.rgid, &holder.proc, &holder.lxid) != 6)
            ereport(ERROR, (errmsg("cannot parse lock graph line '%s'", piece)));
        add_graph_edge(graph, waiter, holder);
    }
    lock_graph_freeze(graph);
    ereport(DEBUG1, (errhidestmt(true), errhidecontext(true),
                     errmsg_internal("processing lock graph %s", lock_graph_print(graph))));
    List *cycle = lock_graph_search(graph);
    if (cycle == NIL)
        PG_RETURN_NULL();
    StringInfoData out;
    initStringInfo(&out);
    ListCell *cell;
    foreach (cell, cycle) {
        const auto *node = static_cast<GraphNode *>(lfirst(cell));
        // Nodes keep the input's quoted form, each followed by a space, the last one too.
        appendStringInfo(&out, "\"%d %d/%u\" ", node->rgid, node->proc, node->lxid);
    }
    ereport(DEBUG1, (errhidestmt(true), errhidecontext(true),
                     errmsg_internal("found deadlock: %s", out.data)));
    PG_RETURN_TEXT_P(cstring_to_text(out.data));
}
