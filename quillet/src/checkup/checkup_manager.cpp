// The checkup manager: error records, the one query of an object check and
// the walk of the properties through the handlers of their bits.
#include "quillet.hpp"
#include "checkup/checkup_manager.hpp"
#include "catalog/meta.hpp"
#include "sql_runner/sql.hpp"
#include "checkup/checkup_handlers.hpp"

// Runs a catalog query that must give one text row per replication group, then walks the property
// columns and calls the handlers selected by each column's bits. simple_check drives this:
// get_query_result fills the rows, check_if_not_exists looks for groups without the object, and
// the handlers add their findings to the error_manager. The walk stops once the record holds an
// error. A handler may run a further check on a record of its own, which append_recursive_error
// then links under the outer one.
CRV_PG_BEGIN
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/fmgroids.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
CRV_PG_END

namespace quillet {

namespace {

// pfree, unlike free, does not accept NULL, so optional fields and cells that held SQL NULL go
// through here.
void free_if_set(char *s) {
    if (s != nullptr)
        pfree(s);
}

// Ties one verification bit to its handler. A property with several bits runs several handlers,
// and one handler may serve several bits: v_false and v_not_negative both lead to check_value. A
// handler is given the column index, not the bit, so one that must tell its bits apart has to read
// ctx->table[k].bits.
struct dispatch_entry {
    uint32 bit;
    const char *name;
    check_handler handler;
};

// The order of the table is the order in which the handlers of one property
// run: the plain comparisons first, so that a reference handler reading the
// first row sees a value every group agrees on.
const dispatch_entry kDispatch[] = {
    {v_not_null, "v_not_null", check_not_null},
    {v_same_value, "v_same_value", check_same_value},
    {v_same_where_present, "v_same_where_present", check_same_where_present},
    {v_global_user, "v_global_user", check_global_users},
    {v_global_sequence, "v_global_sequence", check_global_users},
    {v_global_table, "v_global_table", check_global_users},
    {v_global_tablespace, "v_global_tablespace", check_global_users},
    {v_owner, "v_owner", check_owner},
    {v_acl, "v_acl", create_atlas},
    {v_schema, "v_schema", check_schema},
    {v_access_method, "v_access_method", check_access_method},
    {v_collation, "v_collation", check_collations},
    {v_attributes, "v_attributes", check_attributes},
    {v_base_type, "v_base_type", check_base_type},
    {v_subtype, "v_subtype", check_type_recursive},
    {v_comptype_structure, "v_comptype_structure", check_comptype_structure},
    {v_operation_class, "v_operation_class", check_operation_class},
    {v_operation_family, "v_operation_family", check_operation_family},
    {v_language, "v_language", check_language},
    {v_function, "v_function", check_function},
    {v_result_type, "v_result_type", check_type_recursive},
    {v_false, "v_false", check_value},
    {v_not_negative, "v_not_negative", check_value},
    {v_tablespace, "v_tablespace", check_tablespace_of},
    {v_operators, "v_operators", check_operator},
    {v_indexes, "v_indexes", check_indexes},
    {v_constraints, "v_constraints", check_constrains},
    {v_local_state, "v_local_state", check_local_state},
    {v_argument_type, "v_argument_type", check_type_recursive},
};

// A group without the object answers a row whose every column but the
// group id is NULL.  Each group must answer once: a group that answers
// twice (a server that names another group's node) hides one that was
// never asked, which must not pass as "no difference".
void check_if_not_exists(check_context *ctx) {
    // Collects the ids of groups that lack the object; the error detail takes the list over. If
    // only group 2 of groups 1, 2 and 3 returns all NULLs, the error names group 2.
    List *missing = NIL;
    for (int row = 0; row < ctx->nrows; row++) {
        char **values = ctx->values[row];
        // The group id sits in the last column and must be set even where the object is missing,
        // because row_rgid parses it without a NULL test.
        CHECKUP_ASSERT(values[ctx->num_cols - 1], "internal error");
        // The row count cannot reveal this: with groups 1, 2 and 3, answers from 1, 2 and 2 still
        // make three rows.
        for (int earlier = 0; earlier < row; earlier++)
            if (row_rgid(ctx, earlier) == row_rgid(ctx, row))
                ereport(ERROR,
                        (errcode(ERRCODE_DATA_EXCEPTION),
                         errmsg("replication group %d answered more than once", row_rgid(ctx, row)),
                         errdetail("A replication group's server may name another "
                                   "group's node; not every group was checked.")));
        bool all_null = true;
        for (int col = 0; col < ctx->num_cols - 1 && all_null; col++)
            all_null = values[col] == nullptr;
        if (all_null)
            missing = lappend_int(missing, row_rgid(ctx, row));
    }
    // An error recorded here keeps simple_check from starting the property walk.
    if (missing != NIL)
        append_error(ctx->em, create_error_detail(0, "Object does not exist", missing));
}

}  // namespace

// palloc0 leaves the optional names NULL and the error list NIL, which the functions below test
// for. Both strings are copied, so callers may pass cells of a result row that is freed later.
error_manager *new_error_message(const char *object_name, const char *object_type) {
    CHECKUP_ASSERT(object_name, "invalid argument");
    CHECKUP_ASSERT(object_type, "invalid argument");
    auto *em = static_cast<error_manager *>(palloc0(sizeof(error_manager)));
    em->object_name = pstrdup(object_name);
    em->object_type = pstrdup(object_type);
    return em;
}

// Frees the record with its details, their group lists and, by recursion, the chain of nested
// records. NULL is accepted and ends that recursion.
void free_error_message(error_manager *em) {
    if (em == nullptr)
        return;
    ListCell *lc;
    foreach (lc, em->errors) {
        auto *detail = static_cast<error_detail *>(lfirst(lc));
        pfree(detail->msg);
        list_free(detail->rgids);
        pfree(detail);
    }
    list_free(em->errors);
    free_error_message(em->nested);
    char *fields[] = {em->object_name,
                      em->object_type,
                      em->object_namespace,
                      em->err_prefix,
                      em->object_column,
                      em->object_right_operator_name,
                      em->object_right_operator_namespace,
                      em->object_left_operator_name,
                      em->object_left_operator_namespace,
                      em->object_result_operator_name,
                      em->object_result_operator_namespace,
                      em->deparsed_string,
                      em->object_args,
                      em->object_encoding};
    for (char *field : fields)
        free_if_set(field);
    pfree(em);
}

// A nested record counts by its presence alone, so a failed referenced object also fails the
// object that names it.
bool error_message_has_errors(const error_manager *em) {
    return em->errors != NIL || em->nested != nullptr;
}

// Stores a copy of the prefix and returns the record, so the call can stand as an argument of
// append_recursive_error.
error_manager *with_prefix(error_manager *em, const char *prefix) {
    CHECKUP_ASSERT(em, "invalid argument");
    CHECKUP_ASSERT(prefix, "invalid argument");
    free_if_set(em->err_prefix);
    em->err_prefix = pstrdup(prefix);
    return em;
}

void append_error(error_manager *em, error_detail *detail) {
    CHECKUP_ASSERT(em, "invalid argument");
    CHECKUP_ASSERT(detail, "invalid argument");
    em->errors = lappend(em->errors, detail);
}

// Takes ownership of inner. A record has room for one nested record, so a different one attached
// earlier is freed.
void append_recursive_error(error_manager *outer, error_manager *inner) {
    CHECKUP_ASSERT(outer, "invalid argument");
    CHECKUP_ASSERT(inner, "invalid argument");
    CHECKUP_ASSERT(inner->err_prefix, "use nested error_manager only with prefix");
    if (outer->nested != nullptr && outer->nested != inner)
        free_error_message(outer->nested);
    outer->nested = inner;
}

// The message is copied but the list is kept as it is and freed with the record, so the caller
// must hand over a list of its own or NIL.
error_detail *create_error_detail(int flags, const char *msg, List *rgids) {
    CHECKUP_ASSERT(msg, "invalid argument");
    auto *detail = static_cast<error_detail *>(palloc(sizeof(error_detail)));
    detail->msg = pstrdup(msg);
    detail->detail_flags = flags;
    detail->rgids = rgids;
    return detail;
}

// The fields that are set choose the form. Operator + in pg_catalog with int4 on both sides gives
// "pg_catalog.int4(pg_catalog.+)pg_catalog.int4", a function gives "s.f(args)" and a column
// "s.t.c". The result can be the record's own object_name, so callers must neither free it nor use
// it after the record is gone.
const char *object_display_name(const error_manager *em) {
    if (em->object_left_operator_name != nullptr) {
        if (em->object_right_operator_name != nullptr)
            return psprintf("%s.%s(%s.%s)%s.%s", em->object_left_operator_namespace,
                            em->object_left_operator_name, em->object_namespace, em->object_name,
                            em->object_right_operator_namespace, em->object_right_operator_name);
        if (em->object_namespace != nullptr)
            return psprintf("%s.%s(%s.%s)", em->object_left_operator_namespace,
                            em->object_left_operator_name, em->object_namespace, em->object_name);
        return em->object_name;
    }
    if (em->object_args != nullptr)
        return psprintf("%s.%s(%s)", em->object_namespace, em->object_name, em->object_args);
    if (em->object_column != nullptr)
        return psprintf("%s.%s.%s", em->object_namespace, em->object_name, em->object_column);
    if (em->object_namespace != nullptr)
        return psprintf("%s.%s", em->object_namespace, em->object_name);
    return em->object_name;
}

char ***get_query_rows(const char *query, uint64 *nrow, int *nfield) {
    CHECKUP_ASSERT(query, "query should not be NULL");
    // Taken before SPI_connect, which switches to a context that SPI_finish deletes; the result
    // has to outlive that.
    MemoryContext caller = CurrentMemoryContext;
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    // The check queries name the catalog's operators and types unqualified:
    // a caller's search_path must not let other schemas' ones stand in (and
    // run as the superuser who called the check).  Catalog queries never
    // gain from JIT, yet their nested function scans estimate costs above
    // its thresholds: a second of compiling per query.  Restored below, or
    // by the abort of the (sub)transaction on error.
    int nest_level = NewGUCNestLevel();
    (void)set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET, PGC_S_SESSION,
                            GUC_ACTION_SAVE, true, 0, false);
    (void)set_config_option("jit", "off", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0,
                            false);
    int rc = SPI_execute(query, false, 0);
    AtEOXact_GUC(true, nest_level);
    if (rc < 0)
        elog(ERROR, "SPI_execute failed: %s", SPI_result_code_string(rc));
    *nrow = SPI_processed;
    *nfield = SPI_tuptable != nullptr ? SPI_tuptable->tupdesc->natts : 0;
    // Max keeps the allocation non-empty for a result without rows, so the caller always gets an
    // array it can pfree.
    auto **values =
        static_cast<char ***>(MemoryContextAlloc(caller, Max(*nrow, 1) * sizeof(char **)));
    for (uint64 row = 0; row < *nrow; row++) {
        values[row] =
            static_cast<char **>(MemoryContextAllocZero(caller, Max(*nfield, 1) * sizeof(char *)));
        for (int col = 0; col < *nfield; col++) {
            // SPI counts columns from 1. The text it returns lies in SPI's own context, hence the
            // copy into the caller's.
            char *value = SPI_getvalue(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, col + 1);
            values[row][col] = value == nullptr ? nullptr : MemoryContextStrdup(caller, value);
        }
    }
    SPI_finish();
    return values;
}

