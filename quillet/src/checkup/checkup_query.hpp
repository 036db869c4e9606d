// The check query of one object kind: the kind's info function of the
// extension script, called on every group through the broadcast query with
// the record's name parts, and the kind's property table.
#pragma once

#include "checkup/checkup_manager.hpp"

#include <initializer_list>

namespace quillet {

struct kind_desc {
    const char *function;  // in schema quillet
    const char *columns;   // the column definition list of its row
    const props *table;
    int num_cols;
};

#define KIND(fn, name) \
    kind_desc { fn, k_##name##_columns, k_##name##_props, lengthof(k_##name##_props) }

// One argument of an info function: a field of the record.
struct kind_arg {
    const char *field;
    char *error_manager::*member;
    bool required;
};

constexpr kind_arg kName = {"object_name", &error_manager::object_name, true};
constexpr kind_arg kNamespace = {"object_namespace", &error_manager::object_namespace, true};
constexpr kind_arg kDefinition = {"deparsed_string", &error_manager::deparsed_string, true};

// Builds the kind's check query from the record's fields (a required one
// that is NULL is an internal error) and runs the check.
error_manager *run_kind(error_manager *em, const kind_desc &kind,
                        std::initializer_list<kind_arg> args, Node *context,
                        bool type_required = true);

}  // namespace quillet
