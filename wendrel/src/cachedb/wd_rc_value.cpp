// Cached values, their access word and the hasher that keys them by (table
// id, key bytes).
#include "cachedb/wd_rc_value.hpp"

#include <string.h>

#include <atomic>

#include "cachedb/wd_rc_hash.hpp"
#include "cachedb/wd_rh_hashtbl.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

// Builds each cached row as one block holding header, key bytes and body, and supplies the
// callbacks a hash table needs to hash and match such blocks. Type registration has to come first,
// because both constructors stamp their objects with the ids held here. After construction only
// the access word changes: touching a value raises its frequency through a compare-and-swap loop,
// and the other functions just read. The low 16 bits of the key hash are kept in the value as a
// quick filter for lookups.
uint16_t wd_rc_value_typeid = 0;
uint16_t wd_rc_hasher_typeid = 0;

namespace {

// A row read from the server counts for more than a cached "no such row".
constexpr uint32_t k_row_increment = 8;
constexpr uint32_t k_row_cap = 32;
constexpr uint32_t k_absent_increment = 2;
constexpr uint32_t k_absent_cap = 8;
// Bookkeeping per value on top of its bytes, as the estimate counts it.
constexpr uint64_t k_value_overhead = 24;

wd_rc_value *internal__value(wd_ro_hdr *entry) {
    wd_assert(wd_ro_is(entry, wd_rc_value_typeid));
    return reinterpret_cast<wd_rc_value *>(entry);
}

const wd_rc_key *internal__key(const wd_rh_key *key) {
    return static_cast<const wd_rc_key *>(wd_rh_key_get_ptr(key));
}

class internal__hasher_methods final : public wd_rh_hasher_methods {
public:
    int rh_hash_key(wd_ro_hdr *, uint64_t *hash, const wd_rh_key *key) const override {
        *hash = internal__key(key)->hash;
        return WD_OBJECT_OK;
    }
    // The value keeps only 16 bits of its hash, so the full hash is recomputed from the table id
    // and key bytes. It must match what the caller put in wd_rc_key.hash, or lookups would miss
    // the entry.
    int rh_hash_entry(wd_ro_hdr *, wd_ro_hdr *entry, uint64_t *hash) const override {
        wd_rc_value *v = internal__value(entry);
        *hash = wd_rc_key_hash(v->table_id, v->bytes(), v->key_length);
        return WD_OBJECT_OK;
    }
    int rh_entry_key_eq(wd_ro_hdr *, wd_ro_hdr *entry, uint64_t hash, bool *equal,
                        const wd_rh_key *key) const override {
        // The tag, table id and length tests come first, so memcmp runs only on keys of equal
        // length and most mismatches cost no byte comparison.
        wd_rc_value *v = internal__value(entry);
        const wd_rc_key *k = internal__key(key);
        *equal = v->hash_tag == static_cast<uint16_t>(hash) && v->table_id == k->table_id &&
                 v->key_length == k->key_length && memcmp(v->bytes(), k->key, v->key_length) == 0;
        return WD_OBJECT_OK;
    }
};

const internal__hasher_methods k_hasher_methods;

class internal__value_type final : public wd_ro_type_desc {
public:
    constexpr internal__value_type() : wd_ro_type_desc("wd_rc_value") {}
    // Key and body live in the same allocation as the header, so one free releases everything.
    void destruct(wd_ro_hdr *object) const override { wd_free(object); }
};

class internal__hasher_type final : public wd_ro_type_desc {
public:
    constexpr internal__hasher_type() : wd_ro_type_desc("wd_rc_hasher") {}
    void destruct(wd_ro_hdr *object) const override { wd_free(object); }
    const wd_ro_iface *get_iface(wd_ro_hdr *, uint16_t ifaceid) const override {
        return ifaceid == wd_rh_hasher_ifaceid ? &k_hasher_methods : nullptr;
    }
};

const internal__value_type k_value_type;
const internal__hasher_type k_hasher_type;

// Touching threads race on this word, so every access here goes through an atomic_ref. The
// const_cast lets a read-only holder load it.
std::atomic_ref<uint32_t> internal__access(const wd_rc_value *value) {
    return std::atomic_ref<uint32_t>(const_cast<wd_rc_value *>(value)->access);
}

}  // namespace

