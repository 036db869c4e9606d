// Table paths (hash, order, copies) and the table metadata object.
#include <string.h>
#include <time.h>

#include "cachedb/wd_rc_hash.hpp"
#include "cachedb/wd_rt_tabregistry.hpp"
#include "memory/wd_allocator.hpp"

namespace {

// Compares bytes first, then length, so a prefix sorts before the longer text: "ab" against "abc"
// matches over 2 bytes and gives -1. memcmp is skipped when either side is empty, as its pointer
// may be null.
int compare_text(const char *a, uint64_t a_length, const char *b, uint64_t b_length) {
    uint64_t n = a_length < b_length ? a_length : b_length;
    int c = n ? memcmp(a, b, n) : 0;
    if (c != 0)
        return c;
    return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

// Empty text still yields a one-byte terminated copy, so null can only mean that the allocation
// failed.
char *copy_text(const char *text, uint64_t length) {
    char *copy = static_cast<char *>(wd_malloc(length + 1));
    if (copy != nullptr) {
        if (length)
            memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

void free_path(cr_table_key *path) {
    wd_free(const_cast<char *>(path->database));
    wd_free(const_cast<char *>(path->relation));
    *path = cr_table_key{};
}

void free_sql(wd_rt_sql *sql) {
    wd_free(sql->get);
    wd_free(sql->set);
    wd_free(sql->del);
    *sql = wd_rt_sql{};
}

// Monotonic time keeps ages unaffected by changes to the wall clock. 12 s and 345678901 ns give
// 12345.
uint64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

// Positive metadata goes stale only through the refresh flag; negative metadata also expires by
// age. The clock is read only for a negative entry whose flag is clear. The relaxed load orders no
// other memory, so the flag says nothing about other fields.
bool wd_rt_tabmeta_stale(const wd_rt_tabmeta *meta) {
    return meta->refresh.load(std::memory_order_relaxed) ||
           (wd_rt_tabmeta_negative(meta) && now_ms() - meta->learned_ms >= WD_RT_NEGATIVE_TTL_MS);
}

void wd_rt_names_free(wd_rt_names *names) {
    for (uint32_t i = 0; i < names->count; ++i)
        wd_free(names->items[i]);
    wd_free(names->items);
    *names = wd_rt_names{};
}

// Must run again after either name changes: comparison and the registry's hasher use the stored
// hash without recomputing it.
void wd_rt_path_hash(cr_table_key *path) {
    wd_rc_lanes lanes{0xcafebad0, 0xcafebad1};
    wd_rc_lanes_absorb_bytes(&lanes, path->database, path->database_length);
    wd_rc_lanes_absorb_bytes(&lanes, path->relation, path->relation_length);
    path->hash = wd_rc_lanes_finish(lanes);
}

// Orders by hash, then relation, then database, so the order is total but not alphabetical. Two
// paths with the same names compare equal only if both hashes were filled in.
int wd_rt_path_cmp(const cr_table_key *a, const cr_table_key *b) {
    if (a->hash != b->hash)
        return a->hash < b->hash ? -1 : 1;
    int c = compare_text(a->relation, a->relation_length, b->relation, b->relation_length);
    return c != 0 ? c
                  : compare_text(a->database, a->database_length, b->database, b->database_length);
}

bool wd_rt_path_eq(const cr_table_key *a, const cr_table_key *b) {
    return wd_rt_path_cmp(a, b) == 0;
}

// The struct copy carries the lengths and the hash. `dst` is written only on success, and strings
// it held before are not freed.
int wd_rt_path_copy(cr_table_key *dst, const cr_table_key *src) {
    cr_table_key copy = *src;
    copy.database = copy_text(src->database, src->database_length);
    copy.relation = copy_text(src->relation, src->relation_length);
    // Both pointers have been replaced by now, so the cleanup cannot free strings that belong to
    // `src`.
    if (copy.database == nullptr || copy.relation == nullptr) {
        free_path(&copy);
        return WD_OBJECT_NO_MEMORY;
    }
    *dst = copy;
    return WD_OBJECT_OK;
}

// Takes over the path, names and SQL whatever the outcome: success moves the pointers into the
// object, failure frees them. The arguments are left cleared either way, so the caller must not
// use their old contents.
int wd_rt_tabmeta_new(cr_table_key *path, wd_rt_names *key_columns, wd_rt_names *other_columns,
                      wd_rt_sql *sql, wd_rt_tabmeta **meta) {
    auto *m = static_cast<wd_rt_tabmeta *>(wd_calloc(sizeof(wd_rt_tabmeta)));
    if (m == nullptr) {
        free_path(path);
        wd_rt_names_free(key_columns);
        wd_rt_names_free(other_columns);
        free_sql(sql);
        return WD_OBJECT_NO_MEMORY;
    }
    wd_ro_init_hdr_impl(&m->hdr, wd_rt_tabmeta_typeid);
    m->path = *path;
    m->key_columns = *key_columns;
    m->other_columns = *other_columns;
    m->sql = *sql;
    m->learned_ms = now_ms();
    *path = cr_table_key{};
    *key_columns = wd_rt_names{};
    *other_columns = wd_rt_names{};
    *sql = wd_rt_sql{};
    *meta = m;
    return WD_OBJECT_OK;
}

// Run by the type's destruct once the count is 0. The strings and arrays belong to this object
// alone, so they are freed directly.
void wd_rt_tabmeta_free(wd_rt_tabmeta *m) {
    free_path(&m->path);
    wd_rt_names_free(&m->key_columns);
    wd_rt_names_free(&m->other_columns);
    free_sql(&m->sql);
    wd_free(m);
}
