// CREATE TABLE of sharded and global tables.  The WITH options of the
// library turn a CREATE TABLE into a hash-partitioned parent (distributed_by)
// or a table kept on every group (global).  The statement text goes to every
// group unchanged; each group rebuilds the partition key from the options and
// strips them before the local execution, and only the coordinator then calls
// the extension script that places the partitions or records the global
// table.
#include "quillet.hpp"
#include "ddl/statement_handlers.hpp"
#include "ddl/create_table.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "seams.hpp"
#include "sequences/sequence_ddl.hpp"
#include "sql_runner/sql.hpp"

// Takes a CREATE TABLE through a chain of hooks that share one global, create_table_state. The
// prepare and post-analyze hooks fill it from the WITH options, the checks and broadcast hooks
// read it, and the pre-exec hook strips the options before the local execution. On the
// coordinator, the post-exec hook then turns it into a call of quillet.hash_shard_table or
// quillet.make_table_global. A LIKE of a local table leaves this path and is issued again from
// deparsed text. CREATE TABLE AS has one hook, which refuses the library's options.
CRV_PG_BEGIN
#include "access/relation.h"
#include "access/table.h"
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/miscnodes.h"
#include "parser/parse_type.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/partcache.h"
#include "utils/rel.h"
#include "utils/varlena.h"
#include "varatt.h"
CRV_PG_END

#include <cstring>
#include <utility>

namespace quillet {

// The hooks receive only the statement node, so what one of them finds out reaches the next
// through this object. Its strings do not outlive the transaction, and values left from one
// statement would be read as options of the next unless it is reset.
CreateTableState create_table_state;

namespace {

// fill_create_table_state compares against the same six names on its own. A new option has to be
// added in both places: this list alone decides what is kept out of the partitions' WITH clause
// and what CREATE TABLE AS refuses.
constexpr const char *kTableOptions[] = {"distributed_by", "global",       "num_parts",
                                         "colocate_with",  "partition_by", "partition_bounds"};

char *option_text(DefElem *def) {
    // The copy has to outlast the hook that makes it, because later hooks of the same statement
    // read it.
    return MemoryContextStrdup(CurTransactionContext, defGetString(def));
}

[[noreturn]] void not_a_column_list() {
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("property \"distributed_by\" should be a list of table column names")));
    pg_unreachable();
}

// Names of a comma-separated list, split by identifier rules; NIL when the
// text does not split.
List *split_names(const char *text) {
    List *names = NIL;
    // The split writes into its input, so it works on a copy, and the names point into that copy.
    // The text Id, "Name" gives id and Name. Callers treat NIL as a malformed property.
    if (!SplitIdentifierString(pstrdup(text), ',', &names))
        return NIL;
    return names;
}

// Types of every column called `name` that the new table will have: column
// definitions and non-dropped columns of LIKE tables, in element order.
List *column_types(CreateStmt *stmt, const char *name) {
    // The list may hold more than one entry when a name occurs both as a column and in a LIKE
    // table. Callers read an empty list as no such column, and check_partition_keys_equivalence
    // also compares counts.
    List *types = NIL;
    ListCell *cell;
    foreach (cell, stmt->tableElts) {
        Node *element = static_cast<Node *>(lfirst(cell));
        if (IsA(element, ColumnDef)) {
            auto *column = castNode(ColumnDef, element);
            if (strcmp(column->colname, name) == 0)
                types = lappend_oid(types, typenameTypeId(nullptr, column->typeName));
        } else if (IsA(element, TableLikeClause)) {
            auto *like = castNode(TableLikeClause, element);
            // This lock is held until the transaction ends: relation_close below gives back only
            // the one relation_open took. The source table therefore cannot be dropped between
            // this look and the execution. A source that does not exist adds no types.
            Oid relid = RangeVarGetRelid(like->relation, AccessShareLock, true);
            if (!OidIsValid(relid))
                continue;
            Relation rel = relation_open(relid, AccessShareLock);
            TupleDesc desc = RelationGetDescr(rel);
            for (int i = 0; i < desc->natts; i++) {
                Form_pg_attribute attr = TupleDescAttr(desc, i);
                // Dropped columns stay in the tuple descriptor, so they have to be filtered out
                // explicitly.
                if (!attr->attisdropped && strcmp(NameStr(attr->attname), name) == 0)
                    types = lappend_oid(types, attr->atttypid);
            }
            relation_close(rel, AccessShareLock);
        }
    }
    return types;
}

