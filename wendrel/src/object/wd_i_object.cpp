// Class records of the root and the interfaces, the checked downcast and the
// status names.
#include "object/wd_i_object.hpp"

#include <stddef.h>

#include "utils/wd_assert.hpp"

// Implements runtime type checks by comparing the addresses of class records, and builds deletion
// and display names on top of them. A cast asks the object for its record and looks for the wanted
// address there and in its parent list.
static const wd_typeid k_no_parents[] = {NULL};

// Interfaces own a record only for its address.
const wd_class_record wd_i_object__vtable = {k_no_parents, NULL, NULL};
// Equal contents do not matter: each record is a separate object with its own address.
const wd_class_record wd_i_load_balancer_algo__vtable = {k_no_parents, NULL, NULL};
const wd_class_record wd_base_metric__vtable = {k_no_parents, NULL, NULL};
const wd_class_record wd_i_cluster_manager__vtable = {k_no_parents, NULL, NULL};
const wd_class_record wd_base_backend__vtable = {k_no_parents, NULL, NULL};
const wd_class_record wd_base_service__vtable = {k_no_parents, NULL, NULL};

wd_i_object *wd_i_object_dynamic_cast(const wd_i_object *object, wd_typeid type) {
    if (!object || !type)
        return NULL;
    const wd_class_record *record = object->wd_class();
    // The result is the same pointer with const removed, so a successful cast never moves the
    // object.
    wd_i_object *self = const_cast<wd_i_object *>(object);
    if (record == type)
        return self;
    if (!record || !record->parents)
        return NULL;
    // Each class lists all of its ancestors itself: no recursion.
    for (const wd_typeid *p = record->parents; *p; ++p)
        if (*p == type)
            return self;
    return NULL;
}

void wd_delete(wd_i_object *object) {
    if (!object)
        return;
    // Must come before the destructor, as the check calls a virtual method of the object.
    wd_assert(wd_is(object, wd_i_object));
    object->~wd_i_object();
    // Frees the very pointer passed in, so the root must sit at the start of the allocated block.
    wd_free(object);
}

const char *wd_typeid_display_name(const wd_i_object *object) {
    wd_assert(wd_is(object, wd_i_object));
    return object->wd_class()->display_name;
}

const char *wd_object_status_name(int status) {
    // Indexed by status value, so the order must follow the enum: 5 gives "WD_OBJECT_NO_MEMORY",
    // while -1 and 24 give "<unknown>".
    static const char *const names[] = {
        "WD_OBJECT_OK",
        "WD_OBJECT_NOT_SUPPORTED",
        "WD_OBJECT_EOF",
        "WD_OBJECT_CLOSED",
        "WD_OBJECT_BUFFER_TOO_SMALL",
        "WD_OBJECT_NO_MEMORY",
        "WD_OBJECT_INCORRECT_DATA",
        "WD_OBJECT_OUT_OF_STREAM",
        "WD_OBJECT_NESTED_CALL_FAILED",
        "WD_OBJECT_HAVE_MORE_ITEMS",
        "WD_OBJECT_CANCELED",
        "WD_OBJECT_TERMINATED",
        "WD_OBJECT_FAILED",
        "WD_OBJECT_BACKEND_CREATION_LIMIT",
        "WD_OBJECT_BACKEND_CREATION_FAILED",
        "WD_OBJECT_COROUTINE_CREATION_FAILED",
        "WD_OBJECT_NOT_FOUND",
        "WD_OBJECT_NOT_LINKED",
        "WD_OBJECT_ALREADY_LINKED",
        "WD_OBJECT_ARGUMENT_ERROR",
        "WD_OBJECT_INCORRECT_STATE",
        "WD_OBJECT_INCORRECT_MODE",
        "WD_OBJECT_NOT_IMPLEMENTED",
        "WD_OBJECT_UNKNOWN_COMMAND",
    };
    if (status < 0 || (size_t)status >= sizeof names / sizeof names[0])
        return "<unknown>";
    return names[status];
}
