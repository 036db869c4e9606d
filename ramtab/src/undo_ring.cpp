// The undo ring inside the server, and the backend's lists of work for the
// end of the transaction: undo actions, savepoint marks, pages to free.
#include "host/pg.hpp"

#include "btree_page.hpp"
#include "ramtab.hpp"

CRV_PG_BEGIN
#include "utils/memutils.h"
CRV_PG_END

namespace ramtab {

namespace {

UndoRing ring;
UndoAction *actions = nullptr;  // newest first, in TopTransactionContext

// One open subtransaction: where the ring and the action list stood.
struct SubxactMark {
    uint64_t writePos;
    UndoAction *head;
    SubTransactionId parent;
    SubxactMark *next;
};
SubxactMark *marks = nullptr;

// Pages to give back at the end of the top-level transaction (TopMemoryContext).
uint32_t *deferred = nullptr;
int ndeferred = 0;
int deferred_cap = 0;

}  // namespace

void undo_init(void *region, bool found) {
    ring.hdr = static_cast<UndoRingHeader *>(region);
    ring.data = static_cast<char *>(region) + kUndoHeaderSize;
    ring.size = engine.undo_bytes;
    ring.entries = engine.txn_array;
    ring.nentries = engine.txn_entries;
    ring.init(!found);
    engine_backend().undo = &ring;
}

void undo_push_action(UndoAction *action) {
    assign_rmxid();
    action->next = actions;
    actions = action;
}

bool undo_has_actions() { return actions != nullptr; }

void undo_run_actions(uint64_t rmxid, uint64_t csn, UndoAction *stop) {
    while (actions && actions != stop) {
        UndoAction *a = actions;
        actions = a->next;
        a->callback(a, rmxid, csn);
        pfree(a);
    }
}

void undo_forget_actions() {
    actions = nullptr;  // their memory goes with the transaction's
    while (marks) {
        SubxactMark *m = marks;
        marks = m->next;
        pfree(m);
    }
}

uint64_t subxact_undo_mark() { return marks ? marks->writePos : kNone64; }

void defer_page_free(uint32_t page) {
    if (ndeferred == deferred_cap) {
        int cap = deferred_cap ? deferred_cap * 2 : 64;
        deferred = static_cast<uint32_t *>(
            deferred ? repalloc(deferred, sizeof(uint32_t) * size_t(cap))
                     : MemoryContextAlloc(TopMemoryContext, sizeof(uint32_t) * size_t(cap)));
        deferred_cap = cap;
    }
    deferred[ndeferred++] = page;
}

void free_deferred_pages() {
    for (int i = 0; i < ndeferred; i++)
        fsm_free_page(deferred[i]);
    ndeferred = 0;
}

void undo_subxact_callback(SubXactEvent event, SubTransactionId, SubTransactionId parent, void *) {
    if (!engine.attached)
        return;
    switch (event) {
    case SUBXACT_EVENT_START_SUB: {
        auto *m = static_cast<SubxactMark *>(
            MemoryContextAlloc(TopTransactionContext, sizeof(SubxactMark)));
        *m = SubxactMark{ring.write_pos(), actions, parent, marks};
        marks = m;
        break;
    }
    case SUBXACT_EVENT_COMMIT_SUB:
    case SUBXACT_EVENT_ABORT_SUB: {
        if (!marks)
            return;
        SubxactMark *m = marks;
        bool commit = event == SUBXACT_EVENT_COMMIT_SUB;
        if (m->parent != parent)
            ereport(FATAL, (errmsg(commit ? "Subxacts are committed out of order"
                                          : "Subxacts are rollbacked out of order")));
        if (!commit) {
            Backend &b = engine_backend();
            b.readMark = b.writeMark = kNone64;  // an error may have cut a call short
            b.readCommand = b.writeCommand = kNoCommand;
            unlock_all_pages(engine_backend());
            uint64_t x = current_rmxid();
            if (x != kInvalidRmxid)
                undo_run_actions(x, CSN_ABORTED, m->head);
            undo_restart_lap_after(b, m->writePos);
        }
        marks = m->next;
        pfree(m);
        break;
    }
    default: break;
    }
}

}  // namespace ramtab
