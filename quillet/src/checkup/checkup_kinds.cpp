// Kind builders of the checkup manager: the check query of each object kind
// (its info function of the extension script, run on every group through the
// broadcast query) and the kind's property table.
#include "checkup/checkup_kinds.hpp"
#include "checkup/checkup_query.hpp"

// PostgreSQL's headers stay between the two CRV_PG macros, apart from the project headers above
// and the C++ standard header below. Another server include belongs inside the pair.
CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/builtins.h"
CRV_PG_END

#include <initializer_list>

namespace quillet {

namespace {

// Property tables: entry k describes column k of the info function's row;
// the last column is the group id.

// quillet.get_user_info: 14 columns.
const props k_user_props[] = {
    {"rolcreatedb", v_not_null | v_same_value},
    {"rolsuper", v_not_null | v_same_value},
    {"rolreplication", v_not_null | v_same_value},
    {"rolbypassrls", v_not_null | v_same_value},
    {"rolcanlogin", v_not_null | v_same_value},
    {"rolcreaterole", v_not_null | v_same_value},
    {"rolinherit", v_not_null | v_same_value},
    {"rolconnlimit", v_not_null | v_same_value},
    {"rolvaliduntil", v_same_value},
    {"role settings", v_same_value},
    {"member of", v_same_value},
    {"system_qlt", v_same_value},
    {"quillet_dict_usename", v_same_value | v_global_user},
    {"rgid", 0},
};
// The list matches k_user_props by position, not by name: entry 12 is labelled
// "quillet_dict_usename" there and "usename" here. Counting from 0, rolconnlimit is index 7 in
// both and rgid is 13. Adding a property therefore means the same index in the info function's
// row, the table and this list. Adjacent literals are joined by the compiler, so each piece but
// the last must end with a comma and a space.
const char k_user_columns[] =
    "\"rolcreatedb\" boolean, \"rolsuper\" boolean, \"rolreplication\" boolean, "
    "\"rolbypassrls\" boolean, \"rolcanlogin\" boolean, \"rolcreaterole\" boolean, "
    "\"rolinherit\" boolean, \"rolconnlimit\" int, \"rolvaliduntil\" text, "
    "\"role_settings\" text, \"member_of\" text, \"system\" boolean, \"usename\" text, "
    "\"rgid\" int";

// quillet.get_schema_info: 3 columns.
const props k_schema_props[] = {
    {"owner", v_not_null | v_same_value | v_owner},
    {"schema privileges", v_acl},
    {"rgid", 0},
};
// The privileges at index 1 carry v_acl without v_same_value, so their text does not go through
// the plain comparison. That matters because two ACLs with the same grants can print their items
// in a different order. The owner at index 0 is compared first as a name and also leads to a
// nested check of the role.
const char k_schema_columns[] = "\"usename\" text, \"nspacl\" text, \"rgid\" int";

// quillet.get_access_method_info: 3 columns.
const props k_access_method_props[] = {
    {"handler", v_not_null | v_same_value},
    {"type", v_not_null | v_same_value},
    {"rgid", 0},
};
// Neither property has a reference bit, so an access method is a leaf: checking it compares two
// values and starts no nested check. The handler is compared by its text only.
const char k_access_method_columns[] =
    "\"access_method_handler\" text, \"access_method_type\" text, \"rgid\" int";

// quillet.get_language_info: 8 columns.
const props k_language_props[] = {
    {"owner", v_not_null | v_same_value | v_owner},
    {"is procedural", v_not_null | v_same_value},
    {"is trusted", v_not_null | v_same_value},
    {"call function", v_same_value},
    {"inline block function", v_same_value},
    {"validator function", v_same_value},
    {"acl", v_acl},
    {"rgid", 0},
};
// The three support functions at indices 3 to 5 may be NULL, since a language need not have them.
// They are compared as text and carry no v_function, so a language check does not go on to compare
// those functions' own properties. As with schemas, the ACL is left to v_acl alone.
const char k_language_columns[] =
    "\"owner\" text, \"is_procedural\" text, \"is_trusted\" text, \"call_func\" text, "
    "\"inline_func\" text, \"validator_func\" text, \"lanacl\" text, \"rgid\" int";

// quillet.get_collation_info: 11 columns.
const props k_collation_props[] = {
    {"owner", v_not_null | v_same_value | v_owner},
    {"namespace", v_not_null | v_same_value | v_schema},
    {"provider", v_not_null | v_same_value},
    {"is deterministic", v_not_null | v_same_value},
    {"encoding", v_not_null | v_same_value},
    {"collate", v_same_value},
    {"ctype", v_same_value},
    {"locale", v_same_value},
    {"icu_rules", v_same_value},
    {"version", v_same_value},
    {"rgid", 0},
};
// Indices 5 to 9 lack v_not_null because which of them are filled depends on the provider: a libc
// collation has collate and ctype values, while an ICU one is described by its locale and perhaps
// rules. They still have v_same_value, so a collation library version that differs between groups
// is reported even when the other columns agree.
const char k_collation_columns[] =
    "\"owner\" text, \"namespace\" text, \"provider\" text, \"is_deterministic\" text, "
    "\"encoding\" text, \"c_collate\" text, \"ctype\" text, \"locale\" text, "
    "\"icu_rules\" text, \"version\" text, \"rgid\" int";

// quillet.get_opfamily_info: 4 columns.
const props k_opfamily_props[] = {
    {"opfamily members", v_not_null | v_same_value | v_access_method},
    {"opfamily namespace", v_not_null | v_same_value | v_schema},
    {"owner", v_not_null | v_same_value | v_owner},
    {"rgid", 0},
};
// Each of the three properties is compared and also followed: index 0 to an access method, index 1
// to a schema, index 2 to the owning role. One family check can thus start three nested ones.
const char k_opfamily_columns[] =
    "\"opfamily_members\" text, \"opfamily_namespace\" text, \"owner\" text, \"rgid\" int";

// quillet.get_basetype_info: 30 columns.
const props k_basetype_props[] = {
    {"owner", v_not_null | v_same_value | v_owner},
    {"type namespace", v_not_null | v_same_value | v_schema},
    {"length", v_not_null | v_same_value},
    {"by value or by link", v_not_null | v_same_value},
    {"type of type", v_not_null | v_same_value},
    {"category of type", v_not_null | v_same_value},
    {"is preferred", v_not_null | v_same_value},
    {"is defined", v_not_null | v_same_value},
    {"delimiter", v_not_null | v_same_value},
    {"input func namespace", v_same_value | v_schema},
    {"input", v_same_value},
    {"output func namespace", v_same_value | v_schema},
    {"output", v_same_value},
    {"receive func namespace", v_same_value | v_schema},
    {"receive", v_same_value},
    {"send func namespace", v_same_value | v_schema},
    {"send", v_same_value},
    {"mod_in func namespace", v_same_value | v_schema},
    {"mod_in", v_same_value},
    {"mod_out func namespace", v_same_value | v_schema},
    {"mod_out", v_same_value},
    {"analyze func namespace", v_same_value | v_schema},
    {"analyze", v_same_value},
    {"align", v_not_null | v_same_value},
    {"storage", v_not_null | v_same_value},
    {"collation namespace", v_same_value | v_schema},
    {"collation encodings", v_same_value},
    {"collation", v_same_value | v_collation},
    {"acl", v_not_null | v_same_value},
    {"rgid", 0},
};
// Indices 9 to 22 hold seven pairs for the support functions, schema first and function second:
// input is 9 and 10, analyze is 21 and 22. Only the schema half has a reference bit; the function
// half is compared as text. The pairs lack v_not_null, as a type may do without receive, send,
// modifier or analyze functions. The collation group follows at 25 to 27, with v_collation on its
// last member.
const char k_basetype_columns[] =
    "\"owner\" text, \"basetype_namespace\" text, \"length\" text, "
    "\"by_value_or_by_link\" text, \"type_of_type\" text, \"category_of_type\" text, "
    "\"is_preferred\" text, \"is_defined\" text, \"delimiter\" text, \"input_func_nsp\" text, "
    "\"input\" text, \"output_func_nsp\" text, \"output\" text, \"receive_func_nsp\" text, "
    "\"receive\" text, \"send_func_nsp\" text, \"send\" text, \"mod_in_func_nsp\" text, "
    "\"mod_in\" text, \"mod_out_func_nsp\" text, \"mod_out\" text, "
    "\"analyze_nsp_func_nsp\" text, \"analyze_f\" text, \"align\" text, \"storage\" text, "
    "\"collnsp\" text, \"collenc\" text, \"collation_f\" text, \"acl\" text, \"rgid\" int";

// quillet.get_enum_info: 4 columns.
const props k_enum_props[] = {
    {"items", v_not_null | v_same_value},
    {"enum namespace", v_not_null | v_same_value | v_schema},
    {"enum name", v_not_null | v_base_type},
    {"rgid", 0},
};
const char k_enum_columns[] =
    "\"emun_namespace\" text, \"emun_name\" text, \"emun_entry\" text, \"rgid\" int";

// quillet.get_attribute_info: 19 columns.
const props k_attribute_props[] = {
    {"namespace of type of attribute", v_not_null | v_same_value | v_schema},
    {"type of attribute", v_not_null | v_same_value},
    {"attribute compression", v_same_value},
    {"not null", v_not_null | v_same_value},
    {"has default value", v_not_null | v_same_value},
    {"has missing value", v_not_null | v_same_value},
    {"generate value or by default", v_not_null | v_same_value},
    {"is generated", v_not_null | v_same_value},
    {"is local", v_not_null | v_same_value},
    {"collation namespace", v_same_value | v_schema},
    {"collation encodings", v_same_value},
    {"collation name", v_same_value | v_collation},
    {"target statistics", v_same_value},
    {"rights", v_acl},
    {"missing value in insert command", v_same_value},
    {"type with modifier", v_not_null | v_same_value},
    {"default value", v_same_value},
    {"storage", v_not_null | v_same_value},
    {"rgid", 0},
};
// The type appears twice on purpose of precision: index 1 holds its name and index 15 the name
// with its modifier, so varchar(10) against varchar(20) shows up at 15. Missing values are split
// in the same way, with the flag at 5 and the value at 14. The collation group at 9 to 11 is
// nullable, because a column of a type such as integer has no collation.
const char k_attribute_columns[] =
    "\"namespace_of_type_of_attribute\" text, \"type_of_attribute\" text, "
    "\"attribute_compression\" text, \"not_null\" text, \"has_default_value\" text, "
    "\"has_missing_value\" text, \"generate_value_always_or_by_default\" text, "
    "\"is_generated\" text, \"is_local\" text, \"collation_namespace\" text, \"collenc\" text, "
    "\"collation_name\" text, \"target_statistics\" text, \"acl\" text, \"attmissingval\" text, "
    "\"type_with_modifier\" text, \"default_value\" text, \"storage\" text, \"rgid\" int";

// quillet.get_composite_info: 11 columns.
const props k_composite_props[] = {
    {"type structure", v_comptype_structure},
    {"attributes names", v_not_null | v_attributes},
    {"types namespaces", v_not_null | v_same_value | v_schema},
    {"types names", v_not_null | v_same_value | v_subtype},
    {"types of types", 0},
    {"collations namespaces", v_same_value | v_schema},
    {"collation encodings", v_same_value},
    {"collations names", v_same_value | v_collation},
    {"type namespace", v_not_null | v_schema},
    {"type name", v_not_null | v_base_type},
    {"rgid", 0},
};
// Index 0 has its own bit, v_comptype_structure, in place of v_same_value, so the deparsed
// structure goes to a dedicated handler. Index 4 has no bits and starts no check itself; it can
// serve only as a companion to the type names at 3. It still has to keep its place, or the entries
// from 5 on would describe the wrong columns. Indices 8 and 9 name the type itself.
const char k_composite_columns[] =
    "\"deparsed\" text, \"attnames\" text, \"type_namespaces\" text, \"type_names\" text, "
    "\"typetype\" text, \"collations_namespace\" text, \"collenc\" text, "
    "\"collations_names\" text, \"typenamespace\" text, \"typename\" text, \"rgid\" int";

// quillet.get_domain_info: 11 columns.
const props k_domain_props[] = {
    {"default value", v_same_value},
    {"domain constraint", v_same_value},
    {"domain collation namespace", v_same_value | v_schema},
    {"collation encodings", v_same_value},
    {"domain collation", v_same_value | v_collation},
    {"base type namespace", v_not_null | v_same_value | v_schema},
    {"base type name", v_not_null | v_same_value | v_subtype},
    {"type of base type", v_not_null},
    {"domain namespace", v_not_null | v_schema},
    {"domain name", v_not_null | v_base_type},
    {"rgid", 0},
};
// The collation group is at indices 2 to 4 and may be NULL, for a domain over a type without
// collation. The kind of the base type at 7 is only required to be present, not compared. The
// domain's own schema and name close the row at 8 and 9, and v_base_type on the name sends it on
// to a further type check.
const char k_domain_columns[] =
    "\"default_value\" text, \"d_constraint\" text, \"d_collation_namespace\" text, "
    "\"collenc\" text, \"d_collation\" text, \"basetypename\" text, \"basetypenamespace\" text, "
    "\"type_of_base_type\" text, \"domain_namespace\" text, \"domain_name\" text, \"rgid\" int";

// quillet.get_rangetype_info: 16 columns.
const props k_range_props[] = {
    {"range type namespace", v_not_null | v_same_value | v_schema},
    {"range subtype namespace", v_not_null | v_same_value | v_schema},
    {"range subtype name", v_not_null | v_same_value | v_subtype},
    {"range subtype type", 0},
    {"multirange namespace", v_not_null | v_same_value | v_schema},
    {"multirange type", v_same_value},
    {"range operation class namespace", v_not_null | v_schema},
    {"range operation class name", v_not_null | v_same_value | v_operation_class},
    {"range collation namespace", v_same_value | v_schema},
    {"collation encodings", v_same_value},
    {"range collation name", v_same_value | v_collation},
    {"canonical", v_not_null | v_same_value},
    {"sub diff", v_not_null | v_same_value},
    {"range type namespace", v_not_null | v_same_value | v_schema},
    {"range type name", v_not_null | v_base_type},
    {"rgid", 0},
};
// The subtype's kind at index 3 has no bits, so it is there only as a companion of the name at 2.
// The collation group at 8 to 10 is nullable: a range over integer has none, while a range over
// text does. The operator class at 6 and 7 must be present, as a range type cannot exist without
// one for its subtype.
const char k_range_columns[] =
    "\"rngsubtype_nsp\" text, \"subtype_namespace\" text, \"subtype_name\" text, "
    "\"subtype_type\" text, \"multirange_type_namespace\" text, \"multirange_type_name\" text, "
    "\"operation_class_nspname\" text, \"operation_class_name\" text, \"nspname\" text, "
    "\"collenc\" text, \"collname\" text, \"rngcanonical\" text, \"rngsubdiff\" text, "
    "\"rngsubtype_namespace\" text, \"rngsubtype_nm\" text, \"rgid\" int";

// quillet.get_multirange_type_info: 15 columns.
const props k_multirange_props[] = {
    {"multirange subtype namespace", v_not_null | v_same_value | v_schema},
    {"multirange subtype name", v_not_null | v_same_value | v_subtype},
    {"multirange subtype type", 0},
    {"range namespace", v_not_null | v_same_value | v_schema},
    {"range type", v_not_null | v_same_value},
    {"multirange operation class namespace", v_not_null | v_schema},
    {"multirange operation class name", v_not_null | v_same_value | v_operation_class},
    {"multirange collation namespace", v_same_value | v_schema},
    {"collation encodings", v_same_value},
    {"multirange collation name", v_same_value | v_collation},
    {"canonical", v_not_null | v_same_value},
    {"sub diff", v_not_null | v_same_value},
    {"multirange type namespace", v_not_null | v_same_value | v_schema},
    {"multirange type name", v_not_null | v_base_type},
    {"rgid", 0},
};
// Close to the range list but not interchangeable with it. There is no leading schema column, so
// later groups move down by one: the operator class name is at 6 here and 7 there, the collation
// name at 9 and 10. Indices 3 and 4 point back to the range type, whose name is compared but has
// no type bit, so the check does not follow it.
const char k_multirange_columns[] =
    "\"subtype_namespace\" text, \"subtype_name\" text, \"subtype_type\" text, "
    "\"range_type_namespace\" text, \"range_type_name\" text, \"operation_class_nspname\" text, "
    "\"operation_class_name\" text, \"nspname\" text, \"collenc\" text, \"collname\" text, "
    "\"rngcanonical\" text, \"rngsubdiff\" text, \"mrngsubtype_nsp\" text, "
    "\"mrngsubtype_nm\" text, \"rgid\" int";

// quillet.get_operation_class_info: 11 columns.
const props k_opclass_props[] = {
    {"access method namespace", v_not_null | v_same_value | v_schema},
    {"access method name", v_not_null | v_same_value | v_access_method},
    {"opclass owner name", v_not_null | v_same_value | v_owner},
    {"opfamily namespace", v_not_null | v_same_value},
    {"opfamily name", v_not_null | v_same_value | v_operation_family},
    {"indexing type_namespace", v_not_null | v_same_value | v_schema},
    {"indexing type_name", v_not_null | v_same_value},
    {"opcdefault", v_not_null | v_same_value},
    {"keep indexing type namespace", v_same_value | v_schema},
    {"keep indexing type name", v_same_value},
    {"rgid", 0},
};
// Indices 8 and 9 describe the type actually stored in the index and may be NULL, since PostgreSQL
// records one only when it differs from the indexed type. The family name at 4 carries
// v_operation_family and has its schema beside it at 3, so checking a class goes on to its family
// and, from there, to the access method again.
const char k_opclass_columns[] =
    "\"access_method_namespace\" text, \"access_method_name\" text, "
    "\"opclass_owner_name\" text, \"opfamily_namespace\" text, \"opfamily_name\" text, "
    "\"indexing_type_namespace\" text, \"indexing_type_name\" text, \"opcdefault\" text, "
    "\"keep_indexing_type_namespace\" text, \"keep_indexing_type_name\" text, \"rgid\" int";

// quillet.get_operator_info: 26 columns.
const props k_operator_props[] = {
    {"operator name", 0},
    {"operator namespace", v_not_null | v_same_value | v_schema},
    {"operator owenr", v_not_null | v_same_value | v_owner},
    {"operator rkind", v_not_null | v_same_value},
    {"operator can merge", v_not_null | v_same_value},
    {"operator can hash", v_not_null | v_same_value},
    {"operator source code function signature", v_same_value},
    {"operator source code namespace", v_not_null},
    {"operator source code name", v_not_null | v_same_value | v_function},
    {"operator source code args", v_not_null},
    {"restriction selectivity estimation function's signature", v_same_value},
    {"restriction selectivity estimation function's namespace", 0},
    {"restriction selectivity estimation function's name", v_same_value | v_function},
    {"restriction selectivity estimation function's args", v_same_value},
    {"join source code function signature", v_same_value},
    {"join source code namespace", 0},
    {"join source code name", v_same_value | v_function},
    {"join source code args", v_same_value},
    {"negator operator", v_same_value},
    {"negator namespace", v_schema},
    {"commutator operator", v_same_value},
    {"commutator namespace", v_schema},
    {"result type namespace", v_same_value},
    {"result type name", v_same_value | v_result_type},
    {"result type type", v_same_value},
    {"rgid", 0},
};
// The three functions use one four-column shape: signature, schema, name, arguments. They start at
// 6, 10 and 14, which puts the names with v_function at 8, 12 and 16, with the schema just before
// and the arguments just after. Only the first function is mandatory; the selectivity estimators
// may be NULL. Negator and commutator are compared by signature and followed only as far as their
// schema: operators name each other in these roles, so following them would lead back to the
// start.
const char k_operator_columns[] =
    "\"opname\" text, \"opnamespace\" text, \"opowenr\" text, \"oprkind\" text, "
    "\"oprcanmerge\" text, \"oprcanhash\" text, \"operator_source_code_func_signature\" text, "
    "\"operator_source_code_namespace\" text, \"operator_source_code_name\" text, "
    "\"operator_source_code_args\" text, \"rest_source_code_func_signature\" text, "
    "\"rest_source_code_namespace\" text, \"rest_source_code_name\" text, "
    "\"rest_source_code_args\" text, \"join_source_code_func_signature\" text, "
    "\"join_source_code_namespace\" text, \"join_source_code_name\" text, "
    "\"join_source_code_args\" text, \"negatorname_func_signature\" text, "
    "\"negatornamespace\" text, \"commut_source_code_func_signature\" text, "
    "\"comut_namespace\" text, \"result_typenamespace\" text, \"result_typename\" text, "
    "\"result_type_type\" text, \"rgid\" int";

// quillet.get_function_info: 30 columns (the body and the routine's own
// settings are compared too: the same signature may run other code).
const props k_function_props[] = {
    {"function name", 0},
    {"function namespace", v_same_value | v_schema},
    {"function owner", v_same_value | v_owner},
    {"language name", v_not_null | v_same_value | v_language},
    {"cost", v_not_null | v_same_value},
    {"rows", v_not_null | v_same_value},
    {"name of type", v_same_value},
    {"namespace of type", v_same_value},
    {"planner function name", v_same_value},
    {"planner function namespace", v_same_value},
    {"kind of function", v_not_null | v_same_value},
    {"security definer", v_same_value},
    {"leak proof", v_not_null | v_same_value},
    {"is strict", v_not_null | v_same_value},
    {"returns set", v_not_null | v_same_value},
    {"volatile", v_not_null | v_same_value},
    {"parallel", v_not_null | v_same_value},
    {"args num", v_not_null | v_same_value},
    {"defaults num", v_not_null | v_same_value},
    {"return type namespace", v_same_value},
    {"result type name", v_same_value | v_argument_type},
    {"result type type", v_same_value},
    {"function args", v_same_value},
    {"argument namespaces", v_same_value},
    {"argument names", v_same_value | v_argument_type},
    {"argument types", v_same_value},
    {"function body", v_same_value},
    {"function settings", v_same_value},
    {"rights", v_acl},
    {"rgid", 0},
};
// Return type and arguments share a shape of schema, name and kind, at 19 to 21 and 23 to 25, with
// v_argument_type on the middle column of each. Two groups whose routines agree in signature but
// not in code differ at index 26, and ones that differ only in a SET clause do so at 27. The
// return columns are nullable because a procedure may have no return type.
const char k_function_columns[] =
    "\"function_name\" text, \"function_namespace\" text, \"function_owner\" text, "
    "\"language_name\" text, \"cost\" text, \"rows\" text, \"name_of_type\" text, "
    "\"namespace_of_type\" text, \"planner_function_name\" text, "
    "\"planner_function_namespace\" text, \"kind_of_function\" text, \"sec_def\" text, "
    "\"leakproof\" text, \"isstrict\" text, \"retset\" text, \"volatile\" text, "
    "\"parallel\" text, \"args_num\" text, \"defaults_num\" text, \"ret_type_namespace\" text, "
    "\"ret_type_name\" text, \"ret_type_type\" text, \"function_args\" text, "
    "\"argument_namespaces\" text, \"argument_names\" text, \"argument_types\" text, "
    "\"body\" text, \"settings\" text, \"rights\" text, \"grid\" int";

// quillet.get_cast_info: 6 columns.
// The function's name is compared before it is checked: the nested check
// reads the first group's name only, so a cast made with another function of
// the same schema and arguments would otherwise pass.
const props k_cast_props[] = {
    {"function namespace", v_not_null | v_same_value},
    {"function name", v_same_value | v_function},
    {"function args", v_not_null | v_same_value},
    {"context", v_not_null | v_same_value},
    {"method", v_not_null | v_same_value},
    {"rgid", 0},
};
const char k_cast_columns[] =
    "\"function_name\" text, \"function_namespace\" text, \"function_args\" text, "
    "\"context\" text, \"method\" text, \"grid\" int";

}  // namespace

// Roles are global to a database cluster, so the name alone identifies one and no schema is
// passed. The incoming context is ignored and run_kind gets a null one; the unnamed parameter
// remains so that the function fits kind_builder. The token user selects k_user_props and
// k_user_columns, so the two arrays must keep that common stem.
error_manager *check_user_attributes_internal(error_manager *em, Node *) {
    return run_kind(em, KIND("get_user_info", user), {kName}, nullptr);
}

// Takes the schema name from em and hands on the context, which the nested owner check may need.
// Other kinds come here through their v_schema columns.
error_manager *check_schema_attributes_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_schema_info", schema), {kName}, context);
}

