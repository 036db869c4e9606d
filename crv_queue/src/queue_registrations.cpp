// Registrations belong to the (autonomous depth, nesting level) at which they
// were made.  A committed subtransaction hands them to its parent; the end of
// the top level settles them: commit means the message was consumed, abort
// enters it into the shared retry list.
//
// Every retry registration holds one reservation of room in the shared list,
// taken when it is made, so that an abort, which cannot raise an error, never
// has to drop a message for want of room.
#include "queue_registrations.hpp"
#include "queue_shmem.hpp"

#include "host/ramtab_xact.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "miscadmin.h"
#include "nodes/pg_list.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
CRV_PG_END

extern bool crv_queue_debug_print;

namespace crv::queue {

namespace {

// Lives in TopMemoryContext until its level is settled. nest_level falls by one each time a
// subtransaction commits, while atx_depth stays as it was at registration.
struct retry_registration {
    int64 msgid;
    int32 delay_seconds;
    int32 remaining_retries;
    int32 nest_level;
    int32 atx_depth;
};

// Keeps later register_retry calls for the same message from taking effect. It holds no
// reservation, so it can be dropped without touching shared memory.
struct retry_rejection {
    int64 msgid;
    int32 nest_level;
    int32 atx_depth;
};

struct consumer_queue_entry {
    Oid queue_relid;  // hash key
    List *registrations;
    List *rejections;
};

// Created on first use and kept for the life of the backend. Settling a transaction empties the
// lists but leaves the queue entries in place.
HTAB *consumer_hash;
bool xact_callback_registered;
bool subxact_callback_registered;

void release_reservations(int64 count) {
    if (count == 0)
        return;
    LWLockAcquire(queue_state->list_lock, LW_EXCLUSIVE);
    queue_state->reserved -= count;
    LWLockRelease(queue_state->list_lock);
}

// Enters one registration; the reservation it holds becomes the entry.
void enter_entry(Oid queue_relid, const retry_registration *reg, bool *added) {
    RetryKey key{reg->msgid, queue_relid, MyDatabaseId};
    LWLockAcquire(queue_state->list_lock, LW_EXCLUSIVE);
    // Given up under the same lock that adds the entry, so no other backend can claim the room in
    // between.
    queue_state->reserved--;
    bool found;
    auto *entry =
        static_cast<retry_entry *>(hash_search(shared_retry_list, &key, HASH_ENTER_NULL, &found));
    if (entry == nullptr) {
        // Cannot happen while reservations are kept; kept as the safety net.
        LWLockRelease(queue_state->list_lock);
        ereport(WARNING,
                (errcode(ERRCODE_OUT_OF_MEMORY),
                 errmsg("CRV Queue Shared Retry List HTAB out of memory, messages stay unchanged"),
                 errhint("Try to increase crv_queue.shared_retry_list_size  value")));
        return;
    }
    // A delay of 30 seconds adds 30000000 microseconds to the present time. The pending state
    // makes the launcher's scan ask for a worker at once, even though this time lies ahead.
    entry->next_try_at = GetCurrentTimestamp() + int64(reg->delay_seconds) * USECS_PER_SEC;
    entry->entry_state = kEntryPending;
    entry->remaining_retries = reg->remaining_retries;
    LWLockRelease(queue_state->list_lock);
    if (crv_queue_debug_print)
        ereport(NOTICE, (errmsg("[crv_queue] a new msg with id %llu added to shared_retry_list: "
                                "retry nest level %d,"
                                " retry nest level ATX %d",
                                static_cast<unsigned long long>(reg->msgid), reg->nest_level,
                                reg->atx_depth)));
    *added = true;
}

// The end of level `level` at autonomous depth `depth`.
void enter_shared_retry_list(bool commit, int depth, int level) {
    if (consumer_hash == nullptr)
        return;
    bool added = false;
    int64 released = 0;
    HASH_SEQ_STATUS seq;
    hash_seq_init(&seq, consumer_hash);
    consumer_queue_entry *qe;
    while ((qe = static_cast<consumer_queue_entry *>(hash_seq_search(&seq))) != nullptr) {
        ListCell *lc;
        foreach (lc, qe->rejections) {
            auto *rej = static_cast<retry_rejection *>(lfirst(lc));
            if (rej->atx_depth != depth || rej->nest_level != level)
                continue;
            if (commit && level > 1) {
                rej->nest_level = level - 1;
            } else {
                // Deletes the cell and steps the loop back, so the following element is not
                // skipped.
                qe->rejections = foreach_delete_current(qe->rejections, lc);
                pfree(rej);
            }
        }
        foreach (lc, qe->registrations) {
            auto *reg = static_cast<retry_registration *>(lfirst(lc));
            if (reg->atx_depth != depth || reg->nest_level != level)
                continue;
            if (commit && level > 1) {
                reg->nest_level = level - 1;
                continue;
            }
            // Consumed messages are only counted here and given back together after the loop,
            // which takes the lock once. An aborted one gives up its reservation inside
            // enter_entry and must not be counted as well.
            if (commit)
                released++;  // consumed
            else
                enter_entry(qe->queue_relid, reg, &added);
            qe->registrations = foreach_delete_current(qe->registrations, lc);
            pfree(reg);
        }
    }
    release_reservations(released);
    // Woken once, after all entries are in and the lock is free, so a single scan can see them
    // all.
    if (added)
        queue_wake_launcher();
}

// Runs while the ending subtransaction is still the current one, so the nest level read here is
// the one being settled.
void queue_subxact_callback(SubXactEvent event, SubTransactionId, SubTransactionId, void *) {
    if (event == SUBXACT_EVENT_COMMIT_SUB)
        enter_shared_retry_list(true, current_atx_depth(), current_nest_level());
    else if (event == SUBXACT_EVENT_ABORT_SUB)
        enter_shared_retry_list(false, current_atx_depth(), current_nest_level());
}

// PREPARE takes the commit path. Events not listed settle nothing.
void queue_xact_callback(int event, void *) {
    using namespace crv::host;
    switch (event) {
    case CRV_XACT_EVENT_COMMIT:
    case CRV_XACT_EVENT_PARALLEL_COMMIT:
    case CRV_XACT_EVENT_PREPARE:
        enter_shared_retry_list(true, current_atx_depth(), current_nest_level());
        break;
    case CRV_XACT_EVENT_ABORT:
    case CRV_XACT_EVENT_PARALLEL_ABORT:
        enter_shared_retry_list(false, current_atx_depth(), current_nest_level());
        break;
    default: break;
    }
}

// Registered once per backend: the host layer keeps callbacks for the life
// of the process, and with nothing registered they find nothing to do.
void ensure_callbacks() {
    if (!xact_callback_registered) {
        crv::host::CrvRegisterXactCallback(queue_xact_callback, nullptr, 3);
        xact_callback_registered = true;
    }
    if (!subxact_callback_registered) {
        RegisterSubXactCallback(queue_subxact_callback, nullptr);
        subxact_callback_registered = true;
    }
}

// Finds or creates the queue's entry. The hash lives in TopMemoryContext because registrations
// outlast the subtransaction that made them.
consumer_queue_entry *local_entry(Oid queue_relid) {
    if (consumer_hash == nullptr) {
        HASHCTL info;
        info.keysize = sizeof(Oid);
        info.entrysize = sizeof(consumer_queue_entry);
        info.hcxt = TopMemoryContext;
        consumer_hash = hash_create("CRV Queue Consumer Retry Pending HTAB", 10, &info,
                                    HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
    }
    bool found;
    auto *qe = static_cast<consumer_queue_entry *>(
        hash_search(consumer_hash, &queue_relid, HASH_ENTER, &found));
    if (!found) {
        // A new hash entry has only its key filled in, so both lists must be set before use.
        qe->registrations = NIL;
        qe->rejections = NIL;
    }
    return qe;
}

}  // namespace

int current_nest_level() { return GetCurrentTransactionNestLevel(); }
int current_atx_depth() { return crv::host::suspendedXactNum(); }

// Creates the queue's local entry ahead of time without registering anything.
void registrations_touch(Oid queue_relid) { (void)local_entry(queue_relid); }

// Does nothing if the message has been rejected, at whatever level or depth. Repeated
// registrations are not merged: each takes its own reservation, and holds_registration lets a
// caller ask first.
void register_retry(Oid queue_relid, int64 msgid, int32 remaining_retries, int32 delay_seconds) {
    consumer_queue_entry *qe = local_entry(queue_relid);
    ensure_callbacks();
    ListCell *lc;
    foreach (lc, qe->rejections)
        if (static_cast<retry_rejection *>(lfirst(lc))->msgid == msgid)
            return;
    // Allocate before reserving: an error after the reservation would leak it.
    auto *reg = static_cast<retry_registration *>(
        MemoryContextAlloc(TopMemoryContext, sizeof(retry_registration)));
    *reg = retry_registration{msgid, delay_seconds, remaining_retries, current_nest_level(),
                              current_atx_depth()};
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    List *grown = lappend(qe->registrations, reg);  // may raise: before the reservation
    MemoryContextSwitchTo(old);

    // The test and the increment share one exclusive lock, so two backends cannot both take the
    // last place.
    LWLockAcquire(queue_state->list_lock, LW_EXCLUSIVE);
    bool room = queue_list_has_room();
    if (room)
        queue_state->reserved++;
    LWLockRelease(queue_state->list_lock);
    if (!room) {
        // lappend may have extended the existing list in place, so the new cell must be removed
        // before reg is freed, or the end of the transaction would read freed memory. The error is
        // raised only once the list is whole again.
        qe->registrations = list_delete_last(grown);
        pfree(reg);
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                        errmsg("CRV Queue Shared Retry List HTAB is full, message %lld cannot be "
                               "registered for retry",
                               static_cast<long long>(msgid)),
                        errhint("Try to increase crv_queue.shared_retry_list_size value.")));
    }
    qe->registrations = grown;
}

