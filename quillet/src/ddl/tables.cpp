// Tables in DROP and RENAME.  A sharded or global table is dropped or
// renamed on every group at once and never together with a plain table;
// its partitions are not dropped or renamed on their own.  After a rename
// each group renames its own partitions after the table (foreign ones keep
// their "_fdw" ending and point at the renamed remote partition) and the
// catalog learns the new name.
#include "quillet.hpp"
#include "ddl/create_table.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "sql_runner/sql.hpp"
#include "ddl/statement_handlers.hpp"

// Resolves the relations named by DROP and RENAME, decides whether a distributed table is among
// them, and keeps partitions and catalog in step. Drop handling reads the name list twice, once to
// classify it and once for the catalog work, which needs the tables to exist still. Rename
// handling looks the relation up by its old name before the host's rename and by its new name
// afterwards. For a global table, drop_global_table_objects runs before either change, and
// recreate_global_table_objects follows a rename.
CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "catalog/objectaddress.h"
#include "catalog/pg_class.h"
#include "catalog/pg_namespace.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "storage/lmgr.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// An absent name comes back as InvalidOid instead of an error, so callers must expect it.
Oid lookup_dropped(List *names, LOCKMODE lockmode) {
    return LookupRelationForDDL(makeRangeVarFromNameList(names), lockmode, RVR_MISSING_OK,
                                RangeVarCallbackOwnsRelationOrSchema, nullptr);
}

// Partition name after the table's rename: the new table name followed by
// the rest of the old partition name, when it began with the old table name.
char *renamed_partition(const char *partname, const char *oldname, const char *newname) {
    // For the table rename "orders" to "sales", partition "orders_3" becomes "sales_3"; a
    // partition called "old_3" lacks the prefix and keeps its name.
    size_t oldlen = strlen(oldname);
    if (strncmp(partname, oldname, oldlen) != 0)
        return pstrdup(partname);
    char *renamed = psprintf("%s%s", newname, partname + oldlen);
    // NAMEDATALEN includes the terminating zero, so the longest name allowed is one byte shorter.
    // The host would cut a longer one, which could lose the ending or make two partitions collide.
    if (strlen(renamed) >= NAMEDATALEN)
        ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                        errmsg("partition name \"%s\" would be too long", renamed),
                        errhint("Choose a shorter name for the table.")));
    return renamed;
}

bool has_fdw_ending(const char *name) {
    size_t len = strlen(name);
    // The length is tested first so that a name under four bytes never yields a pointer before its
    // start.
    return len >= 4 && strcmp(name + len - 4, "_fdw") == 0;
}

void rename_partitions(Oid relid, const char *oldname, const char *newname) {
    ListCell *cell;
    foreach (cell, GetLocalPartitions(relid)) {
        auto *part = static_cast<LocalPartitionInfo *>(lfirst(cell));
        // The ending has to be there because the remote name is made below by cutting off the last
        // four bytes.
        if (part->is_foreign && !has_fdw_ending(part->relname))
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("cannot rename foreign partition with invalid name %s",
                                   part->relname)));
        char *renamed = renamed_partition(part->relname, oldname, newname);
        // Renaming a relation to the name it already has would fail in the host as a duplicate.
        if (strcmp(renamed, part->relname) == 0)
            continue;
        RunUtilityScriptCommand(psprintf(
            "ALTER %s TABLE %s RENAME TO %s", part->is_foreign ? "FOREIGN" : "",
            quote_qualified_identifier(part->nspname, part->relname), quote_identifier(renamed)));
        // The partition already bears its new name here, so the command uses that one.
        // "sales_3_fdw" has 11 bytes; the first 7, "sales_3", become table_name.
        if (part->is_foreign)
            RunUtilityScriptCommand(
                psprintf("ALTER FOREIGN TABLE %s OPTIONS (SET table_name %s)",
                         quote_qualified_identifier(part->nspname, renamed),
                         quote_literal_cstr(pnstrdup(renamed, strlen(renamed) - 4))));
    }
}

}  // namespace

