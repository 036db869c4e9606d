// CREATE TABLE ... (LIKE local_table) of a sharded or global table.  The
// local table does not exist on the other groups, so the statement is
// re-issued with an explicit column list.  Only what every group can rebuild
// exactly is accepted: base-type columns without defaults, identity,
// generation or special collation, and plain primary-key and unique keys.
#include "quillet.hpp"
#include "ddl/statement_handlers.hpp"
#include "ddl/create_table.hpp"

// Rebuilds a parsed CREATE TABLE as SQL text, with the source columns of each LIKE clause spelled
// out. DeparseCreateStmt walks the statement's elements in order and hands each to the helper for
// its kind; all of them append to one shared buffer, so separators and trailing spaces are part of
// their contract. Names and WITH options come from create_table_state, which must already describe
// this statement. Whatever cannot be carried over raises an error midway, so a caller never gets
// partial text; a source index that is merely not unique is skipped with a warning instead.
CRV_PG_BEGIN
#include "access/genam.h"
#include "access/relation.h"
#include "catalog/namespace.h"
#include "catalog/pg_collation.h"
#include "catalog/pg_index.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "parser/parse_type.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/syscache.h"
CRV_PG_END

namespace quillet {

namespace {

// The main message is the same for every refusal, so the hint is what tells the user which feature
// was hit. It goes through "%s", so a percent sign in it is not taken as a format.
[[noreturn]] void not_implemented(const char *hint) {
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("feature not yet implemented"),
                    errhint("%s", hint)));
    pg_unreachable();
}

// Domains, enums, composite and range types are refused here. Both ways a column can arrive, from
// the LIKE source and written out in the statement, go through this check before their type is
// printed.
void require_base_type(Oid type) {
    if (get_typtype(type) != TYPTYPE_BASE)
        RefuseStatement(
            "cannot use table with columns of non-base type in LIKE clause of CREATE TABLE");
}

// "(item, item) ": options as name=literal, names as identifiers, constants
// as written.
void list_to_string(StringInfo buf, List *items) {
    // For example, key columns a and b give "(a, b) ", and a fillfactor option of 70 gives
    // "(fillfactor='70') ". An empty list would give "() ", so callers test for NIL first.
    appendStringInfoChar(buf, '(');
    ListCell *cell;
    foreach (cell, items) {
        if (cell != list_head(items))
            appendStringInfoString(buf, ", ");
        Node *item = static_cast<Node *>(lfirst(cell));
        if (IsA(item, DefElem)) {
            auto *def = castNode(DefElem, item);
            appendStringInfo(buf, "%s=%s", quote_identifier(def->defname),
                             quote_literal_cstr(defGetString(def)));
        } else if (IsA(item, String)) {
            // quote_identifier adds quotes only where needed: id stays bare, while Order becomes
            // "Order" in double quotes and keeps its case.
            appendStringInfoString(buf, quote_identifier(strVal(item)));
        } else if (IsA(item, A_Const) && !castNode(A_Const, item)->isnull) {
            // The value node is embedded in A_Const rather than pointed to, so its address is
            // taken and its own tag decides the branch. A Float keeps its digits as text, so no
            // precision is lost. A NULL constant does not get here and ends in the error below.
            Node *value = reinterpret_cast<Node *>(&castNode(A_Const, item)->val);
            if (IsA(value, Integer))
                appendStringInfo(buf, "%d", intVal(value));
            else if (IsA(value, Float))
                appendStringInfoString(buf, castNode(Float, value)->fval);
            else if (IsA(value, String))
                appendStringInfoString(buf, strVal(value));
            else
                ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                                errmsg("type modifiers must be simple constants or identifiers")));
        } else {
            ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                            errmsg("type modifiers must be simple constants or identifiers")));
        }
    }
    appendStringInfoString(buf, ") ");
}

