// Sizing, requesting and creating the shared memory of crv_application_info.
// dai_shmem_request runs from the shmem request hook, dai_shmem_init from the
// shmem start-up hook, both in the postmaster (again after a crash restart).
#include "dai_shmem.hpp"

// Reserves and lays out the memory behind the shared records. The same two array-size functions
// serve both the reservation and the later creation, so the two steps agree on the space needed.
// The request step also reserves the named locks that creation then hands out, one per
// long-operation record, so it has to run first.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/shmem.h"
CRV_PG_END

namespace dai {

dai_shared_data *shared = nullptr;

namespace {

constexpr const char *kSharedName = "DAI Shared data";
constexpr const char *kBackendInfoName = "DAI Backend Info Array";
constexpr const char *kLongopsName = "DAI Longops Info Array";

Size backend_info_size() { return mul_size(sizeof(dai_backend_info), MaxBackends); }

Size longops_size() { return mul_size(sizeof(dai_longops_record), kLongopsSlots); }

void init_backend_info(dai_backend_info *array) {
    // Zero leaves change_count even and pid 0, so a reader accepts an untouched slot at once as
    // unused.
    memset(array, 0, backend_info_size());
    for (int i = 0; i < MaxBackends; i++) {
        dai_backend_info *rec = &array[i];
        // These addresses point into the shared record itself; a struct copy carries them along,
        // still aimed at the shared fields.
        rec->module_ptr = &rec->module;
        rec->action_ptr = &rec->action;
        rec->client_info_ptr = &rec->client_info;
        rec->database_name_ptr = &rec->database_name;
    }
}

void init_longops(dai_longops_record *array) {
    memset(array, 0, longops_size());
    LWLockPadded *locks = GetNamedLWLockTranche(kLongopsTranche);
    for (int i = 0; i < kLongopsSlots; i++) {
        dai_longops_record *rec = &array[i];
        rec->lock = &locks[i].lock;
        rec->operation_name_ptr = &rec->operation_name;
        rec->target_description_ptr = &rec->target_description;
        rec->work_units_ptr = &rec->work_units;
        rec->user_name_ptr = &rec->user_name;
        rec->database_name_ptr = &rec->database_name;
    }
}

}  // namespace

Size dai_shmem_size() {
    // The shared allocator rounds every segment up to a cache line.
    Size size = CACHELINEALIGN(sizeof(dai_shared_data));
    size = add_size(size, CACHELINEALIGN(backend_info_size()));
    // With 128-byte cache lines, 500 records of 440 bytes take 220000 bytes, rounded up to 220032.
    size = add_size(size, CACHELINEALIGN(longops_size()));
    return size;
}

void dai_shmem_request() {
    RequestAddinShmemSpace(dai_shmem_size());
    RequestNamedLWLockTranche(kLongopsTranche, kLongopsSlots);
}

void dai_shmem_init() {
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found;
    shared = static_cast<dai_shared_data *>(
        ShmemInitStruct(kSharedName, sizeof(dai_shared_data), &found));
    // The arrays are created together with the main segment under this lock, so its flag decides
    // for all three; an existing segment keeps its contents.
    if (!found) {
        bool array_found;
        shared->backend_info = static_cast<dai_backend_info *>(
            ShmemInitStruct(kBackendInfoName, backend_info_size(), &array_found));
        init_backend_info(shared->backend_info);
        shared->longops = static_cast<dai_longops_record *>(
            ShmemInitStruct(kLongopsName, longops_size(), &array_found));
        init_longops(shared->longops);
    }
    LWLockRelease(AddinShmemInitLock);
}

}  // namespace dai
