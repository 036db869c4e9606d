// Value handlers of the checkup manager: comparisons of one property's text
// across the groups' rows.
#include "checkup/checkup_handlers.hpp"

// Compares one column of the rows collected from the groups and records each mismatch as an error
// detail carrying the rgids concerned. A handler gets the context, a column index k and the cell
// table values[row][k], and reports through ctx->em; CHECKUP_ASSERT guards conditions that the
// rows or the property table must already meet. The central comparison is check_same_value:
// check_same_where_present hands it a reduced row set, and check_comptype_structure first rebuilds
// the column to be compared.
CRV_PG_BEGIN
#include "commands/user.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "lib/stringinfo.h"
CRV_PG_END

#include <cstdlib>

namespace quillet {

namespace {

// Roles made at cluster creation are the same everywhere and never global.
constexpr Oid kLastSystemRoleOid = 16383;

// Two nulls count as equal, while a null differs from an empty string.
bool same_text(const char *a, const char *b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

// One distinct value with the groups that hold it; value points into the caller's table and is not
// a copy.
struct value_group {
    const char *value;
    List *rgids;
};

// The rgids of the rows for which `pred` holds, in row order.
template <typename Pred>
List *rows_where(check_context *ctx, Pred pred) {
    List *rgids = NIL;
    for (int row = 0; row < ctx->nrows; row++)
        if (pred(row))
            rgids = lappend_int(rgids, row_rgid(ctx, row));
    return rgids;
}

}  // namespace

void check_not_null(check_context *ctx, int k, char ***values) {
    List *rgids = rows_where(ctx, [&](int row) { return values[row][k] == nullptr; });
    if (rgids != NIL)
        append_error(ctx->em,
                     create_error_detail(
                         0, psprintf("Unexpected NULL in field '%s'", ctx->table[k].name), rgids));
}

// Sorts the rows into groups of equal text, null being a value of its own, and stays silent when
// one group holds all rows. For rows a, a, b the counts are 2 and 1, so largest is 2 and tied is
// 1: the first detail calls 'a' the most common value, the second lists 'b'.
void check_same_value(check_context *ctx, int k, char ***values) {
    // Groups of equal values in order of first appearance.
    auto *groups = static_cast<value_group *>(palloc0(ctx->nrows * sizeof(value_group)));
    int ngroups = 0;
    for (int row = 0; row < ctx->nrows; row++) {
        int g = 0;
        while (g < ngroups && !same_text(groups[g].value, values[row][k]))
            g++;
        if (g == ngroups)
            groups[ngroups++].value = values[row][k];
        groups[g].rgids = lappend_int(groups[g].rgids, row_rgid(ctx, row));
    }
    int largest = 0;
    for (int g = 0; g < ngroups; g++)
        largest = Max(largest, list_length(groups[g].rgids));
    if (largest == ctx->nrows) {
        list_free(groups[0].rgids);
        pfree(groups);
        return;
    }
    // With rows a and b both counts are 1, so tied is 2: no value is called most common, and the
    // first detail points to the list.
    int tied = 0;
    for (int g = 0; g < ngroups; g++)
        tied += list_length(groups[g].rgids) == largest;
    for (int g = 0; g < ngroups; g++) {
        const char *value = groups[g].value != nullptr ? groups[g].value : "NULL";
        const char *text = list_length(groups[g].rgids) == largest && tied == 1
                               ? psprintf("most common value is '%s'", value)
                               : psprintf("value '%s'", value);
        if (g == 0)
            text = psprintf("Object has different value of option '%s';%s %s", ctx->table[k].name,
                            tied > 1 ? " See the list below:" : "", text);
        append_error(ctx->em, create_error_detail(0, text, groups[g].rgids));
    }
    pfree(groups);
}

// Nulls are skipped here, not compared. The copied context gets its own compacted values and
// nrows, so that row numbers passed to row_rgid agree with the reduced table. The rows themselves
// are shared, so only the pointer array is freed.
void check_same_where_present(check_context *ctx, int k, char ***values) {
    check_context present = *ctx;
    present.values = static_cast<char ***>(palloc(Max(ctx->nrows, 1) * sizeof(char **)));
    present.nrows = 0;
    for (int row = 0; row < ctx->nrows; row++)
        if (values[row][k] != nullptr)
            present.values[present.nrows++] = values[row];
    if (present.nrows > 0)
        check_same_value(&present, k, present.values);
    pfree(present.values);
}

// A null cell is taken to mean that the group does not hold the object as global. The property
// bits choose the wording, with tables as the fallback, and only the user bit adds the exemption
// for system roles.
void check_global_users(check_context *ctx, int k, char ***values) {
    uint32 bits = ctx->table[k].bits;
    if (bits & v_global_user) {
        Oid role = get_role_oid(ctx->em->object_name, true);
        CHECKUP_ASSERT(OidIsValid(role), "role of the checked user not found");
        if (role <= kLastSystemRoleOid)
            return;
    }
    List *rgids = rows_where(ctx, [&](int row) { return values[row][k] == nullptr; });
    if (rgids == NIL)
        return;
    const char *msg =
        (bits & v_global_user)         ? "User exists on all nodes, but is not global"
        : (bits & v_global_tablespace) ? "Table space exists on all nodes, but is not global"
        : (bits & v_global_sequence)   ? "Sequence exists on all nodes, but is not global"
                                       : "Table exists on all nodes, but is not global";
    append_error(ctx->em, create_error_detail(0, msg, rgids));
}

// v_false takes precedence if both bits are set. Cells must not be null, since strcmp and strtoll
// read them directly.
void check_value(check_context *ctx, int k, char ***values) {
    uint32 bits = ctx->table[k].bits;
    bool want_false = (bits & v_false) != 0;
    if (!want_false && (bits & v_not_negative) == 0)
        CHECKUP_ASSERT(false, "wrong verification type for handler check_value");
    auto fails = [&](int row) {
        const char *value = values[row][k];
        if (want_false)
            return strcmp(value, "false") != 0;
        return strtoll(value, nullptr, 10) < 0;
    };
    // The message quotes the first failing row's value, while the rgid list covers all failing
    // rows, whose values may differ.
    int first = -1;
    for (int row = 0; row < ctx->nrows && first < 0; row++)
        if (fails(row))
            first = row;
    if (first < 0)
        return;
    const char *name = ctx->table[k].name;
    const char *value = values[first][k];
    const char *msg =
        want_false
            ? psprintf("Value of property %s should not be %s", name, value)
            : psprintf("Value of property %s should not be negative (value is %s)", name, value);
    append_error(ctx->em, create_error_detail(0, msg, rows_where(ctx, fails)));
}

// The composite query's structure column is rebuilt from its attribute
// arrays, so that a type that differs in an attribute's type or collation
// shows as one differing structure text.
void check_comptype_structure(check_context *ctx, int k, char ***values) {
    // Attributes a and b of types int4 and text in pg_catalog give "(a pg_catalog.int4, b
    // pg_catalog.text)".
    for (int row = 0; row < ctx->nrows; row++) {
        char **v = values[row];
        int nattrs, ntype_nsps, ntypes, ncoll_nsps, ncolls;
        char **attrs = value_as_array(v[1], &nattrs);
        char **type_nsps = value_as_array(v[2], &ntype_nsps);
        char **types = value_as_array(v[3], &ntypes);
        char **coll_nsps = value_as_array(v[5], &ncoll_nsps);
        char **colls = value_as_array(v[7], &ncolls);
        CHECKUP_ASSERT(ntype_nsps == nattrs && ntypes == nattrs, "type_names");
        StringInfoData text;
        initStringInfo(&text);
        appendStringInfoChar(&text, '(');
        for (int i = 0; i < nattrs; i++) {
            CHECKUP_ASSERT(attrs[i] && type_nsps[i] && types[i], "attnames");
            appendStringInfo(&text, "%s%s %s.%s", i > 0 ? ", " : "", attrs[i], type_nsps[i],
                             types[i]);
            // The collation arrays may be shorter than the attribute list. A missing or null entry
            // means no COLLATE, but schema and name have to be absent together.
            const char *coll_nsp = i < ncoll_nsps ? coll_nsps[i] : nullptr;
            const char *coll = i < ncolls ? colls[i] : nullptr;
            CHECKUP_ASSERT((coll_nsp == nullptr) == (coll == nullptr), "collations_names");
            if (coll != nullptr)
                appendStringInfo(&text, " COLLATE %s.%s", coll_nsp, coll);
        }
        appendStringInfoChar(&text, ')');
        // The cell is replaced in the caller's table, so the new buffer must stay allocated for
        // check_same_value.
        if (v[k] != nullptr)
            pfree(v[k]);
        v[k] = text.data;
    }
    check_same_value(ctx, k, values);
}

// A non-empty cell is itself the message and is reported for its own row alone, so equal texts
// from two groups give two entries.
void check_local_state(check_context *ctx, int k, char ***values) {
    for (int row = 0; row < ctx->nrows; row++)
        if (values[row][k] != nullptr && values[row][k][0] != '\0')
            append_error(ctx->em, create_error_detail(0, values[row][k],
                                                      list_make1_int(row_rgid(ctx, row))));
}

}  // namespace quillet
