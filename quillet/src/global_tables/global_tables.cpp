// Global tables: every group holds a full copy.  A change made on a
// coordinator is applied here and shipped, as SQL, to every other group in
// the writer's transaction, so a failure anywhere aborts the whole write.
// gt_modify ships; gt_constraints prepares a session through which another
// node ships, deferring what can be deferred so that batches may pass
// through transient states.
#include "quillet.hpp"
#include "ddl/statement_handlers.hpp"
#include "ddl/create_table.hpp"  // QLET_FAILED
#include "global_tables/global_tables.hpp"
#include "sql_runner/sql.hpp"
#include "weft/tracelog.hpp"

// Turns one statement's changes to a table into SQL for the replication groups listed in the
// trigger's first argument. gt_modify checks how it was called, leaves early on a node that is not
// the coordinator, and picks a form by event: inserted rows become binary COPY batches, deleted
// rows become DELETEs on key conditions, an updated row becomes one UPDATE, and TRUNCATE goes out
// as a statement. All of these end in ship or ship_copy, which send to every group before awaiting
// any and compare row counts. gt_constraints works on the receiving side, before the statement
// runs there.
CRV_PG_BEGIN
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/sysattr.h"
#include "access/table.h"
#include "catalog/pg_constraint.h"
#include "commands/trigger.h"
#include "executor/spi.h"
#include "executor/tuptable.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/guc.h"
#include "utils/relcache.h"
#include "utils/syscache.h"
#include "catalog/pg_index.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/tuplestore.h"
#include "utils/varlena.h"

PGDLLEXPORT Datum gt_modify(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum gt_constraints(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gt_modify);
PG_FUNCTION_INFO_V1(gt_constraints);
CRV_PG_END

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace quillet {

namespace {

// Built once per trigger call and passed by reference down to the senders. The table name is
// pasted into statements as it stands, so it must already be quoted; it is the local schema and
// name, so the table has to be called the same on every group.
struct ShippingTarget {
    const char *table;  // quoted schema.table
    List *rgids;        // int list
};

// Reads a list such as "2,3" into the integers 2 and 3. An empty argument splits into no names and
// gives NIL, which gt_modify takes as nothing to ship. The split works on a copy because it writes
// into its input.
List *parse_rgids(const char *arg) {
    List *names = NIL;
    List *rgids = NIL;
    bool ok = SplitIdentifierString(pstrdup(arg), ',', &names);
    ListCell *cell;
    // A failed split leaves ok false, so the loop stops at once and the error below covers both a
    // bad list and a bad number.
    foreach (cell, names) {
        if (!ok)
            break;
        const char *text = static_cast<const char *>(lfirst(cell));
        char *end;
        errno = 0;
        long rgid = strtol(text, &end, 10);
        // The whole item must be a number: "12x" stops at the x and fails, and a quoted empty item
        // needs its own test because strtol would leave end at its terminator. errno catches
        // values too large for a long, and the INT limits catch those such as 3000000000 that fit
        // a 64-bit long but not the int list.
        ok = *text != '\0' && *end == '\0' && errno == 0 && rgid >= INT_MIN && rgid <= INT_MAX;
        rgids = lappend_int(rgids, static_cast<int>(rgid));
    }
    if (!ok)
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                        errmsg("trigger first argument must be a comma-separated list of "
                               "replication group ids")));
    return rgids;
}

// The names in the list point into the copied string, so freeing the list frees only its cells.
// Splitting folds unquoted names to lower case, so a key column with capitals must be quoted in
// the trigger's argument or key_attnum will not find it.
List *parse_keys(const char *arg) {
    List *keys = NIL;
    if (!SplitIdentifierString(pstrdup(arg), ',', &keys))
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                        errmsg("trigger second argument must be a comma-separated list of key "
                               "attributes")));
    return keys;
}

void trace_statement(const char *who, const char *statement) {
    WEFT_TRACE(TRACE_QUERY, "[%s%s%s] %s: executing %s", who, statement);
}

