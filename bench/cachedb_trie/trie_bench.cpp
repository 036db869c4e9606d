// CacheDB's value cache against std::unordered_map doing the same work:
//   - look-up of an existing row by (table id, primary-key text), in random
//     order, key hash included (the map hashes its string key too);
//   - insert of new rows into a growing cache (set: look-up, build the
//     value, insert), against the map's emplace of a string copy;
//   - insert right after each publication (a clone), where every insert
//     copies its path, against the same map inserts.
// Each figure is the median of 5 runs; the program runs on a pooler thread
// (store objects belong to one).  Prints: figure, ns, baseline, ns (tabs).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "cachedb/wd_rc_cache.hpp"
#include "cachedb/wd_rc_hash.hpp"
#include "bench_timing.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_thread.hpp"

namespace {

constexpr int k_runs = 5;
constexpr uint32_t k_table = 3;

using bench::median;
using bench::now;

[[noreturn]] void give_up(const char *what) { bench::give_up("cachedb_trie", what); }

struct rows {
    std::vector<std::string> keys;
    std::string body;
};

rows make_rows(size_t n) {
    rows r;
    for (size_t i = 0; i < n; ++i)
        r.keys.push_back("{\"id\":" + std::to_string(i * 7919 + 13) + "}");
    r.body = "{\"id\":1,\"name\":\"a row of about sixty bytes\",\"n\":42}";
    return r;
}

wd_rc_key key_of(const std::string &text) {
    return {wd_rc_key_hash(k_table, text.data(), text.size()), k_table, text.data(), text.size()};
}

std::string map_key(const std::string &text) {
    std::string k(reinterpret_cast<const char *>(&k_table), sizeof(k_table));
    return k + text;
}

wd_rc_cache *filled_cache(const rows &r) {
    wd_rc_cache *cache = nullptr;
    if (wd_rc_cache_new(UINT64_MAX, &cache) != WD_OBJECT_OK)
        give_up("no cache");
    for (const std::string &k : r.keys) {
        wd_rc_key key = key_of(k);
        if (wd_rc_cache_set(cache, &key, r.body.data(), r.body.size()) != WD_OBJECT_OK)
            give_up("set failed");
    }
    return cache;
}

volatile size_t g_sink;

struct figure {
    std::string name;
    double value;
    const char *baseline;
    double baseline_value;
};

figure lookups(size_t n) {
    rows r = make_rows(n);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    wd_rc_cache *cache = filled_cache(r);
    std::unordered_map<std::string, std::string> map;
    for (const std::string &k : r.keys)
        map.emplace(map_key(k), r.body);
    std::vector<double> trie_ns, map_ns;
    for (int run = 0; run < k_runs; ++run) {
        double t0 = now();
        for (size_t i : order) {
            const std::string &k = r.keys[i];
            wd_rc_key key = key_of(k);
            wd_rc_value *v = nullptr;
            if (wd_rc_cache_find(cache, &key, &v) != WD_OBJECT_OK || v == nullptr)
                give_up("row not found");
            g_sink = g_sink + wd_rc_value_body(v).length;
            wd_ro_release(&v->hdr);
        }
        double t1 = now();
        for (size_t i : order) {
            auto it = map.find(map_key(r.keys[i]));
            if (it == map.end())
                give_up("map row not found");
            g_sink = g_sink + it->second.size();
        }
        double t2 = now();
        trie_ns.push_back((t1 - t0) * 1e9 / static_cast<double>(n));
        map_ns.push_back((t2 - t1) * 1e9 / static_cast<double>(n));
    }
    wd_ro_release(&cache->hdr);
    return {"look-up, " + std::to_string(n) + " rows", median(trie_ns), "std::unordered_map",
            median(map_ns)};
}

// Inserts n new rows; with `publish_every` > 0 a frozen clone is taken
// every so many inserts (and dropped at the next one), as the main thread
// publishes versions.
figure inserts(size_t n, size_t publish_every, const char *label) {
    rows r = make_rows(n);
    std::vector<double> trie_ns, map_ns;
    for (int run = 0; run < k_runs; ++run) {
        wd_rc_cache *cache = nullptr;
        if (wd_rc_cache_new(UINT64_MAX, &cache) != WD_OBJECT_OK)
            give_up("no cache");
        wd_rc_cache *published = nullptr;
        double t0 = now();
        for (size_t i = 0; i < n; ++i) {
            if (publish_every != 0 && i % publish_every == 0) {
                if (published != nullptr)
                    wd_ro_release(&published->hdr);
                if (wd_rc_cache_clone(cache, &published) != WD_OBJECT_OK)
                    give_up("clone failed");
                wd_rc_cache_mark_shared(published);
            }
            wd_rc_key key = key_of(r.keys[i]);
            if (wd_rc_cache_set(cache, &key, r.body.data(), r.body.size()) != WD_OBJECT_OK)
                give_up("set failed");
        }
        double t1 = now();
        std::unordered_map<std::string, std::string> map;
        for (size_t i = 0; i < n; ++i)
            map[map_key(r.keys[i])] = r.body;
        double t2 = now();
        g_sink = g_sink + map.size() + wd_rc_cache_count(cache);
        if (published != nullptr)
            wd_ro_release(&published->hdr);
        wd_ro_release(&cache->hdr);
        trie_ns.push_back((t1 - t0) * 1e9 / static_cast<double>(n));
        map_ns.push_back((t2 - t1) * 1e9 / static_cast<double>(n));
    }
    return {std::string(label) + ", " + std::to_string(n) + " rows", median(trie_ns),
            "std::unordered_map", median(map_ns)};
}

void bench_main(void *) {
    wd_rc_register_types();
    wd_string_register_type();
    std::vector<figure> figures = {
        lookups(10000),
        lookups(200000),
        inserts(10000, 0, "insert"),
        inserts(200000, 0, "insert"),
        inserts(200000, 100, "insert, a clone every 100"),
    };
    for (const figure &f : figures)
        printf("%s\t%.1f\t%s\t%.1f\n", f.name.c_str(), f.value, f.baseline, f.baseline_value);
}

}  // namespace

int main() {
    if (!wd_coroutines_init() || !wd_futex_buckets_init())
        give_up("cannot initialise the runtime");
    wd_thread_params params;
    wd_thread_params_init(&params);
    params.name = "cachedb-bench";
    params.main_coroutine.main = bench_main;
    params.main_coroutine.argument = nullptr;
    wd_thread *thread = wd_thread_new(&params);
    if (thread == nullptr)
        give_up("cannot start a pooler thread");
    if (wd_thread_join(thread) != 0)
        give_up("the bench thread failed");
    return 0;
}
