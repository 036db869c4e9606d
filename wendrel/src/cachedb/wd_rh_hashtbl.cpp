// The trie's object types, the table header and its node helpers.
#include "cachedb/wd_rh_hashtbl.hpp"

#include "cachedb/wd_rh_nodes.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

// Describes the table and its two node kinds to the object system and supplies the allocation,
// copying and search that the trie's operations share. Registration fills the four ids below and
// has to come before the first table is made, because headers are stamped with those ids and the
// trie tells its node kinds apart by them. A change looks up the hasher's methods once into a
// context and passes that down its path. Copying a node copies pointers and takes references, so
// versions share what lies below.
uint16_t wd_rh_hashtbl_typeid = 0;
uint16_t wd_rh_arr_node_typeid = 0;
uint16_t wd_rh_hamt_node_typeid = 0;
uint16_t wd_rh_hasher_ifaceid = 0;

namespace {

class internal__hashtbl_type final : public wd_ro_type_desc {
public:
    constexpr internal__hashtbl_type() : wd_ro_type_desc("wd_rh_hashtbl") {}
    void destruct(wd_ro_hdr *object) const override {
        auto *table = reinterpret_cast<wd_rh_hashtbl *>(object);
        wd_ro_release(table->root);
        wd_ro_release(table->hasher);
        wd_free(table);
    }
    void traverse(wd_ro_hdr *object, wd_ro_visitor visitor, void *argument) const override {
        auto *table = reinterpret_cast<wd_rh_hashtbl *>(object);
        visitor(&table->hasher, argument);
        // An empty table has a null root, which the visitor is not shown; the hasher is set from
        // creation on.
        if (table->root != nullptr)
            visitor(&table->root, argument);
    }
};

class internal__arr_type final : public wd_ro_type_desc {
public:
    constexpr internal__arr_type() : wd_ro_type_desc("wd_rh_arr_node") {}
    void destruct(wd_ro_hdr *object) const override {
        wd_rh_arr_node *node = wd_rh_as_arr(object);
        for (unsigned i = 0; i < node->rh_cnt; ++i)
            wd_ro_release(node->entries()[i]);
        wd_free(node);
    }
    void traverse(wd_ro_hdr *object, wd_ro_visitor visitor, void *argument) const override {
        wd_rh_arr_node *node = wd_rh_as_arr(object);
        for (unsigned i = 0; i < node->rh_cnt; ++i)
            visitor(&node->entries()[i], argument);
    }
};

class internal__hamt_type final : public wd_ro_type_desc {
public:
    constexpr internal__hamt_type() : wd_ro_type_desc("wd_rh_hamt_node") {}
    void destruct(wd_ro_hdr *object) const override {
        wd_rh_hamt_node *node = wd_rh_as_hamt(object);
        // The child count is not stored but read off the mask: 0b1011 gives 3 children, in slots 0
        // to 2 whatever rh_cap is.
        unsigned n = wd_rh_hamt_cnt(node->rh_mask);
        for (unsigned i = 0; i < n; ++i)
            wd_ro_release(node->children()[i]);
        wd_free(node);
    }
    void traverse(wd_ro_hdr *object, wd_ro_visitor visitor, void *argument) const override {
        wd_rh_hamt_node *node = wd_rh_as_hamt(object);
        unsigned n = wd_rh_hamt_cnt(node->rh_mask);
        for (unsigned i = 0; i < n; ++i)
            visitor(&node->children()[i], argument);
    }
};

const internal__hashtbl_type k_hashtbl_type;
const internal__arr_type k_arr_type;
const internal__hamt_type k_hamt_type;

const char *const k_hasher_methods[] = {"rh_hash_key", "rh_hash_entry", "rh_entry_key_eq", nullptr};
const wd_ro_iface_desc k_hasher_iface = {"wd_rh_hasher", k_hasher_methods};

}  // namespace

void wd_rh_register_types() {
    wd_ro_register_type(&k_hashtbl_type, &wd_rh_hashtbl_typeid);
    wd_ro_register_type(&k_arr_type, &wd_rh_arr_node_typeid);
    wd_ro_register_type(&k_hamt_type, &wd_rh_hamt_node_typeid);
    wd_ro_register_iface(&k_hasher_iface, &wd_rh_hasher_ifaceid);
}

