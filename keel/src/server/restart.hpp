// Restarts of the local server that the node controller asks for: a fast
// restart (for a rewind) and a demotion (restart as a standby).  Requests are
// written as desired and acted on once per worker pass.
//
// This folder is server control: what keel does to the local PostgreSQL
// server and the hooks it installs in every server process.  The node
// controller asks, the worker carries out once a pass: restarts, demotion and
// rewind (restart), replication slots (slots, slot_lists), the managed
// replication settings written with ALTER SYSTEM (alter_system), timeline
// history (timeline_history) and synchronous standbys (sync_standbys).  The
// hooks: start as a standby and the start-up flags (recovery), timeline
// divergence reports (divergence), the query check on a node that must not
// serve (executor_check) and keel's one ProcessUtility hook (utility_hook).
#pragma once

namespace keel {

// source: the conninfo of the server to rewind from (copied).
void pgc_request_restart_for_rewind(const char *source);
void pgc_request_restart_for_demote();
// A restart was asked for: the node controller waits for it.
bool pgc_restart_pending();
// Demotion at once, outside the worker's passes (a debug aid run from SQL).
bool pgc_perform_demote_now();
void pgc_process_restart();
// Takes the verdict a rewind left for this start: done, or failed with its
// reason: a run that may have written holds the node in error (rewind state
// 2), one that changed nothing leaves it as it was (core/rewind_end.hpp).
void pgc_collect_rewind_result();
// This start came right after a failed rewind that changed nothing.
bool pgc_rewind_failed_unchanged();
// No WAL receiver until the node controller lets one stream: at worker start
// (unless the node was just rewound), and once the server is consistent.
void pgc_block_walreceiver_at_start();
void pgc_block_walreceiver();
void pgc_block_walreceiver_after_startup();

}  // namespace keel