void RangeVarCallbackOwnsRelationOrSchema(const RangeVar *rv, Oid relid, Oid, void *) {
    if (!OidIsValid(relid))
        return;
    char kind = get_rel_relkind(relid);
    if (kind == '\0')
        return;  // dropped concurrently: the lookup retries
    // Owning either the relation or its schema is enough; the error comes only when both tests
    // fail.
    if (!object_ownercheck(RelationRelationId, relid, GetUserId()) &&
        !object_ownercheck(NamespaceRelationId, get_rel_namespace(relid), GetUserId()))
        aclcheck_error(ACLCHECK_NOT_OWNER, get_relkind_objtype(kind), rv->relname);
}

// -- DROP TABLE ------------------------------------------------------------------------

bool Qlet_drop_table_global_table_involved(DropStmt *stmt, bool check) {
    // The result says whether the list names a sharded or global table. With `check` off nothing
    // is refused here and a mixed list simply gives true.
    bool involved = false;
    bool plain = false;
    ListCell *cell;
    foreach (cell, stmt->objects) {
        Oid relid = lookup_dropped(castNode(List, lfirst(cell)), AccessExclusiveLock);
        if (!OidIsValid(relid)) {
            // An absent name counts as plain, so with `check` on a list of one sharded table and
            // one missing table is refused as a mix.
            plain = true;
            continue;
        }
        if (QletRelKindOf(relid) != RELKIND_PLAIN) {
            involved = true;
            continue;
        }
        if (IsShardedRelPart(relid)) {
            if (check)
                ereport(ERROR,
                        (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                         errmsg("cannot drop partition \"%s\" of sharded relation directly",
                                get_rel_name(relid)),
                         errhint("To alter sharded schema or move partitions use service routines "
                                 "instead.")));
            continue;
        }
        plain = true;
        // Without CASCADE the host itself refuses to drop a table whose row type a column still
        // uses. Once a distributed table has been seen the lookup is spared, since this plain
        // table makes the list a refused mix anyway.
        if (check && stmt->behavior == DROP_CASCADE && !involved && RowTypeUsedByQletTable(relid))
            ereport(ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("failed to drop global table"),
                     errdetail("Cannot drop table if its rowtype used in sharded or global "
                               "table definition.")));
    }
    if (!check || !involved)
        return involved;
    if (plain)
        RefuseStatement("cannot drop local and sharded tables at the same time",
                        "You can issue each command separately.");
    quillet_restrict_remote_execution();
    return true;
}

void Qlet_drop_table_catalog_work(DropStmt *stmt) {
    ListCell *cell;
    foreach (cell, stmt->objects) {
        // An absent table gives InvalidOid, which counts as plain, so neither branch below runs
        // for it.
        Oid relid = lookup_dropped(castNode(List, lfirst(cell)), AccessExclusiveLock);
        int relkind = QletRelKindOf(relid);
        if (relkind == RELKIND_SHARDED) {
            DropShardedTable(relid);
        } else if (relkind == RELKIND_GLOBAL) {
            QLET_TakeLocks();
            // The script runs while the catalog still records the table; DropGlobalTable comes
            // after it.
            RunScriptForRelid("drop_global_table_objects", relid);
            DropGlobalTable(relid);
        }
    }
}

// -- RENAME of tables, indexes, columns and constraints --------------------------------------

Oid GetRenameRelid(RenameStmt *stmt, bool after, char *relkind) {
    // Returns the relation to be judged, which for an index is its table, while `relkind` receives
    // the kind of the object actually named. With `after` set the name is the new one in the old
    // schema, and no lock is taken.
    Oid relid;
    if (after) {
        RangeVar *renamed = makeRangeVar(stmt->relation->schemaname, stmt->newname, -1);
        relid = RangeVarGetRelid(renamed, NoLock, true);
    } else {
        bool index = stmt->renameType == OBJECT_INDEX;
        relid = LookupOwnedRelation(stmt->relation,
                                    index ? ShareUpdateExclusiveLock : AccessExclusiveLock,
                                    stmt->missing_ok);
        char kind = OidIsValid(relid) ? get_rel_relkind(relid) : '\0';
        // ALTER INDEX may name a table. The weaker lock is given up before the stronger is
        // requested, since two sessions upgrading at once would each wait for the other. The name
        // can resolve differently the second time, so the kind is read again below.
        if (index && OidIsValid(relid) && kind != RELKIND_INDEX &&
            kind != RELKIND_PARTITIONED_INDEX) {
            // The host renames it with the stronger lock of a table.
            UnlockRelationOid(relid, ShareUpdateExclusiveLock);
            relid = LookupOwnedRelation(stmt->relation, AccessExclusiveLock, stmt->missing_ok);
        }
    }
    char kind = OidIsValid(relid) ? get_rel_relkind(relid) : '\0';
    if (relkind != nullptr)
        *relkind = kind;
    if (kind == RELKIND_INDEX || kind == RELKIND_PARTITIONED_INDEX)
        return IndexTableOid(relid);
    return relid;
}