// A group whose copy took a different number of rows than this one has
// diverged: the statement fails rather than leave the copies apart.
void check_rows(const ShippingTarget &target, int rgid, uint64 rows, uint64 expected) {
    // Both directions count: a group that changed fewer rows lacks some, and one that changed more
    // holds extra. Raising here aborts the local change along with the shipped ones.
    if (rows != expected)
        ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
                        errmsg("replication group %d changed %llu rows of global table %s where "
                               "this node changed %llu",
                               rgid, static_cast<unsigned long long>(rows), target.table,
                               static_cast<unsigned long long>(expected)),
                        errdetail("The copies of the table differ between the groups.")));
}

// Sends one statement to every group at once, then awaits them in order;
// each must report `expected` rows.
void ship(const ShippingTarget &target, const char *statement, uint64 expected) {
    // Sending to all groups before the first wait lets them work at the same time; waiting inside
    // the first loop would run them one after the other.
    ListCell *cell;
    BeginAwaitedSends();
    foreach (cell, target.rgids) {
        trace_statement("gt_modify", statement);
        Ex(nullptr, lfirst_int(cell), statement, BCST_ASYNC);
    }
    // Results are collected in list order, so the first group with a wrong count raises and the
    // later ones are not compared.
    foreach (cell, target.rgids)
        check_rows(target, lfirst_int(cell), ExWaitAsync(lfirst_int(cell)), expected);
    EndAwaitedSends();
}

// Same two passes as ship, with the COPY data going along with the statement. The data must be a
// complete batch from start_copy_batch on, since each call is a COPY of its own.
void ship_copy(const ShippingTarget &target, const char *statement, const StringInfoData &data,
               uint64 expected) {
    ListCell *cell;
    BeginAwaitedSends();
    foreach (cell, target.rgids)
        ExCopyCommand(lfirst_int(cell), statement, data.data, data.len);
    foreach (cell, target.rgids)
        check_rows(target, lfirst_int(cell), ExWaitAsync(lfirst_int(cell)), expected);
    EndAwaitedSends();
}

// Columns a COPY without a column list reads: neither dropped nor generated.
bool copied_column(Form_pg_attribute att) {
    // Generated columns are computed by the receiving table itself. The field count and the fields
    // of ship_inserts both go through this test, so they cannot disagree about which columns are
    // sent.
    return !att->attisdropped && att->attgenerated == '\0';
}

// Binary COPY takes its integers in network byte order, whatever the byte order of this machine.
void append_int32(StringInfo buf, int32 value) {
    uint32 net = htonl(static_cast<uint32>(value));
    appendBinaryStringInfo(buf, &net, sizeof(net));
}

void append_int16(StringInfo buf, int16 value) {
    uint16 net = htons(static_cast<uint16>(value));
    appendBinaryStringInfo(buf, &net, sizeof(net));
}

void start_copy_batch(StringInfo buf) {
    // The length is spelled out because the final zero byte belongs to the signature: sizeof gives
    // 11 with it included and no extra terminator.
    static const char signature[11] = {'P',  'G',    'C',  'O',  'P', 'Y',
                                       '\n', '\377', '\r', '\n', '\0'};
    // Drops the previous batch but keeps the buffer's memory. Afterwards the buffer holds 19 bytes
    // of header (11 + 4 + 4), so its length never tells whether a row has been added.
    resetStringInfo(buf);
    appendBinaryStringInfo(buf, signature, sizeof(signature));
    append_int32(buf, 0);  // flags
    append_int32(buf, 0);  // header extension length
}

