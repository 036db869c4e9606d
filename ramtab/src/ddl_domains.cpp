// ALTER DOMAIN against the stored rows of in-memory tables.  The server
// checks a new or validated domain constraint over the rows of tables only,
// so the rows of in-memory columns of the domain (or of a domain over it)
// are checked here, with the errors a heap table's rows give.  A column
// that holds the domain inside another type (an array, a composite, a
// range) is not checked value by value: the ALTER is refused while such a
// table has rows.
#include "host/ramtab_csn.hpp"
#include "table.hpp"

// Once an ALTER DOMAIN has changed the catalog, this code reads the rows of in-memory tables to
// see whether they still satisfy the domain. check_domain_rows asks checks_domain_rows whether the
// statement calls for it, locks each in-memory table and classifies its columns with uses_domain.
// A column of the domain itself goes to check_column, which runs the domain's NOT NULL and
// validated checks on each row; a nested use raises an error if the table has rows. A violation is
// reported through ereport, which aborts the ALTER.
CRV_PG_BEGIN
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/relation.h"
#include "access/table.h"
#include "catalog/pg_constraint.h"
#include "catalog/pg_foreign_table.h"
#include "catalog/pg_type.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parse_type.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/syscache.h"
#include "utils/typcache.h"
CRV_PG_END