// The caller supplies the row arrays, and a result of any other shape raises an ERROR. For
// simple_check this means a group that gives no row at all stops the check instead of being
// skipped.
void get_query_result(char ***values, uint64 nrows, int nfields, const char *query) {
    CHECKUP_ASSERT(values, "invalid argument");
    uint64 nrow;
    int nfield;
    char ***rows = get_query_rows(query, &nrow, &nfield);
    CHECKUP_ASSERT(nrow == nrows, "Got unexpected result");
    CHECKUP_ASSERT(nfield == nfields, "Got unexpected result");
    for (uint64 row = 0; row < nrows; row++) {
        // The cells are moved, not copied: they now belong to the caller's rows, so only the outer
        // arrays are freed here.
        for (int col = 0; col < nfields; col++)
            values[row][col] = rows[row][col];
        pfree(rows[row]);
    }
    pfree(rows);
}

bool read_text_array(const char *value, Node *escontext, Datum *result) {
    // The array input keeps its element type's I/O data in its FmgrInfo.
    FmgrInfo flinfo;
    fmgr_info(F_ARRAY_IN, &flinfo);
    // With an escontext, malformed text makes this return false; without one it raises an ERROR.
    return InputFunctionCallSafe(&flinfo, const_cast<char *>(value), TEXTOID, -1, escontext,
                                 result);
}

