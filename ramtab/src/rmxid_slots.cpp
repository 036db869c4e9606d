// The slot protocol of in-memory transaction ids: the owner fills a slot in an
// order that lets lock-free readers match it by rmxid and never see it half
// written, and publishes committing, commit and abort into it.
#include "rmxid_slots.hpp"

namespace ramtab {

namespace {

std::atomic_ref<uint64_t> ref(uint64_t &field) { return std::atomic_ref<uint64_t>(field); }

}  // namespace

bool RmxidBackend::slot_held_by_ancestor(uint64_t counter) const {
    for (const SuspendedRmxid *s = suspended_; s; s = s->next)
        if (s->state.has_rmxid && s->state.counter % kRmxidSlots == counter % kRmxidSlots)
            return true;
    return false;
}

uint64_t RmxidBackend::assign(uint64_t vxid) {
    if (cur_.has_rmxid)
        return (uint64_t(procno_) << 32) | cur_.counter;

    BackendTxnEntry &entry = own_entry();
    std::atomic_ref<uint64_t> shared_counter(entry.counter);
    // A suspended ancestor still needs its slot: its rows are not decided yet.
    uint64_t counter;
    do {
        counter = shared_counter.load() + 1;
        shared_counter.store(counter);
    } while (slot_held_by_ancestor(counter));

    RmxidSlot &slot = entry.slots[counter % kRmxidSlots];
    uint64_t rmxid = (uint64_t(procno_) << 32) | counter;
    // Readers match by rmxid first and re-check it after reading the other
    // fields, so the id goes invalid before and valid after everything else.
    ref(slot.rmxid).store(kInvalidRmxid);
    ref(slot.csn).store(CSN_INPROGRESS);
    ref(slot.vxid).store(vxid);
    ref(slot.rmxid).store(rmxid);

    cur_ = RmxidState{counter, true, &slot};
    return rmxid;
}

uint64_t RmxidBackend::current() const {
    if (!cur_.has_rmxid)
        return kInvalidRmxid;
    return (uint64_t(procno_) << 32) | cur_.counter;
}

void RmxidBackend::set_status(uint64_t status) { ref(cur_.slot->csn).store(status); }

void RmxidBackend::mark_committing() {
    if (cur_.has_rmxid)
        set_status(CSN_COMMITTING);
}

void RmxidBackend::mark_committed(uint64_t csn) {
    if (!cur_.has_rmxid)
        return;
    set_status(csn);
    cur_.has_rmxid = false;
}

void RmxidBackend::mark_aborted() {
    if (!cur_.has_rmxid)
        return;
    set_status(CSN_ABORTED);
    cur_.has_rmxid = false;
}

RmxidState RmxidBackend::save_state() {
    RmxidState saved = cur_;
    cur_ = RmxidState{};
    return saved;
}

void RmxidBackend::restore_state(const RmxidState &state) { cur_ = state; }

void RmxidBackend::push_suspended(SuspendedRmxid *node) {
    node->next = suspended_;
    suspended_ = node;
}

SuspendedRmxid *RmxidBackend::pop_suspended() {
    SuspendedRmxid *top = suspended_;
    if (top)
        suspended_ = top->next;
    return top;
}

bool RmxidBackend::is_suspended_ancestor(uint64_t x) const {
    if ((x >> 32) != procno_)
        return false;
    uint64_t counter = x & 0xFFFFFFFFull;
    for (const SuspendedRmxid *s = suspended_; s; s = s->next)
        if (s->state.has_rmxid && s->state.counter == counter)
            return true;
    return false;
}

RmxidWait RmxidBackend::check_wait(uint64_t x, uint64_t *vxid) const {
    if (is_suspended_ancestor(x))
        return RmxidWait::Deadlock;
    RmxidSlot &slot = rmxid_slot_of(entries_, x);
    if (ref(slot.rmxid).load() != x)
        return RmxidWait::Finished;
    uint64_t v = ref(slot.vxid).load();
    uint64_t status = ref(slot.csn).load();
    if (ref(slot.rmxid).load() != x)
        return RmxidWait::Finished;
    if (status != CSN_INPROGRESS && status != CSN_COMMITTING)
        return RmxidWait::Finished;
    *vxid = v;
    return RmxidWait::WaitVxid;
}

}  // namespace ramtab