void transform_partition_by_clause(CreateStmt *stmt) {
    CreateTableState &state = create_table_state;
    // The caller makes sure that the option was given at all; this guards against a given but
    // empty text.
    if (state.partition_by[0] == '\0')
        QLET_FAILED("strlen(partition_by) > 0", "property \"partition_by\" is empty");
    List *names = split_names(state.partition_by);
    // The length is tested first, since linitial must not be applied to an empty list. Two names
    // are refused as well: the property takes a single column.
    if (list_length(names) != 1 || column_types(stmt, static_cast<char *>(linitial(names))) == NIL)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("property \"partition_by\" should be a table column name")));
    // The stored text becomes a ready SQL identifier: Created turns into created, and "Created"
    // keeps its quotes. The comparison with distributed_by in Qlet_create_table_check_supported
    // depends on this form.
    state.partition_by = MemoryContextStrdup(
        CurTransactionContext, quote_identifier(static_cast<char *>(linitial(names))));
}

// Every option that is not the library's, for the partitions' WITH clause.
char *other_options(CreateStmt *stmt) {
    StringInfoData buf;
    initStringInfo(&buf);
    ListCell *cell;
    // For distributed_by = 'id', fillfactor = 70 and a bare user_catalog_table, the result is
    // fillfactor=70,user_catalog_table='true'. When nothing is left the result is an empty string
    // and not null, so AppendShardingOptions still passes it on.
    foreach (cell, stmt->options) {
        auto *def = castNode(DefElem, lfirst(cell));
        if (IsQuilletTableOption(def->defname))
            continue;
        if (buf.len > 0)
            appendStringInfoChar(&buf, ',');
        if (def->defnamespace != nullptr)
            appendStringInfo(&buf, "%s.", quote_identifier(def->defnamespace));
        appendStringInfoString(&buf, quote_identifier(def->defname));
        appendStringInfoChar(&buf, '=');
        // An option without a value means true in a WITH clause, so the value is written out to
        // keep the name=value form.
        if (def->arg == nullptr)
            appendStringInfoString(&buf, "'true'");
        else if (IsA(def->arg, String))
            appendStringInfoString(&buf, quote_literal_cstr(strVal(def->arg)));
        else
            appendStringInfoString(&buf, defGetString(def));
    }
    return MemoryContextStrdup(CurTransactionContext, buf.data);
}

// One LIKE source that is neither sharded nor global is enough for true. Other groups need not
// have such a table, so the statement cannot be sent to them as written. An unresolved source does
// not count.
bool names_local_table(CreateStmt *stmt) {
    ListCell *cell;
    foreach (cell, stmt->tableElts) {
        Node *element = static_cast<Node *>(lfirst(cell));
        if (!IsA(element, TableLikeClause))
            continue;
        Oid relid =
            RangeVarGetRelid(castNode(TableLikeClause, element)->relation, AccessShareLock, true);
        if (OidIsValid(relid) && !IsShardedRel(relid) && !IsGlobalRel(relid))
            return true;
    }
    return false;
}

void set_distribution(CreateStmt *stmt, int relkind) {
    CreateTableState &state = create_table_state;
    // The order of the options does not matter: whichever of the two kinds comes second finds the
    // other one already set. Repeating the same kind passes this test.
    if (state.relkind != RELKIND_PLAIN && state.relkind != relkind)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("table \"%s\" cannot be both global and sharded",
                               stmt->relation->relname)));
    state.relkind = relkind;
    // A non-null relname also serves as the sign of a sharded or global table, which
    // Qlet_create_table_post_analyze tests. The schema stays null when the statement gives none.
    state.relname = MemoryContextStrdup(CurTransactionContext, stmt->relation->relname);
    if (stmt->relation->schemaname != nullptr)
        state.schemaname = MemoryContextStrdup(CurTransactionContext, stmt->relation->schemaname);
}

