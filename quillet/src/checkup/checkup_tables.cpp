// Kind builders of global and sharded tables: the row type, keys, indexes,
// constraints, owner and rights of the table, and its entry in the
// library's registry, which every group must hold alike.
#include "checkup/checkup_kinds.hpp"
#include "checkup/checkup_query.hpp"

namespace quillet {

namespace {

// quillet.get_global_table_info: 25 columns.  What was set on the table
// after it was made and, last, its rows come after the structure, so that a
// table made otherwise is reported by what made it differ.
const props k_global_table_props[] = {
    {"table has checks", v_not_null | v_same_value},
    {"kind of relation", v_not_null | v_same_value},
    {"table has index", v_not_null | v_same_value},
    {"table type namespace", v_not_null | v_same_value | v_schema},
    {"table type name", v_not_null | v_same_value | v_subtype},
    {"table type type", v_not_null | v_same_value},
    {"table access method", v_same_value | v_access_method},
    {"primary key", v_same_value},
    {"table indexes namespaces", v_same_value | v_schema},
    {"table indexes name", v_same_value | v_indexes},
    {"table indexes definitions", v_same_value},
    {"table constraint namespaces", v_same_value | v_schema},
    {"table constraint definitions", v_same_value | v_constraints},
    {"tableowner", v_not_null | v_same_value | v_owner},
    {"relacl", v_not_null | v_same_value | v_acl},
    {"qlt namespace", v_same_value | v_schema},
    {"qlt relname", v_same_value | v_global_table},
    {"shipping triggers", v_local_state},
    {"row security", v_not_null | v_same_value},
    {"force row security", v_not_null | v_same_value},
    {"replica identity", v_not_null | v_same_value},
    {"policies", v_same_value},
    {"triggers", v_same_value},
    {"table rows", v_not_null | v_same_value},
    {"rgid", 0},
};
const char k_global_table_columns[] =
    "\"table_has_checks\" text, \"kind_og_relation\" text, \"table_has_index\" text, "
    "\"table_type_namespace\" text, \"table_type_name\" text, \"table_type_type\" text, "
    "\"table_access_method\" text, \"pr_key\" text, \"table_indexes_namespaces\" text, "
    "\"table_indexes_names\" text, \"table_indexes_definitions\" text, "
    "\"table_constraint_namespaces\" text, \"table_constraint_definitions\" text, "
    "\"tableowner\" text, \"relacl\" text, \"qlt_namespace\" text, \"qlt_relname\" text, "
    "\"shipping_triggers\" text, \"row_security\" text, \"force_row_security\" text, "
    "\"replica_identity\" text, \"policies\" text, \"triggers\" text, \"table_rows\" text, "
    "\"rgid\" int";

// quillet.get_sharded_table_info: 30 columns.  What each partition carries
// on its own is compared in a form without the partition's name: siblings
// must agree, and so must the groups (settings only among the groups that
// hold a partition's rows; a foreign partition has none).
const props k_sharded_table_props[] = {
    {"table has checks", v_not_null | v_same_value},
    {"kind of relation", v_not_null | v_same_value},
    {"table has index", v_not_null | v_same_value},
    {"table type namespace", v_not_null | v_same_value | v_schema},
    {"table type name", v_not_null | v_same_value | v_subtype},
    {"table type type", v_not_null | v_same_value},
    {"pr_key", v_same_value},
    {"table indexes namespaces", v_same_value | v_schema},
    {"table indexes name", v_same_value | v_indexes},
    {"table indexes definitions", v_same_value},
    {"table constraint namespaces", v_same_value | v_schema},
    {"table constraint definitions", v_same_value | v_constraints},
    {"tableowner", v_not_null | v_same_value | v_owner},
    {"relacl", v_not_null | v_same_value | v_acl},
    {"qlt sharded nparts", v_not_null | v_same_value},
    {"qlt colocates", v_same_value},
    {"qlt sharded relname", v_not_null | v_same_value},
    {"qlt sharded nspname", v_not_null | v_same_value},
    {"qlt sharded options", v_same_value},
    {"qlt subprt", v_same_value},
    {"local check result", 0},
    {"row security", v_not_null | v_same_value},
    {"force row security", v_not_null | v_same_value},
    {"replica identity", v_not_null | v_same_value},
    {"policies", v_same_value},
    {"triggers", v_same_value},
    {"partition triggers", v_same_value},
    {"partition settings", v_same_where_present},
    {"partitions differ", v_local_state},
    {"rgid", 0},
};
const char k_sharded_table_columns[] =
    "\"table_has_checks\" text, \"kind_og_relation\" text, \"table_has_index\" text, "
    "\"table_type_namespace\" text, \"table_type_name\" text, \"table_type_type\" text, "
    "\"pr_key\" text, \"table_indexes_namespaces\" text, \"table_indexes_name\" text, "
    "\"table_indexes_definitions\" text, \"table_constraint_namespaces\" text, "
    "\"table_constraint_definitions\" text, \"tableowner\" text, \"tableacl\" text, "
    "\"qlt_sharded_nparts\" text, \"qlt_colocates\" text, \"qlt_sharded_relname\" text, "
    "\"qlt_sharded_nspname\" text, \"qlt_sharded_options\" text, \"qlt_subprt\" text, "
    "\"qlt_result\" text, \"row_security\" text, \"force_row_security\" text, "
    "\"replica_identity\" text, \"policies\" text, \"triggers\" text, "
    "\"partition_triggers\" text, \"partition_settings\" text, \"partitions_differ\" text, "
    "\"rgid\" int";

}  // namespace

const props *sharded_table_props() { return k_sharded_table_props; }

error_manager *check_global_tables_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_global_table_info", global_table), {kName, kNamespace}, context);
}

error_manager *check_sharded_tables_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_sharded_table_info", sharded_table), {kName, kNamespace},
                    context);
}

}  // namespace quillet
