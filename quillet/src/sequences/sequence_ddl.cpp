// DDL of global sequences: CREATE and ALTER SEQUENCE with the options
// `global` and `block_size`, the drop of a global sequence, and the catalog
// row every group keeps in step by running the same statement.  Stock's
// grammar has no place for the two options: quillet.create_sequence and
// quillet.alter_sequence take the statement's text and add them, and that
// call is the text the coordinator sends to the other groups.
#include "quillet.hpp"
#include "ddl/create_table.hpp"  // QLET_FAILED
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "seams.hpp"
#include "sequences/sequence_runtime.hpp"
#include "sequences/sequence_ddl.hpp"
#include "sql_runner/sql.hpp"
#include "ddl/statement_handlers.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/indexing.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "commands/extension.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parser.h"
#include "parser/parse_type.h"
#include "tcop/dest.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/regproc.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"

PGDLLEXPORT Datum reset_sequence(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sequence_statement(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(reset_sequence);
PG_FUNCTION_INFO_V1(sequence_statement);
CRV_PG_END

#include <cinttypes>

namespace quillet {

namespace {

// Which parts of a global sequence's catalog row the current ALTER changes; update_sequence_state
// turns each bit into a column. Zero means the row stays as it is, and the hooks then skip both
// the group-wide lock and the update. SF_RESTART is set only together with SF_MINVALUE: it adds no
// column of its own, it only lifts the rule that MINVALUE may not go down.
enum SeqFlags : int {
    SF_BLOCK_SIZE = 0x01,
    SF_MINVALUE = 0x02,
    SF_MAXVALUE = 0x04,
    SF_RESTART = 0x08,
    SF_SET_SCHEMA = 0x10,
    SF_RENAME = 0x20,
};

// A serial column of a sharded or global table waiting for its sequence.
struct SerialColumn {
    // Copied into CurTransactionContext, because CreateSerialSequences reads it after the column's
    // parse tree has been dealt with.
    char *name;
    int type_index;  // into kSerialTypes
};

// What analysis learned about the current statement, kept for the hooks that run later. The
// options themselves are taken off the statement before the host runs it, so after that point this
// is the only place their values survive.
struct SeqState {
    char *new_schema = nullptr;
    // For SET SCHEMA the target schema; for serial columns the schema of the table that gets the
    // sequences.
    char *new_name = nullptr;
    List *serial_columns = NIL;  // of SerialColumn, in CurTransactionContext
    // True once analysis has found a global sequence that the statement concerns. It can be true
    // with seq_flags at 0: for a CREATE, or for an ALTER that changes only something the host
    // keeps, such as INCREMENT.
    bool pending = false;
    int seq_flags = 0;
    int64 block_size = 0;
    // Also carries the value of ALTER's RESTART, which becomes the row's new seqmin.
    int64 min_value = 0;
    int64 max_value = 0;
};

// One per backend, so what a statement leaves here is still there for the next one until
// Qlet_sequence_reset_state clears it.
SeqState seq_state;

// The highest value of an integer type and the block size a global sequence of that type gets when
// the statement names none.
struct SerialType {
    const char *name;
    int64 seqmax;
    int64 seqblk;
};

// The order matters: serial_type and the index column of kSerialNames both pick entries by
// position.
constexpr SerialType kSerialTypes[] = {
    {"int2", 32767, 1024},
    {"int4", 2147483647, 8192},
    {"int8", INT64CONST(9223372036854775807), 65536},
};

// Anything but int2 and int4 gets the int8 entry. An AS clause cannot bring in another type, since
// process_sequence_options refuses all but these three.
const SerialType &serial_type(Oid type) {
    if (type == INT2OID)
        return kSerialTypes[0];
    if (type == INT4OID)
        return kSerialTypes[1];
    return kSerialTypes[2];
}

[[noreturn]] void invalid(const char *message) {
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("%s", message)));
    pg_unreachable();
}

bool named(const DefElem *def, const char *name) { return strcmp(def->defname, name) == 0; }

// The schema written in the statement, else the one the name resolves to.
char *range_var_schema(const RangeVar *rv) {
    // Returns null when an unqualified name resolves to nothing; update_sequence_state turns that
    // null into an error.
    if (rv->schemaname != nullptr)
        return pstrdup(rv->schemaname);
    Oid relid = RangeVarGetRelid(rv, NoLock, true);
    return OidIsValid(relid) ? get_namespace_name(get_rel_namespace(relid)) : nullptr;
}

// Runs the command on this group alone (MyRgid). The other groups run the same CREATE SEQUENCE and
// so make the call for themselves.
void run_script(const char *command) {
    EnterUtilityScript();
    Ex(nullptr, MyRgid, command, BCST_NO_SYNC_SCHEMA);
    LeaveUtilityScript();
}

// Checks a CREATE and fills in seq_state, with pending set last, when every check has passed. The
// options are only read here (remove is false); they stay on the statement until
// Qlet_sequence_create_pre_exec takes them off. A sequence that is not global returns early and
// leaves the state alone.
void create_analyze(CreateSeqStmt *stmt) {
    SeqOptions options = {};
    (void)process_sequence_options(stmt->options, &options, false);
    if (!options.is_global)
        return;
    if (stmt->sequence->relpersistence == RELPERSISTENCE_UNLOGGED)
        RefuseStatement("cannot create unlogged global sequence");
    if (stmt->if_not_exists) {
        // On the coordinator an existing relation of that name ends the work with pending still
        // false, so nothing is broadcast or registered and the host just skips the CREATE with its
        // own notice.
        if (IsCoordinator()) {
            Oid nspid = RangeVarGetCreationNamespace(stmt->sequence);
            if (OidIsValid(get_relname_relid(stmt->sequence->relname, nspid)))
                return;
        } else {
            // What another node sends always creates the sequence.
            stmt->if_not_exists = false;
        }
    }
    // Comes after the IF NOT EXISTS test, so a CREATE that has nothing to do still passes with the
    // setting off.
    if (!sync_schema)
        RefuseStatement("cannot create global sequence when \"quillet.sync_schema\" is \"off\"",
                        "Set \"quillet.sync_schema\" to \"on\" before issuing this command.");
    const SerialType &type = serial_type(options.type);
    // The defaults come from the type and the options then override them. With AS int4 and nothing
    // else the result is 1 to 2147483647 in blocks of 8192.
    seq_state.min_value = 1;
    seq_state.max_value = type.seqmax;
    seq_state.block_size = type.seqblk;
    if (options.block_size != nullptr)
        seq_state.block_size = defGetInt64(options.block_size);
    if (options.minvalue != nullptr)
        seq_state.min_value = defGetInt64(options.minvalue);
    if (options.maxvalue != nullptr) {
        // AS smallint MAXVALUE 40000 stops here, since 40000 is above 32767.
        int64 maxvalue = defGetInt64(options.maxvalue);
        if (maxvalue > type.seqmax)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("specified property MAXVALUE (%" PRId64
                            ") must not exceed sequence underlying type MAXVALUE (%" PRId64 ")",
                            maxvalue, type.seqmax)));
        seq_state.max_value = maxvalue;
    }
    // Equal bounds are refused too: MINVALUE 5 MAXVALUE 5 fails. The test needs both final values,
    // defaults included, so it cannot move above the overrides.
    if (seq_state.min_value >= seq_state.max_value)
        invalid("property MINVALUE must be less than MAXVALUE");
    // Refused here and not in process_sequence_options, because ALTER uses that function too and
    // does accept RESTART with a value.
    if (options.restart != nullptr)
        RefuseStatement("global CREATE SEQUENCE cannot be used with RESTART",
                        "Use MINVALUE instead.");
    seq_state.pending = true;
}

