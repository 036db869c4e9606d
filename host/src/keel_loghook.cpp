// The host's divergence and WAL-missing signals on stock PostgreSQL: the
// start-up process and the WAL receiver log stock messages at those moments;
// an emit_log_hook recognises them and calls keel's hooks, or raises the
// WAL-missing flag.  Only as good as the messages: a translated server log
// (lc_messages other than English) is not recognised.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/timeline.h"
#include "miscadmin.h"
#include "utils/elog.h"
CRV_PG_END

#include "host/keel_ha.hpp"
#include "host/keel_logmatch.hpp"

namespace crv::host {

pg_atomic_uint32 *keel_wal_missing_flag = nullptr;

namespace {

emit_log_hook_type prev_emit_log_hook = nullptr;
bool in_keel_log_hook = false;

void dispatch(const KeelLogMatch &m) {
    switch (m.event) {
    case KeelLogEvent::kTimelineForked:
    case KeelLogEvent::kTimelineNotChild:
        if (TimelineDivergenceDetected_hook != nullptr && MyBackendType == B_STARTUP) {
            TimeLineHistoryEntry own{m.tli_a, InvalidXLogRecPtr, m.lsn_b};
            TimelineDivergenceDetected_hook(&own, m.tli_b, m.lsn_a);
        }
        break;
    case KeelLogEvent::kPrimaryBehind:
    case KeelLogEvent::kStartPointNotInHistory:
        if (WalrcvTimelineDivergence_hook != nullptr && MyBackendType == B_WAL_RECEIVER) {
            TimeLineHistoryEntry own{m.tli_a, InvalidXLogRecPtr, m.lsn_a};
            TimeLineHistoryEntry primary{m.tli_b, InvalidXLogRecPtr, m.lsn_b};
            WalrcvTimelineDivergence_hook(&own, &primary);
        }
        break;
    case KeelLogEvent::kWalMissing:
        if (keel_wal_missing_flag != nullptr && MyBackendType == B_WAL_RECEIVER)
            pg_atomic_write_u32(keel_wal_missing_flag, 1);
        break;
    case KeelLogEvent::kNone: break;
    }
}

void keel_emit_log(ErrorData *edata) {
    if (prev_emit_log_hook)
        prev_emit_log_hook(edata);
    // Messages of the hooks themselves are not looked at again.
    if (in_keel_log_hook || (MyBackendType != B_STARTUP && MyBackendType != B_WAL_RECEIVER))
        return;
    KeelLogMatch m;
    if (!keel_match_log_message(edata->message, edata->detail, &m))
        return;
    in_keel_log_hook = true;
    dispatch(m);
    in_keel_log_hook = false;
}

}  // namespace

void keel_install_log_signals() {
    prev_emit_log_hook = emit_log_hook;
    emit_log_hook = keel_emit_log;
}

bool keel_wal_missing_test_and_clear() {
    return keel_wal_missing_flag != nullptr &&
           pg_atomic_exchange_u32(keel_wal_missing_flag, 0) == 1;
}

}  // namespace crv::host
