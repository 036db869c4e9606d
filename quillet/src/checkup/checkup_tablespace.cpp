// Kind builder of tablespaces: owner, rights, options and the location
// template of the global-tablespace registry, which every group must hold.
#include "checkup/checkup_kinds.hpp"
#include "checkup/checkup_query.hpp"

namespace quillet {

namespace {

// quillet.get_tablespace_info: 6 columns.
const props k_tablespace_props[] = {
    {"tablespace_name", 0},
    {"tablespace_options", v_same_value},
    {"rolname", v_not_null | v_same_value | v_owner},
    {"acl", v_not_null | v_acl},
    {"location", v_not_null | v_same_value | v_global_tablespace},
    {"rgid", 0},
};
const char k_tablespace_columns[] =
    "\"tablespace_name\" text, \"tablespace_options\" text, \"rolname\" text, \"acl\" text, "
    "\"location\" text, \"rgid\" int";

}  // namespace

error_manager *check_global_tablespace_attributes_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_tablespace_info", tablespace), {kName}, context);
}

}  // namespace quillet