// Turns the options of an ALTER into flags and values in seq_state. Only what the statement names
// gets a flag; the rest of the row keeps its present values.
void alter_analyze(AlterSeqStmt *stmt) {
    if (!sync_schema || !IsGlobalSequence(stmt->sequence))
        return;
    SeqOptions options = {};
    // Set by hand because an ALTER need not carry the `global` option. Without it
    // process_sequence_options would refuse block_size and skip its checks of the other options.
    options.is_global = true;
    (void)process_sequence_options(stmt->options, &options, false);
    if (options.block_size != nullptr) {
        seq_state.seq_flags |= SF_BLOCK_SIZE;
        seq_state.block_size = defGetInt64(options.block_size);
    }
    if (options.minvalue != nullptr) {
        seq_state.seq_flags |= SF_MINVALUE;
        seq_state.min_value = defGetInt64(options.minvalue);
    }
    // RESTART 500 gives min_value 500 and both bits, 0x02 and 0x08. It cannot overwrite a MINVALUE
    // from the same statement, as process_sequence_options refuses the pair.
    if (options.restart != nullptr) {
        seq_state.seq_flags |= SF_MINVALUE | SF_RESTART;
        seq_state.min_value = defGetInt64(options.restart);
    }
    if (options.maxvalue != nullptr) {
        seq_state.seq_flags |= SF_MAXVALUE;
        seq_state.max_value = defGetInt64(options.maxvalue);
    }
    // Set even when no flag is, so that an ALTER with only INCREMENT, say, is still checked as a
    // statement on a global sequence.
    seq_state.pending = true;
}

// Covers CREATE TEMP and both ways of naming the temporary schema. "pg_temp" is an alias with no
// schema of that name behind it, so it has to be compared as text before the lookup that finds the
// session's real one, such as pg_temp_3.
bool is_temporary(const RangeVar *rv) {
    if (rv->relpersistence == RELPERSISTENCE_TEMP)
        return true;
    if (rv->schemaname == nullptr)
        return false;
    if (strcmp(rv->schemaname, "pg_temp") == 0)
        return true;
    Oid nspid = get_namespace_oid(rv->schemaname, true);
    return OidIsValid(nspid) && isTempNamespace(nspid);
}

}  // namespace