const void *wd_rh_key_get_ptr(const wd_rh_key *key) {
    wd_assert(key->rh_type == RHK_PTR);
    return key->value;
}

// The context takes no reference to the hasher, so it is good only while something else, such as
// the table being changed, keeps the hasher alive.
int wd_rh_ctx_init(wd_rh_ctx *ctx, wd_ro_hdr *hasher) {
    ctx->hasher = hasher;
    ctx->methods =
        static_cast<const wd_rh_hasher_methods *>(wd_ro_get_iface(hasher, wd_rh_hasher_ifaceid));
    return ctx->methods != nullptr ? WD_OBJECT_OK : WD_OBJECT_ARGUMENT_ERROR;
}

int wd_rh_begin_change(wd_rh_hashtbl *table, wd_ro_hdr *entry, wd_rh_ctx *ctx, uint64_t *hash) {
    wd_assert(wd_ro_is(&table->hdr, wd_rh_hashtbl_typeid));
    wd_assert(wd_ro_is_local(&table->hdr));
    wd_assert(entry != nullptr);
    // A table somebody else also refers to may be read by them right now.
    if (table->frozen || table->hdr.ro_refcnt > 1)
        return WD_OBJECT_NOT_SUPPORTED;
    int status = wd_rh_ctx_init(ctx, table->hasher);
    if (status == WD_OBJECT_OK)
        status = wd_rh_entry_hash(ctx, entry, hash);
    return status;
}

wd_rh_hamt_node *wd_rh_hamt_alloc(unsigned cap) {
    wd_assert(cap >= 1 && cap <= WD_RH_HAMT_MAX_CAP);
    // One block holds the node and its child slots. The empty mask and the zero entry count are
    // not set below, so they rest on wd_calloc returning zeroed memory.
    auto *node = static_cast<wd_rh_hamt_node *>(
        wd_calloc(sizeof(wd_rh_hamt_node) + cap * sizeof(wd_ro_hdr *)));
    if (node == nullptr)
        return nullptr;
    wd_ro_init_hdr_impl(&node->hdr, wd_rh_hamt_node_typeid);
    node->rh_cap = cap;
    return node;
}

wd_rh_arr_node *wd_rh_arr_alloc(unsigned cap) {
    wd_assert(cap >= 2 && cap <= WD_RH_ARR_MAX_CAP);
    auto *node = static_cast<wd_rh_arr_node *>(
        wd_calloc(sizeof(wd_rh_arr_node) + cap * sizeof(wd_ro_hdr *)));
    if (node == nullptr)
        return nullptr;
    wd_ro_init_hdr_impl(&node->hdr, wd_rh_arr_node_typeid);
    // The limit of 32766 fits in 15 bits, so this store also leaves the equal-hash flag in bit 15
    // clear.
    node->rh_flags_cap = static_cast<uint16_t>(cap);
    return node;
}

int wd_rh_hamt_copy(wd_rh_hamt_node *node, unsigned extra, wd_rh_hamt_node **copy) {
    unsigned present = wd_rh_hamt_cnt(node->rh_mask);
    unsigned c = extra + present;
    // About a quarter of headroom spares the next inserts a copy: 4 children and 1 extra give c =
    // 5 and cap = 5 + 4 / 4 = 6. c must be at least 1, because c - 1 is unsigned.
    unsigned cap = c + (c - 1) / 4;
    if (cap > WD_RH_HAMT_MAX_CAP)
        cap = WD_RH_HAMT_MAX_CAP;
    wd_rh_hamt_node *out = wd_rh_hamt_alloc(cap);
    if (out == nullptr)
        return WD_OBJECT_NO_MEMORY;
    out->rh_mask = node->rh_mask;
    out->rh_deepcnt = node->rh_deepcnt;
    for (unsigned i = 0; i < present; ++i) {
        out->children()[i] = node->children()[i];
        // The old node keeps its own references, so a change going down through the copy finds the
        // child shared and copies it as well.
        wd_ro_addref(out->children()[i]);
    }
    *copy = out;
    return WD_OBJECT_OK;
}

