// The pooler's object model.  Every polymorphic component derives from
// wd_i_object; its class record names the type, gives a short display name
// for log lines and lists every base and interface it can be cast to, nearest
// first and ending with the root.  Type ids are the addresses of class
// records; interfaces without code of their own still own a record, used only
// for its address.  Backends, cluster managers, streams, metrics and services
// are such classes; their users cast with the checked downcast declared here.
#pragma once

#include <new>
#include <utility>

#include "memory/wd_allocator.hpp"

struct wd_class_record;
using wd_typeid = const wd_class_record *;

struct wd_class_record {
    const wd_typeid *parents;  // ends with NULL; NULL means no parents
    const char *type_name;     // "wd_<name>_t"
    const char *display_name;  // e.g. "coroutine stream"
};

// Status codes: the result of every class method and many runtime operations.
enum wd_object_status : int {
    WD_OBJECT_OK = 0,
    WD_OBJECT_NOT_SUPPORTED = 1,
    WD_OBJECT_EOF = 2,
    WD_OBJECT_CLOSED = 3,
    WD_OBJECT_BUFFER_TOO_SMALL = 4,
    WD_OBJECT_NO_MEMORY = 5,
    WD_OBJECT_INCORRECT_DATA = 6,
    WD_OBJECT_OUT_OF_STREAM = 7,
    WD_OBJECT_NESTED_CALL_FAILED = 8,
    WD_OBJECT_HAVE_MORE_ITEMS = 9,
    WD_OBJECT_CANCELED = 10,
    WD_OBJECT_TERMINATED = 11,
    WD_OBJECT_FAILED = 12,
    WD_OBJECT_BACKEND_CREATION_LIMIT = 13,
    WD_OBJECT_BACKEND_CREATION_FAILED = 14,
    WD_OBJECT_COROUTINE_CREATION_FAILED = 15,
    WD_OBJECT_NOT_FOUND = 16,
    WD_OBJECT_NOT_LINKED = 17,
    WD_OBJECT_ALREADY_LINKED = 18,
    WD_OBJECT_ARGUMENT_ERROR = 19,
    WD_OBJECT_INCORRECT_STATE = 20,
    WD_OBJECT_INCORRECT_MODE = 21,
    WD_OBJECT_NOT_IMPLEMENTED = 22,
    WD_OBJECT_UNKNOWN_COMMAND = 23,
};

// Root of every class.  The destructor releases what the object owns; the
// object's own memory is released by whoever allocated it (wd_delete for
// objects made with wd_object_new).
class wd_i_object {
public:
    virtual ~wd_i_object() = default;
    virtual const wd_class_record *wd_class() const = 0;
};

// Type ids of the root, the interfaces and the abstract bases.
extern const wd_class_record wd_i_object__vtable;
extern const wd_class_record wd_i_load_balancer_algo__vtable;
extern const wd_class_record wd_base_metric__vtable;
extern const wd_class_record wd_i_cluster_manager__vtable;
extern const wd_class_record wd_base_backend__vtable;
extern const wd_class_record wd_base_service__vtable;

// The checked downcast: the object when its class is the type id or lists it
// as a parent, else NULL.
wd_i_object *wd_i_object_dynamic_cast(const wd_i_object *object, wd_typeid type);

#define wd_is(object, cls) (wd_i_object_dynamic_cast((object), &cls##__vtable) != NULL)

// Runs the destructor and frees the memory with the pooler allocator.
void wd_delete(wd_i_object *object);

const char *wd_typeid_display_name(const wd_i_object *object);
const char *wd_object_status_name(int status);

// Allocates with the pooler allocator and constructs; NULL when out of memory.
template <class T, class... Args>
T *wd_object_new(Args &&...args) {
    void *memory = wd_malloc(sizeof(T));
    if (!memory)
        return nullptr;
    return new (memory) T(std::forward<Args>(args)...);
}
