// Startup variables: creation, deep copies and comparison.
#include "protocol/wd_variables.hpp"

#include <string.h>

#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_string.hpp"

// Copies both strings, so the caller keeps its own. The result belongs to the caller until
// wd_variables_push succeeds.
wd_variable *wd_variable_create(const char *key, const char *value) {
    wd_assert(key != NULL && value != NULL);
    auto *variable = static_cast<wd_variable *>(wd_calloc(sizeof(wd_variable)));
    if (!variable)
        return NULL;
    variable->key = wd_strdup(key);
    variable->value = wd_strdup(value);
    // The zeroed allocation means a failed copy is a NULL pointer rather than garbage, so the
    // half-built variable can go to the normal destroy function.
    if (!variable->key || !variable->value) {
        wd_variable_destroy(variable);
        return NULL;
    }
    return variable;
}

void wd_variable_destroy(wd_variable *variable) {
    if (!variable)
        return;
    wd_free(variable->key);
    wd_free(variable->value);
    wd_free(variable);
}

bool wd_variables_push(wd_variables *vars, wd_variable *variable) {
    wd_span gap;
    // Opens a gap of one slot at the end; the slot has no valid pointer until it is assigned
    // below.
    if (!wd_vec_normalize_insert_pos(&vars->vec, WD_IX_END, 1, &gap))
        return false;
    gap.ptr[0] = reinterpret_cast<wd_item>(variable);
    return true;
}

void wd_variables_clear(wd_variables *vars) {
    for (size_t i = 0; i < wd_variables_count(vars); ++i)
        wd_variable_destroy(wd_variables_at(vars, i));
    wd_vec_deinit(&vars->vec);
}

// Replaces the contents of dest, which must be zeroed or hold a valid list. On failure dest is
// left empty and its former variables are gone.
bool wd_variables_deep_copy(wd_variables *dest, const wd_variables *src) {
    wd_assert(dest != NULL && src != NULL);
    // Without this test, clearing dest would destroy the source before it is copied.
    if (dest == src)
        return true;
    wd_variables_clear(dest);
    for (size_t i = 0; i < wd_variables_count(src); ++i) {
        const wd_variable *from = wd_variables_at(src, i);
        wd_variable *copy = wd_variable_create(from->key, from->value);
        if (!copy) {
            wd_log_error("%s: failed to dup variable", "wd_variables_deep_copy");
            wd_variables_clear(dest);
            return false;
        }
        if (!wd_variables_push(dest, copy)) {
            wd_log_error("%s: failed to push variable", "wd_variables_deep_copy");
            // A failed push did not take the copy over, so clearing dest would not reach it.
            wd_variable_destroy(copy);
            wd_variables_clear(dest);
            return false;
        }
    }
    return true;
}

wd_variables *wd_variables_dup(const wd_variables *src) {
    auto *vars = static_cast<wd_variables *>(wd_calloc(sizeof(wd_variables)));
    if (!vars) {
        wd_log_error("%s: failed to create variables", "wd_variables_dup");
        return NULL;
    }
    // The zeroed struct already is an empty list. If the copy fails it has been cleared again, so
    // only the struct itself remains to be freed.
    if (!wd_variables_deep_copy(vars, src)) {
        wd_log_error("%s: failed to make deep copy", "wd_variables_dup");
        wd_free(vars);
        return NULL;
    }
    return vars;
}

void wd_variables_destroy(wd_variables *vars) {
    if (!vars)
        return;
    wd_variables_clear(vars);
    wd_free(vars);
}

// Compares position by position, so order counts: a=1, b=2 differs from b=2, a=1. Two NULL lists
// are equal, but a single NULL is not allowed.
bool wd_variables_cmp(const wd_variables *l, const wd_variables *r) {
    if (l == r)
        return true;
    size_t n = wd_variables_count(l);
    if (n != wd_variables_count(r))
        return false;
    for (size_t i = 0; i < n; ++i) {
        const wd_variable *a = wd_variables_at(l, i), *b = wd_variables_at(r, i);
        if (strcmp(a->key, b->key) != 0 || strcmp(a->value, b->value) != 0)
            return false;
    }
    return true;
}
