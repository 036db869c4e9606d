// Store objects: the registries, counting by owner, sharing and adoption.
#include "cachedb/wd_ro.hpp"

#include <atomic>

#include "cachedb/wd_ro_refcnt.hpp"
#include "utils/wd_current.hpp"
#include "utils/wd_assert.hpp"

// Keeps the type and interface registries and routes reference count changes by the owner id in
// the object's header. Addref and release count directly for the owning thread or a shared object,
// and otherwise leave a delta in the calling thread's table, which the owner later feeds through
// wd_ro_apply_delta. A count that reaches 0 leads through the registered descriptor to the type's
// destruct. Sharing and adoption rewrite the owner id over a whole graph by way of each type's
// traverse. Types must be registered before their objects are made.
const wd_ro_type_desc *wd_ro_type_descs[WD_RO_MAX_TYPES];
unsigned wd_ro_type_desc_n = 0;
const wd_ro_iface_desc *wd_ro_iface_descs[WD_RO_MAX_IFACES];
unsigned wd_ro_iface_desc_n = 0;

namespace {

// Ids are slot numbers plus one, so 0 can mean "not registered": the first descriptor goes to slot
// 0 and gets id 1. A repeated call with the same id variable adds nothing.
template <class Desc, unsigned Max>
bool internal__register(Desc *(&registry)[Max], unsigned &count, Desc *descriptor, uint16_t *id) {
    // An id beyond the count fails before the slot is read: id 3 with two entries gives false.
    if (*id != 0)
        return *id <= count && registry[*id - 1] == descriptor;
    wd_assert(count < Max);
    registry[count] = descriptor;
    *id = static_cast<uint16_t>(count + 1);
    ++count;
    return true;
}

// The same 32-bit field serves both modes, plain for an owner and atomic once shared. The
// const_cast is there because atomic_ref needs a non-const object, even for a load.
std::atomic_ref<uint32_t> internal__shared_count(const wd_ro_hdr *object) {
    return std::atomic_ref<uint32_t>(const_cast<wd_ro_hdr *>(object)->ro_refcnt);
}

void internal__share_visit(wd_ro_hdr **slot, void *) { wd_ro_share_impl(*slot); }

void internal__adopt_visit(wd_ro_hdr **slot, void *) { wd_ro_adopt(*slot); }

}  // namespace

bool wd_ro_register_type(const wd_ro_type_desc *descriptor, uint16_t *typeid_) {
    return internal__register(wd_ro_type_descs, wd_ro_type_desc_n, descriptor, typeid_);
}

bool wd_ro_register_iface(const wd_ro_iface_desc *descriptor, uint16_t *ifaceid) {
    return internal__register(wd_ro_iface_descs, wd_ro_iface_desc_n, descriptor, ifaceid);
}

const wd_ro_type_desc *wd_ro_get_registered_type_impl(uint16_t id) {
    wd_assert(id >= 1 && id <= wd_ro_type_desc_n);
    return wd_ro_type_descs[id - 1];
}

uint16_t wd_ro_thread_id() {
    // 0 means "shared": an object made on a thread without a number would be
    // counted by nobody, and a truncated number would name another thread.
    uint32_t number = wd_thread_current_number();
    wd_assert(number != 0 && number <= UINT16_MAX);
    return static_cast<uint16_t>(number);
}

void wd_ro_init_hdr_impl(wd_ro_hdr *object, uint16_t type_id) {
    wd_assert(type_id != 0);
    object->ro_type_id = type_id;
    object->ro_thrd_id = wd_ro_thread_id();
    object->ro_refcnt = 1;
}

bool wd_ro_is_local(const wd_ro_hdr *object) { return object->ro_thrd_id == wd_ro_thread_id(); }

uint32_t wd_ro_refcnt_of(const wd_ro_hdr *object) {
    if (object->ro_thrd_id == 0)
        return internal__shared_count(object).load();
    return object->ro_refcnt;
}

void wd_ro_addref(wd_ro_hdr *object) {
    if (object == nullptr)
        return;
    uint16_t owner = object->ro_thrd_id;
    if (owner == wd_ro_thread_id())
        ++object->ro_refcnt;
    else if (owner == 0)
        internal__shared_count(object).fetch_add(1);
    else
        wd_ro_addref_local_impl(object, 1);
}

void wd_ro_release(wd_ro_hdr *object) {
    if (object == nullptr)
        return;
    uint16_t owner = object->ro_thrd_id;
    if (owner == wd_ro_thread_id() || owner == 0)
        wd_ro_apply_delta(object, -1);
    else
        wd_ro_addref_local_impl(object, -1);  // a non-owner never destroys
}

// Negative deltas rely on unsigned wraparound: -1 becomes 0xffffffff, and 1 + 0xffffffff is 0.
void wd_ro_apply_delta(wd_ro_hdr *object, int32_t delta) {
    uint32_t after;
    if (object->ro_thrd_id == 0) {
        // fetch_add returns the old count, so the delta is added again to get this call's own
        // result. Loading the count afterwards could let two threads both see 0 and both destroy
        // the object.
        after = internal__shared_count(object).fetch_add(static_cast<uint32_t>(delta)) +
                static_cast<uint32_t>(delta);
    } else {
        wd_assert(wd_ro_is_local(object));
        object->ro_refcnt += static_cast<uint32_t>(delta);
        after = object->ro_refcnt;
    }
    // A count that passes through 0 and wraps would mean a reference dropped
    // twice; stop there rather than free memory still in use.
    wd_assert(after < 0x80000000u);
    if (after == 0)
        wd_ro_destroy_impl(object);
}

void wd_ro_destroy_impl(wd_ro_hdr *object) {
    wd_assert(wd_ro_refcnt_of(object) == 0);
    wd_ro_get_registered_type_impl(object->ro_type_id)->destruct(object);
}

const wd_ro_iface *wd_ro_get_iface(wd_ro_hdr *object, uint16_t ifaceid) {
    if (object == nullptr)
        return nullptr;
    return wd_ro_get_registered_type_impl(object->ro_type_id)->get_iface(object, ifaceid);
}

void wd_ro_share_impl(wd_ro_hdr *object) {
    if (object == nullptr || object->ro_thrd_id == 0)
        return;
    wd_assert(wd_ro_is_local(object));
    // Marked before the children are visited, so a child reached by a second path, or a cycle,
    // ends at the check above. The field is plain, so this must happen before another thread can
    // reach the object.
    object->ro_thrd_id = 0;
    wd_ro_get_registered_type_impl(object->ro_type_id)
        ->traverse(object, internal__share_visit, nullptr);
}

// Counts are kept and only the owner changes. Descent stops at an object that is already local, so
// its children are not visited. No other thread may be counting on the graph meanwhile, since
// later changes by the new owner are not atomic.
void wd_ro_adopt(wd_ro_hdr *object) {
    if (object == nullptr || wd_ro_is_local(object))
        return;
    object->ro_thrd_id = wd_ro_thread_id();
    wd_ro_get_registered_type_impl(object->ro_type_id)
        ->traverse(object, internal__adopt_visit, nullptr);
}