// Streams the statement's new rows as binary COPY, so values travel in their types' send format
// and need no quoting. The COPY names no columns: the receiving table must have the same sendable
// columns, with the same types, in the same order.
void ship_inserts(const ShippingTarget &target, Relation rel, Tuplestorestate *rows) {
    TupleDesc desc = RelationGetDescr(rel);
    // Indexed by attribute position, not by sent column, so the entries of skipped columns stay
    // zeroed and are never called. The send functions are looked up once here rather than for
    // every row.
    auto *send = static_cast<FmgrInfo *>(palloc0(sizeof(FmgrInfo) * desc->natts));
    int16 ncolumns = 0;
    for (int i = 0; i < desc->natts; i++) {
        Form_pg_attribute att = TupleDescAttr(desc, i);
        if (!copied_column(att))
            continue;
        Oid sendfn;
        bool varlena;
        getTypeBinaryOutputInfo(att->atttypid, &sendfn, &varlena);
        fmgr_info(sendfn, &send[i]);
        ncolumns++;
    }
    char *statement = psprintf("COPY %s FROM STDIN BINARY", target.table);
    TupleTableSlot *slot = MakeSingleTupleTableSlot(desc, &TTSOpsMinimalTuple);
    StringInfoData data;
    initStringInfo(&data);
    start_copy_batch(&data);
    int batched = 0;
    // Rewinds the read position, so the loop starts at the first row even if the transition table
    // has been read before.
    tuplestore_rescan(rows);
    while (tuplestore_gettupleslot(rows, true, false, slot)) {
        slot_getallattrs(slot);
        // A row is its field count, then a length and bytes per field. An int4 of 7 followed by a
        // NULL takes 14 bytes: 2 for the count, 4 + 4 for the integer and 4 for the NULL.
        append_int16(&data, ncolumns);
        for (int i = 0; i < desc->natts; i++) {
            if (!copied_column(TupleDescAttr(desc, i)))
                continue;
            if (slot->tts_isnull[i]) {
                // Length -1 marks a NULL and no bytes follow it; an empty value has length 0
                // instead.
                append_int32(&data, -1);
                continue;
            }
            bytea *value = SendFunctionCall(&send[i], slot->tts_values[i]);
            // The length sent is that of the payload alone, without the varlena header the send
            // function's result carries.
            append_int32(&data, static_cast<int32>(VARSIZE(value) - VARHDRSZ));
            appendBinaryStringInfo(&data, VARDATA(value), VARSIZE(value) - VARHDRSZ);
            pfree(value);
        }
        batched++;
        // Tested after a whole row, so a row is never split and a batch may exceed the limit by
        // part of one row. With a limit of 1000 and rows of 14 bytes, 70 rows make 19 + 980 = 999
        // and stay; the 71st makes 1013 and ships.
        if (data.len > gt_batch_size) {
            ship_copy(target, statement, data, static_cast<uint64>(batched));
            start_copy_batch(&data);
            batched = 0;
        }
    }
    // The row count decides, not the length, because a freshly started batch already contains its
    // header.
    if (batched > 0)
        ship_copy(target, statement, data, static_cast<uint64>(batched));
    ExecDropSingleTupleTableSlot(slot);
    pfree(data.data);
    pfree(statement);
    pfree(send);
}

// Gives the 1-based attribute number, so callers subtract 1 to index the descriptor. The names
// come from the trigger's argument, which does not follow a column rename: the lookup then raises
// instead of using a wrong column.
AttrNumber key_attnum(TupleDesc desc, const char *name) {
    for (int i = 0; i < desc->natts; i++) {
        Form_pg_attribute att = TupleDescAttr(desc, i);
        if (!att->attisdropped && strcmp(NameStr(att->attname), name) == 0)
            return static_cast<AttrNumber>(i + 1);
    }
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("attribute %s is missing", name),
                    errhint("Try to regenerate global tables triggers.")));
    return InvalidAttrNumber;
}

// Values are printed in forms every receiving session reads back exactly,
// whatever this session's settings: ISO dates with their offsets, intervals
// in ISO 8601 (signed field by field, so no IntervalStyle misreads them),
// floats with every digit, bytea in hex.  Returns the nest level to undo.
int begin_exact_output() {
    static const char *const kSettings[][2] = {{"DateStyle", "ISO"},
                                               {"IntervalStyle", "iso_8601"},
                                               {"extra_float_digits", "3"},
                                               {"bytea_output", "hex"}};
    int nest = NewGUCNestLevel();
    // GUC_ACTION_SAVE ties each setting to the nest level just opened, so the user's own values
    // come back when that level ends. If an error interrupts the printing, the transaction's abort
    // restores them.
    for (const auto &setting : kSettings)
        (void)set_config_option(setting[0], setting[1], PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE,
                                true, 0, false);
    return nest;
}

// The commit flag does not keep the settings: values set with GUC_ACTION_SAVE are undone at the
// end of their level either way.
void end_exact_output(int nest) { AtEOXact_GUC(true, nest); }

