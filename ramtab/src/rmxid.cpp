// In-memory transaction ids inside the server: this backend's process number
// and virtual transaction id go into the slots, and waits go through the
// server's spin-delay and virtual-transaction locks.
#include "host/pg.hpp"

#include "ramtab.hpp"

CRV_PG_BEGIN
#include "storage/lock.h"
#include "storage/proc.h"
#include "storage/s_lock.h"
CRV_PG_END

namespace ramtab {

namespace {

RmxidBackend backend_state;

// The backend's side of the slots.  Children inherit the postmaster's
// attachment, but their process number is known only once they have their
// process record, so it is bound on use.
RmxidBackend &me() {
    backend_state.attach(engine.txn_array, uint32_t(MyProcNumber));
    return backend_state;
}

}  // namespace

RmxidBackend &rmxid_backend() { return me(); }

void rmxid_attach(BackendTxnEntry *entries) { backend_state.attach(entries, 0); }

uint64_t assign_rmxid() {
    uint64_t vxid = kInvalidRmxid;
    if (MyProc && LocalTransactionIdIsValid(MyProc->vxid.lxid))
        vxid = (uint64_t(MyProcNumber) << 32) | MyProc->vxid.lxid;
    return me().assign(vxid);
}

uint64_t current_rmxid() { return me().current(); }

void rmxid_mark_committing() { me().mark_committing(); }

void rmxid_mark_committed(uint64_t csn) { me().mark_committed(csn); }

void rmxid_mark_aborted() { me().mark_aborted(); }

uint64_t get_rmxid_csn(uint64_t x) {
    SpinDelayStatus delay;
    init_local_spin_delay(&delay);
    uint64_t csn = rmxid_lookup_csn(engine.txn_array, x, [&delay] { perform_spin_delay(&delay); });
    finish_spin_delay(&delay);
    return csn;
}

void vxid_wait(uint64_t v) {
    VirtualTransactionId vxid;
    vxid.procNumber = ProcNumber(v >> 32);
    vxid.localTransactionId = LocalTransactionId(v & 0xFFFFFFFFu);
    VirtualXactLock(vxid, true);
}

void wait_for_rmxid(uint64_t x) {
    uint64_t vxid = kInvalidRmxid;
    switch (me().check_wait(x, &vxid)) {
    case RmxidWait::Deadlock:
        elog(ERROR, "an ATX waiting for an ancestor ramtab-transaction will cause a deadlock");
        break;
    case RmxidWait::WaitVxid:
        // A writer outside any transaction has nothing to wait on.
        if (vxid != kInvalidRmxid)
            vxid_wait(vxid);
        break;
    case RmxidWait::Finished: break;
    }
}

RmxidState rmxid_save_state() { return me().save_state(); }

void rmxid_restore_state(const RmxidState &state) { me().restore_state(state); }

bool rmxid_is_suspended_ancestor(uint64_t x) { return me().is_suspended_ancestor(x); }

}  // namespace ramtab
