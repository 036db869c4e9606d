// Limit pushdown below appends.
//
// A LIMIT over a sharded table is planned as Limit over an Append or a
// MergeAppend of the table's partitions, most of them postgres_fdw foreign
// tables of other groups.  At the final upper stage this hook rebuilds such
// a Limit path so that every postgres_fdw child is replaced by the path the
// wrapper plans for the final stage of its own relation, which sends the
// LIMIT (and the child's ORDER BY) to the remote server.  The Limit stays on
// top: each child returns at most the limit, and the Limit above cuts the
// merged rows.  Only a plain row count (a constant or a parameter, no
// OFFSET, no WITH TIES) is pushed: those are the limits a child can apply
// to its own rows without changing the result.
#include "planner/limit_pushdown.hpp"

#include "foreign_servers/foreign.hpp"
#include "quillet.hpp"
#include "seams.hpp"

CRV_PG_BEGIN
#include "foreign/fdwapi.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "nodes/pathnodes.h"
#include "optimizer/pathnode.h"
#include "optimizer/paths.h"
#include "optimizer/planner.h"
#include "optimizer/tlist.h"
CRV_PG_END

namespace quillet {

namespace {

create_upper_paths_hook_type prev_create_upper_paths_hook = nullptr;

// A broken invariant: the shapes tested before a rebuild never get here.
#define QLET_CHECK(cond, what)                                                             \
    do {                                                                                   \
        if (!(cond))                                                                       \
            elog(ERROR, "Failed \"%s\": %s; File: \"%s\", Line: %d, PID: %d", #cond, what, \
                 __FILE__, __LINE__, MyProcPid);                                           \
    } while (0)

// A child the postgres_fdw wrapper can plan a final stage for.
bool is_postgres_fdw_child(RelOptInfo *rel) {
    return rel->fdwroutine != nullptr && rel->fdwroutine->GetForeignUpperPaths != nullptr &&
           IsPostgresFdwServer(rel->serverid);
}

Path *skip_lockrows(Path *path) {
    if (IsA(path, LockRowsPath))
        return reinterpret_cast<LockRowsPath *>(path)->subpath;
    return path;
}

// The append under a Limit path's subpath (one LockRows looked through), with
// its children and the sort path keys a Sort or IncrementalSort above it
// imposes; null for any other shape.
Path *limited_append(Path *subpath, List **children, List **sort_pathkeys) {
    Path *path = skip_lockrows(subpath);
    *sort_pathkeys = NIL;
    if (IsA(path, AppendPath)) {
        *children = reinterpret_cast<AppendPath *>(path)->subpaths;
        return path;
    }
    if (IsA(path, MergeAppendPath)) {
        *children = reinterpret_cast<MergeAppendPath *>(path)->subpaths;
        return path;
    }
    if (IsA(path, SortPath)) {
        Path *below = reinterpret_cast<SortPath *>(path)->subpath;
        if (!IsA(below, AppendPath))
            return nullptr;
        *children = reinterpret_cast<AppendPath *>(below)->subpaths;
        *sort_pathkeys = path->pathkeys;
        return below;
    }
    if (IsA(path, IncrementalSortPath)) {
        Path *below = reinterpret_cast<IncrementalSortPath *>(path)->spath.subpath;
        if (!IsA(below, MergeAppendPath))
            return nullptr;
        *children = reinterpret_cast<MergeAppendPath *>(below)->subpaths;
        *sort_pathkeys = path->pathkeys;
        return below;
    }
    return nullptr;
}

bool limit_is_pushable(Path *path) {
    if (!IsA(path, LimitPath))
        return false;
    auto *limit = reinterpret_cast<LimitPath *>(path);
    if (limit->limitOption != LIMIT_OPTION_COUNT || limit->limitOffset != nullptr ||
        limit->limitCount == nullptr)
        return false;
    if (!IsA(limit->limitCount, Const) && !IsA(limit->limitCount, Param))
        return false;
    List *children;
    List *sort_pathkeys;
    Path *append = limited_append(limit->subpath, &children, &sort_pathkeys);
    if (append == nullptr || !IS_PARTITIONED_REL(append->parent))
        return false;
    return CanPushLimitThroughAppend(&append->pathkeys, children, sort_pathkeys);
}

// A fresh upper relation for the wrapper's final-stage planning of `child`.
RelOptInfo *make_final_rel(RelOptInfo *child) {
    RelOptInfo *rel = makeNode(RelOptInfo);
    rel->reloptkind = RELOPT_UPPER_REL;
    rel->relids = bms_copy(child->relids);
    rel->consider_startup = true;
    rel->consider_param_startup = false;
    rel->consider_parallel = false;
    rel->reltarget = create_empty_pathtarget();
    rel->pathlist = NIL;
    rel->partial_pathlist = NIL;
    rel->cheapest_startup_path = nullptr;
    rel->cheapest_total_path = nullptr;
    rel->cheapest_unique_path = nullptr;
    rel->cheapest_parameterized_paths = NIL;
    rel->serverid = child->serverid;
    rel->userid = child->userid;
    rel->useridiscurrent = child->useridiscurrent;
    rel->fdwroutine = child->fdwroutine;
    return rel;
}

Path *rebuild_append(PlannerInfo *root, Path *append, void *extra) {
    if (IsA(append, MergeAppendPath)) {
        List *children = create_limited_subpaths(
            root, reinterpret_cast<MergeAppendPath *>(append)->subpaths, extra);
        return reinterpret_cast<Path *>(
            create_merge_append_path(root, append->parent, children, append->pathkeys, nullptr));
    }
    if (!IsA(append, AppendPath))
        ereport(ERROR, (errmsg_internal("limit subpath is not an append path")));
    List *children =
        create_limited_subpaths(root, reinterpret_cast<AppendPath *>(append)->subpaths, extra);
    return reinterpret_cast<Path *>(create_append_path(root, append->parent, children, NIL,
                                                       append->pathkeys, nullptr, 0, false, -1));
}

}  // namespace

bool CanPushLimitThroughAppend(List **append_pathkeys, List *subpaths, List *sort_pathkeys) {
    if (subpaths == NIL)
        return false;
    bool answer = false;
    ListCell *lc;
    foreach (lc, subpaths) {
        auto *subpath = static_cast<Path *>(lfirst(lc));
        RelOptInfo *rel = subpath->parent;
        if (rel->reloptkind == RELOPT_UPPER_REL)
            return false;
        if (!is_postgres_fdw_child(rel))
            continue;
        answer = pathkeys_contained_in(*append_pathkeys, subpath->pathkeys);
        if (!answer)
            return false;
        if (sort_pathkeys != NIL && !equal(sort_pathkeys, subpath->pathkeys))
            return false;
    }
    return answer;
}

List *create_limited_subpaths(PlannerInfo *root, List *subpaths, void *extra) {
    List *result = NIL;
    ListCell *lc;
    foreach (lc, subpaths) {
        auto *subpath = static_cast<Path *>(lfirst(lc));
        RelOptInfo *parent = subpath->parent;
        QLET_CHECK(parent->reloptkind != RELOPT_UPPER_REL, "internal error");
        if (is_postgres_fdw_child(parent)) {
            RelOptInfo *final_rel = make_final_rel(parent);
            parent->fdwroutine->GetForeignUpperPaths(root, UPPERREL_FINAL, parent, final_rel,
                                                     extra);
            if (list_length(final_rel->pathlist) == 1) {
                auto *limited = static_cast<Path *>(linitial(final_rel->pathlist));
                // The wrapper plans the final stage with the query's own
                // target; the append needs the child's columns and order.
                limited->pathtarget = subpath->pathtarget;
                limited->pathkeys = subpath->pathkeys;
                result = lappend(result, limited);
                continue;
            }
        }
        result = lappend(result, subpath);
    }
    return result;
}

Path *create_modified_limited_append(PlannerInfo *root, RelOptInfo *output_rel, LimitPath *limit,
                                     void *extra) {
    Path *under = limit->subpath;
    LockRowsPath *lockrows = nullptr;
    if (IsA(under, LockRowsPath)) {
        lockrows = reinterpret_cast<LockRowsPath *>(under);
        under = lockrows->subpath;
    }

    Path *new_path = nullptr;
    if (IsA(under, IncrementalSortPath)) {
        auto *isort = reinterpret_cast<IncrementalSortPath *>(under);
        new_path = rebuild_append(root, isort->spath.subpath, extra);
        QLET_CHECK(new_path, "internal error");
        new_path = reinterpret_cast<Path *>(
            create_incremental_sort_path(root, under->parent, new_path, under->pathkeys,
                                         isort->nPresortedCols, limit->path.rows));
    } else if (IsA(under, SortPath)) {
        new_path = rebuild_append(root, reinterpret_cast<SortPath *>(under)->subpath, extra);
        QLET_CHECK(new_path, "internal error");
        new_path = reinterpret_cast<Path *>(
            create_sort_path(root, under->parent, new_path, under->pathkeys, limit->path.rows));
    } else {
        new_path = rebuild_append(root, under, extra);
    }
    QLET_CHECK(new_path, "internal error");

    if (lockrows != nullptr)
        new_path = reinterpret_cast<Path *>(create_lockrows_path(
            root, output_rel, new_path, lockrows->rowMarks, lockrows->epqParam));

    return reinterpret_cast<Path *>(
        create_limit_path(root, output_rel, new_path, limit->limitOffset, limit->limitCount,
                          limit->limitOption, 0, static_cast<int64>(limit->path.rows)));
}

void QletCreateUpperPathsHook(PlannerInfo *root, UpperRelationKind stage, RelOptInfo *input_rel,
                              RelOptInfo *output_rel, void *extra) {
    if (prev_create_upper_paths_hook != nullptr)
        prev_create_upper_paths_hook(root, stage, input_rel, output_rel, extra);
    if (!enable_limit_pushdown || stage != UPPERREL_FINAL || root->parse->commandType != CMD_SELECT)
        return;

    List *paths = NIL;
    bool replaced = false;
    ListCell *lc;
    foreach (lc, output_rel->pathlist) {
        auto *path = static_cast<Path *>(lfirst(lc));
        if (limit_is_pushable(path)) {
            path = create_modified_limited_append(root, output_rel,
                                                  reinterpret_cast<LimitPath *>(path), extra);
            replaced = true;
        }
        paths = lappend(paths, path);
    }
    if (replaced) {
        output_rel->pathlist = NIL;
        foreach (lc, paths)
            add_path(output_rel, static_cast<Path *>(lfirst(lc)));
        set_cheapest(output_rel);
    }
    list_free(paths);
}

void InstallLimitPushdownHook() {
    prev_create_upper_paths_hook = create_upper_paths_hook;
    create_upper_paths_hook = QletCreateUpperPathsHook;
}

}  // namespace quillet
