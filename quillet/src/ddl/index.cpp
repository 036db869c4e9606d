// Index statements.  An index of a sharded or global table must exist alike
// on every group: CREATE INDEX, REINDEX and DROP INDEX that touch one go to
// every group (concurrently built ones outside a transaction block), and
// such an index never depends on an extension of one group only.
#include "quillet.hpp"
#include "ddl/create_table.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "ddl/statement_handlers.hpp"

// Answers, for each index statement, whether it touches a sharded or global table, whether it may
// run in a transaction block, and whether the cluster supports it. The answers come from resolving
// the named index or table and classifying the table behind it with QletRelKindOf. Most lookups go
// through LookupRelationForDDL, so asking also checks rights and takes the locks the statement
// needs. Functions with a check flag raise errors when it is set and otherwise just report.
CRV_PG_BEGIN
#include "catalog/index.h"
#include "catalog/namespace.h"
#include "catalog/objectaddress.h"
#include "catalog/pg_class.h"
#include "catalog/pg_namespace.h"
#include "commands/defrem.h"
#include "commands/tablecmds.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "utils/acl.h"
#include "utils/lsyscache.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// Partitions are tested apart, for callers that must also catch an index on a single partition.
bool is_distributed_or_part(Oid relid) {
    return OidIsValid(relid) && (QletRelKindOf(relid) != RELKIND_PLAIN || IsShardedRelPart(relid));
}

// As the host's REINDEX: MAINTAIN on the table (its owner has it).
void may_maintain(const RangeVar *rv, Oid relid, Oid, void *) {
    if (!OidIsValid(relid))
        return;
    // Lookups without a lock can race with a drop; a zero relkind means the relation is already
    // gone, and there is nothing left to check.
    char kind = get_rel_relkind(relid);
    if (kind == '\0')
        return;
    // Rights are kept on the table, not on the index, so an index is checked through its table.
    Oid table = kind == RELKIND_INDEX || kind == RELKIND_PARTITIONED_INDEX
                    ? IndexGetRelation(relid, true)
                    : relid;
    if (OidIsValid(table) && pg_class_aclcheck(table, GetUserId(), ACL_MAINTAIN) != ACLCHECK_OK)
        aclcheck_error(ACLCHECK_NOT_OWNER, get_relkind_objtype(kind), rv->relname);
}

// The lock matches the one CREATE INDEX takes itself: the concurrent form must let writes go on. A
// missing table comes back as an invalid OID, counts as plain and yields false.
bool create_index_involved(IndexStmt *stmt, bool check) {
    Oid relid = LookupOwnedRelation(stmt->relation,
                                    stmt->concurrent ? ShareUpdateExclusiveLock : ShareLock, true);
    if (QletRelKindOf(relid) == RELKIND_PLAIN)
        return false;
    if (check)
        quillet_restrict_remote_execution();
    return true;
}

// REINDEX (CONCURRENTLY) carries no value, which defGetBoolean reads as true; CONCURRENTLY false
// gives false, and so does leaving the option out.
bool is_reindex_concurrent(List *params) {
    ListCell *cell;
    foreach (cell, params) {
        auto *def = lfirst_node(DefElem, cell);
        if (strcmp(def->defname, "concurrently") == 0)
            return defGetBoolean(def);
    }
    return false;
}

// Valid for the INDEX and TABLE forms alone; other kinds raise an error. It resolves the name,
// checks the right to maintain it and keeps the lock. A missing relation is an error here.
Oid get_reindex_relid(ReindexStmt *stmt, bool concurrent) {
    LOCKMODE lockmode;
    if (stmt->kind == REINDEX_OBJECT_INDEX)
        lockmode = concurrent ? ShareUpdateExclusiveLock : AccessExclusiveLock;
    else if (stmt->kind == REINDEX_OBJECT_TABLE)
        lockmode = concurrent ? ShareUpdateExclusiveLock : ShareLock;
    else
        elog(ERROR, "unrecognized object type: %d", static_cast<int>(stmt->kind));
    return LookupRelationForDDL(stmt->relation, lockmode, 0, may_maintain, nullptr);
}

// A null name stands for the whole database, as the REINDEX DATABASE case below uses it.
bool schema_holds_distributed_tables(const char *nspname) {
    return GetShardedTables(nspname) != NIL || GetGlobalTables(nspname) != NIL;
}

}  // namespace

const char *Qlet_create_index_short_name(Node *stmt) {
    return castNode(IndexStmt, stmt)->concurrent ? "CREATE INDEX CONCURRENTLY" : "CREATE INDEX";
}

// PostgreSQL refuses CREATE INDEX CONCURRENTLY inside a transaction block, since the build commits
// between its phases.
bool Qlet_create_index_is_transactional(Node *stmt) {
    return !castNode(IndexStmt, stmt)->concurrent;
}

void Qlet_create_index_check_supported(Node *stmt) {
    (void)create_index_involved(castNode(IndexStmt, stmt), true);
}

bool Qlet_create_index_bcst_needed(Node *stmt) {
    return create_index_involved(castNode(IndexStmt, stmt), false);
}

