// SQL functions that start one object check: the plain ones raise the text
// report, those ending in _json return the JSON report.  Both read their
// names as text and reach the other groups through the check's broadcast
// query; the partition checks run inside this group only.
#include "quillet.hpp"
#include "sql_runner/sql_functions.hpp"
#include "checkup/checkup_kinds.hpp"
#include "checkup/checkup_partitions.hpp"
#include "checkup/checkup_reports.hpp"

CRV_PG_BEGIN
#include "parser/scansup.h"
#include "utils/builtins.h"

#define CHECK_FUNCTIONS(name)                        \
    PGDLLEXPORT Datum name(PG_FUNCTION_ARGS);        \
    PG_FUNCTION_INFO_V1(name);                       \
    PGDLLEXPORT Datum name##_json(PG_FUNCTION_ARGS); \
    PG_FUNCTION_INFO_V1(name##_json)

CHECK_FUNCTIONS(check_user_attributes);
CHECK_FUNCTIONS(check_schema_attributes);
CHECK_FUNCTIONS(check_access_method_attributes);
CHECK_FUNCTIONS(check_language_attributes);
CHECK_FUNCTIONS(check_collation_attributes);
CHECK_FUNCTIONS(check_operation_family_attributes);
CHECK_FUNCTIONS(check_base_type_attributes);
CHECK_FUNCTIONS(check_enum_attributes);
CHECK_FUNCTIONS(check_composite_type_attributes);
CHECK_FUNCTIONS(check_domain_attributes);
CHECK_FUNCTIONS(check_range_type_attributes);
CHECK_FUNCTIONS(check_multirange_type_attributes);
CHECK_FUNCTIONS(check_operation_class_attributes);
CHECK_FUNCTIONS(check_operator_attributes);
CHECK_FUNCTIONS(check_function_props_attributes);
CHECK_FUNCTIONS(check_cast_attributes);
CHECK_FUNCTIONS(check_sequence);
CHECK_FUNCTIONS(check_tablespace);
CHECK_FUNCTIONS(check_index);
CHECK_FUNCTIONS(check_constraint);
CHECK_FUNCTIONS(check_global_tables);
CHECK_FUNCTIONS(check_sharded_tables);
CHECK_FUNCTIONS(check_extension_attributes);

PGDLLEXPORT Datum check_partition_indexes(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(check_partition_indexes);
PGDLLEXPORT Datum check_partition_table(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(check_partition_table);
CRV_PG_END

using namespace quillet;

namespace {

// How a function's arguments fill the record.
enum class layout {
    name,            // name
    name_namespace,  // name, schema
    collation,       // name, schema, encoding (integer)
    routine,         // name, schema, argument list
    definition,      // name, schema, definition
    operator_,       // name, schema, left type name and schema, right type name and schema
    cast,            // source type name and schema, target type name and schema
};

char *arg(FunctionCallInfo fcinfo, int n) { return text_to_cstring(PG_GETARG_TEXT_PP(n)); }

// A name is read as the server reads an identifier: cut to what the
// catalogs hold, so that a name given in full finds the object made under it.
char *name_arg(FunctionCallInfo fcinfo, int n) {
    char *name = arg(fcinfo, n);
    truncate_identifier(name, strlen(name), false);
    return name;
}

error_manager *make_record(FunctionCallInfo fcinfo, const char *kind_word, layout how) {
    // NULL arguments are refused here, not passed by as an empty check.
    CheckArguments(fcinfo);
    if (how == layout::cast) {
        char *source = name_arg(fcinfo, 0), *source_nsp = name_arg(fcinfo, 1);
        char *target = name_arg(fcinfo, 2), *target_nsp = name_arg(fcinfo, 3);
        error_manager *em = new_error_message(
            psprintf("%s.%s::%s.%s", source_nsp, source, target_nsp, target), kind_word);
        em->object_left_operator_name = source;
        em->object_left_operator_namespace = source_nsp;
        em->object_result_operator_name = target;
        em->object_result_operator_namespace = target_nsp;
        return em;
    }
    error_manager *em = new_error_message(name_arg(fcinfo, 0), kind_word);
    if (how == layout::name)
        return em;
    em->object_namespace = name_arg(fcinfo, 1);
    switch (how) {
    case layout::collation: em->object_encoding = psprintf("%d", PG_GETARG_INT32(2)); break;
    case layout::routine: em->object_args = arg(fcinfo, 2); break;
    case layout::definition: em->deparsed_string = arg(fcinfo, 2); break;
    case layout::operator_:
        em->object_left_operator_name = name_arg(fcinfo, 2);
        em->object_left_operator_namespace = name_arg(fcinfo, 3);
        em->object_right_operator_name = name_arg(fcinfo, 4);
        em->object_right_operator_namespace = name_arg(fcinfo, 5);
        break;
    default: break;
    }
    return em;
}

// Record, then the caller's right to run it, then the check.  Checks that
// parse no privileges take no call context.
error_manager *run_check(FunctionCallInfo fcinfo, const char *kind_word, layout how,
                         kind_builder builder, bool with_context) {
    error_manager *em = make_record(fcinfo, kind_word, how);
    RestrictManualCall();
    return builder(em, with_context ? fcinfo->context : nullptr);
}

}  // namespace

#define DEFINE_CHECK(name, kind_word, how, builder, with_context)                         \
    Datum name(PG_FUNCTION_ARGS) {                                                        \
        process_error(run_check(fcinfo, kind_word, how, builder, with_context));          \
        PG_RETURN_VOID();                                                                 \
    }                                                                                     \
    Datum name##_json(PG_FUNCTION_ARGS) {                                                 \
        return CheckResultJson(run_check(fcinfo, kind_word, how, builder, with_context)); \
    }

DEFINE_CHECK(check_user_attributes, "user", layout::name, check_user_attributes_internal, false)
DEFINE_CHECK(check_schema_attributes, "schema", layout::name, check_schema_attributes_internal,
             true)
DEFINE_CHECK(check_access_method_attributes, "access method", layout::name,
             check_access_method_internal, false)
DEFINE_CHECK(check_language_attributes, "language", layout::name, check_language_internal, true)
DEFINE_CHECK(check_collation_attributes, "collation", layout::collation, check_collation_internal,
             true)
DEFINE_CHECK(check_operation_family_attributes, "operation family", layout::name_namespace,
             check_operation_family_attributes_internal, true)
DEFINE_CHECK(check_base_type_attributes, "base type", layout::name_namespace,
             check_base_type_attributes_internal, true)
DEFINE_CHECK(check_enum_attributes, "enum type", layout::name_namespace,
             check_enum_attributes_internal, true)
DEFINE_CHECK(check_composite_type_attributes, "composite type", layout::name_namespace,
             check_composite_type_attributes_internal, true)
DEFINE_CHECK(check_domain_attributes, "domain type", layout::name_namespace,
             check_domain_attributes_internal, true)
DEFINE_CHECK(check_range_type_attributes, "range type", layout::name_namespace,
             check_range_type_attributes_internal, true)
DEFINE_CHECK(check_multirange_type_attributes, "multirange type", layout::name_namespace,
             check_multirange_type_attributes_internal, true)
DEFINE_CHECK(check_operation_class_attributes, "operation class", layout::name,
             check_operation_class_attributes_internal, true)
DEFINE_CHECK(check_operator_attributes, "operator", layout::operator_,
             check_operator_props_attributes_internal, true)
DEFINE_CHECK(check_function_props_attributes, "function", layout::routine,
             check_function_props_attributes_internal, true)
DEFINE_CHECK(check_cast_attributes, "cast", layout::cast, check_cast_attributes_internal, true)
DEFINE_CHECK(check_sequence, "sequence", layout::name_namespace, check_sequence_internal, true)
DEFINE_CHECK(check_tablespace, "tablespace", layout::name,
             check_global_tablespace_attributes_internal, true)
DEFINE_CHECK(check_index, "index", layout::definition, check_index_attributes_internal, true)
DEFINE_CHECK(check_constraint, "constraint for", layout::definition,
             check_constraint_attributes_internal, true)
DEFINE_CHECK(check_global_tables, "global table", layout::name_namespace,
             check_global_tables_internal, true)
DEFINE_CHECK(check_sharded_tables, "sharded table", layout::name_namespace,
             check_sharded_tables_internal, true)
DEFINE_CHECK(check_extension_attributes, "Extension", layout::name, check_extension_internal, true)

// The partition checks return their text; an empty one when the
// partitions agree.
Datum check_partition_indexes(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    char *result = check_partition_indexes_internal(name_arg(fcinfo, 0), name_arg(fcinfo, 1),
                                                    arg(fcinfo, 2), nullptr);
    PG_RETURN_TEXT_P(cstring_to_text(result != nullptr ? result : ""));
}

Datum check_partition_table(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    char *result =
        check_partition_table_internal(name_arg(fcinfo, 0), name_arg(fcinfo, 1), nullptr);
    PG_RETURN_TEXT_P(cstring_to_text(result != nullptr ? result : ""));
}
