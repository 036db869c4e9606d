// The commit-sequence-number counter that stands in for the host's.
#include "host/ramtab_csn.hpp"

CRV_PG_BEGIN
#include "port/atomics.h"
#include "storage/shmem.h"
CRV_PG_END

namespace crv::host {

namespace {

struct CsnShared {
    pg_atomic_uint64 next;  // atomic; no lock
};

CsnShared *csn_shared = nullptr;

}  // namespace

Size crv_csn_shmem_size() { return MAXALIGN(sizeof(CsnShared)); }

void crv_csn_shmem_init() {
    bool found;
    csn_shared =
        static_cast<CsnShared *>(ShmemInitStruct("ramtab_host_csn", crv_csn_shmem_size(), &found));
    if (!found)
        pg_atomic_init_u64(&csn_shared->next, kFirstCsn);
}

uint64 crv_csn_next() { return pg_atomic_fetch_add_u64(&csn_shared->next, 1); }

uint64 crv_csn_current() { return pg_atomic_read_u64(&csn_shared->next); }

}  // namespace crv::host
