// Kind builder of sequences: a global sequence must not cycle, its
// increment and its global interval must not be negative, and it must be
// registered as global on every group.
#include "checkup/checkup_kinds.hpp"
#include "checkup/checkup_query.hpp"

namespace quillet {

namespace {

// quillet.get_sequence_info: 16 columns.
const props k_sequence_props[] = {
    {"sequence_namespace", v_not_null | v_same_value | v_schema},
    {"sequence cicle", v_not_null | v_same_value | v_false},
    {"sequence increment", v_not_null | v_same_value | v_not_negative},
    {"sequence cache", v_not_null | v_same_value},
    {"sequence owner", v_not_null | v_same_value | v_owner},
    {"sequence has rules", v_not_null | v_same_value},
    {"sequence has trigges", v_not_null | v_same_value},
    {"sequence acl", v_acl},
    {"sequence type namespace", v_not_null | v_same_value | v_schema},
    {"sequence type name", v_not_null | v_same_value | v_subtype},
    {"sequence seqname", v_global_sequence},
    {"sequence global min", v_not_null | v_same_value | v_not_negative},
    {"sequence global max", v_not_null | v_same_value | v_not_negative},
    {"sequence global block size", v_not_null | v_same_value | v_not_negative},
    {"sequence global end", v_not_null | v_same_value | v_not_negative},
    {"rgid", 0},
};
// This list must keep the order and number of the property table above, since the column count
// handed to the check is that table's length: 15 text columns, then the integer rgid. It is pasted
// after "AS r" in the broadcast query, so its types must also match what the query returns.
const char k_sequence_columns[] =
    "\"sequence_namespace\" text, \"sequence_cicle\" text, \"sequence_increment\" text, "
    "\"sequence_cache\" text, \"sequence_owner\" text, \"sequence_has_rules\" text, "
    "\"sequence_has_trigges\" text, \"sequence_acl\" text, \"sequence_type_namespace\" text, "
    "\"sequence_type_name\" text, \"sequence_seqname\" text, \"sequence_seqmin\" text, "
    "\"sequence_seqmax\" text, \"sequence_seqblk\" text, \"sequence_seqend\" text, \"rgid\" int";

}  // namespace

// The argument order is the SQL function's parameter order, name before schema: for s1 in public
// the inner call is get_sequence_info('s1', 'public'). Both fields are required, and so by default
// is the object type; a NULL in one of them raises an error before the query is run.
error_manager *check_sequence_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_sequence_info", sequence), {kName, kNamespace}, context);
}

}  // namespace quillet
