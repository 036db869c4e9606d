// Columns and constraints that sharded and global tables accept: nothing a
// group could compute differently (identity, generated columns), and
// foreign keys only where the referenced row is on the same group as the
// referencing one — a global table is on every group, a colocated sharded
// table is partitioned alike when the key starts with the distribution
// columns.
#include "quillet.hpp"
#include "ddl/statement_handlers.hpp"
#include "ddl/create_table.hpp"
#include "catalog/meta.hpp"

// Accepts a column or constraint by returning and refuses it by raising an error; the statement
// itself is never altered. QletCheckColumnDef and QletCheckTableConstraint sort by constraint type
// and hand foreign keys to CheckForeignKeyConstraint. That function resolves the referenced table
// and applies either a rule on the referential actions or a rule on the leading key columns. The
// name lists for the second rule come from the statement, from the distributed_by text or from the
// catalogs. CheckLocalTableColumnConstraint is the separate, smaller check for plain tables.
CRV_PG_BEGIN
#include "access/relation.h"
#include "catalog/index.h"
#include "catalog/namespace.h"
#include "catalog/pg_index.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "utils/varlena.h"
#include "utils/syscache.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/partcache.h"
#include "utils/rel.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// PostgreSQL's last attribute-constraint type.
constexpr int kLastConstrType = CONSTR_ATTR_IMMEDIATE;

[[noreturn]] void unsupported_type(int contype) {
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("unsupported constraint type %d for sharded or global table", contype)));
    // ereport at ERROR level does not return; this tells the compiler so, which the noreturn
    // attribute requires.
    pg_unreachable();
}

// SET NULL and SET DEFAULT fail on both sides, and CASCADE passes for deletes only. ON DELETE
// CASCADE with ON UPDATE NO ACTION is accepted, while ON UPDATE CASCADE is refused whatever the
// delete action is.
bool actions_allowed(const Constraint *constraint) {
    char upd = constraint->fk_upd_action;
    char del = constraint->fk_del_action;
    return (upd == FKCONSTR_ACTION_NOACTION || upd == FKCONSTR_ACTION_RESTRICT) &&
           (del == FKCONSTR_ACTION_NOACTION || del == FKCONSTR_ACTION_RESTRICT ||
            del == FKCONSTR_ACTION_CASCADE);
}

void require_allowed_actions(const Constraint *constraint) {
    if (!actions_allowed(constraint))
        RefuseStatement(
            "only NO ACTION, RESTRICT and ON DELETE CASCADE constraints referencing global "
            "tables are supported");
}

// Only the list is new: its cells point at the strings inside the parse tree, so they must not be
// freed or changed through it.
List *string_names(List *strings) {
    List *names = NIL;
    ListCell *cell;
    foreach (cell, strings)
        names = lappend(names, strVal(lfirst(cell)));
    return names;
}

// The constraint's referencing columns, else the one column it stands on.
List *referencing_names(Constraint *constraint, const char *colname) {
    // A foreign key written on a column may carry no column list, and then the column's own name
    // stands in. If there is no name either, the result is NIL, which the length comparison in
    // check_key_prefix refuses because the referenced list is never empty.
    if (constraint->fk_attrs != NIL)
        return string_names(constraint->fk_attrs);
    return colname != nullptr ? list_make1(const_cast<char *>(colname)) : NIL;
}

// The index must lie within the list, so callers compare lengths first. The comparison is exact,
// as both names have already been through identifier folding.
bool names_equal(List *names, int i, const char *name) {
    return strcmp(static_cast<char *>(list_nth(names, i)), name) == 0;
}

[[noreturn]] void must_start_with_distribution() {
    RefuseStatement("foreign key should start with \"distributed_by\" columns");
}

// A foreign key keeps its rows together when both column lists start with
// the distribution columns: the referencing side with this table's, the
// referenced side with `referenced_key`.
void check_key_prefix(List *referencing, List *referenced, List *distribution, List *referenced_key,
                      const char *count_message) {
    // Equal lengths are settled first because the loop below indexes both lists with one counter.
    // The next test then guarantees that this counter stays inside them.
    if (list_length(referencing) != list_length(referenced))
        ereport(ERROR, (errcode(ERRCODE_INVALID_FOREIGN_KEY), errmsg("%s", count_message)));
    if (list_length(referencing) < list_length(distribution))
        must_start_with_distribution();
    // Position matters, not just membership. With distribution (a, b) and referenced key (x, y), a
    // foreign key (a, b, c) to (x, y, z) passes, while (b, a) to (y, x) is refused although the
    // same columns are paired. The bound on referenced_key is tested before list_nth reads it.
    for (int i = 0; i < list_length(distribution); i++)
        if (!names_equal(referencing, i, static_cast<char *>(list_nth(distribution, i))) ||
            i >= list_length(referenced_key) ||
            !names_equal(referenced, i, static_cast<char *>(list_nth(referenced_key, i))))
            must_start_with_distribution();
}