void fill_create_table_state(CreateStmt *stmt) {
    CreateTableState &state = create_table_state;
    ListCell *cell;
    foreach (cell, stmt->options) {
        auto *def = castNode(DefElem, lfirst(cell));
        // Options with a namespace, such as toast.autovacuum_enabled, are not the library's even
        // if the last part matches one of its names.
        if (def->defnamespace != nullptr)
            continue;
        const char *name = def->defname;
        if (pg_strcasecmp(name, "distributed_by") == 0) {
            set_distribution(stmt, RELKIND_SHARDED);
            state.distributed_by = option_text(def);
        } else if (pg_strcasecmp(name, "global") == 0) {
            // global = false leaves the table plain; Qlet_create_table_pre_exec later removes the
            // option.
            if (defGetBoolean(def))
                set_distribution(stmt, RELKIND_GLOBAL);
        } else if (pg_strcasecmp(name, "num_parts") == 0) {
            state.num_parts = defGetInt32(def);
        } else if (pg_strcasecmp(name, "colocate_with") == 0) {
            state.colocate_with = option_text(def);
        } else if (pg_strcasecmp(name, "partition_by") == 0) {
            state.partition_by = option_text(def);
        } else if (pg_strcasecmp(name, "partition_bounds") == 0) {
            state.partition_bounds = option_text(def);
        }
    }
    if (state.relkind == RELKIND_SHARDED) {
        // The bare num_parts on the right is the configured default, not the field of the state.
        // It also replaces a requested count below 1. With colocate_with the count is left open,
        // because Qlet_create_table_pre_exec takes it from the other table.
        if (state.colocate_with == nullptr && state.num_parts < 1)
            state.num_parts = num_parts;
        if (state.partition_by != nullptr)
            transform_partition_by_clause(stmt);
    }
    // Other library options stay in the state for a plain table, so that
    // Qlet_create_table_check_supported can refuse them.
    if (state.relkind == RELKIND_PLAIN)
        return;
    state.other_options = other_options(stmt);
    state.is_like_local = names_local_table(stmt);
    if (IsCoordinator()) {
        Oid nsp = RangeVarGetCreationNamespace(stmt->relation);
        // The lookup covers every kind of relation in the creation schema, so a view or an index
        // of that name counts too.
        if (OidIsValid(get_relname_relid(stmt->relation->relname, nsp))) {
            if (!stmt->if_not_exists)
                ereport(ERROR, (errcode(ERRCODE_DUPLICATE_TABLE),
                                errmsg("relation \"%s\" already exists", stmt->relation->relname)));
            // The reset also clears skip, so the flag must be set after it. It makes the table
            // plain as well, and Qlet_create_table_bcst_needed then answers false.
            Qlet_create_table_reset_state();
            state.skip = true;
            ereport(NOTICE,
                    (errcode(ERRCODE_DUPLICATE_TABLE),
                     errmsg("relation \"%s\" already exists, skipping", stmt->relation->relname)));
        }
    }
    // Every group creates the table: a group that already has one is an
    // inconsistency to report, not to skip over.
    stmt->if_not_exists = false;
}

Oid colocated_oid() {
    const char *name = create_table_state.colocate_with;
    // An invalid OID means only that the option was not given; a name that does not resolve raises
    // an error in get_relation_oid.
    return name != nullptr ? get_relation_oid(name) : InvalidOid;
}

void check_partition_keys_equivalence(CreateStmt *stmt) {
    CreateTableState &state = create_table_state;
    Oid colocated = get_relation_oid(state.colocate_with);
    // get_relation_oid accepts any kind of relation, so an ordinary table or a view has to be
    // refused before its partition key is read.
    if (get_rel_relkind(colocated) != RELKIND_PARTITIONED_TABLE)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("relation \"%s\" is not a sharded table", state.colocate_with)));
    List *names = split_names(state.distributed_by);
    if (names == NIL)
        not_a_column_list();
    List *types = NIL;
    ListCell *cell;
    foreach (cell, names)
        types = list_concat(types, column_types(stmt, static_cast<char *>(lfirst(cell))));
    // One type per name is expected. A missing column makes the list shorter, and a column that
    // occurs twice makes it longer.
    if (list_length(types) != list_length(names))
        not_a_column_list();

    Relation rel = relation_open(colocated, AccessShareLock);
    PartitionKey key = RelationGetPartitionKey(rel);
    // The count is compared first, which keeps list_nth_oid within the list in the loop below.
    bool same = key != nullptr && key->partnatts == list_length(types);
    // Types must match by position, while names are free. For a key (x int, y text), distribution
    // by (a int, b text) passes and by (b, a) does not. An int column does not match a bigint one
    // either. The key belongs to the relation cache, so this is done before the close.
    for (int i = 0; same && i < key->partnatts; i++)
        same = key->parttypid[i] == list_nth_oid(types, i);
    relation_close(rel, AccessShareLock);
    if (!same)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("partition key must be equivalent to the partition key of the "
                               "colocated_with table")));
}

