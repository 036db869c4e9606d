// The check query of an object kind.
#include "checkup/checkup_query.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/builtins.h"
CRV_PG_END

namespace quillet {

namespace {

[[noreturn]] void missing_field(const char *field) {
    elog(ERROR, "Failed \"em->%s\": invalid argument; File: \"%s\", Line: %d, PID: %d", field,
         __FILE__, __LINE__, MyProcPid);
    pg_unreachable();
}

}  // namespace

// Names reach the groups only as quoted literals, at both levels: in the
// info function's call and in the broadcast query's text argument.
error_manager *run_kind(error_manager *em, const kind_desc &kind,
                        std::initializer_list<kind_arg> args, Node *context, bool type_required) {
    CHECKUP_ASSERT(em, "invalid argument");
    if (type_required && em->object_type == nullptr)
        missing_field("object_type");
    StringInfoData inner;
    initStringInfo(&inner);
    appendStringInfo(&inner, "SELECT * FROM quillet.%s(", kind.function);
    bool first = true;
    for (const kind_arg &arg : args) {
        const char *value = em->*arg.member;
        if (value == nullptr && arg.required)
            missing_field(arg.field);
        appendStringInfo(&inner, "%s%s", first ? "" : ", ",
                         value != nullptr ? quote_literal_cstr(value) : "NULL::text");
        first = false;
    }
    appendStringInfoChar(&inner, ')');
    char *query = psprintf(
        "SELECT * FROM quillet.broadcast_query(%s, true, false, false, true, "
        "false) AS r(%s)",
        quote_literal_cstr(inner.data), kind.columns);
    pfree(inner.data);
    return simple_check(em, query, kind.table, kind.num_cols, context);
}

}  // namespace quillet
