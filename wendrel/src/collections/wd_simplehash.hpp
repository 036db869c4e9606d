// Open-addressing hash tables: linear probing with Robin Hood insertion,
// backward-shift deletion, fill factor 0.9 (0.98 at the largest size), at
// most 2^32 buckets, growth by doubling, and early growth when a probe run
// gets longer than 25 steps or an insertion would move more than 150 entries
// while the table is at least 10% full.  Iteration runs backwards from an
// empty bucket, so deleting the current entry neither skips nor repeats any
// other.  The hash is not stored; it is recomputed from the key.
//
// A table is generated per element type by a traits class:
//   using element = ...;      // fields `key` and `status` (0 empty, 1 in use)
//   using key = ...;
//   static uint32_t hash(const key &);
//   static bool equal(const key &, const key &);
//   static constexpr const char *prefix;   // for the fatal log line
// Memory comes zero-filled from wd_calloc; a table that cannot get memory,
// or must grow past 2^32 buckets, stops the pooler worker.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"

// Smallest power of two >= n, for 0 < n <= 2^63.
inline uint64_t wd_nextpower2_64(uint64_t n) {
    wd_assert(n > 0 && n <= (1ULL << 63));
    return n == 1 ? 1 : 1ULL << (64 - __builtin_clzll(n - 1));
}

constexpr uint32_t WD_SH_STATUS_EMPTY = 0;
constexpr uint32_t WD_SH_STATUS_IN_USE = 1;

template <class Traits>
struct wd_simplehash {
    using element = typename Traits::element;
    using key_type = typename Traits::key;

    static constexpr uint64_t MAX_SIZE = (uint64_t)UINT32_MAX + 1;
    static constexpr double FILLFACTOR = 0.9;
    static constexpr double MAX_FILLFACTOR = 0.98;
    static constexpr uint32_t GROW_MAX_DIB = 25;
    static constexpr uint32_t GROW_MAX_MOVE = 150;
    static constexpr double GROW_MIN_FILLFACTOR = 0.1;

    struct table {
        uint64_t size;
        uint32_t members;
        uint64_t sizemask;
        uint32_t grow_threshold;
        element *data;
        void *private_data;
    };

    struct iterator {
        uint64_t cur;
        uint64_t end;
        bool done;
    };

    [[noreturn]] static void fatal(const char *what) {
        wd_log_error("%s: %s", Traits::prefix, what);
        wd_panic(what);
    }

    static void *alloc(size_t bytes) {
        void *p = wd_calloc(bytes);
        if (!p)
            fatal("out of memory");
        return p;
    }

    static void compute_parameters(table *tb, uint64_t newsize) {
        uint64_t size = newsize < 2 ? 2 : newsize;
        size = wd_nextpower2_64(size);
        wd_assert(size <= MAX_SIZE);
        if (sizeof(element) * size >= SIZE_MAX / 2)
            fatal("hash table too large");
        tb->size = size;
        tb->sizemask = size - 1;
        tb->grow_threshold =
            (uint32_t)((double)size * (size == MAX_SIZE ? MAX_FILLFACTOR : FILLFACTOR));
    }

    static uint64_t initial_bucket(const table *tb, uint32_t hash) { return hash & tb->sizemask; }

    static uint64_t next(const table *tb, uint64_t cur, uint64_t start) {
        cur = (cur + 1) & tb->sizemask;
        wd_assert(cur != start);
        return cur;
    }

    static uint64_t prev(const table *tb, uint64_t cur, uint64_t start) {
        cur = (cur - 1) & tb->sizemask;
        wd_assert(cur != start);
        return cur;
    }

    static uint64_t distance(const table *tb, uint64_t optimal, uint64_t bucket) {
        return optimal <= bucket ? bucket - optimal : tb->size + bucket - optimal;
    }

    static table *create(uint32_t nelements, void *private_data) {
        auto *tb = static_cast<table *>(alloc(sizeof(table)));
        tb->private_data = private_data;
        double want = (double)nelements / FILLFACTOR;
        compute_parameters(tb, want > (double)MAX_SIZE ? MAX_SIZE : (uint64_t)want);
        tb->data = static_cast<element *>(alloc(sizeof(element) * tb->size));
        return tb;
    }

    static void destroy(table *tb) {
        wd_free(tb->data);
        wd_free(tb);
    }

    static void reset(table *tb) {
        memset(tb->data, 0, sizeof(element) * tb->size);
        tb->members = 0;
    }

    static void grow(table *tb, uint64_t newsize) {
        uint64_t oldsize = tb->size;
        element *olddata = tb->data;
        wd_assert(oldsize == wd_nextpower2_64(oldsize));
        wd_assert(oldsize != MAX_SIZE);
        wd_assert(oldsize < newsize);
        compute_parameters(tb, newsize);
        tb->data = static_cast<element *>(alloc(sizeof(element) * tb->size));
        // Start at an entry that is empty or in its optimal bucket, so that
        // every run is copied from its head and keeps its order.
        uint64_t startelem = 0;
        for (uint64_t i = 0; i < oldsize; ++i) {
            const element &e = olddata[i];
            if (e.status != WD_SH_STATUS_IN_USE || (Traits::hash(e.key) & (oldsize - 1)) == i) {
                startelem = i;
                break;
            }
        }
        uint64_t copyelem = startelem;
        for (uint64_t i = 0; i < oldsize; ++i) {
            const element &old = olddata[copyelem];
            if (old.status == WD_SH_STATUS_IN_USE) {
                uint64_t start = initial_bucket(tb, Traits::hash(old.key));
                uint64_t cur = start;
                while (tb->data[cur].status != WD_SH_STATUS_EMPTY)
                    cur = next(tb, cur, start);
                memcpy(&tb->data[cur], &old, sizeof(element));
            }
            copyelem = (copyelem + 1) & (oldsize - 1);
        }
        wd_free(olddata);
    }

