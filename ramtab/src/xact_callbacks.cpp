// End of a transaction for the engine: its in-memory transaction id gets its
// commit number or the aborted status, and an autonomous transaction puts
// its parent's id aside and back.  The undo actions that also run here come
// with the undo ring.
#include "host/pg.hpp"

#include "host/ramtab_csn.hpp"
#include "host/ramtab_xact.hpp"
#include "ramtab.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/memutils.h"
CRV_PG_END

namespace ramtab {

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

}  // namespace

void undo_xact_callback(int event, void *) {
    uint64_t x = current_rmxid();
    if (x != kInvalidRmxid) {
        switch (event) {
        case CRV_XACT_EVENT_COMMIT:
            rmxid_mark_committed(crv_csn_next());
            break;
        case CRV_XACT_EVENT_ABORT:
            rmxid_mark_aborted();
            break;
        case CRV_XACT_EVENT_PRE_COMMIT:
            rmxid_mark_committing();
            return;
        case CRV_XACT_EVENT_PRE_PREPARE:
            elog(ERROR, "ramtab extension is incompatible with prepared transactions");
            break;
        default:
            break;
        }
    }

    if (suspendedXactNum() > 0) {
        suspend_or_resume(event);
        return;
    }
    if (event == CRV_XACT_EVENT_COMMIT || event == CRV_XACT_EVENT_ABORT) {
        // The whole session's undo reservation ends with its outermost
        // transaction.
        if (engine.attached && MyProcNumber != INVALID_PROC_NUMBER)
            std::atomic_ref<uint64_t>(engine.txn_array[MyProcNumber].reservedUndoPos)
                .store(kInvalidRmxid);
    }
}

}  // namespace ramtab
