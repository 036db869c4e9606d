// What the parts of the session-interface layer tell each other.
#pragma once

#include "host/pg.hpp"

namespace wd_host {

// Opens the current transaction's level if it is not open yet (inside a
// transaction of a pooler session only).
void open_level_if_needed();

// Session state whose changes are found by looking at it (stock calls no
// hook when it changes): marked here, looked at later.
void note_listen_changed();
void note_prepared_changed();
void note_held_portal(const char *name);

// At the commit of a pooler session's transaction: counts the named
// prepared statements when something may have changed them.
void count_prepared_statements();

// Between transactions: reports as SET every variable whose value the
// session itself set and that no statement reported (set_config(..., false)
// is a function call, not a statement).
void report_session_settings();

// Temporary objects that are not relations (wd_host_session_temp.cpp): an
// object of that class was created or dropped; at the commit, the change in
// their count is reported as temporary objects created or dropped.
void note_object_changed(Oid class_id);
void count_temporary_objects();
// Between transactions: a session that has a temporary schema is kept with
// its client for good (the schema outlives the objects in it).
void note_temporary_schema();

// Stream sockets the session holds besides its client's: connections that
// an extension opened (wd_host_session_connections.cpp).  A statement that
// may have opened one marks the session first (note_connection_may_open);
// the hooks that mark it are installed by install_connection_marks.
int64_t count_own_connections();
void note_connection_may_open();
void install_connection_marks();

// The replication origin set up (0 or 1), a backup started (0 or 1) and the
// temporary replication slots the session holds
// (wd_host_session_replication.cpp).
int64_t count_replication_state();

// SET wendrel.client_default, the pooler's hand-over of a client's start-up
// values as the session's defaults (wd_host_client_defaults.cpp): true when
// the statement was that one and is done.
bool take_client_default(const Node *stmt);

// Reasons that keep a session with its client for good.
constexpr uint64_t k_raise_for_good = uint64_t{1} << 1;

void install_statement_hooks();
// Wraps the session's communication methods (a pooler session only).
void wrap_communication();

}  // namespace wd_host