const char *Qlet_reindex_short_name(Node *node) {
    auto *stmt = castNode(ReindexStmt, node);
    if (is_reindex_concurrent(stmt->params))
        return "REINDEX CONCURRENTLY";
    switch (stmt->kind) {
    case REINDEX_OBJECT_INDEX: return "REINDEX INDEX";
    case REINDEX_OBJECT_TABLE: return "REINDEX TABLE";
    case REINDEX_OBJECT_SCHEMA: return "REINDEX SCHEMA";
    case REINDEX_OBJECT_SYSTEM: return "REINDEX SYSTEM";
    case REINDEX_OBJECT_DATABASE: return "REINDEX DATABASE";
    default: return "REINDEX";
    }
}

bool Qlet_reindex_is_transactional(Node *node) {
    auto *stmt = castNode(ReindexStmt, node);
    bool concurrent = is_reindex_concurrent(stmt->params);
    // Decided before any lookup, so the concurrent form takes no lock here.
    if (concurrent)
        return false;
    switch (stmt->kind) {
    case REINDEX_OBJECT_INDEX:
    case REINDEX_OBJECT_TABLE: {
        // Reindexing a partitioned table or index handles each partition in its own transaction,
        // so PostgreSQL does not allow it in a block. An ordinary table or index gives true.
        char kind = get_rel_relkind(get_reindex_relid(stmt, concurrent));
        return kind != RELKIND_PARTITIONED_TABLE && kind != RELKIND_PARTITIONED_INDEX;
    }
    // These forms also commit table by table.
    case REINDEX_OBJECT_SCHEMA:
    case REINDEX_OBJECT_SYSTEM:
    case REINDEX_OBJECT_DATABASE: return false;
    default: elog(ERROR, "unrecognized object type: %d", static_cast<int>(stmt->kind));
    }
    return false;
}

// REINDEX SYSTEM falls to the default and stays on this group. The schema and database forms go
// out as soon as one sharded or global table is found in their scope.
bool Qlet_reindex_bcst_needed(Node *node) {
    auto *stmt = castNode(ReindexStmt, node);
    switch (stmt->kind) {
    case REINDEX_OBJECT_TABLE:
        return QletRelKindOf(get_reindex_relid(stmt, is_reindex_concurrent(stmt->params))) !=
               RELKIND_PLAIN;
    case REINDEX_OBJECT_INDEX: {
        // Looked up without a lock and with a missing name allowed: a missing index gives false
        // here, while the TABLE case raises an error.
        Oid index =
            RangeVarGetRelidExtended(stmt->relation, NoLock, RVR_MISSING_OK, may_maintain, nullptr);
        return QletRelKindOf(IndexTableOid(index)) != RELKIND_PLAIN;
    }
    case REINDEX_OBJECT_SCHEMA: return schema_holds_distributed_tables(stmt->name);
    case REINDEX_OBJECT_DATABASE: return schema_holds_distributed_tables(nullptr);
    default: return false;
    }
}

void Qlet_alter_object_depends_check_supported(Node *node) {
    auto *stmt = castNode(AlterObjectDependsStmt, node);
    if (stmt->objectType != OBJECT_INDEX || stmt->relation == nullptr)
        return;
    // Missing is allowed: the invalid OID is neither distributed nor a partition, so no refusal is
    // raised for it.
    Oid index = LookupOwnedRelation(stmt->relation, AccessShareLock, true);
    if (is_distributed_or_part(IndexTableOid(index)))
        RefuseStatement("cannot ALTER INDEX DEPENDS for sharded or global tables");
}

// Tells whether a DROP INDEX touches an index of a sharded or global table, and with check set
// refuses the combinations the cluster cannot run. Every listed index is looked up and locked
// either way, so the flags describe the full list before a decision is made.
bool Qlet_drop_index_global_index_involved(DropStmt *stmt, bool check) {
    if (stmt->removeType != OBJECT_INDEX)
        QLET_FAILED("stmt->removeType == OBJECT_INDEX", "not a DROP INDEX");
    bool involved = false;
    bool plain = false;
    bool sharded = false;
    // DROP INDEX CONCURRENTLY must not block reads and writes, hence the weaker lock.
    LOCKMODE lockmode = stmt->concurrent ? ShareUpdateExclusiveLock : AccessExclusiveLock;
    ListCell *cell;
    foreach (cell, stmt->objects) {
        RangeVar *name = makeRangeVarFromNameList(castNode(List, lfirst(cell)));
        // The callback lets the owner of the schema drop the index too, as the server does. A
        // missing name gives an invalid OID and is counted as plain below.
        Oid index = LookupRelationForDDL(name, lockmode, RVR_MISSING_OK,
                                         RangeVarCallbackOwnsRelationOrSchema, nullptr);
        int kind = QletRelKindOf(IndexTableOid(index));
        if (kind == RELKIND_PLAIN) {
            plain = true;
            continue;
        }
        involved = true;
        sharded = sharded || kind == RELKIND_SHARDED;
    }
    // A list of purely local indexes needs none of the cluster's restrictions.
    if (!check || !involved)
        return involved;
    quillet_restrict_remote_execution();
    if (plain)
        RefuseStatement("cannot drop indexes on local and sharded/global tables at the same time",
                        "You can issue each command separately.");
    // Only sharded tables bar the concurrent form. With one index on a global table and one on a
    // sharded table, plain stays false, sharded is true, and the statement is refused here; with
    // global tables alone it passes.
    if (stmt->concurrent && sharded)
        RefuseStatement("cannot drop index on sharded relation concurrently",
                        "You can use basic DROP INDEX.");
    return true;
}

}  // namespace quillet