char **value_as_array(const char *value, int *count) {
    *count = 0;
    if (value == nullptr)
        return nullptr;
    // A value that does not start with a brace is taken as a single element, so "int4" gives one
    // entry with count 1, while "{a,NULL,b}" gives three with a NULL in the middle.
    if (value[0] != '{') {
        auto **list = static_cast<char **>(palloc0(2 * sizeof(char *)));
        list[0] = pstrdup(value);
        *count = 1;
        return list;
    }
    Datum array;
    (void)read_text_array(value, nullptr, &array);
    Datum *elems;
    bool *nulls;
    deconstruct_array_builtin(DatumGetArrayTypeP(array), TEXTOID, &elems, &nulls, count);
    // The extra zeroed slot ends the list with NULL. As NULL elements look the same, callers that
    // must reach elements behind one have to loop by count.
    auto **list = static_cast<char **>(palloc0((*count + 1) * sizeof(char *)));
    for (int i = 0; i < *count; i++)
        list[i] = nulls[i] ? nullptr : TextDatumGetCString(elems[i]);
    return list;
}

char **value_as_list(const char *value) {
    int count;
    return value_as_array(value, &count);  // a NULL element ends the list
}

int row_rgid(const check_context *ctx, int row) {
    return pg_strtoint32(ctx->values[row][ctx->num_cols - 1]);
}