// "name = 'value'::type" for one column's value; the caller has begun
// exact output.
void append_assignment(StringInfo buf, Form_pg_attribute att, Datum value, bool isnull) {
    // An integer column id holding 7 gives: id = '7'::integer. The same text serves in a SET list
    // and in a condition, except for NULL: "= NULL" assigns in SET but matches no row in WHERE, so
    // generate_condition refuses NULLs before calling this.
    appendStringInfoString(buf, quote_identifier(NameStr(att->attname)));
    if (isnull) {
        appendStringInfoString(buf, " = NULL");
        return;
    }
    Oid outfn;
    bool varlena;
    getTypeOutputInfo(att->atttypid, &outfn, &varlena);
    char *text = OidOutputFunctionCall(outfn, value);
    // The cast carries the type modifier, and user-defined types come with their schema, so the
    // receiving session's search_path does not affect which type is meant.
    appendStringInfo(buf, " = %s::%s", quote_literal_cstr(text),
                     format_type_extended(att->atttypid, att->atttypmod,
                                          FORMAT_TYPE_TYPEMOD_GIVEN | FORMAT_TYPE_FORCE_QUALIFY));
    pfree(text);
}

const char *kKeylessMessage = "cannot ship %s of global table \"%s\": the table has no primary key";

void refuse_keyless(List *keys, const char *event, Relation rel) {
    // Without a key no condition tells the row apart on the other groups.
    if (keys == NIL)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg(kKeylessMessage, event, RelationGetRelationName(rel)),
                        errhint("Add a primary key to the table.")));
}

// Joins one key condition per deleted row with OR. Rows with ids 1 and 2 give WHERE (id =
// '1'::integer) OR (id = '2'::integer), and each group must then report 2 rows.
void ship_deletes(const ShippingTarget &target, Relation rel, List *keys, Tuplestorestate *rows) {
    TupleDesc desc = RelationGetDescr(rel);
    TupleTableSlot *slot = MakeSingleTupleTableSlot(desc, &TTSOpsMinimalTuple);
    StringInfoData batch;
    initStringInfo(&batch);
    uint64 batched = 0;
    // Works on the enclosing batch and counter by reference and resets both together; if they
    // drifted apart, check_rows would compare against the wrong number.
    auto send = [&]() {
        char *statement = psprintf("DELETE FROM %s WHERE %s", target.table, batch.data);
        ship(target, statement, batched);
        pfree(statement);
        resetStringInfo(&batch);
        batched = 0;
    };
    tuplestore_rescan(rows);
    while (tuplestore_gettupleslot(rows, true, false, slot)) {
        // Checked inside the loop, so a DELETE that removed no rows passes even on a table without
        // a key.
        refuse_keyless(keys, "DELETE", rel);
        // The slot holds a minimal tuple, while generate_condition reads its values from a heap
        // tuple.
        HeapTuple tuple = ExecCopySlotHeapTuple(slot);
        char *condition = generate_condition(keys, desc, tuple);
        heap_freetuple(tuple);
        appendStringInfo(&batch, "%s(%s)", batch.len > 0 ? " OR " : "", condition);
        pfree(condition);
        batched++;
        if (batch.len > gt_batch_size)
            send();
    }
    if (batch.len > 0)
        send();
    ExecDropSingleTupleTableSlot(slot);
    pfree(batch.data);
}