// Like the user check, this one drops the context. Its table has no reference bits, so there is no
// nested check to pass it to.
error_manager *check_access_method_internal(error_manager *em, Node *) {
    return run_kind(em, KIND("get_access_method_info", access_method), {kName}, nullptr);
}

// A language name is unique within a database, so no schema is needed. The context is kept for the
// nested check of the owner.
error_manager *check_language_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_language_info", language), {kName}, context);
}

// In PostgreSQL a collation is unique by name, encoding and schema together, so one name in one
// schema may stand for several collations. The encoding is therefore part of the lookup.
error_manager *check_collation_internal(error_manager *em, Node *context) {
    // The encoding is read through a member pointer, so em must have object_encoding set before
    // the call. Its flag is false, unlike the other arguments spelled out in this file.
    return run_kind(
        em, KIND("get_collation_info", collation),
        {kName, kNamespace, {"object_encoding", &error_manager::object_encoding, false}}, context);
}

// Usually a step below an operator class: v_operation_family in that table leads to a family,
// which is looked up by name and schema.
error_manager *check_operation_family_attributes_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_opfamily_info", opfamily), {kName, kNamespace}, context);
}

// Also the fallback of type_builder_for_kind, so it can receive types that are not plain base
// types.
error_manager *check_base_type_attributes_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_basetype_info", basetype), {kName, kNamespace}, context);
}