    static element *insert_hash(table *tb, const key_type &key, uint32_t hash, bool *found) {
    restart:
        uint32_t insertdist = 0;
        if (tb->members >= tb->grow_threshold) {
            if (tb->size == MAX_SIZE)
                fatal("hash table size exceeded");
            grow(tb, tb->size * 2);
        }
        element *data = tb->data;
        uint64_t startelem = initial_bucket(tb, hash);
        uint64_t curelem = startelem;
        for (;;) {
            element *entry = &data[curelem];
            if (entry->status == WD_SH_STATUS_EMPTY) {
                tb->members++;
                entry->key = key;
                entry->status = WD_SH_STATUS_IN_USE;
                *found = false;
                return entry;
            }
            if (Traits::equal(entry->key, key)) {
                wd_assert(entry->status == WD_SH_STATUS_IN_USE);
                *found = true;
                return entry;
            }
            uint64_t curoptimal = initial_bucket(tb, Traits::hash(entry->key));
            if (insertdist > distance(tb, curoptimal, curelem)) {
                // Robin Hood: the new key takes this bucket; the run up to the
                // next empty bucket moves one step on.
                uint64_t emptyelem = curelem;
                uint32_t emptydist = 0;
                for (;;) {
                    emptyelem = next(tb, emptyelem, startelem);
                    if (data[emptyelem].status == WD_SH_STATUS_EMPTY)
                        break;
                    if (++emptydist > GROW_MAX_MOVE &&
                        (double)tb->members / (double)tb->size >= GROW_MIN_FILLFACTOR) {
                        tb->grow_threshold = 0;
                        goto restart;
                    }
                }
                element *lastentry = &data[emptyelem];
                uint64_t moveelem = emptyelem;
                while (moveelem != curelem) {
                    moveelem = prev(tb, moveelem, startelem);
                    memcpy(lastentry, &data[moveelem], sizeof(element));
                    lastentry = &data[moveelem];
                }
                tb->members++;
                memset(entry, 0, sizeof(element));
                entry->key = key;
                entry->status = WD_SH_STATUS_IN_USE;
                *found = false;
                return entry;
            }
            curelem = next(tb, curelem, startelem);
            insertdist++;
            if (insertdist > GROW_MAX_DIB &&
                (double)tb->members / (double)tb->size >= GROW_MIN_FILLFACTOR) {
                tb->grow_threshold = 0;
                goto restart;
            }
        }
    }

    static element *insert(table *tb, const key_type &key, bool *found) {
        return insert_hash(tb, key, Traits::hash(key), found);
    }

    static element *lookup_hash(table *tb, const key_type &key, uint32_t hash) {
        uint64_t startelem = initial_bucket(tb, hash);
        uint64_t curelem = startelem;
        for (;;) {
            element *entry = &tb->data[curelem];
            if (entry->status == WD_SH_STATUS_EMPTY)
                return NULL;
            wd_assert(entry->status == WD_SH_STATUS_IN_USE);
            if (Traits::equal(entry->key, key))
                return entry;
            curelem = next(tb, curelem, startelem);
        }
    }

    static element *lookup(table *tb, const key_type &key) {
        return lookup_hash(tb, key, Traits::hash(key));
    }

    // Empties the bucket `curelem` and shifts the rest of its run back.
    static void delete_at(table *tb, uint64_t curelem, uint64_t startelem) {
        element *lastentry = &tb->data[curelem];
        tb->members--;
        for (;;) {
            curelem = next(tb, curelem, startelem);
            element *curentry = &tb->data[curelem];
            if (curentry->status != WD_SH_STATUS_IN_USE ||
                initial_bucket(tb, Traits::hash(curentry->key)) == curelem) {
                memset(lastentry, 0, sizeof(element));
                return;
            }
            memcpy(lastentry, curentry, sizeof(element));
            lastentry = curentry;
        }
    }

    static bool delete_key(table *tb, const key_type &key) {
        uint64_t startelem = initial_bucket(tb, Traits::hash(key));
        uint64_t curelem = startelem;
        for (;;) {
            element *entry = &tb->data[curelem];
            if (entry->status == WD_SH_STATUS_EMPTY)
                return false;
            if (entry->status == WD_SH_STATUS_IN_USE && Traits::equal(entry->key, key)) {
                delete_at(tb, curelem, startelem);
                return true;
            }
            curelem = next(tb, curelem, startelem);
        }
    }

    static void delete_item(table *tb, element *entry) {
        wd_assert(entry->status == WD_SH_STATUS_IN_USE);
        uint64_t curelem = (uint64_t)(entry - tb->data);
        delete_at(tb, curelem, curelem);
    }

    static void start_iterate(table *tb, iterator *iter) {
        uint64_t startelem = UINT64_MAX;
        for (uint64_t i = 0; i < tb->size; ++i) {
            if (tb->data[i].status != WD_SH_STATUS_IN_USE) {
                startelem = i;
                break;
            }
        }
        wd_assert(startelem < MAX_SIZE);
        iter->cur = startelem;
        iter->end = iter->cur;
        iter->done = false;
    }

    static element *iterate(table *tb, iterator *iter) {
        while (!iter->done) {
            element *elem = &tb->data[iter->cur];
            iter->cur = (iter->cur - 1) & tb->sizemask;
            if ((iter->cur & tb->sizemask) == (iter->end & tb->sizemask))
                iter->done = true;
            if (elem->status == WD_SH_STATUS_IN_USE)
                return elem;
        }
        return NULL;
    }
};