// Writes each usable key as ", PRIMARY KEY (...)" or ", UNIQUE (...)". The leading comma relies on
// the columns having been written before. The refusals apply to every valid index, unique or not:
// a partial plain index raises an error, not the warning at the end.
void append_like_indexes(StringInfo buf, Relation rel) {
    List *indexes = RelationGetIndexList(rel);
    ListCell *cell;
    foreach (cell, indexes) {
        Oid indexid = lfirst_oid(cell);
        HeapTuple tuple = SearchSysCache1(INDEXRELID, ObjectIdGetDatum(indexid));
        if (!HeapTupleIsValid(tuple))
            elog(ERROR, "cache lookup failed for index %u", indexid);
        auto *index = reinterpret_cast<Form_pg_index>(GETSTRUCT(tuple));
        // The index list can hold invalid indexes, such as one left by a failed CREATE INDEX
        // CONCURRENTLY. They enforce nothing reliable and are passed over; the cache entry must be
        // released before moving on.
        if (!index->indisvalid) {
            ReleaseSysCache(tuple);
            continue;
        }
        Relation irel = index_open(indexid, AccessShareLock);
        bool isnull;
        // These vectors lie behind the variable-length indkey, so they cannot be read through the
        // struct and are fetched as attributes. They point into the cached tuple, which therefore
        // stays pinned until the end of the iteration.
        Datum collations = SysCacheGetAttrNotNull(INDEXRELID, tuple, Anum_pg_index_indcollation);
        auto *collation = reinterpret_cast<oidvector *>(DatumGetPointer(collations));
        Datum classes = SysCacheGetAttrNotNull(INDEXRELID, tuple, Anum_pg_index_indclass);
        auto *opclass = reinterpret_cast<oidvector *>(DatumGetPointer(classes));
        // A refusal from here on leaves with the tuple pinned and the index open; the transaction
        // abort releases both.
        if (index->indisexclusion)
            not_implemented("Index for exclusion constraint is not supported.");
        if (index->indnullsnotdistinct)
            not_implemented("NULLS NOT DISTINCT index option is not supported.");
        for (int i = 0; i < index->indnkeyatts; i++) {
            AttrNumber attno = index->indkey.values[i];
            // Attribute numbers start at 1 and descriptor slots at 0, so attno 3 is slot 2. An
            // attno of 0 marks an expression, which has no column to compare with and is refused
            // further down.
            Oid attcoll = attno != 0 ? TupleDescAttr(RelationGetDescr(rel), attno - 1)->attcollation
                                     : InvalidOid;
            if (attno != 0 && collation->values[i] != attcoll)
                not_implemented("Index uses non-default collation.");
        }
        if (irel->rd_options != nullptr)
            not_implemented("Index options are not supported.");
        (void)SysCacheGetAttr(INDEXRELID, tuple, Anum_pg_index_indexprs, &isnull);
        if (!isnull)
            not_implemented("Index expressions are not supported.");
        (void)SysCacheGetAttr(INDEXRELID, tuple, Anum_pg_index_indpred, &isnull);
        if (!isnull)
            not_implemented("Partial indexes are not supported.");
        // This loop must stay after the expression check: it has no test for attno 0, which would
        // read slot -1.
        for (int i = 0; i < index->indnkeyatts; i++) {
            Oid type = TupleDescAttr(RelationGetDescr(rel), index->indkey.values[i] - 1)->atttypid;
            if (GetDefaultOpClass(type, irel->rd_rel->relam) != opclass->values[i])
                not_implemented("Index uses non-default opclass.");
        }
        // The test is on the index flags, so a bare unique index also comes out as a UNIQUE
        // constraint. A primary key index is flagged unique too, hence indisprimary picks the
        // keyword. Constraint names are not copied.
        if (index->indisprimary || index->indisunique) {
            appendStringInfoString(buf, index->indisprimary ? ", PRIMARY KEY " : ", UNIQUE ");
            appendStringInfoString(buf, " (");
            for (int i = 0; i < index->indnkeyatts; i++) {
                if (i > 0)
                    appendStringInfoString(buf, ", ");
                appendStringInfo(buf, " %s",
                                 quote_identifier(get_attname(RelationGetRelid(rel),
                                                              index->indkey.values[i], false)));
            }
            appendStringInfoChar(buf, ')');
        } else {
            ereport(WARNING,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("feature not yet implemented"),
                     errhint("Source table contains index that cannot be created: \"%s\".",
                             RelationGetRelationName(irel))));
        }
        index_close(irel, AccessShareLock);
        ReleaseSysCache(tuple);
    }
}