int wd_rh_arr_copy(wd_rh_arr_node *node, unsigned extra, wd_rh_arr_node **copy) {
    unsigned cnt = node->rh_cnt;
    // Here extra comes on top of the headroom: 5 entries and 1 extra give 5 + 1 + 1 = 7 slots. The
    // sum is not clamped as for trie nodes; above the limit the copy is refused.
    unsigned cap = cnt + (cnt - 1) / 4 + extra;
    if (cap > WD_RH_ARR_MAX_CAP)
        return WD_OBJECT_BUFFER_TOO_SMALL;
    wd_rh_arr_node *out = wd_rh_arr_alloc(cap);
    if (out == nullptr)
        return WD_OBJECT_NO_MEMORY;
    out->rh_cnt = static_cast<uint16_t>(cnt);
    out->rh_flags_cap = static_cast<uint16_t>(cap | (node->rh_flags_cap & WD_RH_ARR_EQHASH));
    for (unsigned i = 0; i < cnt; ++i) {
        out->entries()[i] = node->entries()[i];
        wd_ro_addref(out->entries()[i]);
    }
    *copy = out;
    return WD_OBJECT_OK;
}

namespace {

// First position whose entry's hash is above `hash` (upper) or not below it.
int internal__bound(const wd_rh_ctx *ctx, wd_rh_arr_node *node, uint64_t hash, bool upper,
                    unsigned *pos) {
    unsigned lo = 0;
    unsigned hi = node->rh_cnt;
    // Entries before lo lie before the bound, those from hi on do not, and the loop ends when the
    // two meet. For hashes 10, 20, 20, 30 and hash 20 the lower bound is 1 and the upper 3, so an
    // insert at the upper one lands after its equals. An empty node gives 0.
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        uint64_t h = 0;
        int status = wd_rh_entry_hash(ctx, node->entries()[mid], &h);
        if (status != WD_OBJECT_OK)
            return status;
        if (upper ? h <= hash : h < hash)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pos = lo;
    return WD_OBJECT_OK;
}

}  // namespace

int wd_rh_arr_lower_bound(const wd_rh_ctx *ctx, wd_rh_arr_node *node, uint64_t hash,
                          unsigned *pos) {
    return internal__bound(ctx, node, hash, false, pos);
}

int wd_rh_arr_upper_bound(const wd_rh_ctx *ctx, wd_rh_arr_node *node, uint64_t hash,
                          unsigned *pos) {
    return internal__bound(ctx, node, hash, true, pos);
}

int wd_rh_hashtbl_new(wd_ro_hdr *hasher, wd_rh_hashtbl **table) {
    wd_rh_ctx ctx;
    if (hasher == nullptr || wd_rh_ctx_init(&ctx, hasher) != WD_OBJECT_OK)
        return WD_OBJECT_ARGUMENT_ERROR;
    auto *out = static_cast<wd_rh_hashtbl *>(wd_calloc(sizeof(wd_rh_hashtbl)));
    if (out == nullptr)
        return WD_OBJECT_NO_MEMORY;
    wd_ro_init_hdr_impl(&out->hdr, wd_rh_hashtbl_typeid);
    wd_ro_addref(hasher);
    out->hasher = hasher;
    *table = out;
    return WD_OBJECT_OK;
}

wd_rh_hashtbl *wd_rh_hashtbl_clone(wd_rh_hashtbl *table) {
    wd_assert(wd_ro_is(&table->hdr, wd_rh_hashtbl_typeid));
    auto *out = static_cast<wd_rh_hashtbl *>(wd_calloc(sizeof(wd_rh_hashtbl)));
    if (out == nullptr)
        return nullptr;
    wd_ro_init_hdr_impl(&out->hdr, wd_rh_hashtbl_typeid);
    wd_ro_addref(table->hasher);
    out->hasher = table->hasher;
    // A root held by two tables has a count above 1, so the next change through either copies it
    // and the path below instead of altering what the other sees. The frozen flag is not carried
    // over: a clone of a frozen table starts out changeable.
    wd_ro_addref(table->root);
    out->root = table->root;
    return out;
}

uint64_t wd_rh_hashtbl_count(wd_rh_hashtbl *table) {
    wd_assert(wd_ro_is(&table->hdr, wd_rh_hashtbl_typeid));
    wd_ro_hdr *root = table->root;
    if (root == nullptr)
        return 0;
    // No walk is needed: an array node counts its entries, a trie node keeps a total that insert
    // and remove adjust, and any other root is a single entry.
    if (wd_rh_is_arr(root))
        return wd_rh_as_arr(root)->rh_cnt;
    if (wd_rh_is_hamt(root))
        return wd_rh_as_hamt(root)->rh_deepcnt;
    return 1;
}