void check_distributed_column(CreateStmt *stmt, const char *name) {
    List *types = stmt->tableElts != NIL ? column_types(stmt, name) : NIL;
    if (types == NIL)
        not_a_column_list();
    Oid type = linitial_oid(types);
    // refuse raises an error and does not come back, so each test below may rely on the ones
    // before it.
    auto refuse = [](const char *what) {
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("%s types are not allowed in \"distributed_by\" columns", what)));
    };
    // Domains, enums, composite types and ranges stop here.
    if (get_typtype(type) != TYPTYPE_BASE)
        refuse("non-base");
    // An array type such as int4[] is itself a base type and passes the test above, so it needs
    // one of its own.
    if (OidIsValid(get_element_type(type)))
        refuse("array");
    // Types created after initdb get OIDs from this limit upwards, and these can differ from one
    // group to another. Built-in types are the same everywhere: int4 is 23.
    if (type >= FirstNormalObjectId)
        refuse("non-builtin");
}

void create_partspec_for_sharded_table(CreateStmt *stmt) {
    // The statement's own partitioning would be overwritten below, so it is refused first. This
    // also ensures that a sharded table is never itself a partition.
    if (stmt->partspec != nullptr || stmt->partbound != nullptr)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot use PARTITION BY/OF and \"distributed_by\" property at the "
                               "same time"),
                        errhint("You should use these commands separately.")));
    List *names = split_names(create_table_state.distributed_by);
    if (names == NIL)
        not_a_column_list();
    PartitionSpec *partitioning = makeNode(PartitionSpec);
    partitioning->strategy = PARTITION_STRATEGY_HASH;
    partitioning->location = -1;
    ListCell *cell;
    // The order of the names becomes the order of the key columns, which colocation and foreign
    // key checks compare by position. Elements carry no operator class or collation, so the type's
    // defaults apply.
    foreach (cell, names) {
        const char *name = static_cast<char *>(lfirst(cell));
        check_distributed_column(stmt, name);
        PartitionElem *element = makeNode(PartitionElem);
        element->name = pstrdup(name);
        element->location = -1;
        partitioning->partParams = lappend(partitioning->partParams, element);
    }
    stmt->partspec = partitioning;
}

void check_partition_bounds(const char *bounds) {
    // With this context array_in reports bad input by returning false instead of raising its own
    // error. Malformed text and a wrong shape then share the message below.
    ErrorSaveContext escontext = {T_ErrorSaveContext, false, false, nullptr};
    // array_in keeps its cache in the call's FmgrInfo: it needs a real one.
    FmgrInfo flinfo;
    fmgr_info(F_ARRAY_IN, &flinfo);
    Datum array;
    bool parsed = InputFunctionCallSafe(&flinfo, const_cast<char *>(bounds), TEXTOID, -1,
                                        reinterpret_cast<Node *>(&escontext), &array);
    // The array is set only after a successful parse, so parsed is tested first.
    // '{{1,10},{10,20}}' has two dimensions and passes; '{1,10}' has one and is refused.
    if (!parsed || ARR_NDIM(DatumGetArrayTypeP(array)) != 2)
        ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                        errmsg("failed to parse property \"partition_bounds\""),
                        errhint("Property \"partition_bounds\" should be an array of two-valued "
                                "arrays - lower and upper bound for each partition.")));
}

bool is_temporary(CreateStmt *stmt) {
    // There are three ways to ask for a temporary table: the TEMP keyword, a schema starting with
    // pg_temp, and an unqualified name while the creation schema is the temporary one. Only the
    // last needs the namespace lookup.
    if (stmt->relation->relpersistence == RELPERSISTENCE_TEMP)
        return true;
    const char *schema = stmt->relation->schemaname;
    if (schema != nullptr && strncmp(schema, "pg_temp", 7) == 0)
        return true;
    return isTempNamespace(RangeVarGetCreationNamespace(stmt->relation));
}

