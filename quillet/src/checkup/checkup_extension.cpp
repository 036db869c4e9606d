// Kind builder of extensions: owner and schema by nested checks; version,
// relocatability and configuration tables compared.
#include "checkup/checkup_kinds.hpp"
#include "checkup/checkup_query.hpp"

namespace quillet {

namespace {

// quillet.get_extension_info: 7 columns.
const props k_extension_props[] = {
    {"owner", v_same_value | v_owner},
    {"extension namespace", v_same_value | v_schema},
    {"extrention locatable", v_not_null | v_same_value},
    {"extversion", v_not_null | v_same_value},
    {"extconfig", v_same_value},
    {"extcondition", v_same_value},
    {"rgid", 0},
};
const char k_extension_columns[] =
    "\"owner\" text, \"namespace\" text, \"extrention_locatable\" text, \"extversion\" text, "
    "\"extconfig\" text, \"extcondition\" text, \"rgid\" int";

}  // namespace

error_manager *check_extension_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_extension_info", extension), {kName}, context);
}

}  // namespace quillet
