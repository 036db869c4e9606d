// The wait-for graph and the search for a cycle that crosses replication
// groups.  A cycle inside one group is that server's own deadlock check's
// business: its closing edge is ignored and the search goes on.
#include "monitor/deadlock_graph.hpp"

// Stores the graph as a hash table of waiters, each with its own hash table of holders, and
// searches it depth first from each waiter in turn until a cycle qualifies. Edges are added first,
// then the graph is frozen, then searched. During a search, one Search object carries the current
// path, the edges to skip and the nodes already ruled out. When the recursion meets a node on its
// path, the cycle is rebuilt as a list of copied nodes and either returned or dropped by ignoring
// the edge that closed it.
CRV_PG_BEGIN
#include "common/hashfn.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cstdio>
#include <cstring>

namespace quillet {

namespace {

constexpr long kInitialSize = 32;
// Application names whose sessions are not chosen as victims while
// another member of the cycle can be.
constexpr const char *kAvoidedApps[] = {"quillet_copy", "quillet_management", "stolon_"};

// The node must stay the first member, because dynahash takes the key from the start of an entry.
// The same holds for EdgeEntry and PathEntry.
struct GraphEntry {
    GraphNode node;  // key
    HTAB *edges;     // holders this node waits for (EdgeEntry)
};

struct EdgeEntry {
    GraphNode node;  // key
};

struct PathEntry {
    GraphNode node;  // key
    bool on_path;
};

// Hashes the three identifying fields one by one instead of the raw bytes, so that skip and
// padding have no influence. It must use the same fields as node_match, or equal nodes could land
// in different buckets.
uint32 node_hash(const void *key, Size) {
    const auto *n = static_cast<const GraphNode *>(key);
    uint32 h = murmurhash32(static_cast<uint32>(n->rgid));
    h = hash_combine(h, murmurhash32(static_cast<uint32>(n->proc)));
    return hash_combine(h, murmurhash32(n->lxid));
}

// Follows the memcmp convention that dynahash expects: 0 means equal.
int node_match(const void *a, const void *b, Size) {
    const auto *x = static_cast<const GraphNode *>(a);
    const auto *y = static_cast<const GraphNode *>(b);
    return x->rgid == y->rgid && x->proc == y->proc && x->lxid == y->lxid ? 0 : 1;
}

bool same_node(const GraphNode &a, const GraphNode &b) { return node_match(&a, &b, 0) == 0; }

HTAB *node_table(const char *name, Size entrysize, MemoryContext context) {
    HASHCTL ctl{};
    ctl.keysize = sizeof(GraphNode);
    ctl.entrysize = entrysize;
    ctl.hash = node_hash;
    ctl.match = node_match;
    ctl.hcxt = context;
    return hash_create(name, kInitialSize, &ctl,
                       HASH_ELEM | HASH_FUNCTION | HASH_COMPARE | HASH_CONTEXT);
}

// Dynahash puts the table header in a private context that it creates below the one given to
// node_table, and this returns that private context. What is allocated there, such as the edge
// tables and the cycle found, is freed together with the table.
MemoryContext table_context(HTAB *table) { return GetMemoryChunkContext(table); }

// Compares prefixes, so "stolon_x" matches "stolon_". A null name is not avoided.
bool avoided_app(const char *app) {
    if (app == nullptr)
        return false;
    for (const char *prefix : kAvoidedApps)
        if (strncmp(app, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

int parse_int(const char *column, const char *text) {
    int value;
    char tail;
    // The extra %c catches trailing text: "12" converts one item and passes, "12x" converts two
    // and raises, and an empty string converts none and raises as well.
    if (text == nullptr || sscanf(text, "%d%c", &value, &tail) != 1)
        ereport(ERROR, (errmsg("lock_graph.%s parse error (%s)", column, text ? text : "NULL")));
    return value;
}

void parse_vxid(const char *column, const char *text, GraphNode *node) {
    char tail;
    // "3/170" converts two items, proc 3 and lxid 170. "3" converts one and "3/170x" three, so
    // both raise.
    if (text == nullptr || sscanf(text, "%d/%u%c", &node->proc, &node->lxid, &tail) != 2)
        ereport(ERROR, (errmsg("lock_graph.%s parse error (%s)", column, text ? text : "NULL")));
}

struct Search {
    HTAB *graph;
    // Entries are never removed from this table; leaving a node only clears its on_path flag, so
    // finding an entry does not prove that the node is on the path.
    HTAB *path;     // PathEntry: nodes of the current search path
    // Replaced by an empty table for each start node, whereas path and clean are kept for the
    // whole search.
    HTAB *ignored;  // GraphEntry: edges not to follow from a start node
    MemoryContext context;
    // PathEntry: nodes whose whole reach was searched without meeting the
    // path or an ignored edge: no cycle passes through them, ever.
    HTAB *clean;
    uint64 closings;  // edges met that led back to the path or were ignored
};

bool on_path(Search &s, const GraphNode &node) {
    auto *entry = static_cast<PathEntry *>(hash_search(s.path, &node, HASH_FIND, nullptr));
    return entry != nullptr && entry->on_path;
}

void set_on_path(Search &s, const GraphNode &node, bool value) {
    auto *entry = static_cast<PathEntry *>(hash_search(s.path, &node, HASH_ENTER, nullptr));
    entry->on_path = value;
}

bool edge_ignored(Search &s, const GraphNode &from, const GraphNode &to) {
    auto *entry = static_cast<GraphEntry *>(hash_search(s.ignored, &from, HASH_FIND, nullptr));
    return entry != nullptr && hash_search(entry->edges, &to, HASH_FIND, nullptr) != nullptr;
}

void ignore_edge(Search &s, const GraphNode &from, const GraphNode &to) {
    bool found;
    auto *entry = static_cast<GraphEntry *>(hash_search(s.ignored, &from, HASH_ENTER, &found));
    // A new entry has no usable edges pointer yet, so the table must be made before the insertion
    // below.
    if (!found)
        entry->edges = node_table("lock_graph ignored edges", sizeof(EdgeEntry), s.context);
    (void)hash_search(entry->edges, &to, HASH_ENTER, nullptr);
}

GraphEntry *graph_entry(HTAB *graph, const GraphNode &node) {
    return static_cast<GraphEntry *>(hash_search(graph, &node, HASH_FIND, nullptr));
}

GraphNode *copy_node(const GraphNode &node) {
    auto *copy = static_cast<GraphNode *>(palloc(sizeof(GraphNode)));
    *copy = node;
    return copy;
}

// Walks from `start` along holders on the current path until a node comes
// up a second time; the cycle is the walk from its first occurrence, closed
// by that node once more.
List *assemble_cycle(Search &s, const GraphNode &start) {
    List *walk = NIL;
    const GraphNode *node = &start;
    // Each round either returns or adds a node not yet in the walk, so the loop ends. If the walk
    // is A, B, C and the next node is B, the match is at index 1: the tail B, C is copied and B
    // appended, giving B, C, B. The lead-in A is dropped.
    for (;;) {
        ListCell *cell;
        int index = 0;
        foreach (cell, walk) {
            if (same_node(*static_cast<GraphNode *>(lfirst(cell)), *node)) {
                List *cycle = list_copy_tail(walk, index);
                return lappend(cycle, lfirst(cell));
            }
            index++;
        }
        GraphEntry *wait_entry = graph_entry(s.graph, *node);
        if (wait_entry == nullptr)
            ereport(ERROR, (errmsg_internal("Failed \"wait_entry\": internal error: wait_entry "
                                            "should exist in lock graph hashtable; File: \"%s\", "
                                            "Line: %d, PID: %d",
                                            __FILE__, __LINE__, MyProcPid)));
        walk = lappend(walk, copy_node(wait_entry->node));
        const GraphNode *next = nullptr;
        HASH_SEQ_STATUS scan;
        hash_seq_init(&scan, wait_entry->edges);
        // The scan runs to its end even after a holder is chosen, so it needs no hash_seq_term. If
        // several holders qualify, the first in hash order wins.
        while (auto *edge = static_cast<EdgeEntry *>(hash_seq_search(&scan))) {
            if (next == nullptr && on_path(s, edge->node) &&
                !edge_ignored(s, wait_entry->node, edge->node))
                next = &edge->node;
        }
        if (next == nullptr)
            ereport(ERROR, (errmsg_internal("Failed \"next\": internal error: a cycle must "
                                            "continue on the search path; File: \"%s\", Line: "
                                            "%d, PID: %d",
                                            __FILE__, __LINE__, MyProcPid)));
        node = next;
    }
}

bool spans_groups(List *cycle) {
    const auto *first = static_cast<GraphNode *>(linitial(cycle));
    ListCell *cell;
    foreach (cell, cycle)
        if (static_cast<GraphNode *>(lfirst(cell))->rgid != first->rgid)
            return true;
    return false;
}

// Returns a cycle that spans groups, or NIL when none is found through this node. The start node
// is passed down unchanged because assemble_cycle has to walk from the beginning of the path.
List *search_from(Search &s, const GraphNode &node, const GraphNode *parent,
                  const GraphNode &start) {
    check_stack_depth();
    CHECK_FOR_INTERRUPTS();
    if (on_path(s, node)) {
        s.closings++;
        List *cycle = assemble_cycle(s, start);
        if (spans_groups(cycle))
            return cycle;
        // The cycle lies within one group, so its closing edge is skipped for the rest of this
        // start node's search. Only the outermost call has no parent.
        if (parent != nullptr)
            ignore_edge(s, *parent, node);
        return NIL;
    }
    GraphEntry *entry = graph_entry(s.graph, node);
    if (entry == nullptr)
        return NIL;  // a holder that waits for nothing
    // Without this the search walks every path: waiters queued for one
    // self-conflicting lock each wait for all ahead of them, 2^n paths.
    if (hash_search(s.clean, &node, HASH_FIND, nullptr) != nullptr)
        return NIL;
    // Remembers the counter so that the end of the call can tell whether anything below closed on
    // the path or hit an ignored edge. With 4 here and 5 at the end, the NIL result depended on
    // this particular path, and the node must not be marked clean.
    uint64 closings = s.closings;
    set_on_path(s, node, true);
    List *found = NIL;
    HASH_SEQ_STATUS scan;
    // One scan stays open at each level of the recursion. Dynahash limits the number of scans it
    // tracks but does not track those on frozen tables, so deep waits rely on lock_graph_freeze
    // having run.
    hash_seq_init(&scan, entry->edges);
    while (auto *edge = static_cast<EdgeEntry *>(hash_seq_search(&scan))) {
        if (edge_ignored(s, entry->node, edge->node)) {
            s.closings++;
            continue;
        }
        found = search_from(s, edge->node, &entry->node, start);
        if (found != NIL) {
            // A scan left before its end has to be terminated explicitly; one that runs out ends
            // by itself.
            hash_seq_term(&scan);
            break;
        }
    }
    // Cleared on success too, which does not harm the cycle because it was assembled before the
    // recursion unwinds.
    set_on_path(s, node, false);
    if (found == NIL && s.closings == closings)
        (void)hash_search(s.clean, &node, HASH_ENTER, nullptr);
    return found;
}

}  // namespace

HTAB *lock_graph_create(MemoryContext context) {
    return node_table("lock_graph", sizeof(GraphEntry), context);
}

void add_graph_edge(HTAB *graph, const GraphNode &waiter, const GraphNode &holder) {
    bool found;
    // Repeated waiters and repeated edges find their existing entry, so duplicates add nothing and
    // the skip flag of the first insertion stays.
    auto *entry = static_cast<GraphEntry *>(hash_search(graph, &waiter, HASH_ENTER, &found));
    if (!found) {
        entry->node.skip = waiter.skip;
        entry->edges = node_table("lock_graph edges", sizeof(EdgeEntry), table_context(graph));
    }
    auto *edge = static_cast<EdgeEntry *>(hash_search(entry->edges, &holder, HASH_ENTER, &found));
    if (!found)
        edge->node.skip = holder.skip;
}

void add_to_lock_graph(HTAB *graph, const char *wait_rgid, const char *wait_vxid,
                       const char *hold_rgid, const char *hold_vxid, const char *waiter_app,
                       const char *holder_app) {
    // All four ids are parsed before the graph is touched, so a bad row raises without leaving
    // half an edge behind.
    GraphNode waiter{}, holder{};
    waiter.rgid = parse_int("wait_rgid", wait_rgid);
    parse_vxid("wait_vxid", wait_vxid, &waiter);
    holder.rgid = parse_int("hold_rgid", hold_rgid);
    parse_vxid("hold_vxid", hold_vxid, &holder);
    waiter.skip = avoided_app(waiter_app);
    holder.skip = avoided_app(holder_app);
    add_graph_edge(graph, waiter, holder);
}

// The outer table is frozen only after its scan has run out, because dynahash refuses to freeze a
// table with an active scan.
void lock_graph_freeze(HTAB *graph) {
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, graph);
    while (auto *entry = static_cast<GraphEntry *>(hash_seq_search(&scan)))
        hash_freeze(entry->edges);
    hash_freeze(graph);
}

// Only waiters have entries in the outer table, so a node that appears merely as a holder gives
// false.
bool lock_graph_has_waiter(HTAB *graph, const GraphNode &node) {
    return graph_entry(graph, node) != nullptr;
}

List *lock_graph_search(HTAB *graph) {
    MemoryContext context = table_context(graph);
    // The copied nodes and list cells of the cycle are allocated in the graph's own context, so
    // the result is valid only as long as the graph is.
    MemoryContext old = MemoryContextSwitchTo(context);
    Search s{graph,   node_table("lock_graph path", sizeof(PathEntry), context),  nullptr,
             context, node_table("lock_graph clean", sizeof(PathEntry), context), 0};
    List *cycle = NIL;
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, graph);
    while (auto *entry = static_cast<GraphEntry *>(hash_seq_search(&scan))) {
        // An edge ignored for one start node may belong to a cycle found from another, so each
        // start gets an empty set. The earlier sets stay allocated until the graph's context goes.
        s.ignored = node_table("lock_graph ignored", sizeof(GraphEntry), context);
        cycle = search_from(s, entry->node, nullptr, entry->node);
        if (cycle != NIL) {
            hash_seq_term(&scan);
            break;
        }
    }
    MemoryContextSwitchTo(old);
    return cycle;
}

// An edge from group 1, 3/170 to group 2, 5/88 prints as "1 3/170" -> "2 5/88"; and an empty graph
// gives an empty string. The text is allocated in the caller's current memory context.
char *lock_graph_print(HTAB *graph) {
    StringInfoData out;
    initStringInfo(&out);
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, graph);
    while (auto *entry = static_cast<GraphEntry *>(hash_seq_search(&scan))) {
        HASH_SEQ_STATUS edges;
        hash_seq_init(&edges, entry->edges);
        while (auto *edge = static_cast<EdgeEntry *>(hash_seq_search(&edges)))
            appendStringInfo(&out, "\"%d %d/%u\" -> \"%d %d/%u\";", entry->node.rgid,
                             entry->node.proc, entry->node.lxid, edge->node.rgid, edge->node.proc,
                             edge->node.lxid);
    }
    return out.data;
}

}  // namespace quillet