// Sorts a statement's options into *out and checks them, in two passes: the first finds `global`
// and `block_size` wherever they stand, the second checks the rest against them. The caller may
// preset out->is_global. With remove set, the options the host must not see are taken off, and the
// caller has to store the returned list, which may have become empty. The pointers in *out refer
// to the statement's own nodes, which outlive their place in the list.
List *process_sequence_options(List *options, SeqOptions *out, bool remove) {
    ListCell *cell;
    foreach (cell, options) {
        auto *def = castNode(DefElem, lfirst(cell));
        if (named(def, "global")) {
            // `global` without a value means true, which is how sequence_statement adds it; with a
            // false value the sequence is an ordinary one.
            out->is_global = def->arg == nullptr || defGetBoolean(def);
        } else if (named(def, "block_size")) {
            out->block_size = def;
        } else {
            continue;
        }
        // foreach_delete_current steps the loop back by one, so the option after the deleted one
        // is not skipped.
        if (remove)
            options = foreach_delete_current(options, cell);
    }
    // An ordinary sequence may not have a block size, but its other options are left unchecked for
    // the host: CYCLE or START is fine there.
    if (!out->is_global) {
        if (out->block_size != nullptr)
            invalid("property \"block_size\" is used on a non-global sequence");
        return options;
    }
    foreach (cell, options) {
        auto *def = castNode(DefElem, lfirst(cell));
        bool drop = false;
        if (named(def, "as")) {
            // An unknown type name raises an error inside this lookup; a known one still has to be
            // one of the three integer types.
            Oid type = typenameTypeId(nullptr, defGetTypeName(def));
            if (type != INT8OID && type != INT4OID && type != INT2OID)
                RefuseStatement(
                    "global sequence type must match one of the following : bigint(int8), "
                    "integer(int4), smallint(int2)");
            out->type = type;
        } else if (named(def, "increment")) {
            // INCREMENT 20 with block_size 10 is refused, since 10 is less than 20, whichever of
            // the two was written first. Zero passes this test and is refused by the host itself.
            int64 increment = defGetInt64(def);
            if (increment < 0)
                RefuseStatement("negative increment is not allowed for a global sequence");
            if (out->block_size != nullptr && defGetInt64(out->block_size) < increment)
                invalid("property \"block_size\" cannot be less than increment value");
        } else if (named(def, "cycle")) {
            // NO CYCLE arrives as the same option with a false value and is let through.
            if (defGetBoolean(def))
                RefuseStatement("global sequences do not support CYCLE");
        } else if (named(def, "cache")) {
            // A backend's cached values would not see a block move.
            if (defGetInt64(def) > 1)
                RefuseStatement("global sequences do not support CACHE above 1");
        } else if (named(def, "start")) {
            RefuseStatement("global sequences do not support START");
        } else if (named(def, "restart")) {
            // A bare RESTART has no argument, and thus no value that could be written to the
            // catalog row as the new seqmin.
            if (def->arg == nullptr)
                RefuseStatement("global sequences do not support implicit RESTART");
            out->restart = def;
            // On removal the host never sees RESTART; the value takes effect through the catalog
            // row and ResetLocalSequence.
            drop = remove;
        } else if (named(def, "minvalue")) {
            // NO MINVALUE comes without an argument: it is not recorded, so it changes no bound,
            // yet it is taken off like a real value.
            if (def->arg != nullptr)
                out->minvalue = def;
            drop = remove;
        } else if (named(def, "maxvalue")) {
            // Unlike NO MINVALUE, a NO MAXVALUE stays on the list and reaches the host; only a
            // MAXVALUE with a number is recorded and removed.
            if (def->arg != nullptr) {
                out->maxvalue = def;
                drop = remove;
            }
        }
        if (drop)
            options = foreach_delete_current(options, cell);
    }
    // Both would be stored as the row's seqmin, so only one can be given.
    if (out->restart != nullptr && out->minvalue != nullptr)
        RefuseStatement("cannot handle MINVALUE and RESTART in the same command");
    if (out->block_size != nullptr && defGetInt64(out->block_size) <= 0)
        invalid("property \"block_size\" must be greater than zero");
    if (out->minvalue != nullptr && defGetInt64(out->minvalue) <= 0)
        invalid("property MINVALUE must be greater than zero");
    if (out->maxvalue != nullptr && defGetInt64(out->maxvalue) <= 0)
        invalid("property MAXVALUE must be greater than zero");
    return options;
}

// Applies the changes flagged in seq_state to the sequence's catalog row. The names are those the
// row has now, so for RENAME and SET SCHEMA the caller must pass the old ones. Every check runs
// before the row is touched, and a missing row is an error, never a silent no-op.
void update_sequence_state(const char *seqns, const char *seqname) {
    if (seqns == nullptr || seqname == nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_INTERNAL_ERROR), errmsg("updating non-existent global sequence")));
    Relation rel;
    SequenceRow *row = seq_beginscan(seqns, seqname, &rel, true);
    if (row == nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_INTERNAL_ERROR), errmsg("updating non-existent global sequence")));
    int64 seqmin = row->seqmin;
    int64 seqmax = row->seqmax;
    const SeqState &state = seq_state;
    if (state.seq_flags & SF_MINVALUE) {
        // MINVALUE may stay or go up, not down. With seqmin at 100, MINVALUE 50 fails because 100
        // is greater than 50, MINVALUE 150 is stored, and RESTART 50 skips the test and is stored
        // as well.
        if (!(state.seq_flags & SF_RESTART) && seqmin > state.min_value)
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("failed to update sequence \"%s\"", seqname),
                            errdetail("New MINVALUE cannot be less than what is already "
                                      "allocated.")));
        seqmin = state.min_value;
    }
    if (state.seq_flags & SF_MAXVALUE)
        seqmax = state.max_value;
    // Compares the bounds as they will be, new or kept. For a row of 100 to 1000, MAXVALUE 100
    // alone fails, since the kept seqmin 100 is not below it.
    if (seqmin >= seqmax)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("failed to update sequence \"%s\"", seqname),
                        errdetail("Property MINVALUE must be less than MAXVALUE.")));

    Datum values[6] = {};
    bool nulls[6] = {};
    bool replace[6] = {};
    // A name Datum is only a pointer, so these buffers have to live until heap_modify_tuple has
    // copied them into the new tuple.
    NameData names[2];
    // Takes the column number as the catalog counts it, from 1, while the arrays count from 0:
    // column 3, seqmin, goes to index 2. A column never set here keeps its old value.
    auto set = [&](int attnum, Datum value) {
        values[attnum - 1] = value;
        replace[attnum - 1] = true;
    };
    if (state.seq_flags & SF_MINVALUE)
        set(3, Int64GetDatum(seqmin));
    if (state.seq_flags & SF_MAXVALUE)
        set(4, Int64GetDatum(seqmax));
    if (state.seq_flags & SF_BLOCK_SIZE)
        set(5, Int64GetDatum(state.block_size));
    if (state.seq_flags & SF_SET_SCHEMA) {
        namestrcpy(&names[0], state.new_schema);
        set(1, NameGetDatum(&names[0]));
    }
    if (state.seq_flags & SF_RENAME) {
        namestrcpy(&names[1], state.new_name);
        set(2, NameGetDatum(&names[1]));
    }
    // A new interval: the group reserves a new block at its next value.
    if (state.seq_flags & (SF_MINVALUE | SF_MAXVALUE))
        set(6, Int64GetDatum(0));

    // The search uses the present schema and name, the table's key, even when names[] above holds
    // new ones.
    ScanKeyData keys[2];
    NameData key_names[2];
    namestrcpy(&key_names[0], seqns);
    namestrcpy(&key_names[1], seqname);
    ScanKeyInit(&keys[0], 1, BTEqualStrategyNumber, F_NAMEEQ, NameGetDatum(&key_names[0]));
    ScanKeyInit(&keys[1], 2, BTEqualStrategyNumber, F_NAMEEQ, NameGetDatum(&key_names[1]));
    SysScanDesc scan = systable_beginscan(rel, GetSequencePkeyRelid(), true, nullptr, 2, keys);
    HeapTuple tuple = systable_getnext(scan);
    if (!HeapTupleIsValid(tuple))
        ereport(ERROR,
                (errcode(ERRCODE_INTERNAL_ERROR), errmsg("updating non-existent global sequence")));
    HeapTuple updated = heap_modify_tuple(tuple, RelationGetDescr(rel), values, nulls, replace);
    CatalogTupleUpdate(rel, &updated->t_self, updated);
    systable_endscan(scan);
    table_close(rel, RowExclusiveLock);
    // Makes the new row visible to what follows in the same transaction, such as the
    // ResetLocalSequence call after an ALTER SEQUENCE.
    CommandCounterIncrement();
}