// The token enum is a C++ keyword. It is accepted here only because KIND is a macro that uses it
// to form the array names; it could not be passed to a function.
error_manager *check_enum_attributes_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_enum_info", enum), {kName, kNamespace}, context);
}

// An attribute has no identity of its own: name and schema say which relation it belongs to, and
// the column picks the attribute inside it.
error_manager *check_pg_attributes_internal(error_manager *em, Node *context) {
    // Since object_column is read from em, it must be set for this attribute before the call; a
    // value left from a previous column would check the wrong one.
    return run_kind(em, KIND("get_attribute_info", attribute),
                    {kName, kNamespace, {"object_column", &error_manager::object_column, true}},
                    context);
}

// Fans out more than the other type checks: attributes, member types, schemas and collations each
// have a reference bit in its table, and a member type may itself be composite.
error_manager *check_composite_type_attributes_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_composite_info", composite), {kName, kNamespace}, context);
}

// A domain can be built over another domain, so the nested check of its base type may come back to
// this function with a different name in em.
error_manager *check_domain_attributes_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_domain_info", domain), {kName, kNamespace}, context);
}

// Selects its arrays through the token range. The multirange that belongs to the type is compared
// by schema and name from the same row, not checked as an object of its own.
error_manager *check_range_type_attributes_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_rangetype_info", range), {kName, kNamespace}, context);
}