bool Qlet_rename_global_object_involved(RenameStmt *stmt, bool check) {
    char kind;
    Oid relid = GetRenameRelid(stmt, false, &kind);
    if (!OidIsValid(relid))
        return false;
    if (QletRelKindOf(relid) != RELKIND_PLAIN) {
        if (check)
            quillet_restrict_remote_execution();
        return true;
    }
    if (!check)
        return false;
    bool names_index = kind == RELKIND_INDEX || kind == RELKIND_PARTITIONED_INDEX;
    // relid is already the table when an index was named, so only `kind` tells the two apart.
    // Indexes and constraints of a partition may be renamed; the partition itself may not.
    if (IsShardedRelPart(relid) && !names_index && stmt->renameType != OBJECT_TABCONSTRAINT)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot rename partition of sharded relation \"%s\" directly",
                               stmt->relation->relname),
                        errhint("You can rename parent relation instead.")));
    if (RowTypeUsedByQletTable(relid))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("failed to rename table"),
                        errdetail("Cannot rename table if its rowtype used in sharded or global "
                                  "table definition.")));
    return false;
}

void Qlet_rename_column_check_supported(RenameStmt *stmt) {
    // A missing relation is let through here whatever the statement says, leaving the host to
    // report it.
    Oid relid = LookupOwnedRelation(stmt->relation, AccessExclusiveLock, true);
    if (!OidIsValid(relid) || QletRelKindOf(relid) != RELKIND_PLAIN)
        return;
    if (RowTypeUsedByQletTable(relid))
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("failed to rename table column"),
                 errdetail("Cannot rename table column if its rowtype used in sharded or "
                           "global table definition.")));
}

void Qlet_rename_table_pre_exec(RenameStmt *stmt) {
    // Must run before the host's rename, as the lookup uses the old name. InvalidOid counts as
    // plain and nothing is run.
    Oid relid = LookupOwnedRelation(stmt->relation, AccessExclusiveLock, stmt->missing_ok);
    if (QletRelKindOf(relid) == RELKIND_GLOBAL)
        RunScriptForRelid("drop_global_table_objects", relid);
}

void Qlet_rename_table_post_exec(RenameStmt *stmt) {
    char kind;
    Oid relid = GetRenameRelid(stmt, true, &kind);
    // For an index, relid is its table, whose own name has not changed. Going on would rename the
    // partitions and the catalog entry after the index.
    if (!OidIsValid(relid) || kind == RELKIND_INDEX || kind == RELKIND_PARTITIONED_INDEX)
        return;
    const char *newname = quote_literal_cstr(stmt->newname);
    int relkind = QletRelKindOf(relid);
    if (relkind == RELKIND_SHARDED) {
        // The statement still carries the old table name, which is the prefix to be replaced in
        // the partition names.
        rename_partitions(relid, stmt->relation->relname, stmt->newname);
        RunUtilityScriptCommand(
            psprintf("SELECT quillet.update_sharded_table_name(%u, %s)", relid, newname));
    } else if (relkind == RELKIND_GLOBAL) {
        RunScriptForRelid("recreate_global_table_objects", relid);
        RunUtilityScriptCommand(
            psprintf("SELECT quillet.update_global_table_name(%u, %s)", relid, newname));
    }
}

void Qlet_rename_column_post_exec(RenameStmt *stmt) {
    // A column rename leaves the table's name alone, so the statement's own RangeVar still finds
    // it afterwards.
    Oid relid = RangeVarGetRelid(stmt->relation, AccessExclusiveLock, stmt->missing_ok);
    if (QletRelKindOf(relid) == RELKIND_GLOBAL)
        RunScriptForRelid("recreate_global_table_objects", relid);
}

}  // namespace quillet