// Clears what says whether there is work to do. The numbers are left as they were, because they
// are read only under a flag or pending that is set along with them. The strings and the list are
// not freed: they belong to the transaction's memory.
void Qlet_sequence_reset_state() {
    seq_state.new_schema = nullptr;
    seq_state.new_name = nullptr;
    seq_state.serial_columns = NIL;
    seq_state.pending = false;
    seq_state.seq_flags = 0;
}

// -- serial columns of sharded and global tables -------------------------------------

void DetectSerialColumn(ColumnDef *column, const char *schema) {
    // Replaces a serial type by the plain integer it stands for and notes the column for
    // CreateSerialSequences, which makes the global sequence once the table exists.
    TypeName *type = column->typeName;
    // Only a bare, one-word type name can be a serial type. A column already converted has an
    // empty name list and is passed over, so a second call does not note it twice.
    if (type == nullptr || type->pct_type || list_length(type->names) != 1)
        return;
    // Each index has to name the kSerialTypes entry of the same integer type as the Oid: serial is
    // 1 and INT4OID, thus a maximum of 2147483647 and blocks of 8192.
    static constexpr struct {
        const char *name;
        int index;
        Oid oid;
    } kSerialNames[] = {
        {"smallserial", 0, INT2OID}, {"serial2", 0, INT2OID},   {"serial", 1, INT4OID},
        {"serial4", 1, INT4OID},     {"bigserial", 2, INT8OID}, {"serial8", 2, INT8OID},
    };
    const char *name = strVal(linitial(type->names));
    for (const auto &serial : kSerialNames) {
        if (strcmp(name, serial.name) != 0)
            continue;
        // A plain integer by Oid: the host then makes no sequence of its own.
        type->names = NIL;
        type->typeOid = serial.oid;
        seq_state.new_schema = MemoryContextStrdup(CurTransactionContext, schema);
        // The entry, its name and the list itself must all come from the same long-lived context;
        // lappend allocates in whichever context is current, hence the switch.
        MemoryContext old = MemoryContextSwitchTo(CurTransactionContext);
        auto *entry = static_cast<SerialColumn *>(palloc(sizeof(SerialColumn)));
        entry->name = pstrdup(column->colname);
        entry->type_index = serial.index;
        seq_state.serial_columns = lappend(seq_state.serial_columns, entry);
        MemoryContextSwitchTo(old);
        // The coordinator's script registers the sequence here; the flag
        // lets its calls pass whichever role the link logs in as.
        if (!IsCoordinator())
            StartRemoteDDLProcessing();
        return;
    }
}

// Runs after the table has been created, for the columns DetectSerialColumn noted. Only the
// coordinator does anything: it sends the finished scripts to every group.
void CreateSerialSequences(const char *relname) {
    if (!IsCoordinator() || seq_state.serial_columns == NIL)
        return;
    // Every group, this one too, runs the same script, which keeps the
    // catalog rows in step.
    List *columns = seq_state.serial_columns;
    const char *schema = seq_state.new_schema;
    Oid nspid = get_namespace_oid(schema, false);
    Oid relid = get_relname_relid(relname, nspid);
    const char *table = quote_qualified_identifier(schema, relname);
    ListCell *cell;
    foreach (cell, columns) {
        auto *column = static_cast<SerialColumn *>(lfirst(cell));
        const SerialType &type = kSerialTypes[column->type_index];
        // The name is picked once and sent as text, so all groups use the same one. Table t and
        // column id give t_id_glseq, or t_id_glseq1 if that is taken.
        char *seqname = ChooseRelationName(relname, column->name, "glseq", nspid, false);
        const char *sequence = quote_qualified_identifier(schema, seqname);
        const char *schema_literal = quote_literal_cstr(schema);
        const char *name_literal = quote_literal_cstr(seqname);
        // The order counts: the sequence has to exist and its row be registered before
        // reset_sequence, and the default needs the sequence to resolve. The functions take bare
        // names as literals, while nextval gets the already quoted qualified name inside a
        // literal, so that the regclass cast also finds a mixed-case name.
        char *create = psprintf(
            "create sequence %s as %s;select quillet.register_global_sequence(%s, %s, 1, %" PRId64
            ", %" PRId64
            ");select quillet.reset_sequence(%s, %s);alter table %s alter column %s "
            "set default nextval(%s::regclass)",
            sequence, type.name, schema_literal, name_literal, type.seqmax, type.seqblk,
            schema_literal, name_literal, table, quote_identifier(column->name),
            quote_literal_cstr(sequence));
        // NOT NULL as the host gives a serial column, once every row has
        // its value.
        char *owned = psprintf(
            "alter sequence %s owned by %s.%s;alter table %s alter column %s set not null",
            sequence, table, quote_identifier(column->name), table, quote_identifier(column->name));
        EnterUtilityScript();
        // FillSerialColumn has to stand between the two scripts: it draws on the sequence the
        // first one makes, and SET NOT NULL in the second would fail on a row that is still null.
        Bcst(nullptr, create, BCST_INCLUDE_LOCAL);
        FillSerialColumn(relid, column->name, sequence);
        Bcst(nullptr, owned, BCST_INCLUDE_LOCAL);
        LeaveUtilityScript();
    }
    EndRemoteDDLProcessing();
}