// The counterpart of the range check, for a multirange named by em. It uses its own arrays because
// the columns are laid out differently.
error_manager *check_multirange_type_attributes_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_multirange_type_info", multirange), {kName, kNamespace}, context);
}

// The only builder in this file that sets the last argument of run_kind; the others leave it at
// its default.
error_manager *check_operation_class_attributes_internal(error_manager *em, Node *context) {
    // Only the name is passed, without kNamespace, so a caller has to prepare em differently from
    // the way it does for an operator family.
    return run_kind(em, KIND("get_operation_class_info", opclass), {kName}, context, false);
}

// Operators are overloaded, so name and schema are not enough: pg_catalog has a + for two integers
// and another for two double precision values. Both operand types, each with its schema, complete
// the identity and must be set in em. As with enum, the token operator is a keyword that works
// only as a macro argument.
error_manager *check_operator_props_attributes_internal(error_manager *em, Node *context) {
    return run_kind(
        em, KIND("get_operator_info", operator),
        {kName,
         kNamespace,
         {"object_left_operator_name", &error_manager::object_left_operator_name, true},
         {"object_left_operator_namespace", &error_manager::object_left_operator_namespace, true},
         {"object_right_operator_name", &error_manager::object_right_operator_name, true},
         {"object_right_operator_namespace", &error_manager::object_right_operator_namespace,
          true}},
        context);
}