void wd_rc_value_register_types() {
    wd_rh_register_types();
    wd_ro_register_type(&k_value_type, &wd_rc_value_typeid);
    wd_ro_register_type(&k_hasher_type, &wd_rc_hasher_typeid);
}

int wd_rc_value_new(const wd_rc_key *key, const void *body, size_t body_length,
                    wd_rc_value **value) {
    // Compared without adding, so that no length can wrap the sum.
    if (key->table_id == 0 || key->key_length > UINT16_MAX ||
        body_length > UINT32_MAX - key->key_length)
        return WD_OBJECT_ARGUMENT_ERROR;
    size_t size = key->key_length + body_length;
    // The block comes zeroed, which gives the access word its starting value of 0, meaning not yet
    // touched.
    auto *v = static_cast<wd_rc_value *>(wd_calloc(sizeof(wd_rc_value) + size));
    if (v == nullptr)
        return WD_OBJECT_NO_MEMORY;
    wd_ro_init_hdr_impl(&v->hdr, wd_rc_value_typeid);
    v->size = static_cast<uint32_t>(size);
    v->table_id = key->table_id;
    v->hash_tag = static_cast<uint16_t>(key->hash);
    v->key_length = static_cast<uint16_t>(key->key_length);
    if (key->key_length > 0)
        memcpy(v->bytes(), key->key, key->key_length);
    // A cached "no such row" may pass a null body with length 0, and memcpy must not be given a
    // null pointer.
    if (body_length > 0)
        memcpy(v->bytes() + key->key_length, body, body_length);
    *value = v;
    return WD_OBJECT_OK;
}

wd_ro_hdr *wd_rc_hasher_new() {
    auto *hasher = static_cast<wd_ro_hdr *>(wd_calloc(sizeof(wd_ro_hdr)));
    if (hasher != nullptr)
        wd_ro_init_hdr_impl(hasher, wd_rc_hasher_typeid);
    return hasher;
}

// The returned pointer refers into the value itself, so it is valid only as long as the caller
// keeps the value alive.
wd_rc_body wd_rc_value_body(const wd_rc_value *value) {
    return {value->bytes() + value->key_length, value->size - value->key_length};
}

uint32_t wd_rc_value_load_access(const wd_rc_value *value) {
    return internal__access(value).load();
}

// On failure *expected receives the current word, which lets a retry loop go on without loading
// again.
bool wd_rc_value_cas_access(wd_rc_value *value, uint32_t *expected, uint32_t desired) {
    return internal__access(value).compare_exchange_strong(*expected, desired);
}

// Raises the frequency at most once per tick. A row gains 8 per touch up to 32, an absent row 2 up
// to 8, so either reaches its cap after four counted touches.
void wd_rc_value_touch(wd_rc_value *value, uint16_t tick16) {
    bool has_body = value->size > value->key_length;
    uint32_t inc = has_body ? k_row_increment : k_absent_increment;
    uint32_t cap = has_body ? k_row_cap : k_absent_cap;
    uint32_t w = wd_rc_value_load_access(value);
    for (;;) {
        // A stored tick of 0 skips the comparison, so a new value accepts its first touch. With
        // 65535 stored and tick16 at 2, the difference is -3 as a signed 16-bit number, so 2
        // counts as later.
        uint16_t tick = static_cast<uint16_t>(w);
        // Already touched at this tick or a later one (16-bit wrap-around).
        if (tick != 0 && static_cast<int16_t>(static_cast<uint16_t>(tick - tick16)) >= 0)
            return;
        uint32_t frequency = (w >> 16) + inc;
        if (frequency > cap)
            frequency = cap;
        if (wd_rc_value_cas_access(value, &w, frequency << 16 | tick16))
            return;
    }
}

uint64_t wd_rc_value_approx_memory(const wd_rc_value *value) {
    return value == nullptr ? 0 : value->size + k_value_overhead;
}

// ORs the leading hex digit into the lower ones, then adds 33. A size of 100 gives 124 (0x7c),
// which becomes 0x7f, and the result is 160; a null value gives 33.
uint64_t wd_rc_value_rounded_memory(const wd_rc_value *value) {
    uint64_t m = wd_rc_value_approx_memory(value);
    m |= m >> 4;
    m |= m >> 8;
    m |= m >> 16;
    m |= m >> 32;
    return m + 33;
}
