// Kind builders: each turns an error record into the check query of its
// object kind and runs it with the kind's property table.
#pragma once

#include "checkup/checkup_manager.hpp"

namespace quillet {

using kind_builder = error_manager *(*)(error_manager *em, Node *context);

error_manager *check_user_attributes_internal(error_manager *em, Node *context);
error_manager *check_schema_attributes_internal(error_manager *em, Node *context);
error_manager *check_access_method_internal(error_manager *em, Node *context);
error_manager *check_language_internal(error_manager *em, Node *context);
error_manager *check_collation_internal(error_manager *em, Node *context);
error_manager *check_operation_family_attributes_internal(error_manager *em, Node *context);
error_manager *check_base_type_attributes_internal(error_manager *em, Node *context);
error_manager *check_enum_attributes_internal(error_manager *em, Node *context);
error_manager *check_pg_attributes_internal(error_manager *em, Node *context);
error_manager *check_composite_type_attributes_internal(error_manager *em, Node *context);
error_manager *check_domain_attributes_internal(error_manager *em, Node *context);
error_manager *check_range_type_attributes_internal(error_manager *em, Node *context);
error_manager *check_multirange_type_attributes_internal(error_manager *em, Node *context);
error_manager *check_operation_class_attributes_internal(error_manager *em, Node *context);
error_manager *check_operator_props_attributes_internal(error_manager *em, Node *context);
error_manager *check_function_props_attributes_internal(error_manager *em, Node *context);
error_manager *check_cast_attributes_internal(error_manager *em, Node *context);
error_manager *check_sequence_internal(error_manager *em, Node *context);
error_manager *check_global_tablespace_attributes_internal(error_manager *em, Node *context);
error_manager *check_index_attributes_internal(error_manager *em, Node *context);
error_manager *check_constraint_attributes_internal(error_manager *em, Node *context);
error_manager *check_global_tables_internal(error_manager *em, Node *context);
error_manager *check_sharded_tables_internal(error_manager *em, Node *context);
error_manager *check_extension_internal(error_manager *em, Node *context);

// The property tables of indexes and sharded tables, whose labels name the
// columns of the partition checks.
const props *index_props();
const props *sharded_table_props();
constexpr int kIndexPropsCount = 40;
constexpr int kShardedTablePropsCount = 30;

// The builder of a type by its kind letter (pg_type.typtype).
kind_builder type_builder_for_kind(const char *kind_letter);

// The builder of a referenced object by the kind word of its nested record
// (ERROR for a kind that has no check).
kind_builder builder_for_kind_word(const char *kind_word);

}  // namespace quillet
