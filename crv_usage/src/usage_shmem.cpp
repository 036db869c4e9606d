// crv_usage: the shared segment and hash, requested at preload and attached
// by every process at shared-memory start-up.  The postmaster also loads the
// statistics file into a new segment and arranges for it to be saved.
#include "usage.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/shmem.h"
#include "utils/timestamp.h"
CRV_PG_END

namespace crv::usage {

UsageState *usage_state = nullptr;
HTAB *usage_hash = nullptr;

namespace {
constexpr const char *kTranche = "crv_usage";
constexpr const char *kSegment = "crv_usage";
constexpr const char *kHashName = "crv_usage hash";
}  // namespace

Size usage_shmem_size() {
    return add_size(MAXALIGN(sizeof(UsageState)),
                    hash_estimate_size(usage_max, sizeof(UsageEntry)));
}

void usage_shmem_request() {
    RequestAddinShmemSpace(usage_shmem_size());
    RequestNamedLWLockTranche(kTranche, 1);
}

void usage_shmem_startup() {
    usage_state = nullptr;
    usage_hash = nullptr;

    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found;
    usage_state = static_cast<UsageState *>(ShmemInitStruct(kSegment, sizeof(UsageState), &found));
    if (!found) {
        usage_state->lock = &(GetNamedLWLockTranche(kTranche))->lock;
        SpinLockInit(&usage_state->mutex);
        usage_state->last_reset = GetCurrentTimestamp();
    }
    HASHCTL info = {};
    info.keysize = sizeof(UsageKey);
    info.entrysize = sizeof(UsageEntry);
    usage_hash = ShmemInitHash(kHashName, usage_max, usage_max, &info, HASH_ELEM | HASH_BLOBS);
    LWLockRelease(AddinShmemInitLock);

    // Only the postmaster saves, and only its (re)initialisation finds a new
    // segment; children inherit both the segment and the callback list reset.
    if (!IsUnderPostmaster)
        on_shmem_exit(crvu_shmem_shutdown, 0);

    // No other process runs yet when the postmaster creates the segment, so
    // the file is loaded without the lock.
    if (found || !usage_save)
        return;
    usage_load_file();
}

}  // namespace crv::usage