// Writes the source table's columns, and its keys under INCLUDING INDEXES, in place of the LIKE
// clause. An unknown table is an error already at the name lookup.
void append_like(StringInfo buf, TableLikeClause *like) {
    Oid relid = RangeVarGetRelid(like->relation, AccessShareLock, false);
    Relation rel = relation_open(relid, AccessShareLock);
    AclResult acl;
    // LIKE may also name a composite type, where the right that counts is USAGE on the type rather
    // than SELECT on a table.
    if (rel->rd_rel->relkind == RELKIND_COMPOSITE_TYPE)
        acl = object_aclcheck(TypeRelationId, rel->rd_rel->reltype, GetUserId(), ACL_USAGE);
    else
        acl = pg_class_aclcheck(relid, GetUserId(), ACL_SELECT);
    if (acl != ACLCHECK_OK)
        aclcheck_error(acl, get_relkind_objtype(rel->rd_rel->relkind),
                       RelationGetRelationName(rel));
    // Any bit besides INDEXES is refused. Plain LIKE has no bits set and passes; INCLUDING ALL
    // sets the others as well and fails.
    if ((like->options & ~CREATE_TABLE_LIKE_INDEXES) != 0)
        not_implemented(
            "Creation of global/distributed table like local table supports only "
            "INCLUDING INDEXES.");
    TupleDesc desc = RelationGetDescr(rel);
    bool first = true;
    for (int i = 0; i < desc->natts; i++) {
        Form_pg_attribute attr = TupleDescAttr(desc, i);
        // A dropped column keeps its slot in the descriptor but has no valid type any more, so it
        // must be skipped before the type check.
        if (attr->attisdropped)
            continue;
        require_base_type(attr->atttypid);
        if (attr->atthasdef || attr->attidentity != '\0' || attr->attgenerated != '\0' ||
            attr->attcollation != get_typcollation(attr->atttypid))
            RefuseStatement(
                "cannot use DEFAULT, IDENTITY and GENERATED in LIKE clause of CREATE TABLE");
        // The flag is used instead of i == 0 because leading columns may be dropped: with slot 0
        // dropped, slot 1 is the first one written and must get no comma.
        if (!first)
            appendStringInfoString(buf, ", ");
        first = false;
        appendStringInfo(buf, " %s ", quote_identifier(NameStr(attr->attname)));
        // The modifier is part of the type text: a varchar with atttypmod 24 is printed as
        // "character varying(20)", the stored value being the length plus 4.
        appendStringInfo(buf, "%s ", format_type_with_typemod(attr->atttypid, attr->atttypmod));
        if (attr->attnotnull)
            appendStringInfoString(buf, "NOT NULL ");
    }
    if (like->options & CREATE_TABLE_LIKE_INDEXES)
        append_like_indexes(buf, rel);
    // The lock was taken twice, by the name lookup and by relation_open. This gives back one hold;
    // the other keeps the source table from being dropped or altered until the transaction ends.
    relation_close(rel, AccessShareLock);
}

// Serves both table constraints and constraints attached to a column. The clauses must be appended
// in the order the grammar expects: NULLS NOT DISTINCT, columns, INCLUDE, WITH, tablespace, then
// deferral.
void DeparseRelationKeyConstraints(StringInfo buf, Constraint *constraint) {
    if (constraint->contype == CONSTR_EXCLUSION)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("unsupported constraint type"),
                 errhint("EXCLUDE constraints are not supported for INCLUDING INDEXES.")));
    if (constraint->contype != CONSTR_PRIMARY && constraint->contype != CONSTR_UNIQUE)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("unsupported constraint type"),
                 errhint("Creation of sharded/global table like local supports only "
                         "INCLUDING INDEXES, PRIMARY KEY and UNIQUE constraints.")));
    if (constraint->contype == CONSTR_PRIMARY) {
        appendStringInfoString(buf, " PRIMARY KEY ");
    } else {
        appendStringInfoString(buf, " UNIQUE ");
        if (constraint->nulls_not_distinct)
            appendStringInfoString(buf, "NULLS NOT DISTINCT ");
    }
    // A constraint attached to a column has no key list, so the bare keyword follows the column
    // definition; a table constraint lists its columns here.
    if (constraint->keys != NIL)
        list_to_string(buf, constraint->keys);
    if (constraint->including != NIL) {
        appendStringInfoString(buf, " INCLUDE ");
        list_to_string(buf, constraint->including);
    }
    if (constraint->options != NIL) {
        appendStringInfoString(buf, " WITH ");
        list_to_string(buf, constraint->options);
    }
    if (constraint->indexspace != nullptr)
        appendStringInfo(buf, " USING INDEX TABLESPACE %s ",
                         quote_identifier(constraint->indexspace));
    if (constraint->deferrable)
        appendStringInfoString(buf, "DEFERRABLE ");
    if (constraint->initdeferred)
        appendStringInfoString(buf, "INITIALLY DEFERRED ");
}