// A deferrable key may hold duplicates until the end of the statement, so a
// row whose key changes cannot be found by its old key on the other groups
// once another row has taken that key (a swap of keys).  Such updates are
// refused before anything ships.
void refuse_deferrable_key_change(TriggerData *trigger, List *keys) {
    // Updates ship row by row, which is where a swap fails: for keys 1 and 2, the first UPDATE
    // turns 1 into 2 on the other group, and the second, looking for key 2, then matches both
    // rows.
    Relation rel = trigger->tg_relation;
    // The relation cache names only an immediate primary key.
    bool deferrable = false;
    List *indexes = RelationGetIndexList(rel);
    ListCell *lc;
    foreach (lc, indexes) {
        HeapTuple tuple = SearchSysCache1(INDEXRELID, ObjectIdGetDatum(lfirst_oid(lc)));
        if (!HeapTupleIsValid(tuple))
            continue;
        auto *index = reinterpret_cast<Form_pg_index>(GETSTRUCT(tuple));
        // An immediate primary key cannot hold duplicates between rows, so only a primary index
        // that is not immediate leads on to the key comparison.
        deferrable |= index->indisprimary && !index->indimmediate;
        ReleaseSysCache(tuple);
    }
    list_free(indexes);
    if (!deferrable)
        return;
    TupleDesc desc = RelationGetDescr(rel);
    ListCell *cell;
    foreach (cell, keys) {
        AttrNumber attnum = key_attnum(desc, static_cast<const char *>(lfirst(cell)));
        Form_pg_attribute att = TupleDescAttr(desc, attnum - 1);
        bool oldnull, newnull;
        Datum oldval = heap_getattr(trigger->tg_trigtuple, attnum, desc, &oldnull);
        Datum newval = heap_getattr(trigger->tg_newtuple, attnum, desc, &newnull);
        // Compares stored bytes, not the type's own equality: numeric 1.0 and 1.00 count as
        // different, and such an update is refused too. The null flags are compared first because
        // a null datum has no bytes to look at.
        if (oldnull != newnull ||
            (!oldnull && !datum_image_eq(oldval, newval, att->attbyval, att->attlen)))
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("cannot change the deferrable primary key of global table "
                                   "\"%s\"",
                                   RelationGetRelationName(rel)),
                            errdetail("The other groups find the row by its key, which other "
                                      "rows of the statement may hold until it ends."),
                            errhint("Delete the rows and insert them with their new keys, or "
                                    "make the primary key not deferrable.")));
    }
}

// Runs once per updated row. New values go into the SET list and the old row's key into the
// condition, with both refusals made before any text is built.
void ship_update(const ShippingTarget &target, TriggerData *trigger, List *keys) {
    Relation rel = trigger->tg_relation;
    TupleDesc desc = RelationGetDescr(rel);
    refuse_keyless(keys, "UPDATE", rel);
    refuse_deferrable_key_change(trigger, keys);
    StringInfoData set;
    initStringInfo(&set);
    int nest = begin_exact_output();
    int member = -1;
    while ((member = bms_next_member(trigger->tg_updatedcols, member)) >= 0) {
        // The set stores attribute numbers shifted so that system columns, which are negative, can
        // be members; adding the offset undoes the shift. Results of 0 and below stand for the
        // whole row or system columns and have no assignment.
        int attnum = member + FirstLowInvalidHeapAttributeNumber;
        if (attnum <= 0)
            continue;
        // Must come before the descriptor is indexed, since a number beyond natts would read past
        // its attributes.
        if (attnum > desc->natts)
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("cannot determine name for attribute %d", attnum),
                            errhint("Try to regenerate global tables triggers.")));
        Form_pg_attribute att = TupleDescAttr(desc, attnum - 1);
        if (att->attisdropped)
            elog(ERROR,
                 "Failed \"!att->attisdropped\": attribute ('%s') cannot be in dropped state; "
                 "File: \"%s\", Line: %d, PID: %d",
                 NameStr(att->attname), __FILE__, __LINE__, MyProcPid);
        bool isnull;
        Datum value = heap_getattr(trigger->tg_newtuple, attnum, desc, &isnull);
        if (set.len > 0)
            appendStringInfoString(&set, ", ");
        append_assignment(&set, att, value, isnull);
    }
    end_exact_output(nest);
    if (set.len == 0)
        return;  // nothing of the row's user columns was named
    // Uses the old tuple: the other groups still hold the row under its old key, even when this
    // update changes the key.
    char *condition = generate_condition(keys, desc, trigger->tg_trigtuple);
    char *statement = psprintf("UPDATE %s SET %s WHERE %s", target.table, set.data, condition);
    // The condition covers the primary key, so exactly one row must change on each group; 0 means
    // the row is missing there.
    ship(target, statement, 1);
    pfree(statement);
    pfree(condition);
    pfree(set.data);
}

