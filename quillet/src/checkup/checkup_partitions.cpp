// Partition consistency inside one group.  Every direct child of the named
// relation is described by the kind's info function; the children must
// agree on every compared column, and each child that has partitions of
// its own is checked in turn.
#include "quillet.hpp"
#include "checkup/checkup_partitions.hpp"
#include "checkup/checkup_kinds.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "utils/builtins.h"
CRV_PG_END

#include <initializer_list>

namespace quillet {

namespace {

// Values are grouped whole: rights or definitions that differ only past
// a fixed key length are still a difference.
struct value_partitions {
    const char *key;
    List *names;
};

struct partition_rows {
    int nrows;
    int ncols;
    char ***values;
};

partition_rows fetch_rows(const char *query) {
    partition_rows rows = {0, 0, nullptr};
    uint64 nrow;
    rows.values = get_query_rows(query, &nrow, &rows.ncols);
    rows.nrows = static_cast<int>(nrow);
    return rows;
}

// The direct children of (relation, schema), each with `info` applied to
// its name and schema; `extra_columns` come between the two names and the
// info columns.
char *children_query(const char *relation, const char *schema, const char *extra_columns,
                     const char *info_call) {
    return psprintf(
        "SELECT c.relname::text, n.nspname::text%s, i.* "
        "FROM pg_catalog.pg_inherits h "
        "JOIN pg_catalog.pg_class c ON c.oid = h.inhrelid "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace, "
        "LATERAL %s i "
        "WHERE h.inhparent = (SELECT p.oid FROM pg_catalog.pg_class p "
        "JOIN pg_catalog.pg_namespace pn ON pn.oid = p.relnamespace "
        "WHERE p.relname = %s AND pn.nspname = %s) "
        "ORDER BY c.relname",
        extra_columns, info_call, quote_literal_cstr(relation), quote_literal_cstr(schema));
}

bool skipped(const char *label, std::initializer_list<const char *> skip) {
    for (const char *s : skip)
        if (strcmp(label, s) == 0)
            return true;
    return false;
}

void free_rows(partition_rows &rows) {
    for (int row = 0; row < rows.nrows; row++) {
        for (int col = 0; col < rows.ncols; col++)
            if (rows.values[row][col] != nullptr)
                pfree(rows.values[row][col]);
        pfree(rows.values[row]);
    }
    pfree(rows.values);
}

// The walk shared by both checks: the compared columns of the children,
// then each child's own partitions.
template <typename MessageFn, typename RecurseFn>
char *compare_children(partition_rows &rows, const props *labels, int nlabels,
                       std::initializer_list<const char *> skip, MessageFn message,
                       RecurseFn recurse) {
    char *result = nullptr;
    // From the third column to the last but one (the group id).
    for (int col = 2; col < rows.ncols - 1 && result == nullptr; col++) {
        CHECKUP_ASSERT(col - 2 < nlabels, "Got unexpected result");
        const char *label = labels[col - 2].name;
        if (skipped(label, skip))
            continue;
        result = check_field(rows.nrows, col, rows.values, message(label));
    }
    for (int row = 0; row < rows.nrows && result == nullptr; row++)
        result = recurse(rows.values[row][0], rows.values[row][1]);
    return result;
}

}  // namespace

char *check_field(int nrows, int column, char ***values, const char *message) {
    auto *groups =
        static_cast<value_partitions *>(palloc0(Max(nrows, 1) * sizeof(value_partitions)));
    int ngroups = 0;
    for (int row = 0; row < nrows; row++) {
        CHECKUP_ASSERT(values[row][0], "name of partition should not be NULL");
        const char *value = values[row][column] != nullptr ? values[row][column] : "NULL";
        int g = 0;
        while (g < ngroups && strcmp(groups[g].key, value) != 0)
            g++;
        if (g == ngroups)
            groups[ngroups++].key = value;
        groups[g].names = lappend(groups[g].names, values[row][0]);
    }
    if (ngroups <= 1)
        return nullptr;
    StringInfoData text;
    initStringInfo(&text);
    appendStringInfoString(&text, message);
    for (int g = 0; g < ngroups; g++) {
        appendStringInfo(&text, "For value %s partitions {", groups[g].key);
        ListCell *lc;
        foreach (lc, groups[g].names)
            appendStringInfo(&text, " %s ", static_cast<char *>(lfirst(lc)));
        appendStringInfoChar(&text, '}');
    }
    return text.data;
}

char *check_partition_indexes_internal(const char *relation, const char *schema,
                                       const char *definition, const char *prefix) {
    char *info = psprintf("quillet.get_index_info(c.relname::text, n.nspname::text, %s)",
                          quote_literal_cstr(definition));
    partition_rows rows = fetch_rows(children_query(relation, schema, ", n.oid", info));
    if (rows.nrows == 0)
        return nullptr;
    auto message = [&](const char *label) {
        return prefix != nullptr
                   ? psprintf(
                         "%s Attribute '%s' of partition of partitioned index '%s.%s(%s)' "
                         "should not be different",
                         prefix, label, schema, relation, definition)
                   : psprintf(
                         "Attribute '%s' of partition of partitioned index '%s.%s(%s)' "
                         "should not be different",
                         label, schema, relation, definition);
    };
    auto recurse = [&](const char *child, const char *child_schema) {
        return check_partition_indexes_internal(
            child, child_schema, definition,
            psprintf("Subpartition '%s.%s' of partitioned index '%s.%s' check railed.",
                     child_schema, child, schema, relation));
    };
    char *result =
        compare_children(rows, index_props(), kIndexPropsCount,
                         {"index has rowsecurity", "index is populated"}, message, recurse);
    free_rows(rows);
    return result;
}

char *check_partition_table_internal(const char *relation, const char *schema, const char *prefix) {
    partition_rows rows = fetch_rows(children_query(
        relation, schema, "", "quillet.get_sharded_table_info(c.relname::text, n.nspname::text)"));
    if (rows.nrows == 0)
        return nullptr;
    auto message = [&](const char *label) {
        return prefix != nullptr
                   ? psprintf(
                         "%s Attribute '%s' of partition of partitioned table '%s.%s' "
                         "should not be different",
                         prefix, label, schema, relation)
                   : psprintf(
                         "Attribute '%s' of partition of partitioned table '%s.%s' "
                         "should not be different",
                         label, schema, relation);
    };
    auto recurse = [&](const char *child, const char *child_schema) {
        return check_partition_table_internal(
            child, child_schema,
            psprintf("Subpartition '%s.%s' of partitioned table '%s.%s' check railed", child_schema,
                     child, schema, relation));
    };
    // Row security, replica identity, policies and triggers are compared in
    // the parent's row, in a form without each partition's name (a trigger's
    // text names its own partition, and a foreign partition has no row
    // security or replica identity); a child's own partitions are checked
    // by the recursion.
    char *result = compare_children(
        rows, sharded_table_props(), kShardedTablePropsCount,
        {"table indexes namespaces", "table indexes name", "table indexes definitions",
         "table has index", "kind of relation", "row security", "force row security",
         "replica identity", "policies", "triggers", "partition triggers", "partition settings",
         "partitions differ"},
        message, recurse);
    free_rows(rows);
    return result;
}

}  // namespace quillet
