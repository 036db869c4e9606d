// What the components of the in-memory table engine share inside one backend: the
// settings, the addresses of the regions of the "ramtab_engine" segment, and
// the entry points each region offers the others.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "utils/snapshot.h"
CRV_PG_END

#include "engine.hpp"
#include "fsm_map.hpp"
#include "rmxid_slots.hpp"
#include "segment_layout.hpp"

namespace ramtab {

// Settings (ramtab.*).
extern int shared_pool_blocks;
extern int undo_blocks;
extern int debug_slot_number;

// This backend's view of the segment.  Filled by the start-up hook in the
// postmaster and inherited by every child.
struct Engine {
    bool attached = false;
    uint64_t pool_bytes = 0;
    uint64_t undo_bytes = 0;
    FsmGeometry fsm;
    uint32_t txn_entries = 0;  // N, the length of the transaction array
    SegmentLayout layout;
    char *base = nullptr;
    BackendTxnEntry *txn_array = nullptr;
    char *page_pool = nullptr;
    char *undo_data = nullptr;
};
extern Engine engine;

// Raises the "not preloaded" error unless the segment is attached here.
void ramtab_check_shmem();

// Segment size for the current settings; remembers N in `engine`.
Size ramtab_segment_size();

// Free-page map.
void ramtab_fsm_init(void *region, bool found);
uint32_t fsm_get_page();
void fsm_free_page(uint32_t page);
uint64_t fsm_count_free_pages();
[[noreturn]] void report_oom();

// In-memory transaction ids.
void rmxid_attach(BackendTxnEntry *entries);
uint64_t assign_rmxid();
uint64_t current_rmxid();
void rmxid_mark_committing();
void rmxid_mark_committed(uint64_t csn);
void rmxid_mark_aborted();
uint64_t get_rmxid_csn(uint64_t x);
void wait_for_rmxid(uint64_t x);
RmxidState rmxid_save_state();
void rmxid_restore_state(const RmxidState &state);
bool rmxid_is_suspended_ancestor(uint64_t x);
void vxid_wait(uint64_t vxid);
RmxidBackend &rmxid_backend();

// Transaction callbacks.
void undo_xact_callback(int event, void *arg);
void undo_subxact_callback(SubXactEvent event, SubTransactionId sub, SubTransactionId parent,
                           void *arg);

// The engine's backend in this process, the undo ring and the action list.
Backend &engine_backend();
void undo_init(void *region, bool found);
void undo_push_action(UndoAction *action);
bool undo_has_actions();
void undo_run_actions(uint64_t rmxid, uint64_t csn, UndoAction *stop);
uint64_t subxact_undo_mark();
void defer_page_free(uint32_t page);
// Raises the server error of an engine failure.
[[noreturn]] void report_engine_error(EngineError e);

// The CSN of a snapshot, taken when the executor first runs with it.
uint64_t snapshot_csn(Snapshot snapshot);
// The CSN for work that runs no plan of its own (COPY FROM): the
// transaction's under repeatable read, the counter's value now otherwise.
uint64_t snapshot_csn_now();
// Under repeatable read: reads the counter once the server has taken the
// transaction snapshot; called from every hook that runs right after.
void snapshot_csn_note_xact_snapshot();
void snapshot_csn_install();
void snapshot_csn_reset();

// command_marks.cpp: per command, where its undo records begin.
uint64_t command_write_mark(CommandId cid);
uint64_t command_read_mark(CommandId cid);
// The command whose write made the own undo record at `pos`.
CommandId command_of_record(uint64_t pos);
void command_marks_reset();

// Hooks of the table DDL (utility, object access, logical-message redo).
void install_table_hooks();
void ramtab_relcache_callback(Datum arg, Oid relid);
void process_relcache_invalidations();

// Sleeping waits for page locks (their own small shared region).
Size page_waits_size();
void page_waits_init(void *region, bool found);
bool page_wait_can_sleep();  // a backend with a process entry, after start-up
void page_wait(SpinWait &w, uint32_t page, uint32_t *state);
void page_wake(uint32_t page);

// Descriptor tree.
void descr_root_init(void *region, bool found);

// Test breakpoints.
void debug_slots_init(void *region, bool found);
void debug_event(int event);

}  // namespace ramtab
