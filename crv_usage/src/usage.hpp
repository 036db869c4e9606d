// crv_usage: shared state, counter entries and the operations on them.
//
// Counters live in one shared hash keyed by (user, database, object, kind).
// An entry is also the record of the statistics file, so its layout is fixed
// byte for byte (host byte order) and checked below.
#pragma once

#include "host/pg.hpp"

#include <cstddef>

CRV_PG_BEGIN
#include "datatype/timestamp.h"
#include "storage/lwlock.h"
#include "storage/spin.h"
#include "utils/hsearch.h"
CRV_PG_END

namespace crv::usage {

// Object kinds as stored in keys and in the statistics file.  They are the
// codes of table and function in the object-type numbering the file format
// was defined with; the stock server numbers its object types differently,
// so these never come from its enum.
inline constexpr uint32 kKindRelation = 42;
inline constexpr uint32 kKindFunction = 19;

// The five kinds of access with a counter, a reset value and a last time.
enum Access : int { kRead = 0, kInsert, kUpdate, kDelete, kTruncate, kAccessCount };

struct UsageKey {
    Oid userid;
    Oid dbid;
    Oid objid;
    uint32 kind;
};

struct UsageEntry {
    UsageKey key;                    // hash key: must come first
    int64 grants;                    // grants given; a reset zeroes it
    int64 counters[kAccessCount];    // reads (or calls), inserts, updates, deletes, truncates
    int64 reset[kAccessCount];       // counters at the last reset
    TimestampTz last[kAccessCount];  // time of the last access of each kind, 0 = never
    slock_t mutex;                   // protects every field above except the key
};

static_assert(sizeof(UsageKey) == 16);
static_assert(offsetof(UsageEntry, grants) == 16);
static_assert(offsetof(UsageEntry, counters) == 24);
static_assert(offsetof(UsageEntry, reset) == 64);
static_assert(offsetof(UsageEntry, last) == 104);
static_assert(offsetof(UsageEntry, mutex) == 144);
static_assert(sizeof(slock_t) == 1);
static_assert(sizeof(UsageEntry) == 152);

// Bytes of an entry that the statistics file restores into a found or
// created entry: everything between the key and the spinlock.
inline constexpr size_t kEntryDataOffset = offsetof(UsageEntry, grants);
inline constexpr size_t kEntryDataSize = offsetof(UsageEntry, mutex) - kEntryDataOffset;

struct UsageState {
    LWLock *lock;   // shared: count into and read entries; exclusive: create, remove, reset
    slock_t mutex;  // protects last_reset
    TimestampTz last_reset;  // time of the last reset (or of the segment's creation)
};

// Settings.
extern int usage_max;
extern bool usage_save;

// Shared state of this process; both null when the library was not preloaded.
extern UsageState *usage_state;
extern HTAB *usage_hash;

// Shared memory (usage_shmem.cpp).
Size usage_shmem_size();
void usage_shmem_request();
void usage_shmem_startup();

// Entries (usage_store.cpp).
// Null when the hash is full (then *full is set) or out of shared memory.
UsageEntry *entry_alloc(const UsageKey *key, bool *full);
// The WARNING for a full hash; raised with no lock held, since a warning
// goes to the client and may wait on it.
void warn_table_full();
void entry_remove(Oid dbid, Oid userid, Oid objid, uint32 kind);

// Increments of one counting call; grants have no time.
struct UsageDelta {
    int64 grants = 0;
    int64 counts[kAccessCount] = {};
};
void crvu_store(Oid userid, Oid objid, uint32 kind, const UsageDelta &delta);

// Raises the error of SQL functions called without the shared state.
void require_shared_state();

// Statistics file (usage_file.cpp).
void usage_load_file();
void crvu_shmem_shutdown(int code, Datum arg);

// Hooks (usage_hooks.cpp).
void usage_install_hooks();

}  // namespace crv::usage
