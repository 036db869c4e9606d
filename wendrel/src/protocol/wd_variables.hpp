// Name/value pairs kept in arrival order: the startup variables the pooler
// passes through to the server unchanged.
#pragma once

#include "collections/wd_vector.hpp"

struct wd_variable {
    char *key;    // owned, never NULL
    char *value;  // owned, never NULL
};

// A wd_vec of wd_variable pointers; a zeroed vector is empty.
struct wd_variables {
    wd_vec vec;
};

inline size_t wd_variables_count(const wd_variables *vars) { return vars->vec.span.size; }
inline wd_variable *wd_variables_at(const wd_variables *vars, size_t i) {
    wd_assert(i < vars->vec.span.size);
    return reinterpret_cast<wd_variable *>(vars->vec.span.ptr[i]);
}

wd_variable *wd_variable_create(const char *key, const char *value);
void wd_variable_destroy(wd_variable *variable);

// Appends and takes the variable over; false (variable untouched) when the
// vector cannot grow.
bool wd_variables_push(wd_variables *vars, wd_variable *variable);
// Destroys every variable and releases the vector's storage.
void wd_variables_clear(wd_variables *vars);
bool wd_variables_deep_copy(wd_variables *dest, const wd_variables *src);
wd_variables *wd_variables_dup(const wd_variables *src);
void wd_variables_destroy(wd_variables *vars);
bool wd_variables_cmp(const wd_variables *l, const wd_variables *r);