// A foreign key without referenced columns means the primary key. That lookup raises an error when
// there is none to find, so with an invalid keyrelid the columns have to be written out.
List *referenced_names(Constraint *constraint, Oid keyrelid) {
    return constraint->pk_attrs != NIL ? string_names(constraint->pk_attrs)
                                       : get_primary_key_colnames(keyrelid);
}

void check_constraint_key(Oid relid, const char *colname, Oid keyrelid, Constraint *constraint,
                          const char *distributed_by) {
    // In a self-reference both sides belong to one table, so the same list is used for both. With
    // distributed_by 'id', (id, parent) referencing (id, k) passes, but (parent) referencing (id)
    // is refused because the two rows could hash to different partitions.
    List *distribution = get_distributed_colnames(distributed_by, relid);
    check_key_prefix(referencing_names(constraint, colname), referenced_names(constraint, keyrelid),
                     distribution, distribution,
                     "the number of referencing and referenced columns for the foreign key does "
                     "not match");
}

// The referenced table is the one being created: same name and the same
// schema, or no schema while the creation schema is on the search path.
bool references_itself(const RangeVar *pktable, const char *schemaname, const char *relname) {
    if (strcmp(pktable->relname, relname) != 0)
        return false;
    if (pktable->schemaname != nullptr && schemaname != nullptr)
        return strcmp(pktable->schemaname, schemaname) == 0;
    // Two unqualified names are looked up the same way, so equal table names are enough.
    if (pktable->schemaname == nullptr && schemaname == nullptr)
        return true;
    const char *schema = pktable->schemaname != nullptr ? pktable->schemaname : schemaname;
    // Exactly one side names a schema here. When s.t is being created and the key references plain
    // t, they match if s exists and is on the search path. A schema that does not exist gives an
    // invalid OID and counts as no match.
    Oid nsp = get_namespace_oid(schema, true);
    return OidIsValid(nsp) && list_member_oid(fetch_search_path(false), nsp);
}

}  // namespace

List *get_partition_colnames(Oid relid) {
    if (!OidIsValid(relid) || get_rel_relkind(relid) != RELKIND_PARTITIONED_TABLE)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("cannot get partition column names of relation with OID %d", relid)));
    // The key belongs to the relation cache entry, so the names are collected before the relation
    // is closed.
    Relation rel = relation_open(relid, AccessShareLock);
    PartitionKey key = RelationGetPartitionKey(rel);
    List *names = NIL;
    // Attribute number 0 marks an expression in the partition key. It has no column name and is
    // left out, so the list can be shorter than the key.
    for (int i = 0; key != nullptr && i < key->partnatts; i++)
        if (key->partattrs[i] != 0)
            names = lappend(names, get_attname(relid, key->partattrs[i], false));
    relation_close(rel, AccessShareLock);
    return names;
}

List *get_primary_key_colnames(Oid relid) {
    List *names = NIL;
    // relation_open would raise its own error for an OID without a relation. Testing the kind
    // first sends that case, like a table without a primary key, to the single error at the end.
    if (OidIsValid(relid) && get_rel_relkind(relid) != '\0') {
        Relation rel = relation_open(relid, AccessShareLock);
        Oid index = RelationGetPrimaryKeyIndex(rel);
        relation_close(rel, AccessShareLock);
        HeapTuple tuple =
            OidIsValid(index) ? SearchSysCache1(INDEXRELID, ObjectIdGetDatum(index)) : nullptr;
        if (HeapTupleIsValid(tuple)) {
            // Key order: what a foreign key without columns refers to.
            auto *form = reinterpret_cast<Form_pg_index>(GETSTRUCT(tuple));
            // indnkeyatts leaves out INCLUDE columns: PRIMARY KEY (a, b) INCLUDE (c) gives a and
            // b. The form points into the cached tuple, so the tuple is released only after the
            // loop.
            for (int i = 0; i < form->indnkeyatts; i++)
                names = lappend(names, get_attname(relid, form->indkey.values[i], false));
            ReleaseSysCache(tuple);
        }
    }
    if (names == NIL)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot get primary key colnames of relation with OID %d", relid)));
    return names;
}

List *get_distributed_colnames(const char *distributed_by, Oid relid) {
    // Without the option text the table must already exist as a partitioned table, because its
    // partition key is then the only source for the distribution columns.
    if (distributed_by == nullptr)
        return get_partition_colnames(relid);
    List *names = NIL;
    // SplitIdentifierString writes into its input, hence the copy, and the returned names point
    // into that copy. Unquoted names are folded to lower case, so Id matches a column id.
    if (!SplitIdentifierString(pstrdup(distributed_by), ',', &names))
        RefuseStatement("property \"distributed_by\" should be a list of the table column names");
    return names;
}