// Functions are overloaded too, so the argument types belong to the identity: abs(integer) and
// abs(numeric) share a name and a schema. Without object_args the rows of several routines could
// not be told apart.
error_manager *check_function_props_attributes_internal(error_manager *em, Node *context) {
    return run_kind(em, KIND("get_function_info", function),
                    {kName, kNamespace, {"object_args", &error_manager::object_args, true}},
                    context);
}

// A cast has no name or schema in PostgreSQL; it is identified by its source and target types.
// This is why kName and kNamespace are absent here, unlike in the other builders.
error_manager *check_cast_attributes_internal(error_manager *em, Node *context) {
    // The source type travels in the left operand fields of em and the target type in the result
    // fields, each with its schema. The right operand fields that the operator check uses play no
    // part.
    return run_kind(
        em, KIND("get_cast_info", cast),
        {{"object_left_operator_name", &error_manager::object_left_operator_name, true},
         {"object_left_operator_namespace", &error_manager::object_left_operator_namespace, true},
         {"object_result_operator_name", &error_manager::object_result_operator_name, true},
         {"object_result_operator_namespace", &error_manager::object_result_operator_namespace,
          true}},
        context);
}

// Chooses the builder from PostgreSQL's one-letter type kind (pg_type.typtype), so the info
// function and property table fit the type. The pointer must not be null.
kind_builder type_builder_for_kind(const char *kind_letter) {
    // Only the first character counts. An empty string yields the terminating zero, matches no
    // case and ends in the default.
    switch (kind_letter[0]) {
    case 'c': return check_composite_type_attributes_internal;
    case 'd': return check_domain_attributes_internal;
    case 'e': return check_enum_attributes_internal;
    case 'm': return check_multirange_type_attributes_internal;
    case 'r': return check_range_type_attributes_internal;
    // Takes 'b' for base types, and also 'p' for pseudo-types, which have no table of their own.
    // An unknown letter is not an error here, in contrast to builder_for_kind_word.
    default: return check_base_type_attributes_internal;
    }
}

