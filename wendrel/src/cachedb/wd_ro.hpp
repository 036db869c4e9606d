// The CacheDB store's object model: small typed objects with a common header,
// counted by the thread that owns them.  The owner counts with plain
// arithmetic and is the only one that destroys; other threads record +1/-1
// deltas in a table of their own (wd_ro_refcnt.cpp) that the owner applies in
// batches; an object made shared is counted atomically by every thread.  A
// reader of a published store therefore takes and drops references without
// one atomic operation.
//
// Types and interfaces are registered once, on the system thread, before any
// CacheDB thread starts; their ids are indices into the registries plus one.
#pragma once

#include <stdint.h>

struct wd_ro_hdr {
    uint16_t ro_type_id;  // 1..256; 0 is never a valid type
    uint16_t ro_thrd_id;  // owning thread's number, 0 = shared
    uint32_t ro_refcnt;
};

constexpr unsigned WD_RO_MAX_TYPES = 256;
constexpr unsigned WD_RO_MAX_IFACES = 256;

// A method table handed out by get_iface; the caller knows its real class
// from the interface id it asked for.
class wd_ro_iface {
protected:
    ~wd_ro_iface() = default;
};

struct wd_ro_iface_desc {
    const char *name;
    const char *const *method_names;  // in slot order, ends with NULL
};

// Called with the address of each child reference slot.
using wd_ro_visitor = void (*)(wd_ro_hdr **slot, void *argument);

class wd_ro_type_desc {
public:
    explicit constexpr wd_ro_type_desc(const char *type_name) : name(type_name) {}
    const char *const name;
    // Releases the object's children and frees it.
    virtual void destruct(wd_ro_hdr *object) const = 0;
    virtual const wd_ro_iface *get_iface(wd_ro_hdr *, uint16_t) const { return nullptr; }
    // Leaf types have no children and keep this one.
    virtual void traverse(wd_ro_hdr *, wd_ro_visitor, void *) const {}

protected:
    ~wd_ro_type_desc() = default;
};

extern const wd_ro_type_desc *wd_ro_type_descs[WD_RO_MAX_TYPES];
extern unsigned wd_ro_type_desc_n;
extern const wd_ro_iface_desc *wd_ro_iface_descs[WD_RO_MAX_IFACES];
extern unsigned wd_ro_iface_desc_n;

// With the id already set nothing is registered: the result says whether the
// same descriptor sits at that id.
bool wd_ro_register_type(const wd_ro_type_desc *descriptor, uint16_t *typeid_);
bool wd_ro_register_iface(const wd_ro_iface_desc *descriptor, uint16_t *ifaceid);
const wd_ro_type_desc *wd_ro_get_registered_type_impl(uint16_t id);

// The calling thread's owner id: its pooler thread number (never 0).
uint16_t wd_ro_thread_id();

// Type id (asserted non-zero), count 1, owned by the calling thread.
void wd_ro_init_hdr_impl(wd_ro_hdr *object, uint16_t type_id);

inline bool wd_ro_is(const wd_ro_hdr *object, uint16_t type_id) {
    return object->ro_type_id == type_id;
}
bool wd_ro_is_local(const wd_ro_hdr *object);

// Both ignore a null object.
void wd_ro_addref(wd_ro_hdr *object);
void wd_ro_release(wd_ro_hdr *object);
void wd_ro_destroy_impl(wd_ro_hdr *object);
const wd_ro_iface *wd_ro_get_iface(wd_ro_hdr *object, uint16_t ifaceid);

// Makes a graph owned by the calling thread shared (atomically counted).
void wd_ro_share_impl(wd_ro_hdr *object);
// Makes the calling thread the owner of a graph (owned elsewhere or shared).
void wd_ro_adopt(wd_ro_hdr *object);

// The object's reference count, read the way its owner mode requires.
uint32_t wd_ro_refcnt_of(const wd_ro_hdr *object);

// Adds `delta` to the count of a graph the caller owns or that is shared
// (used by applied snapshots and by the owner); destroys at 0.
void wd_ro_apply_delta(wd_ro_hdr *object, int32_t delta);
