// The shared rule table: segment set-up and the lazy load from the rule
// file.
//
// Loading reads and parses the file, and resolves the object OIDs of the
// legacy form through SPI, without holding the rule lock; only the finished
// list is installed under the exclusive lock.  That keeps SPI (and the
// catalog) out of the locked section, and a load attempted where the
// catalog cannot be used (during authentication, outside a transaction)
// never touches it: such a load is postponed to the next use that can.
// A load installs the whole file or, when it is interrupted (a cancel, a
// timeout), nothing; only a fault of the file itself installs the rules
// read before the faulty line.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lmgr.h"
#include "storage/shmem.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cstring>

#include "rule_load.hpp"
#include "rule_table.hpp"
#include "settings.hpp"

namespace crvaudit {

namespace {

AuditRuleTableHeader *rule_header = nullptr;
// Bumped with every change of the table, so a backend can tell without the
// lock whether its own copy of the rules is still current.
pg_atomic_uint64 *rule_generation = nullptr;

// Puts the pending rules into the shared table.  With `replace` the table
// is emptied first; without it the rules go in only when nobody has loaded
// the file in the meantime.
void install(const PendingRules &p, bool replace) {
    LWLockAcquire(rule_table_lock(), LW_EXCLUSIVE);
    if (replace || !rule_header->loaded) {
        RuleTable table(rule_header);
        table.clear();
        for (int i = 0; i < p.count; i++)
            table.insert(p.rules[i]);
        rule_header->loaded = 1;
        rule_table_changed();
    }
    LWLockRelease(rule_table_lock());
}

// Set while this backend reads the rule file.  Resolving a legacy OID runs
// a catalog query, whose own events would otherwise ask for the rules and
// start the load again, without end; they are not audited at all.
bool loading = false;

void load(bool replace) {
    if (loading)
        return;
    MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "pg_crvaudit rule load",
                                              ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(cxt);
    PendingRules p;
    p.capacity = rule_header->capacity;
    p.allocated = 16;
    p.rules = static_cast<AuditRule *>(palloc(sizeof(AuditRule) * size_t(p.allocated)));
    p.count = 0;
    p.postponed = false;
    p.file_fault = false;

    loading = true;
    PG_TRY();
    {
        conf_file_load(p);
    }
    PG_CATCH();
    {
        // A broken file keeps what was read before the failing line and
        // counts as loaded, so each later statement does not fail again.
        // Anything else leaves the table as it was: the next use reads the
        // whole file again.
        loading = false;
        MemoryContextSwitchTo(old);
        if (p.file_fault)
            install(p, replace);
        PG_RE_THROW();
    }
    PG_END_TRY();
    loading = false;

    MemoryContextSwitchTo(old);
    if (!p.postponed)
        install(p, replace);
    MemoryContextDelete(cxt);
}
}  // namespace

[[noreturn]] void report_table_full(int capacity) {
    ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                    errmsg("max number of pg_crvaudit rules (%d) exceeded", capacity),
                    errdetail("consider increasing the pg_crvaudit.max_rules_count value")));
}

Size rule_table_shmem_size() {
    return add_size(sizeof(AuditRuleTableHeader),
                    mul_size(Size(audit_max_rules_count), sizeof(AuditRuleEntry)));
}

void rule_table_shmem_request() {
    RequestAddinShmemSpace(add_size(rule_table_shmem_size(), sizeof(pg_atomic_uint64)));
    RequestNamedLWLockTranche("pg_crvaudit", 1);
}

void rule_table_shmem_init() {
    bool found;
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    rule_header = static_cast<AuditRuleTableHeader *>(
        ShmemInitStruct("pg_crvaudit", rule_table_shmem_size(), &found));
    if (!found) {
        std::memset(rule_header, 0, rule_table_shmem_size());
        rule_header->capacity = audit_max_rules_count;
        rule_header->lock = &GetNamedLWLockTranche("pg_crvaudit")->lock;
    }
    rule_generation = static_cast<pg_atomic_uint64 *>(
        ShmemInitStruct("pg_crvaudit rule generation", sizeof(pg_atomic_uint64), &found));
    if (!found)
        pg_atomic_init_u64(rule_generation, 0);
    LWLockRelease(AddinShmemInitLock);
}

