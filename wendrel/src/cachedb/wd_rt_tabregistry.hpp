// What CacheDB learned about each table clients named: its columns, primary
// key, a small id that namespaces its cached values, and its SQL texts.
// Tables without a primary key (or that do not exist) are remembered as
// negative entries, few and evicted at random, so repeated requests for them
// do not ask the server again.  The main thread owns the working registry;
// worker threads only find in published clones.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "cachedb/wd_rh_hashtbl.hpp"

// A table path: the quoted database name and the quoted "schema"."table".
struct cr_table_key {
    uint64_t hash;
    const char *database;
    uint64_t database_length;
    const char *relation;
    uint64_t relation_length;
};

// An owned list of owned NUL-terminated names.
struct wd_rt_names {
    char **items;
    uint32_t count;
};

struct wd_rt_sql {
    char *get;
    char *set;
    char *del;
};

struct wd_rt_tabmeta {
    wd_ro_hdr hdr;
    cr_table_key path;  // both texts owned
    uint32_t table_id;  // 0 for a negative entry
    wd_rt_names key_columns;
    // How each key column's value is written in a key: 'i' integer, 's'
    // text, anything else as the client wrote it (a primary key has at most
    // 32 columns).
    char key_spelling[32];
    // The database is UTF-8: a name cut to 63 bytes of the key's UTF-8 is
    // cut as the server cuts it.  Elsewhere the server counts its own
    // encoding's bytes, and a cut name may be another table's.
    bool utf8;
    // The table's OID as learned (0 for a negative entry): a table renamed
    // or moved to another schema is one table under two names in turn.
    uint32_t relid;
    // The table (or a partition of it) has AFTER INSERT or UPDATE triggers:
    // a write's RETURNING row may not be what the table holds at commit, so
    // no row of it is cached.
    bool after_writes;
    // The table has rules: MERGE refuses it, and a rule may do anything
    // else in a write's place, so CacheDB does not write it.
    bool has_rules;
    wd_rt_names other_columns;
    wd_rt_sql sql;
    uint64_t learned_ms;  // monotonic clock when the server was asked
    // Set by the main thread when the server refused a statement because the
    // table changed (a column or the table itself gone): ask again.
    std::atomic<bool> refresh;
};

inline bool wd_rt_tabmeta_negative(const wd_rt_tabmeta *meta) {
    return meta->key_columns.count == 0;
}

// A negative entry stands for a table that may be created (or given a
// primary key) at any time: it answers only for a short while, then the
// server is asked again; so does an entry marked for refresh.
constexpr uint64_t WD_RT_NEGATIVE_TTL_MS = 1000;
bool wd_rt_tabmeta_stale(const wd_rt_tabmeta *meta);

struct wd_rt_tabregistry {
    wd_ro_hdr hdr;
    wd_rh_hashtbl *table;
    wd_rt_tabmeta **negative;  // entries of the table, no references of its own
    uint32_t negative_count;
    uint32_t negative_capacity;
    uint32_t id_counter;
};

extern uint16_t wd_rt_tabmeta_typeid;
extern uint16_t wd_rt_tabregistry_typeid;

void wd_rt_register_types();

void wd_rt_path_hash(cr_table_key *path);
bool wd_rt_path_eq(const cr_table_key *a, const cr_table_key *b);
int wd_rt_path_cmp(const cr_table_key *a, const cr_table_key *b);
// Deep copy; on failure nothing stays allocated.
int wd_rt_path_copy(cr_table_key *dst, const cr_table_key *src);

// Takes over every given part (the caller's holders are emptied, also on
// failure, when they are freed).
int wd_rt_tabmeta_new(cr_table_key *path, wd_rt_names *key_columns, wd_rt_names *other_columns,
                      wd_rt_sql *sql, wd_rt_tabmeta **meta);
void wd_rt_names_free(wd_rt_names *names);

int wd_rt_tabregistry_new(wd_rt_tabregistry **registry);
// The entry with a reference for the caller, or null.
int wd_rt_tabregistry_find(wd_rt_tabregistry *registry, const cr_table_key *path,
                           wd_rt_tabmeta **meta);
// Only for a path that a find just missed; the registry's owner only.
int wd_rt_tabregistry_put(wd_rt_tabregistry *registry, wd_rt_tabmeta *meta);
// Takes a stale entry out (the owner only), so that a fresh answer can be
// put for its path.
int wd_rt_tabregistry_drop_stale(wd_rt_tabregistry *registry, wd_rt_tabmeta *meta);
int wd_rt_tabregistry_clone(wd_rt_tabregistry *registry, wd_rt_tabregistry **clone);
