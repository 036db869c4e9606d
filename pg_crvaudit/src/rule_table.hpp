// The shared rule table: the segment "pg_crvaudit", its lock, and loading
// it from the rule file.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "storage/lwlock.h"
CRV_PG_END

#include "rule.hpp"

namespace crvaudit {

// Shared-memory size of the segment and the lock request; called from the
// shared-memory request hook.
Size rule_table_shmem_size();
void rule_table_shmem_request();
// Attaches (and, when new, initialises) the segment; called from the
// shared-memory start-up hook.
void rule_table_shmem_init();

// The segment header.  header->lock guards count, loaded and every entry:
// readers (matching, listing) hold it shared, writers exclusively.
// capacity never changes after creation.
AuditRuleTableHeader *rule_table_header();
LWLock *rule_table_lock();

// Loads the rule file unless it has been loaded since the segment was
// created.  Returns with no lock held; callers take the lock themselves.
// Does nothing outside a postmaster child.
void conf_ensure_loaded();

// True while this backend reads the rule file: the catalog queries of that
// read are never audited.
bool rule_load_running();

// Replaces the table with the rule file's rules (pg_crvaudit_reload_conf).
// Call with the change lock held exclusively.
void conf_reload();

// The change lock orders whatever changes the table or the rule file: a
// reload and a save take it exclusively, setting, removing and clearing
// rules shared.  So a rule set while a reload reads the file goes in after
// the reload, and two saves never write the file at once.  Readers of the
// table never take it.  A heavyweight lock: a wait for it can be cancelled,
// and an error releases it with the transaction.
void change_lock_acquire(bool exclusive);
void change_lock_release(bool exclusive);

// Call with the lock held exclusively, after changing the table.
void rule_table_changed();

// The rules as this backend last copied them, refreshed (and loaded from the
// rule file first if need be) when the table changed since.  For matching:
// read without any lock; valid until the next call.
RuleTable rule_table_current();

// A copy of the rules in table order, taken under the shared rule lock and
// allocated in the current memory context (at least one entry's room).
AuditRule *rule_table_copy(uint32_t &count);

// Raises the error for a full table.
[[noreturn]] void report_table_full(int capacity);

}  // namespace crvaudit