AuditRuleTableHeader *rule_table_header() { return rule_header; }

LWLock *rule_table_lock() { return static_cast<LWLock *>(rule_header->lock); }

AuditRule *rule_table_copy(uint32_t &count) {
    LWLockAcquire(rule_table_lock(), LW_SHARED);
    RuleTable table(rule_header);
    count = table.count();
    // An allocation failure raises, and the error clean-up releases the lock.
    auto *rules = static_cast<AuditRule *>(
        palloc_extended(sizeof(AuditRule) * Max(count, 1u), MCXT_ALLOC_HUGE));
    for (uint32_t i = 0; i < count; i++)
        std::memcpy(&rules[i], &table.at(i), sizeof(AuditRule));
    LWLockRelease(rule_table_lock());
    return rules;
}

bool rule_load_running() { return loading; }

void conf_ensure_loaded() {
    if (!IsUnderPostmaster || loading)
        return;
    LWLockAcquire(rule_table_lock(), LW_SHARED);
    bool loaded = rule_header->loaded != 0;
    LWLockRelease(rule_table_lock());
    if (!loaded)
        load(false);
}

void conf_reload() { load(true); }

void rule_table_changed() { (void)pg_atomic_fetch_add_u64(rule_generation, 1); }

namespace {

// This backend's copy of the table (header and entries, in the shared
// layout), taken under the shared lock when the generation moved.  Matching
// then reads it without any lock: every statement would otherwise take the
// one lock all backends share, twice per record.
AuditRuleTableHeader *local_rules = nullptr;
uint32_t local_room = 0;
uint64_t local_generation = 0;
bool local_valid = false;

void refresh_local_rules() {
    for (;;) {
        LWLockAcquire(rule_table_lock(), LW_SHARED);
        uint32_t count = rule_header->count;
        if (local_rules && count <= local_room) {
            std::memcpy(local_rules, rule_header,
                        sizeof(AuditRuleTableHeader) + size_t(count) * sizeof(AuditRuleEntry));
            local_generation = pg_atomic_read_u64(rule_generation);
            local_valid = rule_header->loaded != 0;
            LWLockRelease(rule_table_lock());
            return;
        }
        LWLockRelease(rule_table_lock());
        // Grown outside the lock; the count may have moved meanwhile, so
        // the copy is tried again.
        uint32_t room = Max(count, 16u);
        auto *grown = static_cast<AuditRuleTableHeader *>(MemoryContextAllocHuge(
            TopMemoryContext,
            sizeof(AuditRuleTableHeader) + size_t(room) * sizeof(AuditRuleEntry)));
        if (local_rules)
            pfree(local_rules);
        local_rules = grown;
        local_room = room;
        local_valid = false;
    }
}

}  // namespace

RuleTable rule_table_current() {
    if (!local_valid || pg_atomic_read_u64(rule_generation) != local_generation) {
        conf_ensure_loaded();
        refresh_local_rules();
    }
    return RuleTable(local_rules);
}

namespace {

// One lock for the whole server (database 0), in the advisory lock space
// under a fourth key kind that the SQL advisory-lock functions never use.
LOCKTAG change_lock_tag() {
    LOCKTAG tag;
    SET_LOCKTAG_ADVISORY(tag, InvalidOid, 0x63727661 /* "crva" */, 0, 3);
    return tag;
}

}  // namespace

void change_lock_acquire(bool exclusive) {
    LOCKTAG tag = change_lock_tag();
    (void)LockAcquire(&tag, exclusive ? ExclusiveLock : ShareLock, false, false);
}

void change_lock_release(bool exclusive) {
    LOCKTAG tag = change_lock_tag();
    LockRelease(&tag, exclusive ? ExclusiveLock : ShareLock, false);
}

}  // namespace crvaudit
