/*
 * Builds, copies, compares and releases the requests by which a pool finds its buckets. User,
 * database and variables each carry their own ownership value, and deinit frees just the owned
 * ones, so borrowed and owned parts can mix in one request. The hash is stored in the request and
 * must follow its fields: init computes it last, the two defaults setters compute it again, and
 * copies take it over. Equality goes by the fields and never looks at the hash.
 */
#include "pool/wd_backend_pool_request.hpp"

#include <string.h>

#include "hash/wd_murmur.hpp"
#include "memory/wd_allocator.hpp"
#include "varcache/wd_varcache.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_string.hpp"

// Each step can be undone in 32 bits (xor with a right shift, multiplication by an odd number), so
// different inputs give different results. Zero stays zero.
uint32_t wd_backend_pool_request_mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x21f0aaadu;
    x ^= x >> 15;
    x *= 0xd35a2d97u;
    x ^= x >> 15;
    return x;
}

namespace {

// Hashes the bytes without the terminating zero.
uint32_t internal__text(const char *text) { return wd_murmur1(text, strlen(text)); }

// Takes, borrows or copies one text; false when the copy fails.
bool internal__own_text(const char **field, uint32_t *field_ownership, const char *text,
                        uint32_t ownership) {
    // A failed copy leaves the field and its ownership untouched; init relies on the field still
    // being null to tell which texts were not taken over. On success the value becomes OWNED, so
    // COPY is never stored.
    if (ownership == WD_OWNERSHIP_COPY) {
        char *copy = wd_strdup(text);
        if (!copy)
            return false;
        *field = copy;
        *field_ownership = WD_OWNERSHIP_OWNED;
        return true;
    }
    *field = text;
    *field_ownership = ownership;
    return true;
}

// Clears the pointer and the ownership as well, so a second release does nothing.
void internal__release_text(const char **field, uint32_t *ownership) {
    if (*ownership == WD_OWNERSHIP_OWNED)
        wd_free(const_cast<char *>(*field));
    *field = nullptr;
    *ownership = WD_OWNERSHIP_NONE;
}

}  // namespace

// The parts are joined by XOR, so their order does not count: user a on database b hashes like
// user b on database a. Equal hashes therefore never prove equal requests. The 1000 added to the
// node keeps a small node id from cancelling the type: type 1 on node 1 mixes 1 and 1001. The
// unrouted node wraps round to 999.
uint32_t wd_backend_pool_request_hash(const wd_backend_pool_request *request) {
    uint32_t h = wd_backend_pool_request_mix(request->type) ^
                 wd_backend_pool_request_mix(request->node_id + 1000u);
    // The pass-through variables always split pools (a client's startup
    // parameter must reach its server sessions); an empty list adds to the
    // hash only under the setting.
    size_t n = wd_variables_count(request->vars);
    if (n > 0 || wd_varcache_protect_startup_params()) {
        // The count goes in as well as the texts, offset like the node id so that an empty list
        // still adds something when the setting asks for it.
        h ^= wd_backend_pool_request_mix((uint32_t)n + 1000u);
        for (size_t i = 0; i < n; ++i) {
            const wd_variable *var = wd_variables_at(request->vars, i);
            h ^= internal__text(var->key);
            h ^= internal__text(var->value);
        }
    }
    h ^= internal__text(request->user);
    h ^= internal__text(request->database);
    // Zero means unset and adds nothing. Otherwise both halves are folded into 32 bits, so a
    // change in the upper half counts too: 5 mixes 5, and 0x100000005 mixes 1 ^ 5 = 4.
    if (request->defaults_epoch != 0)
        h ^= wd_backend_pool_request_mix(static_cast<uint32_t>(request->defaults_epoch) ^
                                         static_cast<uint32_t>(request->defaults_epoch >> 32));
    // The extra constant keeps an equal epoch and version, say 7 and 7, from cancelling each
    // other.
    if (request->defaults_version != 0)
        h ^= wd_backend_pool_request_mix(static_cast<uint32_t>(request->defaults_version) ^
                                         static_cast<uint32_t>(request->defaults_version >> 32) ^
                                         0x5bd1e995u);
    return h;
}

// Changes what the request is equal to, so it must not be used on a request that is already a
// bucket's key in the map.
void wd_backend_pool_request_set_defaults_epoch(wd_backend_pool_request *request, uint64_t epoch) {
    request->defaults_epoch = epoch;
    request->hash = wd_backend_pool_request_hash(request);
}

void wd_backend_pool_request_set_defaults_version(wd_backend_pool_request *request,
                                                  uint64_t version) {
    request->defaults_version = version;
    request->hash = wd_backend_pool_request_hash(request);
}