// -- CREATE SEQUENCE ------------------------------------------------------------------

void Qlet_sequence_create_post_analyze(Node *stmt) {
    create_analyze(castNode(CreateSeqStmt, stmt));
}

// Clears the state before the same analysis, so that flags or values of an earlier statement are
// not taken for this one's.
void Qlet_sequence_create_prepare(Node *stmt) {
    Qlet_sequence_reset_state();
    create_analyze(castNode(CreateSeqStmt, stmt));
}

void Qlet_sequence_create_check_supported(Node *node) {
    if (!IsA(node, CreateSeqStmt))
        elog(ERROR,
             "Failed \"IsA(parsetree, CreateSeqStmt)\": invalid node type: %d; File: \"%s\", "
             "Line: %d, PID: %d",
             static_cast<int>(nodeTag(node)), __FILE__, __LINE__, MyProcPid);
    // A CREATE of an ordinary sequence, or one that IF NOT EXISTS will skip, is not held to the
    // rules below.
    if (!seq_state.pending)
        return;
    quillet_restrict_remote_execution();
    if (!IsGlobalUser(GetUserNameFromId(GetUserId(), false)))
        RefuseStatement("cannot create global sequence by non-global user");
    if (is_temporary(castNode(CreateSeqStmt, node)->sequence))
        RefuseStatement("cannot create temporary global sequence");
}

// The node is not needed: analysis has already decided, and a CREATE that found an existing
// sequence under IF NOT EXISTS left pending false.
bool Qlet_sequence_bcst_needed(Node *) { return seq_state.pending; }

// Takes `global`, `block_size` and the bounds off before the host executes the statement, as it
// raises an error on an option it does not know. The local SeqOptions is thrown away; analysis has
// already put the values in seq_state. An ordinary sequence keeps its bounds.
void Qlet_sequence_create_pre_exec(Node *node) {
    auto *stmt = castNode(CreateSeqStmt, node);
    SeqOptions options = {};
    stmt->options = process_sequence_options(stmt->options, &options, true);
}

// Runs once the host has made the sequence. AS int4 without other options registers 1, 2147483647
// and 8192. The row has to be there before ResetLocalSequence brings the local sequence in line
// with it.
void Qlet_sequence_create_post_exec(Node *node) {
    if (!seq_state.pending)
        return;
    auto *stmt = castNode(CreateSeqStmt, node);
    // Uses the same lookup the host used to place the sequence, so an unqualified name is
    // registered under the schema it really went to.
    char *seqns = get_namespace_name(RangeVarGetCreationNamespace(stmt->sequence));
    const char *seqname = stmt->sequence->relname;
    char *call = psprintf("select quillet.register_global_sequence(%s, %s, %" PRId64 ", %" PRId64
                          ", %" PRId64 ")",
                          quote_literal_cstr(seqns), quote_literal_cstr(seqname),
                          seq_state.min_value, seq_state.max_value, seq_state.block_size);
    run_script(call);
    ResetLocalSequence(seqns, seqname);
}

// -- ALTER SEQUENCE -------------------------------------------------------------------

const char *Qlet_sequence_alterseq_short_name(Node *node) {
    if (!IsA(node, AlterSeqStmt))
        elog(ERROR,
             "Failed \"IsA(parsetree, AlterSeqStmt)\": invalid node type: %d; File: \"%s\", "
             "Line: %d, PID: %d",
             static_cast<int>(nodeTag(node)), __FILE__, __LINE__, MyProcPid);
    return "ALTER SEQUENCE";
}

void Qlet_sequence_alterseq_post_analyze(Node *stmt) {
    alter_analyze(castNode(AlterSeqStmt, stmt));
}

// Starts from a clean state, which matters here because alter_analyze adds its flags with |= and
// would otherwise build on those of an earlier statement.
void Qlet_sequence_alterseq_prepare(Node *stmt) {
    Qlet_sequence_reset_state();
    alter_analyze(castNode(AlterSeqStmt, stmt));
}

void Qlet_sequence_alterseq_check_supported(Node *) {
    if (seq_state.pending)
        quillet_restrict_remote_execution();
}