namespace ramtab {

namespace {

// Direct values can be tested as they are; Nested ones sit inside an array, range or composite,
// for which no per-value test exists here.
enum class Use { None, Direct, Nested };

// How values of `type` hold `domain`: as themselves (the domain or a domain
// over it), inside another type, or not at all.
Use uses_domain(Oid type, Oid domain, int depth = 0) {
    // Tested before the lookup, so a domain matches itself but not its base. With d2 over d1 over
    // int, altering d1 makes a d2 column Direct, while altering d2 leaves a d1 column None.
    if (type == domain)
        return Use::Direct;
    // Bounds the recursion: the column's own type is depth 0, so at most 33 levels are looked up.
    if (depth > 32)
        return Use::None;
    HeapTuple tup = SearchSysCache1(TYPEOID, ObjectIdGetDatum(type));
    if (!HeapTupleIsValid(tup))
        return Use::None;
    Form_pg_type t = reinterpret_cast<Form_pg_type>(GETSTRUCT(tup));
    // The fields are copied out because the catalog tuple may not be read after ReleaseSysCache.
    char typtype = t->typtype;
    Oid base = t->typbasetype;
    // IsTrueArrayType leaves out fixed-length types that have a typelem merely because they can be
    // subscripted.
    Oid elem = IsTrueArrayType(t) ? t->typelem : InvalidOid;
    Oid relid = t->typrelid;
    ReleaseSysCache(tup);
    // Passes the base type's answer on unchanged, so a domain over an array of the altered domain
    // is still Nested.
    if (typtype == TYPTYPE_DOMAIN)
        return uses_domain(base, domain, depth + 1);
    // Turns a hit at whatever depth below into Nested, even where the inner type is the domain
    // itself.
    auto inside = [&](Oid inner) {
        return uses_domain(inner, domain, depth + 1) != Use::None ? Use::Nested : Use::None;
    };
    if (OidIsValid(elem))
        return inside(elem);
    if (typtype == TYPTYPE_RANGE)
        return inside(get_range_subtype(type));
    // Takes two steps: the multirange leads to its range type, whose subtype the next call
    // examines.
    if (typtype == TYPTYPE_MULTIRANGE)
        return inside(get_multirange_range(type));
    if (typtype == TYPTYPE_COMPOSITE && OidIsValid(relid)) {
        // The relation stays open across the recursive calls because desc belongs to it.
        Relation rel = relation_open(relid, AccessShareLock);
        TupleDesc desc = RelationGetDescr(rel);
        Use use = Use::None;
        // Stops at the first column that holds the domain; dropped columns are skipped since their
        // type is no longer recorded.
        for (int i = 0; i < desc->natts && use == Use::None; i++)
            if (!TupleDescAttr(desc, i)->attisdropped)
                use = inside(TupleDescAttr(desc, i)->atttypid);
        relation_close(rel, AccessShareLock);
        return use;
    }
    return Use::None;
}

// Collects the oids first, so the catalog scan is closed before the caller locks and reads the
// tables.
List *in_memory_tables() {
    List *out = NIL;
    Relation ft = table_open(ForeignTableRelationId, AccessShareLock);
    SysScanDesc scan = systable_beginscan(ft, InvalidOid, false, nullptr, 0, nullptr);
    HeapTuple tup;
    while (HeapTupleIsValid(tup = systable_getnext(scan))) {
        Oid relid = reinterpret_cast<Form_pg_foreign_table>(GETSTRUCT(tup))->ftrelid;
        if (is_ramtab_table(relid))
            out = lappend_oid(out, relid);
    }
    systable_endscan(scan);
    table_close(ft, AccessShareLock);
    return out;
}

// The domain's validated CHECK constraints, ready to run on VALUE.
List *validated_checks(Oid domain, EState *estate, List **names) {
    List *out = NIL;
    Relation con = table_open(ConstraintRelationId, AccessShareLock);
    ScanKeyData key;
    // Finds the constraints attached to this domain alone; those of a domain it is based on are
    // not fetched.
    ScanKeyInit(&key, Anum_pg_constraint_contypid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(domain));
    SysScanDesc scan = systable_beginscan(con, ConstraintTypidIndexId, true, nullptr, 1, &key);
    HeapTuple tup;
    while (HeapTupleIsValid(tup = systable_getnext(scan))) {
        auto *c = reinterpret_cast<Form_pg_constraint>(GETSTRUCT(tup));
        // A constraint added as NOT VALID must not fail the ALTER on old rows, so it is left out
        // until it is validated.
        if (c->contype != CONSTRAINT_CHECK || !c->convalidated)
            continue;
        bool isnull;
        Datum bin = heap_getattr(tup, Anum_pg_constraint_conbin, RelationGetDescr(con), &isnull);
        if (isnull)
            continue;
        Expr *e = static_cast<Expr *>(stringToNode(TextDatumGetCString(bin)));
        // The expression state is built in the memory of estate, so the checks may not be run
        // after FreeExecutorState.
        out = lappend(out, ExecPrepareExpr(e, estate));
        *names = lappend(*names, pstrdup(NameStr(c->conname)));
    }
    systable_endscan(scan);
    table_close(con, AccessShareLock);
    return out;
}

void check_column(Relation rel, AttrNumber attnum, Oid domain) {
    // A null descriptor means the table never stored a row, so nothing can violate the domain.
    TableDescr *d = stored_descr(RelationGetRelid(rel));
    if (!d)
        return;
    EState *estate = CreateExecutorState();
    ExprContext *econtext = GetPerTupleExprContext(estate);
    List *names = NIL;
    List *checks = validated_checks(domain, estate, &names);
    HeapTuple tup = SearchSysCache1(TYPEOID, ObjectIdGetDatum(domain));
    if (!HeapTupleIsValid(tup))
        elog(ERROR, "cache lookup failed for type %u", domain);
    // NOT NULL is taken from the type's own flag, which already shows the altered state.
    bool notnull = reinterpret_cast<Form_pg_type>(GETSTRUCT(tup))->typnotnull;
    ReleaseSysCache(tup);
    TupleDesc desc = RelationGetDescr(rel);
    TupleTableSlot *slot = MakeSingleTupleTableSlot(desc, &TTSOpsMinimalTuple);
    const char *column = NameStr(TupleDescAttr(desc, attnum - 1)->attname);
    Backend &b = engine_backend();
    BtreeIterator *it = open_rows(d);
    while (const char *t = btree_iterate(b, *it)) {
        CHECK_FOR_INTERRUPTS();
        // Stored rows are minimal tuples. The false tells the slot not to free the memory, which
        // belongs to the tree's reader.
        ExecForceStoreMinimalTuple(reinterpret_cast<MinimalTuple>(const_cast<char *>(t)), slot,
                                   false);
        bool isnull;
        // A row stored before the column was added yields the column's missing value, or null if
        // it has none.
        Datum value = slot_getattr(slot, attnum, &isnull);
        if (isnull && notnull)
            ereport(ERROR, (errcode(ERRCODE_NOT_NULL_VIOLATION),
                            errmsg("column \"%s\" of table \"%s\" contains null values", column,
                                   RelationGetRelationName(rel)),
                            errtablecol(rel, attnum)));
        // A domain check refers to VALUE, not to a column, and the executor reads VALUE from these
        // two fields.
        econtext->domainValue_datum = value;
        econtext->domainValue_isNull = isnull;
        ListCell *lc;
        foreach (lc, checks) {
            bool resnull;
            Datum ok =
                ExecEvalExprSwitchContext(static_cast<ExprState *>(lfirst(lc)), econtext, &resnull);
            // A null result passes, as in SQL: for VALUE > 0, 5 passes, a null value gives null
            // and passes, and -1 raises the error.
            if (!resnull && !DatumGetBool(ok))
                ereport(ERROR,
                        (errcode(ERRCODE_CHECK_VIOLATION),
                         errmsg("column \"%s\" of table \"%s\" contains values that violate the "
                                "new constraint",
                                column, RelationGetRelationName(rel)),
                         errtablecol(rel, attnum)));
        }
        // Frees what the checks allocated for this row, so memory does not grow with the table.
        ResetExprContext(econtext);
        ExecClearTuple(slot);
    }
    pfree(it);
    ExecDropSingleTupleTableSlot(slot);
    FreeExecutorState(estate);
}

}  // namespace

// The other subtypes, such as setting a default or dropping a constraint, put no new demand on
// stored values.
bool checks_domain_rows(AlterDomainStmt *stmt) {
    switch (stmt->subtype) {
    case 'O':  // SET NOT NULL
    case 'V':  // VALIDATE CONSTRAINT
        return true;
    case 'C':  // ADD CONSTRAINT, unless NOT VALID
        return !(stmt->def && IsA(stmt->def, Constraint) &&
                 reinterpret_cast<Constraint *>(stmt->def)->skip_validation);
    default: return false;
    }
}

void check_domain_rows(AlterDomainStmt *stmt) {
    if (!checks_domain_rows(stmt))
        return;
    // Makes the ALTER's own catalog changes visible, so this must run after the server has
    // executed the statement; before that, the new constraint would not be found.
    CommandCounterIncrement();
    Oid domain = typenameTypeId(nullptr, makeTypeNameFromNameList(stmt->typeName));
    ListCell *lc;
    foreach (lc, in_memory_tables()) {
        // As the server locks a table whose rows it checks: no writer meanwhile.
        Relation rel = relation_open(lfirst_oid(lc), ShareLock);
        TupleDesc desc = RelationGetDescr(rel);
        for (int i = 0; i < desc->natts; i++) {
            Form_pg_attribute a = TupleDescAttr(desc, i);
            if (a->attisdropped)
                continue;
            // A table may use the domain in several columns, so each live column is classified and
            // checked separately, with one scan per Direct column.
            Use use = uses_domain(a->atttypid, domain);
            if (use == Use::Direct)
                check_column(rel, AttrNumber(i + 1), domain);
            else if (use == Use::Nested && has_rows(RelationGetRelid(rel)))
                ereport(ERROR,
                        (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                         errmsg("cannot alter domain \"%s\": column \"%s\" of in-memory table "
                                "\"%s\" holds it inside another type",
                                format_type_be(domain), NameStr(a->attname),
                                RelationGetRelationName(rel)),
                         errhint("Empty the table first.")));
        }
        // NoLock keeps the ShareLock until the transaction ends, so no other session can write a
        // violating row before the ALTER commits.
        relation_close(rel, NoLock);
    }
}

}  // namespace ramtab