// Finds the builder by the kind's word. The caller gets a usable pointer or control does not come
// back, so it need not test for null.
kind_builder builder_for_kind_word(const char *kind_word) {
    // Static and constant, so the table is set up once and shared by the calls. A new kind needs a
    // line here in addition to its builder, or asking for it by word raises the error below.
    static const struct {
        // Must be spelled exactly as callers write it, including inner spaces and capitals:
        // "Extension" is found, "extension" is not.
        const char *word;
        // Must have the common signature of em and context, which is why builders that ignore the
        // context still accept it.
        kind_builder builder;
    } kBuilders[] = {
        {"user", check_user_attributes_internal},
        {"schema", check_schema_attributes_internal},
        {"access method", check_access_method_internal},
        {"language", check_language_internal},
        {"collation", check_collation_internal},
        {"operation family", check_operation_family_attributes_internal},
        {"base type", check_base_type_attributes_internal},
        {"enum type", check_enum_attributes_internal},
        {"attribute", check_pg_attributes_internal},
        {"composite type", check_composite_type_attributes_internal},
        {"domain type", check_domain_attributes_internal},
        {"range type", check_range_type_attributes_internal},
        {"multirange type", check_multirange_type_attributes_internal},
        {"operation class", check_operation_class_attributes_internal},
        {"operator", check_operator_props_attributes_internal},
        {"function", check_function_props_attributes_internal},
        {"cast", check_cast_attributes_internal},
        {"sequence", check_sequence_internal},
        {"tablespace", check_global_tablespace_attributes_internal},
        {"index", check_index_attributes_internal},
        {"constraint for", check_constraint_attributes_internal},
        {"global table", check_global_tables_internal},
        {"sharded table", check_sharded_tables_internal},
        {"Extension", check_extension_internal},
    };
    // A linear search, which is enough for a table of this size. The words are distinct, so the
    // order of the entries does not affect the result.
    for (const auto &entry : kBuilders)
        if (strcmp(entry.word, kind_word) == 0)
            return entry.builder;
    // Reports the word as it was received, which shows a misspelling or wrong case directly. At
    // level ERROR, elog aborts the current operation and does not return.
    elog(ERROR, "no check for objects of kind \"%s\"", kind_word);
    // Tells the compiler that the function cannot run off its end without a return value, as it
    // may not know that elog(ERROR) never comes back.
    pg_unreachable();
}

}  // namespace quillet