// Takes over query, which must be palloc'd and not used after the call, and fills em, which stays
// with the caller. The table needs at least num_cols entries, in the order of the query's columns.
error_manager *simple_check(error_manager *em, char *query, const props *table, int num_cols,
                            Node *context) {
    if (!IsCoordinator())
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("command execution must be initiated by coordinator")));
    auto *ctx = static_cast<check_context *>(palloc0(sizeof(check_context)));
    ctx->table = table;
    ctx->em = em;
    ctx->num_cols = num_cols;
    ctx->nrows = GetRepgroupsCount();
    // With no group in the catalog there is nothing to compare: that is no
    // answer, not an object found alike everywhere.
    if (ctx->nrows == 0)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("no replication group to check the object on"),
                        errhint("Add this node's groups to quillet.repgroups first.")));
    ctx->call_context = context;
    ctx->values = static_cast<char ***>(palloc(ctx->nrows * sizeof(char **)));
    for (int row = 0; row < ctx->nrows; row++)
        ctx->values[row] = static_cast<char **>(palloc0(num_cols * sizeof(char *)));
    get_query_result(ctx->values, ctx->nrows, num_cols, query);

    // Must run before the walk: it makes sure that each row has a group id and that no group
    // appears twice.
    check_if_not_exists(ctx);
    for (int k = 0; k < num_cols && !error_message_has_errors(em); k++) {
        if (table[k].bits == 0)
            continue;
        for (const dispatch_entry &entry : kDispatch) {
            if ((table[k].bits & entry.bit) == 0)
                continue;
            // A handler may change cells of the rows, as check_operator does, and later handlers
            // see the change. Each cell must stay NULL or separately palloc'd, because the cleanup
            // below frees them one by one.
            entry.handler(ctx, k, ctx->values);
            // Leaves the inner loop only; the condition of the outer loop then ends the walk over
            // the columns.
            if (error_message_has_errors(em))
                break;
        }
    }

    for (int row = 0; row < ctx->nrows; row++) {
        for (int col = 0; col < num_cols; col++)
            free_if_set(ctx->values[row][col]);
        pfree(ctx->values[row]);
    }
    pfree(ctx->values);
    pfree(query);
    pfree(ctx);
    return em;
}

}  // namespace quillet
