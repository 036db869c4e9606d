// Start-up of the in-memory table engine: settings, hooks, and the creation
// or attachment of the "ramtab_engine" shared segment.  Everything happens
// only when the library is preloaded; loaded later, it stays inert and its
// SQL functions refuse to run (ramtab_check_shmem).
#include "host/pg.hpp"
#include "host/preload_only.hpp"

#include "host/ramtab_csn.hpp"
#include "host/ramtab_xact.hpp"
#include "host/shmem_hooks.hpp"
#include "ramtab.hpp"

CRV_PG_BEGIN
#include "access/twophase.h"
#include "miscadmin.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/guc.h"
#include "utils/inval.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

namespace ramtab {

int shared_pool_blocks = 1024;
int undo_blocks = 128;
int debug_slot_number = 0;
Engine engine;

namespace {

// Page numbers are 32-bit and 0xFFFFFFFF means "no page".
constexpr uint64_t kMaxPages = 0xFFFFFFFEull;

void define_settings() {
    DefineCustomIntVariable("ramtab.shared_pool_size", "Size of ramtab engine shared pool size.",
                            nullptr, &shared_pool_blocks, 1024, 128, INT_MAX, PGC_POSTMASTER,
                            GUC_UNIT_BLOCKS, nullptr, nullptr, nullptr);
    DefineCustomIntVariable("ramtab.undo_size", "Size of ramtab engine undo log size.", nullptr,
                            &undo_blocks, 128, 128, INT_MAX, PGC_POSTMASTER, GUC_UNIT_BLOCKS,
                            nullptr, nullptr, nullptr);
    DefineCustomIntVariable("ramtab.debug_slot_number", "Number of debug slot.", nullptr,
                            &debug_slot_number, 0, 0, int(kDebugSlotCount), PGC_SUSET, 0, nullptr,
                            nullptr, nullptr);
}

void ramtab_shmem_request() {
    RequestAddinShmemSpace(ramtab_segment_size());
    RequestAddinShmemSpace(crv::host::crv_csn_shmem_size());
    RequestAddinShmemSpace(page_waits_size());
}

void ramtab_shmem_startup() {
    // A re-initialisation after a crash makes a new segment: nothing of the
    // old one may be used through stale addresses.
    engine.page_pool = nullptr;
    engine.undo_data = nullptr;

    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);

    bool found;
    // Before the descriptor root, whose pages are locked and unlocked.
    page_waits_init(ShmemInitStruct("ramtab_page_waits", page_waits_size(), &found), found);
    Size size = ramtab_segment_size();
    engine.base = static_cast<char *>(ShmemInitStruct("ramtab_engine", size, &found));
    const SegmentLayout &l = engine.layout;
    engine.txn_array = reinterpret_cast<BackendTxnEntry *>(engine.base + l.txn);
    engine.page_pool = engine.base + l.pool;
    engine.undo_data = engine.base + l.undo + kUndoHeaderSize;

    // The descriptor root takes its pages from the free-page map, so the map
    // must be ready before it.
    debug_slots_init(engine.base + l.debug, found);
    ramtab_fsm_init(engine.base + l.fsm, found);
    descr_root_init(engine.base + l.descr, found);
    undo_init(engine.base + l.undo, found);
    crv::host::crv_csn_shmem_init();

    if (!found) {
        for (uint32_t i = 0; i < engine.txn_entries; i++)
            rmxid_entry_init(engine.txn_array[i]);
        elog(DEBUG1, "Shared memory for ramtab is ready");
    }
    rmxid_attach(engine.txn_array);

    LWLockRelease(AddinShmemInitLock);
    engine.attached = true;
}

}  // namespace

Size ramtab_segment_size() {
    engine.txn_entries = txn_array_length(max_prepared_xacts, MaxBackends, crv::host::MaxATX);
    engine.layout = segment_layout(engine.fsm.bytes(), engine.txn_entries, engine.pool_bytes,
                                   engine.undo_bytes);
    return engine.layout.total;
}

void ramtab_check_shmem() {
    if (!engine.attached)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("ramtab must be loaded via shared_preload_libraries")));
}

}  // namespace ramtab

void _PG_init(void) {
    using namespace ramtab;
    if (!crv::host::loading_at_preload())
        return;

    define_settings();
    engine.pool_bytes = uint64_t(shared_pool_blocks) * kSettingBlockSize;
    engine.undo_bytes = uint64_t(undo_blocks) * kSettingBlockSize;
    MarkGUCPrefixReserved("ramtab");

    uint64_t pages = engine.pool_bytes / kPageSize;
    if (pages > kMaxPages)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("ramtab.shared_pool_size is too large"),
                        errdetail("The pool may hold at most %llu pages of %d bytes.",
                                  (unsigned long long)kMaxPages, int(kPageSize))));
    engine.fsm = fsm_geometry(pages);

    crv::host::install_shmem_hooks(ramtab_shmem_request, ramtab_shmem_startup);
    install_table_hooks();
    snapshot_csn_install();

    crv::host::CrvRegisterXactCallback(undo_xact_callback, nullptr, 3);
    RegisterSubXactCallback(undo_subxact_callback, nullptr);
    CacheRegisterRelcacheCallback(ramtab_relcache_callback, 0);
}
