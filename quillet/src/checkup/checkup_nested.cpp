// Reference handlers of the checkup manager: the objects a property names
// (owner, schemas, types, functions, ...) are checked in turn; the first that
// fails is attached to the checking record with a sentence that introduces it.
#include "checkup/checkup_handlers.hpp"
#include "checkup/checkup_kinds.hpp"

// Follows the names in a property value to the objects they stand for and checks those too. A
// handler usually reads the first row, splits parallel array columns next to column k, builds an
// error_manager per element and passes it to nested_failed, which runs the matching builder. That
// leads back into the property walk for the referenced object, so checks nest as deep as the
// references go. Since a record holds one nested record, loops stop at the first failure.
// check_operator also compares all rows before it follows any name.
CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "utils/builtins.h"
CRV_PG_END

namespace quillet {

namespace {

// Runs the check of `inner` with `builder`; on a failure the record is
// attached under `prefix` and true returned, otherwise it is freed.
bool nested_failed(check_context *ctx, error_manager *inner, kind_builder builder,
                   const char *prefix) {
    // The return value can be ignored, as the findings are collected in inner. The call context is
    // passed down so that nested checks see the same one.
    builder(inner, ctx->call_context);
    if (!error_message_has_errors(inner)) {
        free_error_message(inner);
        return false;
    }
    // From here the outer record owns inner. It now counts as failed, which also ends the property
    // walk that called the handler.
    append_recursive_error(ctx->em, with_prefix(inner, prefix));
    return true;
}

// Picks the builder from the record's own kind word. Types cannot use this form, since their
// builder depends on the kind letter and not on the word "type".
bool nested_failed(check_context *ctx, error_manager *inner, const char *prefix) {
    return nested_failed(ctx, inner, builder_for_kind_word(inner->object_type), prefix);
}

// Copies an optional field; pstrdup itself cannot take NULL.
char *set_field(const char *value) { return value != nullptr ? pstrdup(value) : nullptr; }

// The name of the object being checked, for the second half of the introducing sentences.
const char *self(check_context *ctx) { return object_display_name(ctx->em); }

// Checks every element of the list in column k as an object of one kind
// named by the element alone, until the first that fails.
void check_named_list(check_context *ctx, int k, char ***values, const char *kind_word,
                      const char *prefix_format) {
    // A NULL value gives a NULL list and so no checks; a plain value is checked as one element.
    // prefix_format must take two strings, first the element and then the checked object.
    char **names = value_as_list(values[0][k]);
    for (int i = 0; names != nullptr && names[i] != nullptr; i++) {
        error_manager *inner = new_error_message(names[i], kind_word);
        if (nested_failed(ctx, inner, psprintf(prefix_format, names[i], self(ctx))))
            return;
    }
}

}  // namespace

// An object without an owner value has nothing to follow. The value is used whole as one user
// name, not split as an array.
void check_owner(check_context *ctx, int k, char ***values) {
    if (values[0][k] == nullptr)
        return;
    error_manager *inner = new_error_message(values[0][k], "user");
    nested_failed(
        ctx, inner,
        psprintf("Owner '%s' of '%s' did not pass verification.", values[0][k], self(ctx)));
}

void check_schema(check_context *ctx, int k, char ***values) {
    check_named_list(ctx, k, values, "schema", "Schema '%s' of '%s' did not pass verification.");
}

void check_access_method(check_context *ctx, int k, char ***values) {
    check_named_list(ctx, k, values, "access method",
                     "Access method '%s' of '%s' did not pass verification.");
}

// Reads three parallel columns: schemas at k-2, encodings at k-1 and names at k. With names
// {NULL,c1}, element 0 is passed over and element 1 is checked with schemas[1] and encodings[1],
// so the positions must stay aligned. That is why value_as_array is used, which keeps NULLs in
// place.
void check_collations(check_context *ctx, int k, char ***values) {
    int nschemas, nencodings, nnames;
    char **schemas = value_as_array(values[0][k - 2], &nschemas);
    char **encodings = value_as_array(values[0][k - 1], &nencodings);
    char **names = value_as_array(values[0][k], &nnames);
    // Elements are per attribute: one without a collation is NULL in all
    // three lists and is passed over.
    for (int i = 0; i < nnames; i++) {
        if (names[i] == nullptr)
            continue;
        // Once a name is present its schema and encoding are required, as the record is looked up
        // by all three.
        CHECKUP_ASSERT(i < nschemas && schemas[i] != nullptr, "collation_namespace");
        CHECKUP_ASSERT(i < nencodings && encodings[i] != nullptr, "collation_encoding");
        error_manager *inner = new_error_message(names[i], "collation");
        inner->object_namespace = pstrdup(schemas[i]);
        inner->object_encoding = pstrdup(encodings[i]);
        if (nested_failed(ctx, inner,
                          psprintf("Collation '%s.%s' with encoding %s of '%s' did not pass "
                                   "verification.",
                                   schemas[i], names[i], encodings[i], self(ctx))))
            return;
    }
}

// Each attribute gets a record that carries the relation's own name and schema plus the column, so
// it displays as "schema.relation.column".
void check_attributes(check_context *ctx, int k, char ***values) {
    // The loop below reads the list without a NULL test, so the value has to be present.
    CHECKUP_ASSERT(values[0][k], "attnames");
    char **names = value_as_list(values[0][k]);
    for (int i = 0; names[i] != nullptr; i++) {
        error_manager *inner = new_error_message(ctx->em->object_name, "attribute");
        inner->object_namespace = set_field(ctx->em->object_namespace);
        inner->object_column = pstrdup(names[i]);
        if (nested_failed(
                ctx, inner,
                psprintf("Attribute '%s' of '%s' did not pass verification.", names[i], self(ctx))))
            return;
    }
}

// The type's base-type row is checked into the checking record itself.
void check_base_type(check_context *ctx, int, char ***) {
    // No inner record and no prefix are involved: errors land directly in ctx->em, where the
    // property walk finds them when this returns.
    check_base_type_attributes_internal(ctx->em, ctx->call_context);
}

// Serves subtypes, result types and argument types, told apart by the column's bits. Schemas are
// read from k-1, names from k and kind letters from k+1, so the query must keep these columns side
// by side.
void check_type_recursive(check_context *ctx, int k, char ***values) {
    const char *format = nullptr;
    uint32 bits = ctx->table[k].bits;
    if (bits & v_subtype)
        format = "Subtype '%s.%s' of '%s' did not pass verification.";
    else if (bits & v_result_type)
        format = "Result '%s.%s' of '%s' did not pass verification.";
    else
        format = "Argument '%s.%s' of '%s' did not pass verification.";
    // A sequence's type is one of the host's integer base types: the column
    // after its name is the global registry's name, not a kind.
    bool sequence_type = strcmp(ctx->table[k].name, "sequence type name") == 0;
    // For a sequence the name column stands in for the kinds, just to get a list of the same
    // length; its entries are replaced below. A type name "int8" gives one entry, which becomes
    // "b".
    const char *kinds_value = sequence_type ? values[0][k] : values[0][k + 1];
    // A routine without arguments names none: nothing to check.
    if (values[0][k - 1] == nullptr && values[0][k] == nullptr && kinds_value == nullptr)
        return;
    // Past the test above, at least one of the three values is set, so a gap in the others means
    // the query is malformed.
    CHECKUP_ASSERT(values[0][k - 1], "namespaces");
    CHECKUP_ASSERT(values[0][k], "type_names");
    CHECKUP_ASSERT(kinds_value, "type_kinds");
    int nschemas, nnames, nkinds;
    char **schemas = value_as_array(values[0][k - 1], &nschemas);
    char **names = value_as_array(values[0][k], &nnames);
    char **kinds = value_as_array(kinds_value, &nkinds);
    if (sequence_type)
        for (int i = 0; i < nkinds; i++)
            kinds[i] = pstrdup("b");
    // The lists are indexed together below, so unequal lengths would pair a type with the wrong
    // schema or kind.
    CHECKUP_ASSERT(nschemas == nnames && nkinds == nnames, "type_names");
    for (int i = 0; i < nnames; i++) {
        CHECKUP_ASSERT(schemas[i] && names[i] && kinds[i], "type_names");
        error_manager *inner = new_error_message(names[i], "type");
        inner->object_namespace = pstrdup(schemas[i]);
        // The builder is chosen per element, because one argument list can mix kinds, such as a
        // base type and an enum.
        if (nested_failed(ctx, inner, type_builder_for_kind(kinds[i]),
                          psprintf(format, schemas[i], names[i], self(ctx))))
            return;
    }
}

// A missing value is an error here, while check_schema and check_access_method let NULL pass
// through the same helper.
void check_operation_class(check_context *ctx, int k, char ***values) {
    CHECKUP_ASSERT(values[0][k], "operation_class_name");
    check_named_list(ctx, k, values, "operation class",
                     "Operation class '%s' of '%s' did not pass verification.");
}

// Schema and name are single values in k-1 and k, used as they are without splitting.
void check_operation_family(check_context *ctx, int k, char ***values) {
    CHECKUP_ASSERT(values[0][k - 1], "opfamily_namespace");
    CHECKUP_ASSERT(values[0][k], "opfamily_name");
    error_manager *inner = new_error_message(values[0][k], "operation family");
    inner->object_namespace = pstrdup(values[0][k - 1]);
    nested_failed(ctx, inner,
                  psprintf("Operation family '%s.%s' of '%s' did not pass verification.",
                           values[0][k - 1], values[0][k], self(ctx)));
}

void check_language(check_context *ctx, int k, char ***values) {
    CHECKUP_ASSERT(values[0][k], "language_name");
    error_manager *inner = new_error_message(values[0][k], "language");
    nested_failed(
        ctx, inner,
        psprintf("Language '%s' of '%s' did not pass verification.", values[0][k], self(ctx)));
}

// Schemas are in k-1, names in k and argument texts in k+1. A NULL name marks a function the
// object does not have and is passed over, with the other lists still aligned by position.
void check_function(check_context *ctx, int k, char ***values) {
    if (values[0][k] == nullptr)
        return;
    int nschemas, nnames, nargs;
    char **schemas = value_as_array(values[0][k - 1], &nschemas);
    char **names = value_as_array(values[0][k], &nnames);
    char **args = value_as_array(values[0][k + 1], &nargs);
    for (int i = 0; i < nnames; i++) {
        if (names[i] == nullptr)
            continue;
        CHECKUP_ASSERT(i < nschemas && schemas[i] != nullptr, "namespaces");
        error_manager *inner = new_error_message(names[i], "function");
        inner->object_namespace = pstrdup(schemas[i]);
        // A missing argument text is replaced instead of left NULL, since object_display_name adds
        // the parentheses only when object_args is set.
        inner->object_args = pstrdup(i < nargs && args[i] != nullptr ? args[i] : "");
        if (nested_failed(ctx, inner,
                          psprintf("Function '%s.%s' of '%s' did not pass verification.",
                                   schemas[i], names[i], self(ctx))))
            return;
    }
}

// Follows the first name of the value; a NULL value or an empty array means there is nothing to
// check.
void check_tablespace_of(check_context *ctx, int k, char ***values) {
    char **names = value_as_list(values[0][k]);
    if (names == nullptr || names[0] == nullptr)
        return;
    error_manager *inner = new_error_message(names[0], "tablespace");
    nested_failed(
        ctx, inner,
        psprintf("Tablespace %s for '%s' did not pass verification.", names[0], self(ctx)));
}

// Schemas, names and definitions come from k-1, k and k+1. Unlike in check_function, a NULL name
// is an error here and not a gap to skip.
void check_indexes(check_context *ctx, int k, char ***values) {
    if (values[0][k] == nullptr)
        return;
    int nschemas, nnames, ndefs;
    char **schemas = value_as_array(values[0][k - 1], &nschemas);
    char **names = value_as_array(values[0][k], &nnames);
    char **defs = value_as_array(values[0][k + 1], &ndefs);
    for (int i = 0; i < nnames; i++) {
        CHECKUP_ASSERT(names[i] != nullptr, "index_names");
        CHECKUP_ASSERT(i < nschemas && schemas[i] != nullptr, "namespaces");
        CHECKUP_ASSERT(i < ndefs && defs[i] != nullptr, "index_deparsed_string");
        error_manager *inner = new_error_message(names[i], "index");
        inner->object_namespace = pstrdup(schemas[i]);
        // The definition travels with the record, so the index's builder has it besides the name.
        inner->deparsed_string = pstrdup(defs[i]);
        if (nested_failed(ctx, inner,
                          psprintf("Index '%s.%s(%s)' of '%s' did not pass verification.",
                                   schemas[i], names[i], defs[i], self(ctx))))
            return;
    }
}

// Uses the first definition at k and the first schema at k-1. Without a definition it returns
// before the schema is required.
void check_constrains(check_context *ctx, int k, char ***values) {
    char **schemas = value_as_list(values[0][k - 1]);
    char **defs = value_as_list(values[0][k]);
    if (defs == nullptr || defs[0] == nullptr)
        return;
    CHECKUP_ASSERT(schemas != nullptr && schemas[0] != nullptr, "constraint_namespace");
    // The record is named after the checked object, not after the constraint; the definition is
    // what identifies the constraint.
    error_manager *inner = new_error_message(ctx->em->object_name, "constraint for");
    inner->object_namespace = pstrdup(schemas[0]);
    inner->deparsed_string = pstrdup(defs[0]);
    nested_failed(
        ctx, inner,
        psprintf("Constraint %s for '%s' did not pass verification.", defs[0], self(ctx)));
}

// Works on eight neighbouring columns: k-1 receives the operator count and k one signature at a
// time, while k+1 to k+6 hold operator schemas and names, then schemas and names of the left and
// right types. It compares counts, then signatures, and only then checks the operators of the
// first row.
void check_operator(check_context *ctx, int k, char ***values) {
    // Each row's operator signatures, from the arrays beside column k.
    auto **signatures = static_cast<char ***>(palloc0(ctx->nrows * sizeof(char **)));
    auto *counts = static_cast<int *>(palloc0(ctx->nrows * sizeof(int)));
    for (int row = 0; row < ctx->nrows; row++) {
        char **v = values[row];
        int n, nnsp, nlnsp, nlname, nrnsp, nrname;
        char **ops = value_as_array(v[k + 2], &n);
        char **op_nsps = value_as_array(v[k + 1], &nnsp);
        char **left_nsps = value_as_array(v[k + 3], &nlnsp);
        char **left_names = value_as_array(v[k + 4], &nlname);
        char **right_nsps = value_as_array(v[k + 5], &nrnsp);
        char **right_names = value_as_array(v[k + 6], &nrname);
        signatures[row] = static_cast<char **>(palloc0((n + 1) * sizeof(char *)));
        for (int i = 0; i < n; i++) {
            CHECKUP_ASSERT(ops[i] != nullptr, "operator_names");
            CHECKUP_ASSERT(i < nnsp && op_nsps[i] != nullptr, "operator_namespaces");
            CHECKUP_ASSERT(i < nlnsp && left_nsps[i] != nullptr, "left_type_namespaces");
            CHECKUP_ASSERT(i < nlname && left_names[i] != nullptr, "left_type_names");
            // The right type may be absent, unlike the left one, and is then written as NULL in
            // the signature, for example "pg_catalog.int4 (pg_catalog.<) NULL".
            bool right = i < nrnsp && i < nrname && right_nsps[i] && right_names[i];
            signatures[row][i] =
                psprintf("%s.%s (%s.%s) %s.%s", left_nsps[i], left_names[i], op_nsps[i], ops[i],
                         right ? right_nsps[i] : "NULL", right ? right_names[i] : "NULL");
        }
        counts[row] = n;
        if (v[k - 1] != nullptr)
            pfree(v[k - 1]);
        // The count replaces the cell so that check_same_value can compare it like any property:
        // rows with 2, 2 and 3 operators hold "2", "2" and "3". The old text is freed first, and
        // the new one is freed by simple_check.
        v[k - 1] = psprintf("%d", n);
    }
    check_same_value(ctx, k - 1, values);
    // Puts the i-th signature of every row into column k and compares that, so operators are
    // matched by position. The loop ends at the first difference, which leaves the differing
    // signatures in the cells.
    for (int i = 0; !error_message_has_errors(ctx->em) && i < counts[0]; i++) {
        for (int row = 0; row < ctx->nrows; row++) {
            if (values[row][k] != nullptr)
                pfree(values[row][k]);
            // The bound is tested per row, since the loop itself runs on the count of the first
            // row.
            values[row][k] = i < counts[row] ? pstrdup(signatures[row][i]) : nullptr;
        }
        check_same_value(ctx, k, values);
    }
    // Only a list on which the comparisons found no difference is followed, so the first row can
    // speak for all groups.
    if (error_message_has_errors(ctx->em) || counts[0] == 0)
        return;
    char **v = values[0];
    // These two lists may be read up to the first NULL, because the signature loop has already
    // required both to be set for each operator. The right-hand lists can contain NULLs and are
    // read with counts.
    char **op_nsps = value_as_list(v[k + 1]);
    char **ops = value_as_list(v[k + 2]);
    int nlnsp, nlname, nrnsp, nrname;
    char **left_nsps = value_as_array(v[k + 3], &nlnsp);
    char **left_names = value_as_array(v[k + 4], &nlname);
    char **right_nsps = value_as_array(v[k + 5], &nrnsp);
    char **right_names = value_as_array(v[k + 6], &nrname);
    for (int i = 0; i < counts[0]; i++) {
        bool right = i < nrnsp && i < nrname && right_nsps[i] && right_names[i];
        error_manager *inner = new_error_message(ops[i], "operator");
        inner->object_namespace = pstrdup(op_nsps[i]);
        inner->object_left_operator_name = pstrdup(left_names[i]);
        inner->object_left_operator_namespace = pstrdup(left_nsps[i]);
        // Left NULL for an operator without a right type, which makes object_display_name choose
        // its form without one.
        inner->object_right_operator_name = right ? pstrdup(right_names[i]) : nullptr;
        inner->object_right_operator_namespace = right ? pstrdup(right_nsps[i]) : nullptr;
        if (nested_failed(ctx, inner,
                          psprintf("Operator '%s.%s  %s.%s  %s.%s' for '%s' did not pass "
                                   "verification.",
                                   left_nsps[i], left_names[i], op_nsps[i], ops[i],
                                   right ? right_nsps[i] : "NULL", right ? right_names[i] : "NULL",
                                   self(ctx))))
            return;
    }
}

}  // namespace quillet
