// The wait-for graph of the distributed deadlock detector: nodes are
// transactions of a replication group (process number and local id of the
// virtual transaction id), an edge says that the waiter waits for the
// holder.  Everything lives in one memory context and goes with it.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "postgres.h"
#include "nodes/pg_list.h"
#include "utils/hsearch.h"
CRV_PG_END

namespace quillet {

struct GraphNode {
    int32 rgid;
    int32 proc;
    uint32 lxid;
    bool skip;  // an application the victim rule avoids; not part of the key
};

// A new, empty graph in `context`.
HTAB *lock_graph_create(MemoryContext context);
// Adds one edge given as the texts of the quillet.lock_graph view; a
// missing or unreadable id raises "lock_graph.<column> parse error".
void add_to_lock_graph(HTAB *graph, const char *wait_rgid, const char *wait_vxid,
                       const char *hold_rgid, const char *hold_vxid, const char *waiter_app,
                       const char *holder_app);
void add_graph_edge(HTAB *graph, const GraphNode &waiter, const GraphNode &holder);
// No more insertions: the graph and every edge set are frozen.
void lock_graph_freeze(HTAB *graph);
// The first cycle that spans more than one group, as a list of GraphNode
// pointers whose last element repeats the cycle's first; or NIL.
List *lock_graph_search(HTAB *graph);
// Whether the node waits for anything in the graph.
bool lock_graph_has_waiter(HTAB *graph, const GraphNode &node);
// The edges, one "\"%d %d/%u\" -> \"%d %d/%u\";" each, in hash order.
char *lock_graph_print(HTAB *graph);

}  // namespace quillet
