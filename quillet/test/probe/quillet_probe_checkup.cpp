// Test-only entry point into the object checks: runs the check of one
// object and returns every detail of the record chain as a row.
#include "quillet.hpp"
#include "checkup/checkup_kinds.hpp"
#include "checkup/checkup_manager.hpp"

CRV_PG_BEGIN
#include "catalog/pg_type.h"
#include "funcapi.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/tuplestore.h"

#define PROBE(name)                           \
    PGDLLEXPORT Datum name(PG_FUNCTION_ARGS); \
    PG_FUNCTION_INFO_V1(name)

PROBE(checkup);
PROBE(checkup_display_name);
PROBE(checkup_rows);
CRV_PG_END

using namespace quillet;

namespace {

// The extra arguments of a kind, by position in the probe's text array.
char *extra_at(ArrayType *extra, int i) {
    if (extra == nullptr)
        return nullptr;
    Datum *elems;
    bool *nulls;
    int count;
    deconstruct_array_builtin(extra, TEXTOID, &elems, &nulls, &count);
    return i < count && !nulls[i] ? TextDatumGetCString(elems[i]) : nullptr;
}

error_manager *make_record(FunctionCallInfo fcinfo) {
    char *kind = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char *name = PG_ARGISNULL(1) ? nullptr : text_to_cstring(PG_GETARG_TEXT_PP(1));
    char *nsp = PG_ARGISNULL(2) ? nullptr : text_to_cstring(PG_GETARG_TEXT_PP(2));
    ArrayType *extra = PG_ARGISNULL(3) ? nullptr : PG_GETARG_ARRAYTYPE_P(3);
    if (strcmp(kind, "cast") == 0)
        name = psprintf("%s.%s::%s.%s", extra_at(extra, 1), extra_at(extra, 0), extra_at(extra, 3),
                        extra_at(extra, 2));
    error_manager *em = new_error_message(name, kind);
    em->object_namespace = nsp;
    if (strcmp(kind, "collation") == 0)
        em->object_encoding = extra_at(extra, 0);
    else if (strcmp(kind, "attribute") == 0)
        em->object_column = extra_at(extra, 0);
    else if (strcmp(kind, "function") == 0)
        em->object_args = extra_at(extra, 0);
    else if (strcmp(kind, "operator") == 0) {
        em->object_left_operator_name = extra_at(extra, 0);
        em->object_left_operator_namespace = extra_at(extra, 1);
        em->object_right_operator_name = extra_at(extra, 2);
        em->object_right_operator_namespace = extra_at(extra, 3);
    } else if (strcmp(kind, "index") == 0) {
        em->deparsed_string = extra_at(extra, 0);
    } else if (strcmp(kind, "cast") == 0) {
        em->object_left_operator_name = extra_at(extra, 0);
        em->object_left_operator_namespace = extra_at(extra, 1);
        em->object_result_operator_name = extra_at(extra, 2);
        em->object_result_operator_namespace = extra_at(extra, 3);
    }
    return em;
}

// One row per detail of the record and of its nested records: depth, kind
// word, display name, prefix, flags, message and rgids.
void return_details(FunctionCallInfo fcinfo, error_manager *em) {
    InitMaterializedSRF(fcinfo, 0);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    int depth = 0;
    for (error_manager *rec = em; rec != nullptr; rec = rec->nested, depth++) {
        ListCell *lc;
        foreach (lc, rec->errors) {
            auto *detail = static_cast<error_detail *>(lfirst(lc));
            int n = list_length(detail->rgids);
            auto *rgids = static_cast<Datum *>(palloc(Max(n, 1) * sizeof(Datum)));
            ListCell *rc;
            foreach (rc, detail->rgids)
                rgids[foreach_current_index(rc)] = Int32GetDatum(lfirst_int(rc));
            Datum values[7] = {
                Int32GetDatum(depth),
                CStringGetTextDatum(rec->object_type),
                CStringGetTextDatum(object_display_name(rec)),
                rec->err_prefix ? CStringGetTextDatum(rec->err_prefix) : Datum(0),
                Int32GetDatum(detail->detail_flags),
                CStringGetTextDatum(detail->msg),
                PointerGetDatum(construct_array_builtin(rgids, n, INT4OID)),
            };
            bool nulls[7] = {false, false, false, rec->err_prefix == nullptr, false, false, false};
            tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
        }
    }
}

}  // namespace

// checkup(kind, name, namespace, extra text[]): one row per detail of the
// record and of its nested records: depth, kind word, display name,
// prefix, flags, message and rgids.
Datum checkup(PG_FUNCTION_ARGS) {
    error_manager *em = make_record(fcinfo);
    bool user_or_am =
        strcmp(em->object_type, "user") == 0 || strcmp(em->object_type, "access method") == 0;
    builder_for_kind_word(em->object_type)(em, user_or_am ? nullptr : fcinfo->context);

    return_details(fcinfo, em);
    free_error_message(em);
    return Datum(0);
}

// The name a record of these fields shows in the sentences of nested checks.
Datum checkup_display_name(PG_FUNCTION_ARGS) {
    PG_RETURN_TEXT_P(cstring_to_text(object_display_name(make_record(fcinfo))));
}

// checkup_rows(labels text[], bits int[], query text): the comparison of
// rows a test gives (one per group, the rgid last) under its own property
// table, as the details of a record of kind "object" named "o".
Datum checkup_rows(PG_FUNCTION_ARGS) {
    Datum *labels, *bits;
    bool *nulls;
    int nlabels, nbits;
    deconstruct_array_builtin(PG_GETARG_ARRAYTYPE_P(0), TEXTOID, &labels, &nulls, &nlabels);
    deconstruct_array_builtin(PG_GETARG_ARRAYTYPE_P(1), INT4OID, &bits, &nulls, &nbits);
    if (nlabels != nbits)
        elog(ERROR, "one verification bit set per label");
    auto *table = static_cast<props *>(palloc(nlabels * sizeof(props)));
    for (int i = 0; i < nlabels; i++)
        table[i] = {TextDatumGetCString(labels[i]), static_cast<uint32>(DatumGetInt32(bits[i]))};
    error_manager *em = new_error_message("o", "object");
    simple_check(em, text_to_cstring(PG_GETARG_TEXT_PP(2)), table, nlabels, fcinfo->context);
    return_details(fcinfo, em);
    free_error_message(em);
    return Datum(0);
}
