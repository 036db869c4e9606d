// DDL of in-memory tables: CREATE and ALTER FOREIGN TABLE are checked against
// the key definition before the catalog changes, a drop frees the pages at commit and writes a WAL
// record that makes standbys free them too.  Also the SQL functions that dump
// the trees.
#include <cstdarg>

#include "host/utility_chain.hpp"
#include "table.hpp"

CRV_PG_BEGIN
#include "access/relation.h"
#include "access/xlog.h"
#include "access/xlog_internal.h"
#include "access/xloginsert.h"
#include "access/xlogreader.h"
#include "access/xact.h"
#include "catalog/dependency.h"
#include "catalog/namespace.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_collation.h"
#include "catalog/pg_database.h"
#include "catalog/pg_opclass.h"
#include "catalog/pg_inherits.h"
#include "commands/tablecmds.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "parser/parse_coerce.h"
#include "parser/parse_type.h"
#include "parser/parse_utilcmd.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/syscache.h"

PGDLLEXPORT Datum ramtab_fdw_structure(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum ramtab_fdw_descr_structure(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum ramtab_event_trigger(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(ramtab_fdw_structure);
PG_FUNCTION_INFO_V1(ramtab_fdw_descr_structure);
PG_FUNCTION_INFO_V1(ramtab_event_trigger);
CRV_PG_END

namespace ramtab {

bool is_ramtab_table(Oid relid) {
    if (get_rel_relkind(relid) != RELKIND_FOREIGN_TABLE)
        return false;
    ForeignTable *ft = GetForeignTable(relid);
    ForeignServer *srv = GetForeignServer(ft->serverid);
    ForeignDataWrapper *fdw = GetForeignDataWrapper(srv->fdwid);
    return strcmp(fdw->fdwname, "ramtab_fdw") == 0;
}

namespace {

ProcessUtility_hook_type prev_utility = nullptr;
object_access_hook_type prev_object_access = nullptr;

// The WAL record of a drop: a resource manager of our own stands in for the
// server's logical-message redo hook, which stock servers lack.
constexpr RmgrId kRamtabRmgrId = RM_EXPERIMENTAL_ID;
constexpr uint8 kXlogDropTable = 0x00;

struct DropRecord {
    uint32 database;
    uint32 relation;
};

// ------------------------------------------------------------------ drops

struct DropAction {
    UndoAction base;
    uint32 database;
    uint32 relation;
};

void drop_action_run(UndoAction *a, uint64_t, uint64_t csn) {
    auto *da = reinterpret_cast<DropAction *>(a);
    if (csn == CSN_ABORTED)
        return;
    descr_shared_delete(da->database, da->relation);
    DropRecord rec{da->database, da->relation};
    XLogBeginInsert();
    XLogRegisterData(reinterpret_cast<char *>(&rec), sizeof rec);
    // Written after the commit record, which flushed everything before it:
    // without a flush of its own the record could wait in the WAL buffers,
    // and standbys would keep the table's pages until more WAL comes.
    XLogFlush(XLogInsert(kRamtabRmgrId, kXlogDropTable));
}

void push_drop(const DescrEntry &e) {
    Backend &b = engine_backend();
    for (uint32 i = 0; i < e.nindices && i < uint32(kMaxIndices); i++)
        btree_drop(b, e.trees[i].root, e.trees[i].meta);
    auto *da = static_cast<DropAction *>(b.alloc_action(sizeof(DropAction)));
    da->base.callback = drop_action_run;
    da->database = e.database;
    da->relation = e.relation;
    b.push_action(&da->base);
}

void drop_database_tables(Oid database) {
    uint32 start[2] = {database, 0};
    auto *it = static_cast<BtreeIterator *>(palloc(sizeof(BtreeIterator)));
    Backend &b = engine_backend();
    btree_iterator_open(b, *it, descr_tree(), start, KeyStored, 0);
    while (const char *t = btree_iterate(b, *it)) {
        DescrEntry e;
        memcpy(&e, t, sizeof e);
        if (e.database != database)
            break;
        push_drop(e);
    }
    pfree(it);
}

void ramtab_object_access(ObjectAccessType access, Oid class_id, Oid object_id, int sub_id,
                          void *arg) {
    if (access == OAT_DROP && engine.attached) {
        if (class_id == RelationRelationId && sub_id == 0) {
            DescrEntry e;
            if (descr_shared_lookup(MyDatabaseId, object_id, &e)) {
                push_drop(e);
            } else if (is_ramtab_table(object_id)) {
                // Never used here, but perhaps on a standby, which made its
                // own trees: the WAL record must still tell it.
                e = DescrEntry{};
                e.database = MyDatabaseId;
                e.relation = object_id;
                push_drop(e);
            }
        } else if (class_id == DatabaseRelationId) {
            drop_database_tables(object_id);
        }
    }
    if (prev_object_access)
        prev_object_access(access, class_id, object_id, sub_id, arg);
}

void ramtab_rmgr_redo(XLogReaderState *record) {
    uint8 info = XLogRecGetInfo(record) & ~XLR_INFO_MASK;
    if (info != kXlogDropTable || !engine.attached)
        return;
    DropRecord rec;
    memcpy(&rec, XLogRecGetData(record), sizeof rec);
    DescrEntry e;
    if (!descr_shared_lookup(rec.database, rec.relation, &e))
        return;
    for (uint32 i = 0; i < e.nindices && i < uint32(kMaxIndices); i++)
        btree_free_now(engine_backend(), e.trees[i].root, e.trees[i].meta);
    descr_shared_delete(rec.database, rec.relation);
}

void ramtab_rmgr_desc(StringInfo buf, XLogReaderState *record) {
    DropRecord rec;
    memcpy(&rec, XLogRecGetData(record), sizeof rec);
    appendStringInfo(buf, "drop table %u/%u", rec.database, rec.relation);
}

const char *ramtab_rmgr_identify(uint8 info) {
    return (info & ~XLR_INFO_MASK) == kXlogDropTable ? "ramtab_drop_table" : nullptr;
}

const RmgrData ramtab_rmgr = {
    .rm_name = "ramtab",
    .rm_redo = ramtab_rmgr_redo,
    .rm_desc = ramtab_rmgr_desc,
    .rm_identify = ramtab_rmgr_identify,
    .rm_startup = nullptr,
    .rm_cleanup = nullptr,
    .rm_mask = nullptr,
    .rm_decode = nullptr,
};

// ---------------------------------------------------------------- utility

void check_create(CreateForeignTableStmt *stmt, const char *query) {
    if (strcmp(stmt->servername, "ramtab") != 0)
        return;
    if (stmt->base.inhRelations != NIL || stmt->base.partbound)
        return;  // inherited columns are checked at the table's first use
    List *stmts =
        transformCreateStmt(static_cast<CreateStmt *>(copyObjectImpl(&stmt->base)), query);
    ListCell *lc;
    foreach (lc, stmts) {
        Node *n = static_cast<Node *>(lfirst(lc));
        if (!IsA(n, CreateForeignTableStmt) && !IsA(n, CreateStmt))
            continue;
        CreateStmt *cs = reinterpret_cast<CreateStmt *>(n);
        TupleDesc desc = BuildDescForRelation(cs->tableElts);
        auto *d = static_cast<TableDescr *>(palloc0(sizeof(TableDescr)));
        descr_fill_indices(d, desc, indices_option_of(stmt->options), false);
    }
}

IndexField *key_field(TableDescr *d, AttrNumber attnum, bool unique_only) {
    for (int i = 0; i < d->nindices; i++) {
        if (unique_only && !d->indices[i].unique)
            continue;
        for (int j = 0; j < d->indices[i].nfields; j++)
            if (d->indices[i].fields[j].attnum == attnum)
                return &d->indices[i].fields[j];
    }
    return nullptr;
}

// Whether a key field keeps its order when its column becomes newtype: the
// key the descriptor will be built with afterwards must use the same
// operator family and input type, or the stored tree no longer matches the
// comparisons made on it (int to oid is binary-coercible yet orders
// differently).
bool key_order_kept(Oid relid, Relation rel, const IndexField &f, Oid newtype, Oid newcoll) {
    TupleDesc desc = CreateTupleDescCopyConstr(RelationGetDescr(rel));
    Form_pg_attribute a = TupleDescAttr(desc, f.attnum - 1);
    a->atttypid = newtype;
    a->attcollation = newcoll;
    auto *after = static_cast<TableDescr *>(palloc0(sizeof(TableDescr)));
    descr_fill_indices(after, desc, indices_option_of(GetForeignTable(relid)->options), false);
    IndexField *g = key_field(after, f.attnum, false);
    return g && g->opfamily == f.opfamily && g->opcintype == f.opcintype;
}

// Whether DROP COLUMN on the parent drops this table's column too.
bool dropped_with_parent(Oid relid, AttrNumber attnum) {
    HeapTuple tup = SearchSysCache2(ATTNUM, ObjectIdGetDatum(relid), Int16GetDatum(attnum));
    if (!HeapTupleIsValid(tup))
        return false;
    auto *a = reinterpret_cast<Form_pg_attribute>(GETSTRUCT(tup));
    bool dropped = !a->attislocal && a->attinhcount == 1;
    ReleaseSysCache(tup);
    return dropped;
}

// through_parent: the commands were given on a parent and reach this table
// by recursion, which changes a column's type and nullability everywhere but
// drops only a column the table inherited and did not define itself, and
// never passes OPTIONS on.
// The descriptor a DDL check compares with, built without touching shared
// memory when the table was never used.
TableDescr *descr_for_check(Oid relid, Relation rel) {
    DescrEntry shared;
    if (descr_shared_lookup(MyDatabaseId, relid, &shared))
        return rmxFetchDescrForOidWithShared(relid, &shared);
    auto *d = static_cast<TableDescr *>(palloc0(sizeof(TableDescr)));
    descr_fill_indices(d, RelationGetDescr(rel), indices_option_of(GetForeignTable(relid)->options),
                       false);
    return d;
}

void validate_fdw_alter_table_commands(Oid relid, List *cmds, Relation rel, bool through_parent) {
    TableDescr *d = descr_for_check(relid, rel);
    const char *table = RelationGetRelationName(rel);
    ListCell *lc;
    foreach (lc, cmds) {
        AlterTableCmd *cmd = static_cast<AlterTableCmd *>(lfirst(lc));
        AttrNumber attnum = cmd->name ? get_attnum(relid, cmd->name) : InvalidAttrNumber;
        switch (cmd->subtype) {
        case AT_AlterColumnType: {
            ColumnDef *def = reinterpret_cast<ColumnDef *>(cmd->def);
            Oid oldtype = get_atttype(relid, attnum);
            Oid newtype;
            int32 typmod;
            typenameTypeIdAndMod(nullptr, def->typeName, &newtype, &typmod);
            if (!IsBinaryCoercible(oldtype, newtype))
                ereport(
                    ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("could not change column %s on in-memory table `%s` from type "
                            "`%s` to `%s` ",
                            cmd->name, table, format_type_be(oldtype), format_type_be(newtype))));
            check_type_change_against_rows(relid, cmd->name, newtype, typmod,
                                           def->raw_default != nullptr);
            IndexField *f = key_field(d, attnum, false);
            Oid newcoll = def->collClause ? get_collation_oid(def->collClause->collname, false)
                                          : get_typcollation(newtype);
            if (f && !key_order_kept(relid, rel, *f, newtype, newcoll))
                ereport(
                    ERROR,
                    (errmsg("could not change column %s on in-memory table `%s` from type `%s` "
                            "to `%s` ",
                            cmd->name, table, format_type_be(oldtype), format_type_be(newtype)),
                     errdetail("The column is a key column and the new type orders differently.")));
            if (f && !f->explicit_collation) {
                if (def->collClause) {
                    if (newcoll != f->collation)
                        elog(ERROR,
                             "Could not change collation on column `%s` on in-memory table `%s` "
                             "cause it is used in unique index definition",
                             cmd->name, table);
                } else if (OidIsValid(f->collation) && f->collation != DEFAULT_COLLATION_OID &&
                           get_typcollation(newtype) != f->collation) {
                    elog(ERROR,
                         "Could not drop collation on column `%s` on in-memory table `%s` cause "
                         "it is used in unique index definition",
                         cmd->name, table);
                }
            }
            break;
        }
        case AT_DropNotNull:
            if (key_field(d, attnum, true))
                elog(ERROR,
                     "Could not drop NOT NULL constraint on column `%s` on in-memory table `%s` "
                     "cause it is used in unique index definition",
                     cmd->name, table);
            break;
        case AT_DropColumn:
            if (through_parent && !dropped_with_parent(relid, attnum))
                break;
            if (key_field(d, attnum, false))
                elog(ERROR,
                     "Could not drop column `%s` on in-memory table `%s` cause it is used in "
                     "index definition",
                     cmd->name, table);
            break;
        case AT_GenericOptions: {
            if (through_parent)
                break;
            ListCell *oc;
            foreach (oc, reinterpret_cast<List *>(cmd->def)) {
                DefElem *opt = static_cast<DefElem *>(lfirst(oc));
                if (pg_strcasecmp(opt->defname, "indices") == 0)
                    elog(ERROR, "Sorry, changing indices on in-memory table `%s` is forbidden",
                         table);
            }
            break;
        }
        default: break;
        }
    }
}

// The tables an ALTER of the relation reaches, locked as the server locks
// them right after; NIL when the current role may not alter it (rights
// before locks: the server refuses it without waiting).  A command that
// recurses, on a parent (without ONLY), reaches every partition and
// inheritor.
List *tables_reached(RangeVar *relation, bool recurses) {
    Oid relid = RangeVarGetRelid(relation, NoLock, true);
    if (!OidIsValid(relid) || !object_ownercheck(RelationRelationId, relid, GetUserId()))
        return NIL;
    if (!(recurses && relation->inh) && !is_ramtab_table(relid))
        return NIL;
    LockRelationOid(relid, AccessExclusiveLock);
    return recurses && relation->inh ? find_all_inheritors(relid, AccessExclusiveLock, nullptr)
                                     : list_make1_oid(relid);
}

// Whether the subcommands include one that the server repeats in the
// inheritors and that the key checks look at.
bool reaches_inheritors(List *cmds) {
    ListCell *lc;
    foreach (lc, cmds) {
        AlterTableType t = static_cast<AlterTableCmd *>(lfirst(lc))->subtype;
        if (t == AT_AlterColumnType || t == AT_DropNotNull || t == AT_DropColumn)
            return true;
    }
    return false;
}

void check_alter(AlterTableStmt *stmt) {
    if (AlterTableGetLockLevel(stmt->cmds) != AccessExclusiveLock)
        return;
    List *rels = tables_reached(stmt->relation, reaches_inheritors(stmt->cmds));
    ListCell *lc;
    foreach (lc, rels) {
        Oid child = lfirst_oid(lc);
        if (!is_ramtab_table(child))
            continue;
        Relation rel = relation_open(child, NoLock);
        validate_fdw_alter_table_commands(child, stmt->cmds, rel, child != linitial_oid(rels));
        relation_close(rel, NoLock);
    }
}

// The option "indices" names the key columns: a renamed one would no longer
// be found and the table could not be used.
void check_rename(RenameStmt *stmt) {
    if (stmt->renameType != OBJECT_COLUMN || !stmt->relation)
        return;
    List *rels = tables_reached(stmt->relation, true);
    ListCell *lc;
    foreach (lc, rels) {
        Oid child = lfirst_oid(lc);
        if (!is_ramtab_table(child) || indices_option_of(GetForeignTable(child)->options) == NIL)
            continue;
        AttrNumber attnum = get_attnum(child, stmt->subname);
        if (attnum == InvalidAttrNumber)
            continue;
        Relation rel = relation_open(child, NoLock);
        if (key_field(descr_for_check(child, rel), attnum, false))
            elog(ERROR,
                 "Could not rename column `%s` on in-memory table `%s` cause it is used in index "
                 "definition",
                 stmt->subname, RelationGetRelationName(rel));
        relation_close(rel, NoLock);
    }
}

// The key's collations and operator classes, which the option "indices"
// names only by text: a dependency makes the server refuse to drop one
// (or drop the table with it, with CASCADE) instead of leaving a table whose
// key can no longer be compared, or is compared in another order.
void record_key_dependencies(CreateForeignTableStmt *stmt) {
    CommandCounterIncrement();
    Oid nsp = RangeVarGetCreationNamespace(stmt->base.relation);
    Oid relid = get_relname_relid(stmt->base.relation->relname, nsp);
    if (!OidIsValid(relid) || !is_ramtab_table(relid))
        return;
    Relation rel = relation_open(relid, NoLock);
    auto *d = static_cast<TableDescr *>(palloc0(sizeof(TableDescr)));
    descr_fill_indices(d, RelationGetDescr(rel), indices_option_of(GetForeignTable(relid)->options),
                       false);
    ObjectAddress table{RelationRelationId, relid, 0};
    for (int i = 0; i < d->nindices; i++)
        for (int j = 0; j < d->indices[i].nfields; j++) {
            const IndexField &f = d->indices[i].fields[j];
            ObjectAddress opclass{OperatorClassRelationId, f.opclass, 0};
            recordDependencyOn(&table, &opclass, DEPENDENCY_NORMAL);
            if (OidIsValid(f.collation)) {
                ObjectAddress coll{CollationRelationId, f.collation, 0};
                recordDependencyOn(&table, &coll, DEPENDENCY_NORMAL);
            }
        }
    relation_close(rel, NoLock);
}

void ramtab_process_utility(PlannedStmt *pstmt, const char *query, bool read_only,
                            ProcessUtilityContext context, ParamListInfo params,
                            QueryEnvironment *env, DestReceiver *dest, QueryCompletion *qc) {
    Node *n = pstmt->utilityStmt;
    // A DO block or CALL may sleep or wait before its first query runs.
    snapshot_csn_note_xact_snapshot();
    List *columns_before = NIL;
    bool alter = IsA(n, AlterTableStmt) &&
                 (reinterpret_cast<AlterTableStmt *>(n)->objtype == OBJECT_FOREIGN_TABLE ||
                  reinterpret_cast<AlterTableStmt *>(n)->objtype == OBJECT_TABLE);
    if (engine.attached) {
        if (IsA(n, CreateForeignTableStmt)) {
            check_create(reinterpret_cast<CreateForeignTableStmt *>(n), query);
        } else if (alter) {
            // ALTER TABLE names foreign tables too, and their parents.
            check_alter(reinterpret_cast<AlterTableStmt *>(n));
            columns_before = columns_before_alter(reinterpret_cast<AlterTableStmt *>(n));
        } else if (IsA(n, RenameStmt)) {
            check_rename(reinterpret_cast<RenameStmt *>(n));
        }
    }
    crv::host::run_previous_utility(prev_utility, pstmt, query, read_only, context, params, env,
                                    dest, qc);
    if (engine.attached && IsA(n, CreateForeignTableStmt))
        record_key_dependencies(reinterpret_cast<CreateForeignTableStmt *>(n));
    if (engine.attached && alter)
        check_altered_rows(reinterpret_cast<AlterTableStmt *>(n), columns_before);
    if (engine.attached && IsA(n, AlterDomainStmt))
        check_domain_rows(reinterpret_cast<AlterDomainStmt *>(n));
}

// ------------------------------------------------------------------- dumps

class StringOut final : public TextOut {
public:
    explicit StringOut(StringInfo s) : s_(s) {}
    void append(const char *fmt, ...) override {
        for (;;) {
            va_list args;
            va_start(args, fmt);
            int needed = appendStringInfoVA(s_, fmt, args);
            va_end(args);
            if (needed == 0)
                break;
            enlargeStringInfo(s_, needed);
        }
    }

private:
    StringInfo s_;
};

void print_key(const Btree *t, const char *data, TextOut &out, void *) {
    const auto *ix = static_cast<const IndexDescr *>(t->owner);
    StringInfoData s;
    initStringInfo(&s);
    print_tuple_values(&s, ix->keydesc, data, nullptr, 0);
    out.append("%s", s.data);
}

void print_row(const Btree *t, const char *data, TextOut &out, void *) {
    const auto *ix = static_cast<const IndexDescr *>(t->owner);
    StringInfoData s;
    initStringInfo(&s);
    print_tuple_values(&s, ix->table->tupdesc, data, nullptr, 0);
    out.append("%s", s.data);
}

void print_descr_key(const Btree *, const char *data, TextOut &out, void *) {
    const uint32 *k = reinterpret_cast<const uint32 *>(data);
    out.append("(%u, %u)", k[0], k[1]);
}

void print_descr_entry(const Btree *, const char *data, TextOut &out, void *) {
    const auto *e = reinterpret_cast<const DescrEntry *>(data);
    out.append("(%u, %u, %u, %u)", e->database, e->relation, e->trees[0].root, e->trees[0].meta);
}

}  // namespace

void install_table_hooks() {
    prev_utility = ProcessUtility_hook;
    ProcessUtility_hook = ramtab_process_utility;
    prev_object_access = object_access_hook;
    object_access_hook = ramtab_object_access;
    RegisterCustomRmgr(kRamtabRmgrId, &ramtab_rmgr);
}

}  // namespace ramtab

using namespace ramtab;

Datum ramtab_fdw_structure(PG_FUNCTION_ARGS) {
    ramtab_check_shmem();
    Oid relid = PG_GETARG_OID(0);
    Relation rel = relation_open(relid, AccessShareLock);
    if (!is_ramtab_table(relid))
        ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                        errmsg("\"%s\" is not an in-memory table", RelationGetRelationName(rel))));
    TableDescr *d = descr_for_relation(relid);
    StringInfoData s;
    initStringInfo(&s);
    StringOut out(&s);
    btree_dump(engine_backend(), &d->indices[0].tree, print_key, print_row, nullptr, out);
    relation_close(rel, AccessShareLock);
    PG_RETURN_TEXT_P(cstring_to_text(s.data));
}

Datum ramtab_fdw_descr_structure(PG_FUNCTION_ARGS) {
    ramtab_check_shmem();
    StringInfoData s;
    initStringInfo(&s);
    StringOut out(&s);
    btree_dump(engine_backend(), descr_tree(), print_descr_key, print_descr_entry, nullptr, out);
    PG_RETURN_TEXT_P(cstring_to_text(s.data));
}

Datum ramtab_event_trigger(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    PG_RETURN_NULL();
}