namespace {

// A change that every group makes to its row first locks the sequence on
// every group (sequences/sequence_runtime.hpp says why).
// Rights first, as ALTER checks them: a role that may not alter the
// sequence reaches no group.
void lock_before_change(const RangeVar *rv) {
    // Only the coordinator of a running broadcast takes the locks, and it takes them for every
    // group, so the groups that receive the statement have nothing to do here.
    if (!IsCoordinator() || !IsBroadcastInProgress())
        return;
    Oid seqid = RangeVarGetRelid(rv, NoLock, true);
    if (!OidIsValid(seqid))
        return;  // the server's own error says it
    if (!object_ownercheck(RelationRelationId, seqid, GetUserId()))
        aclcheck_error(ACLCHECK_NOT_OWNER, OBJECT_SEQUENCE, rv->relname);
    // The schema is taken from the Oid found, not from the statement, so an unqualified name
    // reaches the other groups with the schema it resolved to here.
    LockSequenceOnEveryGroup(get_namespace_name(get_rel_namespace(seqid)), rv->relname);
}

}  // namespace

void Qlet_sequence_alterseq_pre_exec(Node *node) {
    auto *stmt = castNode(AlterSeqStmt, node);
    if (!sync_schema || !seq_state.pending)
        return;
    // An ALTER that leaves the row alone, such as one with only INCREMENT, needs no lock across
    // the groups, but its options still go through the check below.
    if (seq_state.seq_flags != 0)
        lock_before_change(stmt->sequence);
    SeqOptions options = {};
    options.is_global = true;
    // What is left for the host are options such as INCREMENT; RESTART, MINVALUE, a numeric
    // MAXVALUE and block_size live on only in seq_state.
    stmt->options = process_sequence_options(stmt->options, &options, true);
}

// Writes the row first and resets the local sequence second, so that the reset works from the new
// bounds. With no flags set there is nothing in the row to change.
void Qlet_sequence_alterseq_post_exec(Node *node) {
    if (seq_state.seq_flags == 0)
        return;
    auto *stmt = castNode(AlterSeqStmt, node);
    char *seqns = range_var_schema(stmt->sequence);
    update_sequence_state(seqns, stmt->sequence->relname);
    ResetLocalSequence(seqns, stmt->sequence->relname);
}

// -- ALTER TABLE forms on a global sequence ----------------------------------------------

// SET (block_size = n) gives the sequence a new block size: the host knows no
// such storage option, so the sub-command is taken out of the statement (and
// whatever else it held: a sequence takes no storage options).
void Qlet_sequence_alter_table_post_analyze(Node *node) {
    auto *stmt = castNode(AlterTableStmt, node);
    List *kept = NIL;
    ListCell *cell;
    foreach (cell, stmt->cmds) {
        auto *cmd = lfirst_node(AlterTableCmd, cell);
        if (cmd->subtype == AT_SetRelOptions) {
            if (cmd->def == nullptr || !IsA(cmd->def, List))
                elog(ERROR,
                     "Failed \"cmd->def->type == T_List\": invalid node type: %d; File: \"%s\", "
                     "Line: %d, PID: %d",
                     cmd->def != nullptr ? static_cast<int>(nodeTag(cmd->def)) : 0, __FILE__,
                     __LINE__, MyProcPid);
            ListCell *option;
            foreach (option, castNode(List, cmd->def)) {
                auto *def = lfirst_node(DefElem, option);
                if (!named(def, "block_size"))
                    continue;
                SeqOptions options = {};
                // Preset so that block_size is accepted; the call is made only for its checks,
                // which refuse a size of zero or less.
                options.is_global = true;
                (void)process_sequence_options(list_make1(def), &options, false);
                // A plain assignment: a block size is the only change to the row that can come by
                // ALTER TABLE, and Qlet_sequence_alter_table_post_exec insists on exactly this
                // value.
                seq_state.seq_flags = SF_BLOCK_SIZE;
                seq_state.block_size = defGetInt64(def);
            }
            // Skips the lappend below, and that is what takes the sub-command out of the
            // statement.
            continue;
        }
        // The subtype is tested first because only a change of owner carries a role to look up.
        if (cmd->subtype == AT_ChangeOwner && !IsGlobalUser(get_rolespec_name(cmd->newowner)))
            RefuseStatement("cannot pass ownership of global sequence to non-global user");
        if (cmd->subtype == AT_SetUnLogged)
            RefuseStatement("global sequence cannot be unlogged");
        kept = lappend(kept, cmd);
    }
    // Can be an empty list, when SET was the only sub-command; the host then has nothing of its
    // own to do.
    stmt->cmds = kept;
}

// Takes the same lock as ALTER SEQUENCE does, since a new block size also rewrites the row on
// every group.
void Qlet_sequence_alter_table_pre_exec(Node *node) {
    if (seq_state.seq_flags != 0)
        lock_before_change(castNode(AlterTableStmt, node)->relation);
}

void Qlet_sequence_alter_table_post_exec(Node *node) {
    if (seq_state.seq_flags == 0)
        return;
    if (seq_state.seq_flags != SF_BLOCK_SIZE)
        elog(ERROR,
             "Failed \"seq_state.seq_flags == SF_BLOCK_SIZE\": internal error: seq_flags = %d; "
             "File: \"%s\", Line: %d, PID: %d",
             seq_state.seq_flags, __FILE__, __LINE__, MyProcPid);
    auto *stmt = castNode(AlterTableStmt, node);
    // A block size alone leaves seqmin, seqmax and column 6 of the row as they are, so the
    // interval in use is not started anew.
    update_sequence_state(range_var_schema(stmt->relation), stmt->relation->relname);
}

// -- RENAME and SET SCHEMA of a global sequence --------------------------------------

namespace {

// True for a rename of the relation itself; a subname means that a column or another part is being
// renamed. TABLE and INDEX count too because the host lets those forms rename a sequence, and
// check_supported has to see them to refuse them.
bool relation_rename(const RenameStmt *stmt) {
    return stmt->relation != nullptr && stmt->subname == nullptr &&
           (stmt->renameType == OBJECT_SEQUENCE || stmt->renameType == OBJECT_TABLE ||
            stmt->renameType == OBJECT_INDEX);
}

// INDEX is absent here, unlike in relation_rename, as ALTER INDEX has no SET SCHEMA form.
bool relation_set_schema(const AlterObjectSchemaStmt *stmt) {
    return stmt->relation != nullptr &&
           (stmt->objectType == OBJECT_SEQUENCE || stmt->objectType == OBJECT_TABLE);
}

}  // namespace