bool is_partition_of_sharded(CreateStmt *stmt) {
    if (stmt->partbound == nullptr || stmt->inhRelations == NIL)
        return false;
    // A parent that does not exist gives false here instead of an error.
    Oid parent = RangeVarGetRelid(linitial_node(RangeVar, stmt->inhRelations), NoLock, true);
    return OidIsValid(parent) && IsShardedRel(parent);
}

char *qualified_name_literal(const CreateTableState &state) {
    // The name is quoted twice, first as an identifier and then as a string literal. Schema s and
    // table My give s."My" and then 's."My"', which can be placed into the script call as it is.
    // relname must be set.
    const char *name = state.schemaname != nullptr
                           ? quote_qualified_identifier(state.schemaname, state.relname)
                           : quote_identifier(state.relname);
    return quote_literal_cstr(name);
}

// The extension script's distribution of the new table, on this group,
// with schema sync off so that nothing it runs is broadcast again.
void run_distribution_script(const char *command) {
    EnterUtilityScript();
    Ex(nullptr, MyRgid, command, BCST_NO_SYNC_SCHEMA);
    LeaveUtilityScript();
}

}  // namespace

bool IsQuilletTableOption(const char *name) {
    for (const char *option : kTableOptions)
        if (pg_strcasecmp(name, option) == 0)
            return true;
    return false;
}

Oid get_relation_oid(const char *name) {
    ErrorSaveContext escontext = {T_ErrorSaveContext, false, false, nullptr};
    Datum relid;
    // Malformed and unknown names both come back as false and get one message. The text follows
    // regclass rules: it may be schema-qualified, and unquoted parts are folded to lower case.
    if (!DirectInputFunctionCallSafe(regclassin, const_cast<char *>(name), InvalidOid, -1,
                                     reinterpret_cast<Node *>(&escontext), &relid))
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation \"%s\" does not exist", name)));
    return DatumGetObjectId(relid);
}

void Qlet_create_table_reset_state() {
    CreateTableState &state = create_table_state;
    // The strings live in CurTransactionContext: once the statement's
    // transaction has ended they are gone already, so they are dropped, not
    // freed.
    for (char **text :
         {&state.relname, &state.schemaname, &state.distributed_by, &state.colocate_with,
          &state.other_options, &state.partition_by, &state.partition_bounds})
        *text = nullptr;
    // -1 stands for a count that was not given. Qlet_create_table_check_supported relies on it to
    // notice num_parts on a plain table.
    state.num_parts = -1;
    state.relkind = RELKIND_PLAIN;
    state.is_like_local = false;
    state.skip = false;
}

// The assignment is a format with two %s, for the name and the quoted value: "%s => %s" yields ,
// colocate_with => 'public.t'. Each entry begins with a comma, so the caller must already have
// written an argument.
void AppendShardingOptions(StringInfo buf, const char *assignment, bool with_options) {
    const CreateTableState &state = create_table_state;
    const std::pair<const char *, const char *> named[] = {
        {"colocate_with", state.colocate_with},
        {"with_options", with_options ? state.other_options : nullptr},
        {"partition_by", state.partition_by},
        {"partition_bounds", state.partition_bounds}};
    for (const auto &[name, value] : named) {
        // An option that was not given is left out of the call instead of being passed as NULL.
        if (value == nullptr)
            continue;
        appendStringInfoString(buf, ", ");
        appendStringInfo(buf, assignment, name, quote_literal_cstr(value));
    }
}

const char *Qlet_create_table_short_name(Node *) { return "CREATE TABLE"; }

void Qlet_create_table_prepare_state(Node *stmt) {
    // A state already marked to be skipped is kept. The reset would drop the mark, and filling
    // again could raise the notice a second time.
    if (create_table_state.skip)
        return;
    Qlet_create_table_reset_state();
    fill_create_table_state(castNode(CreateStmt, stmt));
}

