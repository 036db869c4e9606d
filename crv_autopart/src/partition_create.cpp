// A new range partition, made as CREATE TABLE ... (LIKE parent) followed by
// ALTER TABLE parent ATTACH PARTITION, both built as parse trees (no SQL text
// is put together, so no name or bound is ever read as SQL) and run as
// sub-commands of the statement that fired the trigger.
//
// Why not CREATE TABLE ... PARTITION OF: that takes the strongest lock on the
// parent, while the statement writing through the view already holds a weak
// one (its scan of the view, its earlier rows).  Two such statements that
// both need a new partition would each wait for the other.  Attaching needs
// only SHARE UPDATE EXCLUSIVE on the parent, which the weak locks do not
// conflict with, and which conflicts with itself, so creators still take
// turns and a partition is created once.
#include "partition_create.hpp"

CRV_PG_BEGIN
#include "access/table.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_class_d.h"
#include "commands/defrem.h"
#include "commands/tablespace.h"
#include "nodes/makefuncs.h"
#include "nodes/parsenodes.h"
#include "nodes/plannodes.h"
#include "tcop/dest.h"
#include "tcop/utility.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
CRV_PG_END

namespace crv::autopart {

namespace {

constexpr const char *kGeneratedCommandText = "(generated CREATE PARTITION command)";

Oid partition_oid(const TriggerArgs &args, const PartitionTarget &target) {
    return RangeVarGetRelid(makeRangeVar(pstrdup(args.schema), pstrdup(target.name), -1), NoLock,
                            true);
}

// A bound value as the parser gives a quoted literal: the partition key's
// input function reads it when the bound is transformed.
Node *string_bound(const char *value) {
    A_Const *c = makeNode(A_Const);
    c->val.sval.type = T_String;
    c->val.sval.sval = pstrdup(value);
    c->isnull = false;
    c->location = -1;
    return reinterpret_cast<Node *>(c);
}

// MINVALUE or MAXVALUE, which the grammar hands over as a bare column
// reference.
Node *unbounded(const char *which) {
    ColumnRef *ref = makeNode(ColumnRef);
    ref->fields = list_make1(makeString(pstrdup(which)));
    ref->location = -1;
    return reinterpret_cast<Node *>(ref);
}

// What the new partition takes from its parent, read before the parent's
// relcache reference is dropped.
struct ParentInfo {
    char *schema;
    char *name;
    char persistence;
    char *tablespace;     // NULL: the default
    char *access_method;  // NULL: the default
};

ParentInfo parent_info(Relation parent) {
    ParentInfo info{};
    info.schema = get_namespace_name(RelationGetNamespace(parent));
    info.name = pstrdup(RelationGetRelationName(parent));
    info.persistence = parent->rd_rel->relpersistence;
    if (OidIsValid(parent->rd_rel->reltablespace))
        info.tablespace = get_tablespace_name(parent->rd_rel->reltablespace);
    if (OidIsValid(parent->rd_rel->relam))
        info.access_method = get_am_name(parent->rd_rel->relam);
    return info;
}

// The new table takes from its parent what a partition created with
// PARTITION OF would: columns with their defaults, generated expressions,
// storage and compression, CHECK and NOT NULL constraints, persistence,
// tablespace and access method.  Indexes, foreign keys and row triggers are
// added by the attach.
CreateStmt *build_create_table(const ParentInfo &parent, const TriggerArgs &args,
                               const PartitionTarget &target) {
    TableLikeClause *like = makeNode(TableLikeClause);
    like->relation = makeRangeVar(parent.schema, parent.name, -1);
    like->options = CREATE_TABLE_LIKE_DEFAULTS | CREATE_TABLE_LIKE_CONSTRAINTS |
                    CREATE_TABLE_LIKE_GENERATED | CREATE_TABLE_LIKE_STORAGE |
                    CREATE_TABLE_LIKE_COMPRESSION;
    like->relationOid = InvalidOid;

    CreateStmt *stmt = makeNode(CreateStmt);
    stmt->relation = makeRangeVar(pstrdup(args.schema), pstrdup(target.name), -1);
    stmt->relation->relpersistence = parent.persistence;
    stmt->tableElts = list_make1(like);
    stmt->oncommit = ONCOMMIT_NOOP;
    stmt->tablespacename = parent.tablespace;
    stmt->accessMethod = parent.access_method;
    return stmt;
}

AlterTableStmt *build_attach_partition(const ParentInfo &parent, const TriggerArgs &args,
                                       const PartitionTarget &target) {
    PartitionBoundSpec *bound = makeNode(PartitionBoundSpec);
    bound->strategy = PARTITION_STRATEGY_RANGE;
    bound->is_default = false;
    bound->lowerdatums =
        list_make1(target.lower_is_min ? unbounded("minvalue") : string_bound(target.lower));
    bound->upperdatums =
        list_make1(target.upper_is_max ? unbounded("maxvalue") : string_bound(target.upper));
    bound->location = -1;

    PartitionCmd *attach = makeNode(PartitionCmd);
    attach->name = makeRangeVar(pstrdup(args.schema), pstrdup(target.name), -1);
    attach->bound = bound;
    attach->concurrent = false;

    AlterTableCmd *cmd = makeNode(AlterTableCmd);
    cmd->subtype = AT_AttachPartition;
    cmd->def = reinterpret_cast<Node *>(attach);

    AlterTableStmt *stmt = makeNode(AlterTableStmt);
    stmt->relation = makeRangeVar(parent.schema, parent.name, -1);
    stmt->cmds = list_make1(cmd);
    stmt->objtype = OBJECT_TABLE;
    stmt->missing_ok = false;
    return stmt;
}

void run_subcommand(Node *stmt) {
    PlannedStmt *wrapper = makeNode(PlannedStmt);
    wrapper->commandType = CMD_UTILITY;
    wrapper->canSetTag = false;
    wrapper->utilityStmt = stmt;
    wrapper->stmt_location = -1;
    wrapper->stmt_len = 0;
    ProcessUtility(wrapper, kGeneratedCommandText, false, PROCESS_UTILITY_SUBCOMMAND, nullptr,
                   nullptr, None_Receiver, nullptr);
}

void check_persistence(const ParentInfo &parent, Oid partoid) {
    Relation part = table_open(partoid, NoLock);
    char part_persistence = part->rd_rel->relpersistence;
    table_close(part, NoLock);

    if (parent.persistence == RELPERSISTENCE_TEMP && part_persistence != RELPERSISTENCE_TEMP)
        ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                        errmsg("cannot create a permanent relation as partition of temporary "
                               "relation \"%s\"",
                               parent.name)));
    if (part_persistence == RELPERSISTENCE_TEMP && parent.persistence != RELPERSISTENCE_TEMP)
        ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                        errmsg("cannot create a temporary relation as partition of permanent "
                               "relation \"%s\"",
                               parent.name)));
}

}  // namespace