// Whether the event has rows (or a TRUNCATE) to ship.
bool changes_rows(const TriggerData *trigger) {
    TriggerEvent event = trigger->tg_event;
    if (TRIGGER_FIRED_BY_TRUNCATE(event))
        return true;
    // Updates are handled per row and carry tuples, whereas inserts and deletes are handled per
    // statement and carry transition tables, which are null when the trigger does not declare
    // them.
    if (TRIGGER_FIRED_BY_UPDATE(event))
        return trigger->tg_trigtuple != nullptr && trigger->tg_newtuple != nullptr;
    Tuplestorestate *rows =
        TRIGGER_FIRED_BY_INSERT(event) ? trigger->tg_newtable : trigger->tg_oldtable;
    return rows != nullptr && tuplestore_tuple_count(rows) > 0;
}

}  // namespace

// For keys region and id this gives: region = '2'::integer AND id = '7'::integer. An empty key
// list gives an empty string, which is no valid condition, so callers refuse tables without a key
// first. The result is palloc'd and the caller frees it.
char *generate_condition(List *keys, TupleDesc desc, HeapTuple tuple) {
    StringInfoData buf;
    initStringInfo(&buf);
    // Opens its own settings level, so it needs nothing from the caller; ship_update has closed
    // its level by the time it calls this.
    int nest = begin_exact_output();
    ListCell *cell;
    foreach (cell, keys) {
        const char *name = static_cast<const char *>(lfirst(cell));
        AttrNumber attnum = key_attnum(desc, name);
        bool isnull;
        Datum value = heap_getattr(tuple, attnum, desc, &isnull);
        if (isnull)
            QLET_FAILED("val != NULL", "NULL value cannot be part of a primary key");
        if (buf.len > 0)
            appendStringInfoString(&buf, " AND ");
        append_assignment(&buf, TupleDescAttr(desc, attnum - 1), value, false);
    }
    end_exact_output(nest);
    return buf.data;
}

}  // namespace quillet

using namespace quillet;

// The order matters: misuse is refused on every node, then a node that is not the coordinator
// leaves, and only after that are the arguments parsed and anything shipped.
Datum gt_modify(PG_FUNCTION_ARGS) {
    if (!CALLED_AS_TRIGGER(fcinfo) ||
        !TRIGGER_FIRED_AFTER(reinterpret_cast<TriggerData *>(fcinfo->context)->tg_event))
        RefuseStatement("gt_modify is supposed to be called only as a after trigger function");
    auto *trigger = reinterpret_cast<TriggerData *>(fcinfo->context);
    Relation rel = trigger->tg_relation;
    TriggerEvent event = trigger->tg_event;
    char *nspname = get_namespace_name(RelationGetNamespace(rel));
    // An UPDATE needs the old and new version of each row side by side to pair old key with new
    // values, and only a row-level trigger supplies them as a pair.
    if (TRIGGER_FIRED_BY_UPDATE(event) && TRIGGER_FIRED_FOR_STATEMENT(event))
        RefuseStatement(
            "gt_modify is supposed to be called as statement-based trigger function only for "
            "TRUNCATE, INSERT or DELETE");
    const Trigger *def = trigger->tg_trigger;
    if (def->tgnargs < 1 || def->tgargs[0] == nullptr)
        RefuseStatement(
            "gt_modify is supposed to get a list of replication groups where global table was "
            "created as an argument");
    bool truncate = TRIGGER_FIRED_BY_TRUNCATE(event);
    // TRUNCATE takes only the group list; the other events also take the key columns as a second
    // argument.
    if (def->tgnargs != (truncate ? 1 : 2))
        RefuseStatement("incorrect number of arguments for gt_modify");
    if (manual_execution)
        RefuseStatement("operation is not supported for remote manual execution");

    Datum result = PointerGetDatum(nullptr);
    if (TRIGGER_FIRED_BY_UPDATE(event))
        result = PointerGetDatum(trigger->tg_newtuple);
    else if (!truncate)
        result = PointerGetDatum(trigger->tg_trigtuple);
    // What another node shipped here is not shipped again; a change its
    // statement made below itself (a trigger, a function) was never shipped.
    if (!IsCoordinator()) {
        // A statement that changed no rows here has nothing to refuse and passes.
        if (changes_rows(trigger) && !ShippedByCoordinator())
            RefuseRemotePartWrite(RelationGetRelid(rel));
        return result;
    }

    ShippingTarget target;
    target.table = psprintf("%s.%s", quote_identifier(nspname),
                            quote_identifier(RelationGetRelationName(rel)));
    target.rgids = parse_rgids(def->tgargs[0]);
    List *keys = truncate ? NIL : parse_keys(def->tgargs[1]);
    if (target.rgids == NIL)
        return result;

    if (truncate) {
        char *statement = psprintf("TRUNCATE %s %s", target.table, DeparseTruncateOptions());
        // A TRUNCATE command reports no row count, hence the expected 0.
        ship(target, statement, 0);
    } else if (TRIGGER_FIRED_BY_INSERT(event)) {
        if (trigger->tg_newtable != nullptr)
            ship_inserts(target, rel, trigger->tg_newtable);
    } else if (TRIGGER_FIRED_BY_DELETE(event)) {
        if (trigger->tg_oldtable != nullptr)
            ship_deletes(target, rel, keys, trigger->tg_oldtable);
    } else if (TRIGGER_FIRED_BY_UPDATE(event) && trigger->tg_trigtuple != nullptr &&
               trigger->tg_newtuple != nullptr) {
        ship_update(target, trigger, keys);
    }
    list_free(target.rgids);
    list_free(keys);  // the names point into one string
    return result;
}

