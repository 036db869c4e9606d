// Report forms of an object check.  The text report lists every difference
// with the groups it concerns, then the failed referenced object under the
// sentence that introduces it; the JSON report gives the same as one object
// per record of the chain, for tooling.
#include "checkup/checkup_reports.hpp"

// Renders a check record, and the chain reached through its nested pointer, either as one readable
// sentence sequence or as JSON. Both renderers recurse along that chain and write into a
// StringInfo: the text form gives each nested record a fresh buffer, while the JSON form keeps
// appending to the same one. The two outer entry points take over the record: they render it to a
// separate string, free it, and only then raise the error or return the datum.
CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/json.h"
CRV_PG_END

namespace quillet {

namespace {

// One group prints bare, as " 2"; several are braced, as " {1, 2, 3}"; an empty list prints
// nothing.
void append_rgids(StringInfo out, const List *rgids) {
    int n = list_length(rgids);
    ListCell *lc;
    foreach (lc, rgids) {
        if (foreach_current_index(lc) == 0)
            appendStringInfo(out, n >= 2 ? " {%d" : " %d", lfirst_int(lc));
        else
            appendStringInfo(out, ", %d", lfirst_int(lc));
    }
    if (n >= 2)
        appendStringInfoChar(out, '}');
}

void append_detail_text(StringInfo out, const error_manager *src) {
    CHECKUP_ASSERT(src, "src");
    ListCell *lc;
    foreach (lc, src->errors) {
        auto *detail = static_cast<const error_detail *>(lfirst(lc));
        // Such a message stands alone: it gets neither a group list nor closing punctuation.
        if (detail->detail_flags & kDetailWithoutNodes) {
            appendStringInfo(out, " %s", detail->msg);
            continue;
        }
        if (out->len > 0)
            appendStringInfoChar(out, ' ');
        appendStringInfo(
            out, list_length(detail->rgids) > 1 ? "%s on nodes:" : "%s on node:", detail->msg);
        append_rgids(out, detail->rgids);
        // A semicolon promises another detail, so two differences read "a on nodes: {1, 2}; b on
        // node: 3."
        appendStringInfoChar(out, lnext(src->errors, lc) == nullptr ? '.' : ';');
    }
    if (src->nested != nullptr) {
        if (out->len > 0)
            appendStringInfoChar(out, ' ');
        appendStringInfo(out, "%s %s", src->nested->err_prefix, create_message_pg_err(src->nested));
    }
}

void append_json_record(StringInfo out, const error_manager *src) {
    CHECKUP_ASSERT(src, "src");
    appendStringInfoString(out, "{ \"name\": ");
    escape_json(out, src->object_namespace != nullptr
                         ? psprintf("%s.%s", src->object_namespace, src->object_name)
                         : src->object_name);
    appendStringInfoString(out, ", \"type\": ");
    escape_json(out, src->object_type);
    appendStringInfoString(out, ", \"errors\": [");
    // A flag is needed rather than the list index, because skipped details would otherwise leave a
    // leading comma.
    bool first = true;
    ListCell *lc;
    foreach (lc, src->errors) {
        auto *detail = static_cast<const error_detail *>(lfirst(lc));
        if (detail->detail_flags & kDetailNotInJson)
            continue;
        appendStringInfoString(out, first ? "{\"message\": " : ", {\"message\": ");
        first = false;
        escape_json(out, src->err_prefix != nullptr
                             ? psprintf("%s %s", src->err_prefix, detail->msg)
                             : detail->msg);
        appendStringInfoString(out, ", \"rgid\": [");
        ListCell *rc;
        foreach (rc, detail->rgids)
            appendStringInfo(out, "%s%d", foreach_current_index(rc) > 0 ? ", " : "",
                             lfirst_int(rc));
        appendStringInfoString(out, "]}");
    }
    appendStringInfoString(out, "]}");
    // Nested records become siblings, giving "{..}, {..}" without brackets; the caller must add
    // them to get valid JSON.
    if (src->nested != nullptr) {
        appendStringInfoString(out, ", ");
        append_json_record(out, src->nested);
    }
}

}  // namespace

char *create_message_pg_err(const error_manager *src) {
    StringInfoData out;
    initStringInfo(&out);
    append_detail_text(&out, src);
    return out.data;
}

char *create_message_json(const error_manager *src) {
    StringInfoData out;
    initStringInfo(&out);
    append_json_record(&out, src);
    return out.data;
}

void process_error(error_manager *em) {
    if (!error_message_has_errors(em))
        return;
    char *summary = em->object_namespace != nullptr
                        ? psprintf("%s '%s.%s' check failed", em->object_type, em->object_namespace,
                                   em->object_name)
                        : psprintf("%s '%s' check failed", em->object_type, em->object_name);
    // Both strings must be complete before the record is freed, and the freeing must precede
    // ereport, which does not return at ERROR.
    char *detail = create_message_pg_err(em);
    free_error_message(em);
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("%s", summary),
                    errdetail("%s", detail)));
}

// Unlike the text report, this does not test for errors first: a record with no details still
// yields its object, with an empty "errors" array. The input function parses the assembled text,
// so malformed JSON would raise an error here.
Datum CheckResultJson(error_manager *em) {
    char *json = psprintf("[%s]", create_message_json(em));
    free_error_message(em);
    return DirectFunctionCall1(jsonb_in, CStringGetDatum(json));
}

}  // namespace quillet