void Qlet_create_table_post_analyze(Node *node) {
    auto *stmt = castNode(CreateStmt, node);
    CreateTableState &state = create_table_state;
    fill_create_table_state(stmt);
    if (state.skip)
        return;
    ListCell *cell;
    // Only set_distribution fills relname, so null here means that neither distributed_by nor a
    // true global was given.
    if (state.relname == nullptr) {
        // A plain table must not point at a sharded one.
        foreach (cell, stmt->tableElts) {
            Node *element = static_cast<Node *>(lfirst(cell));
            if (IsA(element, ColumnDef)) {
                ListCell *c;
                foreach (c, castNode(ColumnDef, element)->constraints)
                    CheckLocalTableColumnConstraint(lfirst_node(Constraint, c));
            } else if (IsA(element, Constraint)) {
                CheckLocalTableColumnConstraint(castNode(Constraint, element));
            }
        }
        return;
    }
    if (state.relkind == RELKIND_SHARDED && state.colocate_with != nullptr)
        check_partition_keys_equivalence(stmt);
    // PARTITION OF also fills inhRelations, but together with a bound, and is left to other
    // checks: create_partspec_for_sharded_table for sharded tables and
    // Qlet_create_table_check_supported for global ones.
    if (stmt->inhRelations != NIL && stmt->partbound == nullptr)
        RefuseStatement("global and sharded tables cannot inherit other tables");

    // Resolved once for all constraints. For a table without colocate_with it is invalid, and a
    // foreign key can then reach another sharded table only through colocation with the table
    // itself.
    Oid colocated = colocated_oid();
    auto check_constraint = [&](Node *element) {
        QletCheckTableConstraint(castNode(Constraint, element), state.schemaname, state.relname,
                                 state.relkind, colocated, state.distributed_by);
    };
    const char *creation_schema = get_namespace_name(RangeVarGetCreationNamespace(stmt->relation));
    foreach (cell, stmt->tableElts) {
        Node *element = static_cast<Node *>(lfirst(cell));
        if (IsA(element, ColumnDef)) {
            QletCheckColumnDef(castNode(ColumnDef, element), state.schemaname, state.relname,
                               state.relkind, colocated, state.distributed_by);
            // A LIKE of a local table is re-issued; that run takes the serials.
            if (!state.is_like_local)
                DetectSerialColumn(castNode(ColumnDef, element), creation_schema);
        } else if (IsA(element, Constraint))
            check_constraint(element);
    }
    // Table constraints can stand in this separate list as well as among the elements, so both are
    // checked.
    foreach (cell, stmt->constraints)
        check_constraint(static_cast<Node *>(lfirst(cell)));

    // The foreign key checks above work from the distributed_by text, so the partition key can be
    // attached after them. PostgreSQL then creates the table as a hash-partitioned parent.
    if (state.relkind == RELKIND_SHARDED)
        create_partspec_for_sharded_table(stmt);
    // Qlet_create_table_post_exec ends this on the coordinator and broadcasts
    // quillet.end_remote_ddl_processing() for the groups.
    SetRemoteDDLProcessing();
    ereport(DEBUG3,
            (errmsg("START_REMOTE_DDL_PROCESSING"), errhidestmt(true), errhidecontext(true)));
}

