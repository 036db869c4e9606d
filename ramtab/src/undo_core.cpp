// The undo ring: one circular buffer of old row versions and page images for
// all backends.  Writers reserve space before they change a tree, so that a
// record is never written over one that a running transaction still needs.
#include <algorithm>

#include "engine.hpp"

namespace ramtab {

namespace {

std::atomic_ref<uint64_t> ref(uint64_t &v) { return std::atomic_ref<uint64_t>(v); }

void lock_header(Backend &b) {
    std::atomic_ref<uint8_t> lock(b.undo->hdr->lock);
    SpinWait w("update_min_reserved_pos");
    uint8_t expected = 0;
    while (!lock.compare_exchange_weak(expected, 1)) {
        expected = 0;
        b.spin_delay(w);
    }
}

void unlock_header(Backend &b) { std::atomic_ref<uint8_t>(b.undo->hdr->lock).store(0); }

uint64_t min_reserved(Backend &b) { return ref(b.undo->hdr->minReservedPos).load(); }

constexpr uint64_t kOsPage = 4096;
// How far past the write position the ring is mapped ahead of use.
constexpr uint64_t kMapAhead = 64 * 1024;

// Touches the ring ahead of the write position, before the caller locks
// any page: a process's first touch of shared memory faults, and a fault
// taken while writing a page image would hold the page being split (the
// one every writer of a growing key waits for) that much longer.
void map_ahead(Backend &b) {
    UndoRing &u = *b.undo;
    uint64_t w = u.write_pos();
    if (w + kModifyReserve <= b.undoMappedTo && b.undoMappedTo <= w + u.size)
        return;
    uint64_t from = std::max(w, b.undoMappedTo) & ~(kOsPage - 1);
    uint64_t to = w + std::min(kMapAhead, u.size);
    for (uint64_t p = from; p < to; p += kOsPage)
        (void)*static_cast<volatile const char *>(u.at(p));
    b.undoMappedTo = to;
}

}  // namespace

void UndoRing::init(bool fresh) {
    if (!fresh)
        return;
    hdr->writePos = 0;
    hdr->reservedPos = 0;
    hdr->minReservedPos = 0;
    hdr->lock = 0;
}

uint64_t undo_alloc(Backend &b, uint32_t len) {
    UndoRing &u = *b.undo;
    for (;;) {
        uint64_t p = ref(u.hdr->writePos).fetch_add(len);
        b.reservedBytes -= len;
        // A record never wraps: one that would reach the ring's end goes to
        // the next lap, and the skipped bytes are simply lost.
        if ((p + len) % u.size > p % u.size)
            return p;
    }
}

void update_min_reserved_pos(Backend &b) {
    UndoRing &u = *b.undo;
    lock_header(b);
    uint64_t m = ref(u.hdr->writePos).load();
    for (uint32_t i = 0; i < u.nentries; i++) {
        uint64_t r = ref(u.entries[i].reservedUndoPos).load();
        if (r < m)
            m = r;
    }
    ref(u.hdr->minReservedPos).store(m);
    unlock_header(b);
}

void undo_reserve(Backend &b, uint64_t n) {
    if (b.reservedBytes >= int64_t(n))
        return;
    map_ahead(b);
    UndoRing &u = *b.undo;
    BackendTxnEntry &own = u.entries[b.own_entry()];
    if (ref(own.reservedUndoPos).load() == kNone64)
        ref(own.reservedUndoPos).store(ref(u.hdr->writePos).load());

    uint64_t more = n - uint64_t(b.reservedBytes);
    uint64_t end = ref(u.hdr->reservedPos).fetch_add(more) + more;
    b.reservedBytes = int64_t(n);

    if (end > min_reserved(b) + u.size)
        update_min_reserved_pos(b);
    if (end > min_reserved(b) + u.size) {
        // This transaction alone needs more than the ring: no wait can help.
        // The reservation goes back before the error leaves.
        if (end > ref(own.reservedUndoPos).load() + u.size) {
            undo_release_reserved(b);
            b.fail(EngineError::UndoOverflow);
        }
        for (uint32_t i = 0; i < u.nentries; i++) {
            if (i == b.own_entry())
                continue;
            while (end > ref(u.entries[i].reservedUndoPos).load() + u.size)
                b.wait_for_backend(i);
        }
    }
    if (end > min_reserved(b) + u.size)
        update_min_reserved_pos(b);
}

void undo_release_reserved(Backend &b) {
    if (b.reservedBytes > 0)
        ref(b.undo->hdr->reservedPos).fetch_sub(uint64_t(b.reservedBytes));
    b.reservedBytes = 0;
}

void undo_end_transaction(Backend &b) {
    // Read-only transactions reserved nothing: no write to a shared line.
    auto own = ref(b.undo->entries[b.own_entry()].reservedUndoPos);
    if (own.load(std::memory_order_relaxed) != kNone64)
        own.store(kNone64);
    undo_release_reserved(b);
}

void undo_restart_lap_after(Backend &b, uint64_t mark) {
    auto own = ref(b.undo->entries[b.own_entry()].reservedUndoPos);
    uint64_t start = own.load(std::memory_order_relaxed);
    if (start == kNone64 || start < mark)
        return;
    own.store(kNone64);
    undo_release_reserved(b);
}

}  // namespace ramtab