void Qlet_sequence_rename_post_analyze(Node *node) {
    auto *stmt = castNode(RenameStmt, node);
    if (!relation_rename(stmt) || !IsGlobalSequence(stmt->relation))
        return;
    seq_state.pending = true;
    seq_state.seq_flags = SF_RENAME;
    // Copied to the transaction's memory because the update that uses it comes later, in
    // Qlet_sequence_rename_pre_exec.
    seq_state.new_name = MemoryContextStrdup(CurTransactionContext, stmt->newname);
}

void Qlet_sequence_rename_prepare(Node *node) {
    Qlet_sequence_reset_state();
    Qlet_sequence_rename_post_analyze(node);
}

void Qlet_sequence_rename_check_supported(Node *node) {
    if (!seq_state.pending)
        return;
    auto *stmt = castNode(RenameStmt, node);
    if (stmt->renameType == OBJECT_TABLE || stmt->renameType == OBJECT_INDEX)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("unsupported command %s",
                               stmt->renameType == OBJECT_TABLE ? "ALTER TABLE" : "ALTER INDEX"),
                        errhint("Use ALTER SEQUENCE to rename a global sequence.")));
    quillet_restrict_remote_execution();
}

// The row is changed before the host renames the sequence: the name in the statement still
// resolves to a schema now, and afterwards it would not.
void Qlet_sequence_rename_pre_exec(Node *node) {
    if (seq_state.seq_flags == 0)
        return;
    auto *stmt = castNode(RenameStmt, node);
    update_sequence_state(range_var_schema(stmt->relation), stmt->relation->relname);
}

void Qlet_sequence_alterns_post_analyze(Node *node) {
    auto *stmt = castNode(AlterObjectSchemaStmt, node);
    if (!relation_set_schema(stmt) || !IsGlobalSequence(stmt->relation))
        return;
    seq_state.pending = true;
    seq_state.seq_flags = SF_SET_SCHEMA;
    seq_state.new_schema = MemoryContextStrdup(CurTransactionContext, stmt->newschema);
}

void Qlet_sequence_alterns_prepare(Node *node) {
    Qlet_sequence_reset_state();
    Qlet_sequence_alterns_post_analyze(node);
}

// As with RENAME, this has to come before the host's part: once the sequence has moved, an
// unqualified name could resolve elsewhere or not at all, and the row is found by its old schema.
void Qlet_sequence_alterns_pre_exec(Node *node) {
    if (seq_state.seq_flags == 0)
        return;
    auto *stmt = castNode(AlterObjectSchemaStmt, node);
    update_sequence_state(range_var_schema(stmt->relation), stmt->relation->relname);
}

// -- DROP -------------------------------------------------------------------------------

bool Qlet_drop_sequence_global_sequence_involved(DropStmt *stmt, bool check) {
    if (stmt->removeType != OBJECT_SEQUENCE)
        elog(ERROR,
             "Failed \"stmt->removeType == OBJECT_SEQUENCE\": invalid object type: %d; File: "
             "\"%s\", Line: %d, PID: %d",
             static_cast<int>(stmt->removeType), __FILE__, __LINE__, MyProcPid);
    // Both kinds are counted over the whole list before anything is refused, so the answer does
    // not depend on the order of the names.
    bool any_global = false;
    bool any_local = false;
    ListCell *cell;
    foreach (cell, stmt->objects) {
        RangeVar *rv = makeRangeVarFromNameList(static_cast<List *>(lfirst(cell)));
        if (rv->relname == nullptr)
            QLET_FAILED("rv->relname != NULL", "relation name should be set");
        if (IsGlobalSequence(rv))
            any_global = true;
        else
            any_local = true;
    }
    // With check false the caller only gets the answer. With check true, a DROP that names one
    // global and one local sequence is refused, as it could not be sent whole to groups that lack
    // the local one.
    if (check && any_global) {
        if (any_local)
            RefuseStatement("cannot drop local and global sequences at the same time",
                            "You can issue each command separately.");
        quillet_restrict_remote_execution();
    }
    return any_global;
}