void Qlet_create_table_check_supported(Node *node) {
    auto *stmt = castNode(CreateStmt, node);
    const CreateTableState &state = create_table_state;
    if (state.skip)
        return;
    if (state.relkind == RELKIND_PLAIN) {
        // These options mean nothing without distributed_by or global: WITH (num_parts = 4) alone
        // is refused, not ignored.
        if (state.num_parts != -1 || state.partition_bounds != nullptr ||
            state.partition_by != nullptr || state.colocate_with != nullptr)
            RefuseStatement("cannot create local tables with extended properties");
        return;
    }
    quillet_restrict_remote_execution();
    if (!IsGlobalUser(GetUserNameFromId(GetUserId(), false)))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot CREATE global or sharded table by non-global user"),
                        errhint("Global users are the roles listed in quillet.users, on every "
                                "replication group; the groups themselves are listed in "
                                "quillet.repgroups, each with its foreign server.")));
    // The scripts that place partitions, keys and shipping triggers are
    // quillet's internals, kept from other roles: a global user who is not
    // a superuser is told so here, not by a failure inside them.
    if (!superuser())
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("only a superuser can create sharded or global tables"),
                        errhint("Create the table as a superuser, then give it to the global "
                                "user with ALTER TABLE ... OWNER TO.")));
    if (is_temporary(stmt))
        RefuseStatement("cannot create temporary sharded or global tables");
    // Bounds describe the second partitioning level, which exists only with partition_by.
    if (state.partition_bounds != nullptr && state.partition_by == nullptr)
        RefuseStatement(
            "cannot specify \"partition_bounds\" clause without \"partition_by\" clause");
    if (stmt->relation->relpersistence == RELPERSISTENCE_UNLOGGED)
        RefuseStatement("cannot create unlogged sharded or global tables");
    if (state.relkind == RELKIND_SHARDED) {
        int groups = GetRepgroupsCount();
        // With 3 groups a count of 2 is refused and 3 is accepted. A colocated table is exempt, as
        // its count comes from the table it follows.
        if (state.colocate_with == nullptr && state.num_parts > 0 && state.num_parts < groups)
            ereport(ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("cannot create sharded table with num_parts less than number of "
                            "replication groups"),
                     errdetail("There are %d replication groups in the cluster currently.", groups),
                     errhint("Consider rising global quillet.num_parts or specifying num_parts > "
                             "%d in the CREATE TABLE statement.",
                             groups)));
        // partition_by was already turned into a quoted identifier, so distributed_by is quoted
        // before the two are compared. With id in both properties the texts are equal and the
        // statement is refused.
        if (state.partition_by != nullptr &&
            pg_strcasecmp(state.partition_by, quote_identifier(state.distributed_by)) == 0)
            RefuseStatement("cannot use \"partition_by\" property for \"distributed_by\" table");
        if (state.partition_bounds != nullptr)
            check_partition_bounds(state.partition_bounds);
    } else {
        // The configured default is filled in for sharded tables only, so a positive count here
        // was written in the statement.
        if (state.num_parts > 0 || state.distributed_by != nullptr)
            RefuseStatement(
                "cannot use \"distributed_by\" or \"num_parts\" property for global table");
        if (stmt->partspec != nullptr || stmt->partbound != nullptr)
            RefuseStatement("cannot use PARTITION BY/OF for global table");
        if (state.colocate_with != nullptr)
            RefuseStatement("cannot use \"colocate_with\" property for global table");
        if (state.partition_by != nullptr)
            RefuseStatement("cannot use \"partition_by\" property for global table");
    }
}

bool Qlet_create_table_bcst_needed(Node *) {
    // A skipped statement has a plain state and needs no broadcast. A LIKE of a local table is not
    // sent from here either; Qlet_create_table_post_exec issues it again.
    return create_table_state.relkind != RELKIND_PLAIN && !create_table_state.is_like_local;
}

bool Qlet_create_table_bcst_allowed(Node *node) {
    if (create_table_state.is_like_local)
        return false;
    // Creating a partition of a sharded table concerns this group alone, so it is not sent to the
    // others.
    return !is_partition_of_sharded(castNode(CreateStmt, node));
}

bool Qlet_create_table_skip_exec(Node *) {
    // The local execution is left out in both cases: an existing table needs none, and a LIKE of a
    // local table is created by the statement that Qlet_create_table_post_exec issues.
    return create_table_state.is_like_local || create_table_state.skip;
}

void Qlet_create_table_pre_exec(Node *node) {
    auto *stmt = castNode(CreateStmt, node);
    CreateTableState &state = create_table_state;
    if (state.skip)
        return;
    if (state.relkind == RELKIND_PLAIN) {
        // "global = false" asks for a plain table; the option is the
        // library's, which the table itself would refuse.
        ListCell *cell;
        // foreach_delete_current keeps the loop valid while cells are removed, so every global
        // option is taken out.
        foreach (cell, stmt->options) {
            auto *def = castNode(DefElem, lfirst(cell));
            if (def->defnamespace == nullptr && pg_strcasecmp(def->defname, "global") == 0)
                stmt->options = foreach_delete_current(stmt->options, cell);
        }
        return;
    }
    const char *what = state.relkind == RELKIND_GLOBAL ? "global" : "distributed";
    if (!sync_schema)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("cannot create %s tables when \"quillet.sync_schema\" is \"off\"", what),
                 errhint("Set \"quillet.sync_schema\" to \"on\" before issuing this "
                         "command.")));
    // A global table keeps its other options, such as fillfactor, because it stores rows itself. A
    // sharded parent stores none, and PostgreSQL refuses storage parameters on a partitioned
    // table.
    if (state.relkind == RELKIND_GLOBAL) {
        ListCell *cell;
        foreach (cell, stmt->options) {
            auto *def = castNode(DefElem, lfirst(cell));
            if (def->defnamespace == nullptr && pg_strcasecmp(def->defname, "global") == 0) {
                stmt->options = foreach_delete_current(stmt->options, cell);
                break;
            }
        }
    } else {
        // The partitions get them through with_options.
        stmt->options = NIL;
    }
    // Only the coordinator takes the lock, under the schema the table will really be created in,
    // so an unqualified name and a qualified one lead to the same lock.
    if (IsCoordinator())
        LockClusterName("table", get_namespace_name(RangeVarGetCreationNamespace(stmt->relation)),
                        stmt->relation->relname);
    // The count must be known before Qlet_create_table_post_exec writes it into the script call.
    // If the other table has 24 partitions, this one gets 24.
    if (IsCoordinator() && state.colocate_with != nullptr && state.num_parts < 1) {
        ShardedTableInfo *colocated = GetShardedTable(get_relation_oid(state.colocate_with));
        // The earlier check proves only that the relation is partitioned. A partitioned table that
        // quillet does not hold as sharded is caught here.
        if (colocated == nullptr)
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("relation \"%s\" is not a sharded table", state.colocate_with)));
        state.num_parts = colocated->nparts;
    }
}

