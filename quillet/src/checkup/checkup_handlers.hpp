// The handlers of the verification bits: each compares one property (and the
// companion columns around it) across the rows of one check.
#pragma once

#include "checkup/checkup_manager.hpp"

namespace quillet {

struct check_context {
    const props *table;
    error_manager *em;
    int num_cols;
    int nrows;
    Node *call_context;
    char ***values;  // nrows x num_cols; the group id is the last column
};

using check_handler = void (*)(check_context *ctx, int prop_for_check, char ***values);

// The rgid of a row (its last column).
int row_rgid(const check_context *ctx, int row);

// Value handlers.
void check_not_null(check_context *ctx, int k, char ***values);
void check_same_value(check_context *ctx, int k, char ***values);
// As check_same_value, among the groups whose value is not NULL only.
void check_same_where_present(check_context *ctx, int k, char ***values);
void check_global_users(check_context *ctx, int k, char ***values);
void check_value(check_context *ctx, int k, char ***values);
void check_comptype_structure(check_context *ctx, int k, char ***values);
void check_local_state(check_context *ctx, int k, char ***values);
void create_atlas(check_context *ctx, int k, char ***values);

// Reference handlers: nested checks of the objects a property names.
void check_owner(check_context *ctx, int k, char ***values);
void check_schema(check_context *ctx, int k, char ***values);
void check_access_method(check_context *ctx, int k, char ***values);
void check_collations(check_context *ctx, int k, char ***values);
void check_attributes(check_context *ctx, int k, char ***values);
void check_base_type(check_context *ctx, int k, char ***values);
void check_type_recursive(check_context *ctx, int k, char ***values);
void check_operation_class(check_context *ctx, int k, char ***values);
void check_operation_family(check_context *ctx, int k, char ***values);
void check_language(check_context *ctx, int k, char ***values);
void check_function(check_context *ctx, int k, char ***values);
void check_tablespace_of(check_context *ctx, int k, char ***values);
void check_indexes(check_context *ctx, int k, char ***values);
void check_constrains(check_context *ctx, int k, char ***values);
void check_operator(check_context *ctx, int k, char ***values);

}  // namespace quillet