void QletCheckColumnDef(ColumnDef *column, const char *schemaname, const char *relname, int relkind,
                        Oid colocated, const char *distributed_by) {
    ListCell *cell;
    foreach (cell, column->constraints) {
        auto *constraint = lfirst_node(Constraint, cell);
        switch (constraint->contype) {
        case CONSTR_IDENTITY:
            // RefuseStatement raises an error and does not return, so this case needs no break.
            RefuseStatement("identity columns are not supported on sharded or global tables");
        case CONSTR_GENERATED:
            RefuseStatement("generated columns are not supported on sharded or global tables");
        case CONSTR_FOREIGN:
            // Passing the column's name lets the check work on a key whose column list is still
            // empty.
            CheckForeignKeyConstraint(constraint, schemaname, relname, relkind, colocated,
                                      distributed_by, column->colname);
            break;
        default:
            // Remaining kinds, such as NOT NULL, DEFAULT and CHECK, pass untouched. Only a type
            // numbered beyond the last known one is refused.
            if (constraint->contype > kLastConstrType)
                unsupported_type(constraint->contype);
            break;
        }
    }
}

void QletCheckTableConstraint(Constraint *constraint, const char *schemaname, const char *relname,
                              int relkind, Oid colocated, const char *distributed_by) {
    switch (constraint->contype) {
    case CONSTR_CHECK:
    case CONSTR_PRIMARY:
    case CONSTR_UNIQUE:
    case CONSTR_EXCLUSION: return;
    case CONSTR_FOREIGN:
        CheckForeignKeyConstraint(constraint, schemaname, relname, relkind, colocated,
                                  distributed_by, nullptr);
        return;
    // Unlike the column check, this one lists what it accepts, so a constraint kind not named
    // above is an error.
    default: unsupported_type(constraint->contype);
    }
}

void CheckForeignKeyConstraint(Constraint *constraint, const char *schemaname, const char *relname,
                               int relkind, Oid colocated, const char *distributed_by,
                               const char *colname) {
    if (relkind != RELKIND_GLOBAL && relkind != RELKIND_SHARDED)
        QLET_FAILED("relkind == RELKIND_GLOBAL || relkind == RELKIND_SHARDED",
                    "foreign key check of a plain table");
    if (constraint->pktable == nullptr)
        ereport(ERROR, (errmsg("referenced table is not defined")));
    if (relname == nullptr)
        ereport(ERROR, (errmsg("cannot determine a table we are operating on")));

    // A missing table gives an invalid OID here instead of an error, and no lock is taken. The
    // tests that follow depend on their order: unresolved name, the table itself, a global table,
    // then a sharded one.
    Oid keyrelid = RangeVarGetRelid(constraint->pktable, NoLock, true);
    RangeVar *self = makeRangeVar(const_cast<char *>(schemaname), const_cast<char *>(relname), -1);
    Oid relid = RangeVarGetRelid(self, NoLock, true);
    bool sharded = relkind == RELKIND_SHARDED;

    if (!OidIsValid(keyrelid)) {
        if (sharded) {
            // A table that is being created cannot be found by name yet, so a self-reference is
            // recognised from the names. Any other unresolved name passes here without a verdict
            // on its columns.
            if (!OidIsValid(relid) && references_itself(constraint->pktable, schemaname, relname))
                check_constraint_key(relid, colname, InvalidOid, constraint, distributed_by);
        } else {
            require_allowed_actions(constraint);
        }
        return;
    }
    // keyrelid is valid at this point, so equality means the table already exists and refers to
    // itself.
    if (keyrelid == relid) {
        if (sharded)
            check_constraint_key(relid, colname, keyrelid, constraint, distributed_by);
        else
            require_allowed_actions(constraint);
        return;
    }
    // Which columns the key uses does not matter for a global table; only the actions are
    // restricted. This test comes before the next refusal because a global table may reference
    // another global one.
    if (IsGlobalRel(keyrelid)) {
        require_allowed_actions(constraint);
        return;
    }
    if (!sharded)
        RefuseStatement("foreign key constraints on global table should reference global table");
    // Three relations are enough: the referenced table is the colocate_with table, is colocated
    // with it, or is colocated with the table being checked.
    if (!IsShardedRel(keyrelid) ||
        (keyrelid != colocated && !AreRelsColocated(keyrelid, colocated) &&
         !AreRelsColocated(keyrelid, relid)))
        RefuseStatement(
            "foreign key constraints on sharded table should reference global or colocated "
            "sharded tables");

    // Each side is held against its own table's key, so names may differ. Orders distributed by
    // cust may reference customers (id) through (cust) when customers is partitioned by id.
    check_key_prefix(referencing_names(constraint, colname), referenced_names(constraint, keyrelid),
                     get_distributed_colnames(distributed_by, relid),
                     get_partition_colnames(keyrelid),
                     "number of referencing and referenced columns for foreign key disagree");
}

void CheckLocalTableColumnConstraint(Constraint *constraint) {
    if (constraint->contype != CONSTR_FOREIGN || constraint->pktable == nullptr)
        return;
    // A name that does not resolve passes, and so does a reference to a global table; only a
    // sharded target is refused.
    Oid keyrelid = RangeVarGetRelid(constraint->pktable, NoLock, true);
    if (OidIsValid(keyrelid) && IsShardedRel(keyrelid))
        ereport(ERROR, (errmsg("references from local to sharded tables are forbidden")));
}

}  // namespace quillet