// Called for dropped objects of every kind, so it first narrows down to sequences. It works at
// OAT_DROP, while the sequence's own catalog entries can still be read, and so also covers a
// sequence that goes with its table or column, which no DROP SEQUENCE names.
void DropGlobalSequence(ObjectAccessType access, Oid class_id, Oid object_id) {
    if (access != OAT_DROP || class_id != RelationRelationId || !ActiveSnapshotSet() ||
        creating_extension || !IsExtensionInstalled() ||
        get_rel_relkind(object_id) != RELKIND_SEQUENCE)
        return;
    // A drop of the extension may have taken the catalog first.
    Oid nspid = get_namespace_oid("quillet", true);
    if (!OidIsValid(nspid) || !OidIsValid(get_relname_relid("sequence", nspid)))
        return;
    // Both names are fetched before anything is deleted, as the command for the other groups at
    // the end still needs them.
    char *seqname = get_rel_name(object_id);
    char *seqns = seqname != nullptr ? get_namespace_name(get_rel_namespace(object_id)) : nullptr;
    if (seqns == nullptr)
        return;
    Relation rel;
    SequenceRow *row = seq_beginscan(seqns, seqname, &rel, true);
    // An ordinary sequence has no row here. The relation was opened all the same and has to be
    // closed on this path too.
    if (row == nullptr) {
        table_close(rel, RowExclusiveLock);
        return;
    }
    // The catalog row goes here directly (the dropping role need not be
    // able to write the catalog); the other groups drop theirs with their
    // sequence.
    ScanKeyData keys[2];
    ScanKeyInit(&keys[0], 1, BTEqualStrategyNumber, F_NAMEEQ, NameGetDatum(&row->seqns));
    ScanKeyInit(&keys[1], 2, BTEqualStrategyNumber, F_NAMEEQ, NameGetDatum(&row->seqname));
    SysScanDesc scan = systable_beginscan(rel, GetSequencePkeyRelid(), true, nullptr, 2, keys);
    HeapTuple tuple = systable_getnext(scan);
    if (HeapTupleIsValid(tuple))
        CatalogTupleDelete(rel, &tuple->t_self);
    systable_endscan(scan);
    table_close(rel, RowExclusiveLock);
    CommandCounterIncrement();
    // During a broadcast the other groups are already running the statement that causes the drop,
    // and a group that is not the coordinator sends nothing. What remains is a drop on the
    // coordinator that no broadcast carries.
    if (IsBroadcastInProgress() || !IsCoordinator())
        return;
    char *command =
        psprintf("drop sequence %s.%s", quote_identifier(seqns), quote_identifier(seqname));
    // Without BCST_INCLUDE_LOCAL the command goes only to the other groups; this one is already in
    // the middle of the drop.
    Bcst(nullptr, command, 0);
}

}  // namespace quillet

using namespace quillet;

// Lets SQL reach ResetLocalSequence, so that the script CreateSerialSequences sends can run it on
// every group.
Datum reset_sequence(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    sanitize_param(fcinfo, 1);
    ResetLocalSequence(NameStr(*PG_GETARG_NAME(0)), NameStr(*PG_GETARG_NAME(1)));
    PG_RETURN_VOID();
}

// quillet.create_sequence(statement, global, block_size): one CREATE
// SEQUENCE statement with the two options stock's grammar has no place for;
// quillet.alter_sequence(name, block_size): a new block size.  The call
// itself, with its arguments as literals, is the statement's text: the
// other groups run the same call.
Datum sequence_statement(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    // The same C function serves both SQL functions and tells them apart by the number of
    // arguments: three for create_sequence, two for alter_sequence.
    bool create = PG_NARGS() == 3;
    char *argument = text_to_cstring(PG_GETARG_TEXT_PP(0));
    // Testing create first matters: for alter_sequence argument 1 is the block size, not a
    // boolean.
    bool global = create && !PG_ARGISNULL(1) && PG_GETARG_BOOL(1);
    int block_arg = create ? 2 : 1;
    bool has_block = !PG_ARGISNULL(block_arg);

    Node *stmt;
    List **options;
    if (create) {
        List *parsed = raw_parser(argument, RAW_PARSE_DEFAULT);
        // Text holding no statement or more than one gives null here and so ends in the same error
        // as a statement of another kind.
        stmt = list_length(parsed) == 1 ? castNode(RawStmt, linitial(parsed))->stmt : nullptr;
        if (stmt == nullptr || !IsA(stmt, CreateSeqStmt))
            ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                            errmsg("quillet.create_sequence takes one CREATE SEQUENCE statement")));
        // Points at the node's own field, because lappend on an empty list returns a new one that
        // has to be stored back in the statement.
        options = &castNode(CreateSeqStmt, stmt)->options;
    } else {
        auto *alter = makeNode(AlterSeqStmt);
        alter->sequence = makeRangeVarFromNameList(stringToQualifiedNameList(argument, nullptr));
        stmt = reinterpret_cast<Node *>(alter);
        options = &alter->options;
    }
    if (global)
        *options = lappend(*options, makeDefElem(pstrdup("global"), nullptr, -1));
    // The number is stored as a Float node made from its digits, since an Integer node holds only
    // an int; defGetInt64 reads such a node back as a full int64, so 5000000000 survives.
    if (has_block)
        *options = lappend(*options, makeDefElem(pstrdup("block_size"),
                                                 reinterpret_cast<Node *>(makeFloat(psprintf(
                                                     "%" PRId64, PG_GETARG_INT64(block_arg)))),
                                                 -1));

    StringInfoData call;
    initStringInfo(&call);
    // Builds, for example, SELECT quillet.create_sequence('create sequence s', true, 100), or
    // SELECT quillet.alter_sequence('s', 100). A null `global` is written as false, which has the
    // same effect.
    appendStringInfo(&call, "SELECT quillet.%s(%s", create ? "create_sequence" : "alter_sequence",
                     quote_literal_cstr(argument));
    if (create)
        appendStringInfo(&call, ", %s", global ? "true" : "false");
    if (has_block)
        appendStringInfo(&call, ", %" PRId64 ")", PG_GETARG_INT64(block_arg));
    else
        appendStringInfoString(&call, ", NULL)");

    PlannedStmt *pstmt = makeNode(PlannedStmt);
    pstmt->commandType = CMD_UTILITY;
    pstmt->canSetTag = true;
    pstmt->utilityStmt = stmt;
    // -1 and 0 say that no position is known and the statement is the whole of the query string.
    pstmt->stmt_location = -1;
    pstmt->stmt_len = 0;
    // Goes through ProcessUtility and not straight to the host's sequence code, so an installed
    // utility hook sees the statement together with the rebuilt call as its text. The false says
    // that the tree may be modified, which the pre_exec functions do when they replace the option
    // list.
    ProcessUtility(pstmt, call.data, false, PROCESS_UTILITY_QUERY, nullptr, nullptr, None_Receiver,
                   nullptr);
    CommandCounterIncrement();
    PG_RETURN_VOID();
}