void Qlet_create_table_post_exec(Node *node) {
    if (!IsCoordinator())
        return;
    auto *stmt = castNode(CreateStmt, node);
    CreateTableState &state = create_table_state;
    if (!state.skip && state.is_like_local) {
        // Re-issued as a table of its own; its own run resets this state.
        char *text = DeparseCreateStmt(stmt);
        EnterUtilityScript();
        Ex(nullptr, MyRgid, text, 0);
        LeaveUtilityScript();
    }
    if (state.relkind == RELKIND_PLAIN || state.skip)
        return;
    CreateSerialSequences(state.relname);

    StringInfoData call;
    initStringInfo(&call);
    if (state.relkind == RELKIND_SHARDED) {
        // create_partspec_for_sharded_table has already refused a partition bound, so this guards
        // an internal rule, not user input.
        if (stmt->partbound != nullptr)
            QLET_FAILED("!stmt->partbound", "sharded table cannot be a partition");
        // For table s.t with 24 partitions and fillfactor 70 the finished text is SELECT
        // quillet.hash_shard_table('s.t', 24, with_options => 'fillfactor=70').
        appendStringInfo(&call, "SELECT quillet.hash_shard_table(%s, %d",
                         qualified_name_literal(state), state.num_parts);
        AppendShardingOptions(&call, "%s => %s", true);
        appendStringInfoChar(&call, ')');
    } else {
        appendStringInfo(&call, "SELECT quillet.make_table_global(%s)",
                         qualified_name_literal(state));
    }
    run_distribution_script(call.data);

    // This comes after the script, so the mark covers the placing of the partitions as well as the
    // table's creation.
    ClearRemoteDDLProcessing();
    Bcst(nullptr, "SELECT quillet.end_remote_ddl_processing()", 0);
    ereport(DEBUG3, (errmsg("END_REMOTE_DDL_PROCESSING"), errhidestmt(true), errhidecontext(true)));
}

void Qlet_create_table_as_select_pre_exec(Node *node) {
    auto *stmt = castNode(CreateTableAsStmt, node);
    // Materialized views and SELECT INTO also arrive as this node type and are passed over.
    if (stmt->objtype != OBJECT_TABLE || stmt->is_select_into || stmt->into == nullptr)
        return;
    ListCell *cell;
    foreach (cell, stmt->into->options) {
        auto *def = castNode(DefElem, lfirst(cell));
        // Ordinary storage options and those with a namespace remain allowed.
        if (def->defnamespace != nullptr || !IsQuilletTableOption(def->defname))
            continue;
        // distributed_by and global get messages of their own; the other library options, such as
        // num_parts, share the general one, which names the option. The first match in list order
        // decides which message appears.
        if (pg_strcasecmp(def->defname, "distributed_by") == 0)
            RefuseStatement("cannot create distributed tables with create table as select");
        if (pg_strcasecmp(def->defname, "global") == 0)
            RefuseStatement("cannot create global tables with create table as select");
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("cannot set \"%s\" property in create table as select", def->defname)));
    }
}

}  // namespace quillet
