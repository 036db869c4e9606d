// Kind builder of indexes: the index's own flags, its key columns'
// collations and operator classes, the routines its expressions call, its
// tablespace, and what its partitions disagree on inside each group.
#include "checkup/checkup_kinds.hpp"
#include "checkup/checkup_query.hpp"

namespace quillet {

namespace {

// quillet.get_index_info: 40 columns.
const props k_index_props[] = {
    {"index namespace", v_same_value | v_schema},
    {"index owner", v_not_null | v_same_value | v_owner},
    {"index access method name", v_not_null | v_same_value | v_access_method},
    {"index tablespace name", v_same_value | v_tablespace},
    {"index attributes count", v_same_value},
    {"index has rules", v_same_value},
    {"index has triggers", v_same_value},
    {"index has subparts", v_same_value},
    {"index has rowsecurity", v_same_value},
    {"index for cerow security", v_same_value},
    {"index is partition", v_same_value},
    {"index is key attributes", v_same_value},
    {"index is unique", v_same_value},
    {"index nulls not distinct", v_same_value},
    {"index is primary", v_same_value},
    {"index is exclusion", v_same_value},
    {"index immediate", v_same_value},
    {"index is clustered", v_same_value},
    {"index is valid", v_same_value},
    {"index is ready", v_same_value},
    {"index check xmin", v_same_value},
    {"index is live", v_same_value},
    {"index is replident", v_same_value},
    {"acl", v_same_value | v_acl},
    {"collation_namspaces", v_same_value | v_schema},
    {"collation encodings", v_same_value},
    {"collations", v_same_value | v_collation},
    {"opclasse_namespaces", v_same_value | v_schema},
    {"opclasses", v_same_value | v_operation_class},
    {"index attribute name", v_same_value},
    {"index attribute type", v_same_value},
    {"is key", v_same_value},
    {"definition", v_same_value},
    {"storage", v_same_value},
    {"stattarget", v_same_value},
    {"pronamespaces", v_same_value},
    {"pronames", v_same_value | v_function},
    {"proargs", v_same_value},
    {"local partition state", v_local_state},
    {"rgid", 0},
};
// Column definition list that pairs by position with k_index_props: name k here describes the
// value that entry k checks, so an insertion or a swap has to be made in both at the same index.
// Counting from 0, the collation group sits at 24 to 26 (namespace, encoding, name) and the
// routine group at 35 to 37. The reference bit is on one member of each group, and its handler
// reads companions around it, so groups must stay together. The flags are declared as text, rgid
// alone is int, and rgid must stay last because row_rgid reads the last column.
const char k_index_columns[] =
    "\"index_namespace\" text, \"rolname\" text, \"amname\" text, \"spcname\" text, "
    "\"relnatts\" text, \"relhasrules\" text, \"relhastriggers\" text, \"relhassubclass\" text, "
    "\"relrowsecurity\" text, \"relforcerowsecurity\" text, \"relispartition\" text, "
    "\"indnkeyatts\" text, \"indisunique\" text, \"indnullsnotdistinct\" text, "
    "\"indisprimary\" text, \"indisexclusion\" text, \"indimmediate\" text, "
    "\"indisclustered\" text, \"indisvalid\" text, \"indisready\" text, \"indcheckxmin\" text, "
    "\"indislive\" text, \"indisreplident\" text, \"acl\" text, \"collation_namspaces\" text, "
    "\"collenc\" text, \"collations\" text, \"opclasse_namespaces\" text, \"opclasses\" text, "
    "\"index_attribute_name\" text, \"index_attribute_type\" text, \"is_key\" text, "
    "\"definition\" text, \"storage\" text, \"stattarget\" text, \"pronamespaces\" text, "
    "\"pronames\" text, \"proargs\" text, \"check_local\" text, \"rgid\" int";

}  // namespace

// Gives code outside this file access to the table, which has internal linkage. The array is
// static, so the pointer stays valid and must not be freed. No length comes with it: valid indices
// are 0 to 39, the last being rgid.
const props *index_props() { return k_index_props; }

// Reached through the word "index" in builder_for_kind_word, hence the signature shared with the
// other builders.
error_manager *check_index_attributes_internal(error_manager *em, Node *context) {
    // The index is described by its definition as well as its name and schema, so em must carry
    // all three before the call. The context is handed on for the nested checks.
    return run_kind(em, KIND("get_index_info", index), {kName, kNamespace, kDefinition}, context);
}

}  // namespace quillet
