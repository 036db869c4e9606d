// End of a transaction for the engine: its in-memory transaction id gets its
// commit number or the aborted status, its undo actions stamp or roll back
// its rows, pages freed by the transaction go back to the pool, and an
// autonomous transaction puts its parent's state aside and back.
#include "host/pg.hpp"

#include "host/ramtab_csn.hpp"
#include "host/ramtab_xact.hpp"
#include "btree_page.hpp"
#include "ramtab.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/memutils.h"
CRV_PG_END

namespace ramtab {

void undo_forget_actions();
void free_deferred_pages();
void process_relcache_invalidations();

namespace {

using namespace crv::host;

bool ends_transaction(int event) {
    return event >= CRV_XACT_EVENT_COMMIT && event <= CRV_XACT_EVENT_PREPARE;
}

// Around an autonomous transaction (host event 0 while suspended): the
// parent's id is put aside until the child ends.
void suspend_or_resume(int event) {
    if (event == CRV_XACT_EVENT_START) {
        // Top memory: the node outlives the child's own transaction memory.
        auto *node = static_cast<SuspendedRmxid *>(
            MemoryContextAllocZero(TopMemoryContext, sizeof(SuspendedRmxid)));
        node->state = rmxid_save_state();
        rmxid_backend().push_suspended(node);
        return;
    }
    if (ends_transaction(event)) {
        SuspendedRmxid *node = rmxid_backend().pop_suspended();
        if (node) {
            rmxid_restore_state(node->state);
            pfree(node);
        }
    }
}

// What the end of the outermost transaction releases.
void end_of_top_transaction() {
    free_deferred_pages();
    process_relcache_invalidations();
}

}  // namespace

void undo_xact_callback(int event, void *) {
    if (!engine.attached)
        return;
    uint64_t x = current_rmxid();
    if (event == CRV_XACT_EVENT_ABORT || event == CRV_XACT_EVENT_PARALLEL_ABORT)
        unlock_all_pages(engine_backend());  // an error cut a change short
    if (x != kInvalidRmxid) {
        switch (event) {
        case CRV_XACT_EVENT_COMMIT: {
            uint64_t csn = crv_csn_next();
            rmxid_mark_committed(csn);
            undo_run_actions(x, csn, nullptr);
            if (suspendedXactNum() == 0)
                end_of_top_transaction();
            undo_forget_actions();
            break;
        }
        case CRV_XACT_EVENT_ABORT:
            rmxid_mark_aborted();
            undo_run_actions(x, CSN_ABORTED, nullptr);
            if (suspendedXactNum() == 0)
                end_of_top_transaction();
            undo_forget_actions();
            break;
        case CRV_XACT_EVENT_PRE_COMMIT: rmxid_mark_committing(); return;
        case CRV_XACT_EVENT_PRE_PREPARE:
            elog(ERROR, "ramtab extension is incompatible with prepared transactions");
            break;
        default: break;
        }
    } else if (event == CRV_XACT_EVENT_COMMIT || event == CRV_XACT_EVENT_ABORT) {
        undo_forget_actions();
        if (suspendedXactNum() == 0)
            process_relcache_invalidations();
    }

    if (suspendedXactNum() > 0) {
        suspend_or_resume(event);
        return;
    }
    // PREPARE TRANSACTION ends the session's transaction too (one that
    // wrote in-memory rows was refused before): the next transaction must
    // not inherit its snapshot.
    if (event == CRV_XACT_EVENT_COMMIT || event == CRV_XACT_EVENT_ABORT ||
        event == CRV_XACT_EVENT_PREPARE) {
        // The whole session's undo reservation ends with its outermost
        // transaction.
        if (MyProcNumber != INVALID_PROC_NUMBER)
            undo_end_transaction(engine_backend());
        snapshot_csn_reset();
        command_marks_reset();
    }
}

}  // namespace ramtab