// Affects later register_retry calls only; a registration already made for the message stays. The
// rejection ends with its level on abort and passes to the parent on a subtransaction's commit.
void register_rejection(Oid queue_relid, int64 msgid) {
    consumer_queue_entry *qe = local_entry(queue_relid);
    ensure_callbacks();
    auto *rej = static_cast<retry_rejection *>(
        MemoryContextAlloc(TopMemoryContext, sizeof(retry_rejection)));
    *rej = retry_rejection{msgid, current_nest_level(), current_atx_depth()};
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    qe->rejections = lappend(qe->rejections, rej);
    MemoryContextSwitchTo(old);
}

// Matches registrations of every nest level and autonomous depth in this backend. It looks up
// without creating, so asking about an unknown queue leaves no entry behind.
bool holds_registration(Oid queue_relid, int64 msgid) {
    if (consumer_hash == nullptr)
        return false;
    auto *qe = static_cast<consumer_queue_entry *>(
        hash_search(consumer_hash, &queue_relid, HASH_FIND, nullptr));
    if (qe == nullptr)
        return false;
    ListCell *lc;
    foreach (lc, qe->registrations)
        if (static_cast<retry_registration *>(lfirst(lc))->msgid == msgid)
            return true;
    return false;
}

}  // namespace crv::queue