// Lets constraint checks on a receiving node wait until the end of the transaction, because a
// single batch may break a constraint that a later one satisfies again. The coordinator returns at
// once and keeps its own timing.
Datum gt_constraints(PG_FUNCTION_ARGS) {
    if (!CALLED_AS_TRIGGER(fcinfo) ||
        !TRIGGER_FIRED_BEFORE(reinterpret_cast<TriggerData *>(fcinfo->context)->tg_event) ||
        !TRIGGER_FIRED_FOR_STATEMENT(reinterpret_cast<TriggerData *>(fcinfo->context)->tg_event))
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("gt_constraints is not expected"),
                 errdetail("gt_constraints is supposed to be called only as a before "
                           "UPDATE/INSERT/DELETE for each statement trigger function.")));
    auto *trigger = reinterpret_cast<TriggerData *>(fcinfo->context);
    if (IsCoordinator())
        return PointerGetDatum(nullptr);

    StringInfoData names;
    initStringInfo(&names);
    Relation catalog = table_open(ConstraintRelationId, AccessShareLock);
    ScanKeyData key;
    // Finds the constraints declared on this table, including its own foreign keys; foreign keys
    // of other tables that point at it are recorded under those tables and are not found.
    ScanKeyInit(&key, Anum_pg_constraint_conrelid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(RelationGetRelid(trigger->tg_relation)));
    SysScanDesc scan =
        systable_beginscan(catalog, ConstraintRelidTypidNameIndexId, true, nullptr, 1, &key);
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext(scan))) {
        auto *con = reinterpret_cast<Form_pg_constraint>(GETSTRUCT(tuple));
        // SET CONSTRAINTS raises an error for a constraint that is not deferrable, and one
        // declared initially deferred already starts each transaction that way.
        if (!con->condeferrable || con->condeferred)
            continue;
        // Schema-qualified, because an unqualified name would be looked up through the session's
        // search_path.
        appendStringInfo(&names, "%s%s.%s", names.len > 0 ? ", " : "",
                         quote_identifier(get_namespace_name(con->connamespace)),
                         quote_identifier(NameStr(con->conname)));
    }
    systable_endscan(scan);
    table_close(catalog, AccessShareLock);
    // With no names the statement would not parse, so it is skipped altogether.
    if (names.len > 0) {
        char *statement = psprintf("SET CONSTRAINTS %s DEFERRED", names.data);
        trace_statement("gt_constraints", statement);
        int rc = SPI_connect();
        if (rc != SPI_OK_CONNECT)
            elog(ERROR, "SPI_connect failed: %d", rc);
        // The read-only argument must be false: SPI refuses utility statements such as this one in
        // read-only mode. Failures are negative codes, and success is a positive one.
        rc = SPI_execute(statement, false, 0);
        if (rc < 0)
            elog(ERROR, "SPI_execute failed: %d", rc);
        SPI_finish();
    }
    return PointerGetDatum(nullptr);
}
