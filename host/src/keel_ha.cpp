// keel's host hooks: the variables the host would own, and the polled events
// (checkpoint complete, consistency reached) that stock PostgreSQL reports only
// through its own state.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"
CRV_PG_END

#include "host/keel_ha.hpp"

extern "C" {
ConsistencyReached_hook_type ConsistencyReached_hook = nullptr;
CanApplyWal_hook_type CanApplyWal_hook = nullptr;
DoResetApplyPtr_hook_type DoResetApplyPtr_hook = nullptr;
PreAlterSystem_hook_type PreAlterSystem_hook = nullptr;
PrestartupExitCondition_hook_type PrestartupExitCondition_hook = nullptr;
WalrcvStartBlock_hook_type WalrcvStartBlock_hook = nullptr;
TimelineDivergenceDetected_hook_type TimelineDivergenceDetected_hook = nullptr;
WalrcvTimelineDivergence_hook_type WalrcvTimelineDivergence_hook = nullptr;
CheckPointComplete_hook_type CheckPointComplete_hook = nullptr;
RefereeShouldExclude_hook_type RefereeShouldExclude_hook = nullptr;
AllowDecreaseTheParameter_hook_type AllowDecreaseTheParameter_hook = nullptr;
GetPrimaryConnInfo_hook_type GetPrimaryConnInfo_hook = nullptr;
GetPrimarySlotName_hook_type GetPrimarySlotName_hook = nullptr;
GetSyncRepStandbyNames_hook_type GetSyncRepStandbyNames_hook = nullptr;
GetSyncRepConfig_hook_type GetSyncRepConfig_hook = nullptr;
keel_hb_callback_type keel_hb_callback = nullptr;

void limit_process_priority(void) {}
}

namespace crv::host {

void keel_allow_database_connection() {
    // Stock refuses this flag for workers that start with the postmaster, but
    // it only checks it at registration and in the worker's own entry.
    if (MyBgworkerEntry != nullptr)
        MyBgworkerEntry->bgw_flags |= BGWORKER_BACKEND_DATABASE_CONNECTION;
}

void keel_poll_recovery_events() {
    static bool consistency_seen = false;
    static XLogRecPtr last_redo = InvalidXLogRecPtr;

    bool in_recovery = RecoveryInProgress();
    // A standby becomes visible as consistent once hot standby is active.
    if (!consistency_seen && (!in_recovery || HotStandbyActive())) {
        consistency_seen = true;
        if (ConsistencyReached_hook)
            ConsistencyReached_hook();
    }
    if (!in_recovery) {
        XLogRecPtr redo = GetRedoRecPtr();
        if (redo != last_redo) {
            last_redo = redo;
            if (CheckPointComplete_hook)
                CheckPointComplete_hook(redo);
        }
    }
}

}  // namespace crv::host
