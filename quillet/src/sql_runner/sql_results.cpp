// Rows of the SQL runner into the result of a set-returning caller: the
// first group to answer fixes the result's shape, later groups must match
// it; an optional first column names each row's group.
#include "quillet.hpp"
#include "sql_runner/sql.hpp"

// Collects rows that arrive as text from several groups into one tuplestore for the executor.
// PrepTuplestoreResult must run first to select materialize mode; AddResultRows is then called for
// each group's result. Between those calls the state lives in the caller's ReturnSetInfo: setDesc
// holds the established row shape and setResult the rows so far.
CRV_PG_BEGIN
#include "catalog/pg_type.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "parser/parse_coerce.h"
#include "utils/tuplestore.h"
CRV_PG_END

namespace quillet {

// Sets the mode that AddResultRows insists on, after checking that the caller accepts a set and
// allows materializing.
void PrepTuplestoreResult(FunctionCallInfo fcinfo) {
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    if (rsinfo == nullptr || !IsA(rsinfo, ReturnSetInfo))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("set-valued function called in context that cannot accept a set")));
    if (!(rsinfo->allowedModes & SFRM_Materialize))
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("materialize mode required, but it is not allowed in this context")));
    rsinfo->returnMode = SFRM_Materialize;
}

// Resolves the row type the caller declared, for a record function from its FROM clause. natts
// must count the added group column too. The copy is made in the current memory context, which
// AddResultRows has set to the per-query one.
TupleDesc EnsureCorrectContext(FunctionCallInfo fcinfo, int natts) {
    TupleDesc desc;
    if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
        ereport(ERROR,
                (errcode(ERRCODE_DATATYPE_MISMATCH), errmsg("return type must be a row type")));
    if (desc->natts != natts)
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("remote query result rowtype does not match the specified FROM "
                               "clause rowtype")));
    return CreateTupleDescCopy(desc);
}

void check_rsinfo(TupleDesc established, TupleDesc incoming) {
    if (established->natts != incoming->natts)
        ereport(ERROR, (errmsg("query result has different column count at nodes")));
    for (int i = 0; i < established->natts; i++) {
        Oid want = TupleDescAttr(established, i)->atttypid;
        Oid got = TupleDescAttr(incoming, i)->atttypid;
        // Types need not be equal, only coercible: int4 from a later group passes where int8 is
        // established. Column names are not compared.
        if (!can_coerce_type(1, &got, &want, COERCION_EXPLICIT))
            ereport(ERROR, (errmsg("returned record type does not match expected record type")));
    }
}

void AddResultRows(FunctionCallInfo fcinfo, TupleDesc desc, int flags, const char *rgid_text,
                   uint64 nrows, ResultValueFn value, void *source) {
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    if (rsinfo->returnMode != SFRM_Materialize)
        elog(ERROR,
             "Failed \"rsinfo->returnMode == SFRM_Materialize\": incorrect execution state; "
             "File: \"%s\", Line: %d, PID: %d",
             __FILE__, __LINE__, MyProcPid);
    bool add_rgid = (flags & BCST_ADD_RGID) != 0;
    int offset = add_rgid ? 1 : 0;
    MemoryContext per_query = rsinfo->econtext->ecxt_per_query_memory;
    // The descriptor and tuplestore must outlive this call, for later groups and for the executor,
    // so they are allocated in per-query memory.
    MemoryContext old = MemoryContextSwitchTo(per_query);

    TupleDesc shape = CreateTemplateTupleDesc(desc->natts + offset);
    if (add_rgid)
        TupleDescInitEntry(shape, 1, "rgid", INT4OID, -1, 0);
    for (int i = 0; i < desc->natts; i++) {
        Form_pg_attribute att = TupleDescAttr(desc, i);
        // Attribute numbers start at 1: with the group column present, the query's first column (i
        // = 0) becomes attribute 2.
        TupleDescInitEntry(shape, static_cast<AttrNumber>(i + 1 + offset), NameStr(att->attname),
                           att->atttypid, att->atttypmod, 0);
    }
    // A row type declared by the caller takes precedence over the first group's shape. The column
    // count is checked against it for every group, even once setDesc is set.
    if (rsinfo->expectedDesc != nullptr && fcinfo->flinfo != nullptr) {
        TupleDesc expected = EnsureCorrectContext(fcinfo, shape->natts);
        if (rsinfo->setDesc == nullptr)
            rsinfo->setDesc = expected;
    }
    if (rsinfo->setDesc != nullptr)
        check_rsinfo(rsinfo->setDesc, shape);
    else
        rsinfo->setDesc = shape;

    // A group without rows has still had its shape checked. If no group returns any, setResult
    // stays null, which the executor reads as an empty set.
    if (nrows > 0) {
        if (rsinfo->setResult == nullptr)
            rsinfo->setResult = tuplestore_begin_heap(true, false, work_mem);
        // Texts go through the input functions of the established shape.
        AttInMetadata *meta = TupleDescGetAttInMetadata(rsinfo->setDesc);
        int natts = rsinfo->setDesc->natts;
        auto **texts = static_cast<char **>(palloc(natts * sizeof(char *)));
        for (uint64 row = 0; row < nrows; row++) {
            if (add_rgid)
                texts[0] = const_cast<char *>(rgid_text);
            for (int col = 0; col < desc->natts; col++)
                texts[col + offset] = value(source, row, col);
            HeapTuple tuple = BuildTupleFromCStrings(meta, texts);
            // The tuplestore keeps its own copy, so the tuple can be freed at once and memory does
            // not grow with each row.
            tuplestore_puttuple(rsinfo->setResult, tuple);
            heap_freetuple(tuple);
        }
        pfree(texts);
    }
    MemoryContextSwitchTo(old);
}

}  // namespace quillet