bool wd_backend_pool_request_init(wd_backend_pool_request *request, uint32_t type, uint32_t node_id,
                                  const char *user, uint32_t user_ownership, const char *database,
                                  uint32_t database_ownership, wd_variables *vars,
                                  uint32_t vars_ownership) {
    wd_assert(user != NULL && database != NULL && vars != NULL);
    wd_assert(user_ownership <= WD_OWNERSHIP_COPY && database_ownership <= WD_OWNERSHIP_COPY &&
              vars_ownership <= WD_OWNERSHIP_COPY);
    // The null user and database are what the failure path below tests.
    memset(request, 0, sizeof *request);
    request->type = type;
    request->node_id = node_id;
    request->vars = vars;
    request->vars_ownership = vars_ownership;
    if (vars_ownership == WD_OWNERSHIP_COPY) {
        request->vars = wd_variables_dup(vars);
        request->vars_ownership = WD_OWNERSHIP_OWNED;
    }
    // Stops at the first failure, so later texts stay null in the request.
    bool ok = request->vars != nullptr &&
              internal__own_text(&request->user, &request->user_ownership, user, user_ownership) &&
              internal__own_text(&request->database, &request->database_ownership, database,
                                 database_ownership);
    // If the user's copy fails while the database was handed over as owned, the database never
    // reached the request and is freed here. If the database's copy fails, the user is already in
    // the request and deinit releases it. Texts passed for copying or borrowing stay with the
    // caller.
    if (!ok) {
        // What was handed over is released as if the request had lived.
        if (request->user == nullptr && user_ownership == WD_OWNERSHIP_OWNED)
            wd_free(const_cast<char *>(user));
        if (request->database == nullptr && database_ownership == WD_OWNERSHIP_OWNED)
            wd_free(const_cast<char *>(database));
        wd_backend_pool_request_deinit(request);
        return false;
    }
    request->hash = wd_backend_pool_request_hash(request);
    return true;
}

// Ownership is set before the results are checked, so one deinit releases whichever copies
// succeeded.
bool wd_backend_pool_request_copy_into(wd_backend_pool_request *copy,
                                       const wd_backend_pool_request *request) {
    memset(copy, 0, sizeof *copy);
    copy->type = request->type;
    copy->node_id = request->node_id;
    copy->user = wd_strdup(request->user);
    copy->user_ownership = WD_OWNERSHIP_OWNED;
    copy->database = wd_strdup(request->database);
    copy->database_ownership = WD_OWNERSHIP_OWNED;
    copy->vars = wd_variables_dup(request->vars);
    copy->vars_ownership = WD_OWNERSHIP_OWNED;
    copy->defaults_epoch = request->defaults_epoch;
    copy->defaults_version = request->defaults_version;
    // Taken over, so the copy agrees with its source even if the startup parameter setting has
    // changed since the hash was made.
    copy->hash = request->hash;
    if (!copy->user || !copy->database || !copy->vars) {
        wd_backend_pool_request_deinit(copy);
        return false;
    }
    return true;
}

wd_backend_pool_request *wd_backend_pool_request_copy(const wd_backend_pool_request *request) {
    auto *copy = static_cast<wd_backend_pool_request *>(wd_calloc(sizeof(wd_backend_pool_request)));
    if (copy && !wd_backend_pool_request_copy_into(copy, request)) {
        // copy_into has already released the contents; just the struct is left.
        wd_free(copy);
        return nullptr;
    }
    return copy;
}

// Releases the contents but not the struct, so it suits requests embedded in a bucket or held by a
// caller. The request can no longer be hashed or compared afterwards, as its texts are null.
void wd_backend_pool_request_deinit(wd_backend_pool_request *request) {
    internal__release_text(&request->user, &request->user_ownership);
    internal__release_text(&request->database, &request->database_ownership);
    if (request->vars_ownership == WD_OWNERSHIP_OWNED)
        wd_variables_destroy(request->vars);
    request->vars = nullptr;
    request->vars_ownership = WD_OWNERSHIP_NONE;
}

// For requests from wd_backend_pool_request_copy, whose struct is on the heap too. Null is
// accepted.
void wd_backend_pool_request_destroy(wd_backend_pool_request *request) {
    if (!request)
        return;
    wd_backend_pool_request_deinit(request);
    wd_free(request);
}

bool wd_backend_pool_request_equals(const wd_backend_pool_request *l,
                                    const wd_backend_pool_request *r) {
    if (l == r)
        return true;
    if (!wd_variables_cmp(l->vars, r->vars))
        return false;
    // Packs type and node into one word to compare both at once: type 1 on node 5 gives
    // 0x100000005. The cast comes before the shift because shifting a 32-bit value by 32 is
    // undefined.
    uint64_t lw = ((uint64_t)l->type << 32) | l->node_id,
             rw = ((uint64_t)r->type << 32) | r->node_id;
    return lw == rw && l->defaults_epoch == r->defaults_epoch &&
           l->defaults_version == r->defaults_version && strcmp(l->user, r->user) == 0 &&
           strcmp(l->database, r->database) == 0;
}

// Epochs are ordered, versions are just equal or not. From epoch 3 to 4 is a change; at epoch 3 on
// both sides, versions 10 and 12 are one too; an old epoch of 4 against 3 is none, whatever the
// versions. The startup variables are not compared, so requests that differ in them can still
// supersede each other.
bool wd_backend_pool_request_superseded(const wd_backend_pool_request *old,
                                        const wd_backend_pool_request *now) {
    // A change replayed from the leader moves no epoch here, only the
    // version this node's catalog gives.
    bool changed = old->defaults_epoch < now->defaults_epoch ||
                   (old->defaults_epoch == now->defaults_epoch &&
                    old->defaults_version != now->defaults_version);
    return changed && old->type == now->type && old->node_id == now->node_id &&
           strcmp(old->user, now->user) == 0 && strcmp(old->database, now->database) == 0;
}
