// Kind builder of constraints, found on their table by definition: kind,
// deferrability, the index and referenced table, the key columns and the
// operator sets of keys and exclusions.
#include "checkup/checkup_kinds.hpp"
#include "checkup/checkup_query.hpp"

namespace quillet {

namespace {

// quillet.get_constraint_info: 56 columns; four operator groups of eight
// (count, signature, operator schemas and names, left and right type
// schemas and names) whose signature column carries v_operators.
const props k_constraint_props[] = {
    {"constraint_name", 0},
    {"constraint_namesopace", v_schema},
    {"constrain_type", v_not_null | v_same_value},
    {"constrain_deferrable", v_not_null | v_same_value},
    {"constrain_deferred", v_not_null | v_same_value},
    {"constrain_validated", v_not_null | v_same_value},
    {"indx_namespace_nspname", v_same_value | v_schema},
    {"index_constraint_relname", v_same_value | v_indexes},
    {"index_deparsed", v_same_value},
    {"parent_constraint_conname", v_same_value},
    {"parent_constraint_namespace", v_same_value},
    {"f_key_table_rel_name", v_same_value},
    {"f_key_table_namespace_nspname", v_same_value},
    {"con_f_upd_type", v_same_value},
    {"con_f_del_type", v_same_value},
    {"con_match_type", v_same_value},
    {"is_local", v_same_value},
    {"inh_count", v_same_value},
    {"con_no_inherit", v_same_value},
    {"table_constraint_attr", v_same_value},
    {"type_constraint_attr", v_same_value},
    {"confkeys", v_same_value},
    {"ext_fields", v_same_value},
    {"array_operators_PK_FK_count", 0},
    {"operators_PK_FK_sgn", v_operators},
    {"operators_PK_FK_op_namespaces", 0},
    {"operators_PK_FK_op_names", 0},
    {"operators_PK_FK_ltype_namespaces", 0},
    {"operators_PK_FK_ltype_names", 0},
    {"operators_PK_FK_rtype_namespaces", 0},
    {"operators_PK_FK_rtype_names", 0},
    {"array_operators_PK_PK_count", 0},
    {"operators_PK_PK_sgn", v_operators},
    {"operators_PK_PK_op_namespaces", 0},
    {"operators_PK_PK_op_names", 0},
    {"operators_PK_PK_ltype_namespaces", 0},
    {"operators_PK_PK_ltype_names", 0},
    {"operators_PK_PK_rtype_namespaces", 0},
    {"operators_PK_PK_rtype_names", 0},
    {"array_operators_FK_FK_count", 0},
    {"operators_FK_FK_sgn", v_operators},
    {"operators_FK_FK_op_namespaces", 0},
    {"operators_FK_FK_op_names", 0},
    {"operators_FK_FK_ltype_namespaces", 0},
    {"operators_FK_FK_ltype_names", 0},
    {"operators_FK_FK_rtype_namespaces", 0},
    {"operators_FK_FK_rtype_names", 0},
    {"array_exclude_op_count", 0},
    {"operators_excl_sgn", v_operators},
    {"exclude_op_namespaces", 0},
    {"exclude_op_names", 0},
    {"exclude_ltyp_namespaces", 0},
    {"exclude_ltyp_names", 0},
    {"exclude_rtyp_namespaces", 0},
    {"exclude_rtyp_names", 0},
    {"rgid", 0},
};
// These are the 56 columns of k_constraint_props in the same order, so a column added or moved in
// one list has to be added or moved in the other. Spelling differs in places, as in
// operators_PK_FK_sign and operators_PK_FK_sgn, so position shows which entries belong together.
// Counting from 0, the operator groups start at 23, 31, 39 and 47, each signature is one further
// on, and rgid is 55. The quotes keep the capitals of PK and FK, which the server would otherwise
// fold to lower case. Counts and flags are text too; only rgid is an int.
const char k_constraint_columns[] =
    "\"constraint_name\" text, \"constraint_namesopace\" text, \"constrain_type\" text, "
    "\"constrain_deferrable\" text, \"constrain_deferred\" text, \"constrain_validated\" text, "
    "\"indx_namespace_nspname\" text, \"index_constraint_relname\" text, "
    "\"index_deparsed\" text, \"parent_constraint_conname\" text, "
    "\"parent_constraint_namespace\" text, \"f_key_table_rel_name\" text, "
    "\"f_key_table_namespace_nspname\" text, \"con_f_upd_type\" text, \"con_f_del_type\" text, "
    "\"con_match_type\" text, \"is_local\" text, \"inh_count\" text, \"con_no_inherit\" text, "
    "\"table_constraint_attr\" text, \"type_constraint_attr\" text, \"confkeys\" text, "
    "\"ext_fields\" text, \"array_operators_PK_FK_count\" text, \"operators_PK_FK_sign\" text, "
    "\"operators_PK_FK_op_namespaces\" text, \"operators_PK_FK_op_names\" text, "
    "\"operators_PK_FK_ltype_namespaces\" text, \"operators_PK_FK_ltype_names\" text, "
    "\"operators_PK_FK_rtype_namespaces\" text, \"operators_PK_FK_rtype_names\" text, "
    "\"array_operators_PK_PK_count\" text, \"operators_PK_PK_sign\" text, "
    "\"operators_PK_PK_op_namespaces\" text, \"operators_PK_PK_op_names\" text, "
    "\"operators_PK_PK_ltype_namespaces\" text, \"operators_PK_PK_ltype_names\" text, "
    "\"operators_PK_PK_rtype_namespaces\" text, \"operators_PK_PK_rtype_names\" text, "
    "\"array_operators_FK_FK_count\" text, \"operators_FK_FK_sign\" text, "
    "\"operators_FK_FK_op_namespaces\" text, \"operators_FK_FK_op_names\" text, "
    "\"operators_FK_FK_ltype_namespaces\" text, \"operators_FK_FK_ltype_names\" text, "
    "\"operators_FK_FK_rtype_namespaces\" text, \"operators_FK_FK_rtype_names\" text, "
    "\"array_exclude_op_count\" text, \"exclude_op_sign\" text, \"exclude_op_namespaces\" text, "
    "\"exclude_op_names\" text, \"exclude_ltyp_namespaces\" text, \"exclude_ltyp_names\" text, "
    "\"exclude_rtyp_namespaces\" text, \"exclude_rtyp_names\" text, \"rgid\" int";

}  // namespace

// The record must already hold a name, a schema and a definition: make_record fills them through
// layout::definition before run_check calls this builder. Name and schema are cut to identifier
// length there, while the definition is passed whole. The constraint's own name is not among the
// three keys; it comes back as the first result column, whose entry does not carry v_same_value.
// The context is the calling function's fcinfo->context, because check_constraint is defined with
// with_context true. The returned record goes to process_error for the text report or to
// CheckResultJson for the JSON one.
error_manager *check_constraint_attributes_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_constraint_info", constraint), {kName, kNamespace, kDefinition},
                    context);
}

}  // namespace quillet
