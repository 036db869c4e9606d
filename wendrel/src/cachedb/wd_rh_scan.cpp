// The walk in hash order from a cursor, going round once, that cache
// eviction uses.  The walk holds a reference to the root it started from:
// entries the visitor removes make the table copy its root and path, so the
// tree being walked never changes under the walk.
#include "cachedb/wd_rh_nodes.hpp"
#include "utils/wd_assert.hpp"

namespace {

enum internal__step { GO_ON, STOPPED, END };

struct internal__scan {
    const wd_rh_ctx *ctx;
    wd_rh_scan_visitor visitor;
    void *argument;
    uint64_t cursor;
    bool skipping;     // still below the cursor
    wd_ro_hdr *first;  // seeing it again means the walk went round
    bool visited;
    uint64_t last_hash;
    bool stop;
    int status;
};

internal__step internal__visit(internal__scan *s, wd_ro_hdr *entry, uint64_t hash) {
    if (s->first == entry)
        return END;
    if (s->first == nullptr)
        s->first = entry;
    s->visited = true;
    s->last_hash = hash;
    int status = s->visitor(entry, s->argument, &s->stop);
    if (status != WD_OBJECT_OK) {
        s->status = status;
        return END;
    }
    return s->stop ? STOPPED : GO_ON;
}

internal__step internal__fail(internal__scan *s, int status) {
    s->status = status;
    return END;
}

internal__step internal__walk_arr(internal__scan *s, wd_rh_arr_node *node) {
    unsigned i = 0;
    if (s->skipping) {
        int status = wd_rh_arr_lower_bound(s->ctx, node, s->cursor, &i);
        if (status != WD_OBJECT_OK)
            return internal__fail(s, status);
    }
    for (; i < node->rh_cnt; ++i) {
        uint64_t hash = 0;
        int status = wd_rh_entry_hash(s->ctx, node->entries()[i], &hash);
        if (status != WD_OBJECT_OK)
            return internal__fail(s, status);
        s->skipping = false;
        internal__step step = internal__visit(s, node->entries()[i], hash);
        if (step == GO_ON)
            continue;
        if (step == END || !node->eqhash())
            return END;
        // Stopped inside a run of equal hashes: the cursor will point past
        // this hash, so the rest of the run is visited now or never.
        for (++i; i < node->rh_cnt; ++i) {
            uint64_t next = 0;
            status = wd_rh_entry_hash(s->ctx, node->entries()[i], &next);
            if (status != WD_OBJECT_OK)
                return internal__fail(s, status);
            if (next != hash || internal__visit(s, node->entries()[i], next) == END)
                break;
        }
        return END;
    }
    return GO_ON;
}

internal__step internal__walk(internal__scan *s, wd_ro_hdr *cur, unsigned depth) {
    if (cur == nullptr)
        return GO_ON;
    if (wd_rh_is_hamt(cur)) {
        wd_rh_hamt_node *node = wd_rh_as_hamt(cur);
        unsigned b = s->skipping ? wd_rh_chunk(s->cursor, depth) : 0;
        for (; b < 32; ++b) {
            if ((node->rh_mask & (1u << b)) == 0)
                continue;
            // Every child after the cursor's own chunk lies wholly above it.
            if (s->skipping && b != wd_rh_chunk(s->cursor, depth))
                s->skipping = false;
            internal__step step =
                internal__walk(s, node->children()[wd_rh_hamt_pos(node, b)], depth + 1);
            if (step != GO_ON)
                return step;
        }
        return GO_ON;
    }
    if (wd_rh_is_arr(cur))
        return internal__walk_arr(s, wd_rh_as_arr(cur));
    uint64_t hash = 0;
    int status = wd_rh_entry_hash(s->ctx, cur, &hash);
    if (status != WD_OBJECT_OK)
        return internal__fail(s, status);
    if (s->skipping && hash < s->cursor)
        return GO_ON;
    s->skipping = false;
    return internal__visit(s, cur, hash) == GO_ON ? GO_ON : END;
}

}  // namespace

int wd_rh_hashtbl_scan(wd_rh_hashtbl *table, uint64_t *cursor, wd_rh_scan_visitor visitor,
                       void *argument) {
    wd_assert(wd_ro_is(&table->hdr, wd_rh_hashtbl_typeid));
    wd_rh_ctx ctx;
    int status = wd_rh_ctx_init(&ctx, table->hasher);
    if (status != WD_OBJECT_OK)
        return status;
    wd_ro_hdr *root = table->root;
    wd_ro_addref(root);
    wd_ro_addref(ctx.hasher);
    internal__scan s = {&ctx,    visitor, argument, *cursor, true,
                        nullptr, false,   0,        false,   WD_OBJECT_OK};
    if (internal__walk(&s, root, 0) == GO_ON) {
        s.skipping = false;  // round again from hash 0 up to the first visited entry
        (void)internal__walk(&s, root, 0);
    }
    *cursor = s.visited ? s.last_hash + 1 : *cursor + 1;
    wd_ro_release(ctx.hasher);
    wd_ro_release(root);
    return s.status;
}
