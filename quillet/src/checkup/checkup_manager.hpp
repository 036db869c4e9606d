// Cross-group object checks: one broadcast query returns a row of properties
// per replication group; the properties are compared according to their
// verification bits, referenced objects are checked in turn, and what
// differs is collected in an error record.  Everything lives in the caller's
// memory context; nothing is kept between calls.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "fmgr.h"
#include "miscadmin.h"
#include "nodes/pg_list.h"
CRV_PG_END

// A broken invariant of the checks (the info queries' row shapes, missing
// arguments): ordinary input never gets here.
#define CHECKUP_ASSERT(cond, explanation)                                                         \
    do {                                                                                          \
        if (!(cond))                                                                              \
            elog(ERROR, "Failed \"%s\": %s; File: \"%s\", Line: %d, PID: %d", #cond, explanation, \
                 __FILE__, __LINE__, MyProcPid);                                                  \
    } while (0)

namespace quillet {

// Detail flags: left out of the JSON report; written without node list.
constexpr int kDetailNotInJson = 1;
constexpr int kDetailWithoutNodes = 4;

struct error_detail {
    char *msg;
    int detail_flags;
    List *rgids;  // int list
};

struct error_manager {
    char *object_name;
    char *object_type;
    char *object_namespace;
    char *err_prefix;
    char *object_column;
    char *object_right_operator_name;
    char *object_right_operator_namespace;
    char *object_left_operator_name;
    char *object_left_operator_namespace;
    char *object_result_operator_name;
    char *object_result_operator_namespace;
    char *deparsed_string;
    char *object_args;
    char *object_encoding;
    List *errors;  // of error_detail *
    error_manager *nested;
};

// Verification bits of a property.
enum VerificationBits : uint32 {
    v_same_value = 0x1,
    v_not_null = 0x4,
    v_global_user = 0x8,
    v_acl = 0x10,
    v_owner = 0x20,
    v_schema = 0x40,
    v_access_method = 0x80,
    v_collation = 0x100,
    v_attributes = 0x200,
    v_comptype_structure = 0x400,
    v_base_type = 0x800,
    v_operation_class = 0x1000,
    v_subtype = 0x2000,
    v_operation_family = 0x4000,
    v_language = 0x8000,
    v_function = 0x10000,
    v_result_type = 0x20000,
    v_false = 0x40000,
    v_not_negative = 0x80000,
    v_global_sequence = 0x100000,
    v_global_tablespace = 0x200000,
    v_tablespace = 0x400000,
    v_local_state = 0x800000,
    v_operators = 0x1000000,
    v_indexes = 0x2000000,
    v_constraints = 0x4000000,
    v_global_table = 0x8000000,
    v_argument_type = 0x10000000,
    v_same_where_present = 0x20000000,
};

// One column of a check query: its label in messages and its bits.
struct props {
    const char *name;
    uint32 bits;
};

error_manager *new_error_message(const char *object_name, const char *object_type);
void free_error_message(error_manager *em);
bool error_message_has_errors(const error_manager *em);
error_manager *with_prefix(error_manager *em, const char *prefix);
void append_error(error_manager *em, error_detail *detail);
void append_recursive_error(error_manager *outer, error_manager *inner);
error_detail *create_error_detail(int flags, const char *msg, List *rgids);
const char *object_display_name(const error_manager *em);

// Runs one object check into `em` and returns it; `query` is owned by the
// check.  `context` is the calling SQL function's context node (NULL for
// checks that parse no privileges).
error_manager *simple_check(error_manager *em, char *query, const props *table, int num_cols,
                            Node *context);

// Runs `query` through SPI into `values` (rows x columns of text, NULL for
// SQL NULL); the result must have exactly `nrows` rows.
void get_query_result(char ***values, uint64 nrows, int nfields, const char *query);
// Every row of the query, as texts allocated in the caller's context.
char ***get_query_rows(const char *query, uint64 *nrow, int *nfield);

// A property value as a list of texts: an array text ("{...}") split into
// its elements up to the first NULL one, any other value as one element;
// NULL for NULL.  The list is NULL-terminated.
char **value_as_list(const char *value);
// A text array read by the host's array input (soft errors into
// `escontext` when given).
bool read_text_array(const char *value, Node *escontext, Datum *result);
// The same, with NULL elements kept in place: `count` elements (0 for NULL).
char **value_as_array(const char *value, int *count);

}  // namespace quillet