void append_table_constraint(StringInfo buf, Constraint *constraint) {
    if (constraint->conname != nullptr)
        appendStringInfo(buf, " CONSTRAINT %s ", quote_identifier(constraint->conname));
    DeparseRelationKeyConstraints(buf, constraint);
}

// Resolves the written type and prints it back under its canonical name, so int4 comes out as
// "integer". An unknown type raises an error in the lookup.
void append_column(StringInfo buf, ColumnDef *column) {
    Oid type;
    int32 typmod;
    typenameTypeIdAndMod(nullptr, column->typeName, &type, &typmod);
    require_base_type(type);
    if (column->collClause != nullptr || OidIsValid(column->collOid))
        RefuseStatement("cannot use COLLATE in LIKE clause of CREATE TABLE");
    appendStringInfo(buf, " %s ", quote_identifier(column->colname));
    appendStringInfo(buf, "%s ", format_type_with_typemod(type, typmod));
    if (column->storage_name != nullptr)
        appendStringInfo(buf, " STORAGE %s ", quote_identifier(column->storage_name));
    if (column->compression != nullptr)
        appendStringInfo(buf, " COMPRESSION %s ", quote_identifier(column->compression));
    // NOT NULL can arrive as a flag or as a constraint node; both are folded into one flag so that
    // it is written once. An explicit NULL is the default and is left out.
    bool not_null = column->is_not_null;
    List *keys = NIL;
    ListCell *cell;
    foreach (cell, column->constraints) {
        auto *constraint = lfirst_node(Constraint, cell);
        if (constraint->contype == CONSTR_NOTNULL)
            not_null = true;
        else if (constraint->contype != CONSTR_NULL)
            // Anything but a key is refused below: left out, a default or a
            // check would be lost without a word.
            keys = lappend(keys, constraint);
    }
    if (not_null)
        appendStringInfoString(buf, "NOT NULL ");
    foreach (cell, keys) {
        if (cell != list_head(keys))
            appendStringInfoString(buf, ", ");
        DeparseRelationKeyConstraints(buf, lfirst_node(Constraint, cell));
    }
}

}  // namespace

// Reads create_table_state as well as the statement, so the two must belong together. The returned
// string is allocated in the caller's current memory context.
char *DeparseCreateStmt(CreateStmt *stmt) {
    const CreateTableState &state = create_table_state;
    if (state.relkind == RELKIND_PLAIN || !state.is_like_local)
        QLET_FAILED("state.is_like_local", "deparser called for a table without a local LIKE");
    StringInfoData buf;
    initStringInfo(&buf);
    appendStringInfoString(&buf, "CREATE TABLE ");
    // Without a schema in the state the name is written unqualified, and search_path decides where
    // the table goes when the text is run.
    if (state.schemaname != nullptr)
        appendStringInfo(&buf, "%s.", quote_identifier(state.schemaname));
    appendStringInfo(&buf, "%s (", quote_identifier(state.relname));
    ListCell *cell;
    foreach (cell, stmt->tableElts) {
        if (cell != list_head(stmt->tableElts))
            appendStringInfoString(&buf, ", ");
        Node *element = static_cast<Node *>(lfirst(cell));
        if (IsA(element, TableLikeClause))
            append_like(&buf, castNode(TableLikeClause, element));
        else if (IsA(element, Constraint))
            append_table_constraint(&buf, castNode(Constraint, element));
        else if (IsA(element, ColumnDef))
            append_column(&buf, castNode(ColumnDef, element));
        else
            not_implemented(
                "Supported options: column definition, table like clause, "
                "constraints.");
    }
    appendStringInfoString(&buf, " ) ");
    // A global table is marked by a bare option and has no sharding options. A sharded one on id
    // with 24 parts starts as "WITH ( distributed_by='id', num_parts=24". Both branches leave the
    // parenthesis open, so that the table's other options can follow after a comma.
    if (state.relkind == RELKIND_GLOBAL) {
        appendStringInfoString(&buf, " WITH ( global");
    } else {
        appendStringInfo(&buf, " WITH ( distributed_by=%s, num_parts=%i",
                         quote_literal_cstr(state.distributed_by), state.num_parts);
        AppendShardingOptions(&buf, "%s=%s", false);
    }
    // The table's own options; dropped here, they would be lost unseen.
    if (state.other_options != nullptr && state.other_options[0] != '\0')
        appendStringInfo(&buf, ", %s", state.other_options);
    appendStringInfoString(&buf, " )");
    return buf.data;
}

}  // namespace quillet