bool partition_exists(const TriggerArgs &args, const PartitionTarget &target) {
    return OidIsValid(partition_oid(args, target));
}

void ap_create_partition(const TriggerArgs &args, const PartitionTarget &target) {
    Relation parent = open_partitioned_table(args, TableAccess::Create);
    const LOCKMODE lockmode = table_access_lockmode(TableAccess::Create);

    // The caller saw no partition, but another session may have created it
    // while this one waited for the lock: taking the lock read its catalog
    // changes, so the look-up below sees the partition if it now exists.
    if (partition_exists(args, target)) {
        table_close(parent, lockmode);
        return;
    }

    if (RELATION_IS_OTHER_TEMP(parent))
        ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                        errmsg("cannot create as partition of temporary relation of another "
                               "session")));

    ParentInfo info = parent_info(parent);
    // The lock stays to the end of the transaction: the new partition is not
    // visible to other sessions before commit, and they must wait for it
    // rather than try to create it again.
    table_close(parent, NoLock);

    run_subcommand(reinterpret_cast<Node *>(build_create_table(info, args, target)));
    CommandCounterIncrement();
    check_persistence(info, partition_oid(args, target));

    run_subcommand(reinterpret_cast<Node *>(build_attach_partition(info, args, target)));
    CommandCounterIncrement();

    ereport(NOTICE, (errmsg("New partition \"%s\".\"%s\" created", args.schema, target.name)));
}

}  // namespace crv::autopart
