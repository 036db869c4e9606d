// The backends' side of the write fence: the commit check and the refusal
// of COMMIT PREPARED while the fence stands or the worker stands still.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "port/atomics.h"
CRV_PG_END

#include "basics/clock.hpp"
#include "basics/settings.hpp"
#include "basics/shmem.hpp"
#include "server/write_fence.hpp"

namespace keel {

namespace {

bool is_keel_worker = false;

// Whatever state the node took since: a node that stepped down is still
// writable until its restart as a standby.
bool fenced_now() {
    if (pg_atomic_read_u32(&keel_shared->write_fence) != 0)
        return true;
    // A worker stopped with the rest of the server has not fenced yet: its
    // silence counts the same.
    pg_read_barrier();
    int64 pass = static_cast<int64>(pg_atomic_read_u64(&keel_shared->worker_pass_ms));
    return pass != 0 && keel_now_ms() - pass >
                            keel_loss_time_ms(keel_heartbeat_send_period, keel_heartbeat_max_lost);
}

void refuse_if_fenced() {
    if (is_keel_worker || keel_shared == nullptr || !fenced_now())
        return;
    ereport(ERROR, (errcode(ERRCODE_READ_ONLY_SQL_TRANSACTION),
                    errmsg("[Keel] this leader cannot commit a write now"),
                    errdetail("It was out of touch with its peers for longer than the "
                              "heartbeat loss time and has not heard them since; another "
                              "node may lead.")));
}

void refuse_write_commit(XactEvent event, void *) {
    if (event != XACT_EVENT_PRE_COMMIT && event != XACT_EVENT_PRE_PREPARE)
        return;
    if (TransactionIdIsValid(GetTopTransactionIdIfAny()))
        refuse_if_fenced();
}

}  // namespace

void keel_install_write_fence() { RegisterXactCallback(refuse_write_commit, nullptr); }

void keel_refuse_commit_prepared_if_fenced() { refuse_if_fenced(); }

void keel_exempt_from_write_fence() { is_keel_worker = true; }

}  // namespace keel
