// Session-parameter cache: slots, startup variables, copies, comparison,
// the interconnect's serialised form and the SET query of a difference.
#include "varcache/wd_varcache.hpp"

#include <atomic>
#include <strings.h>

#include "guc/wd_guc.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "protocol/wd_postgres.hpp"
#include "utils/wd_string.hpp"

// Keeps a fixed table of escaped parameter values, indexed like the names here, beside a list of
// other startup variables. Values enter through the update functions, which escape them once;
// copies between caches and the serialised form carry the escaped text on unchanged. Comparing a
// frontend's cache with a backend's fills a diff with the frontend values that the backend does
// not match. The diff covers the first WD_VARCACHE_SYNC_SIZE slots, so the order of the names
// decides which parameters are synchronised.
static const char *const g_names[WD_VARCACHE_SIZE] = {
    "application_name",
    "client_encoding",
    "scram_iterations",
    "DateStyle",
    "default_transaction_read_only",
    "session_authorization",
    "standard_conforming_strings",
    "IntervalStyle",
    "TimeZone",
    "temp_table_max_size",
    "integer_datetimes",
    "crv_build",
    "server_version",
    "server_encoding",
    "crv_edition",
    "crv_version",
    "is_superuser",
};

static std::atomic<bool> g_protect_startup_params{false};

const char *wd_varcache_name(size_t index) {
    wd_assert(index < WD_VARCACHE_SIZE);
    return g_names[index];
}

void wd_varcache_set_protect_startup_params(bool on) { g_protect_startup_params.store(on); }

bool wd_varcache_protect_startup_params() { return g_protect_startup_params.load(); }

// Subscriber of wendrel.protect_startup_params.
static void internal__protect_startup_params_changed(wd_guc *mirror, void *) {
    wd_varcache_set_protect_startup_params(wd_guc_get_b(mirror));
}

// Outside init stage 2 nothing is subscribed and the call still succeeds, so the flag keeps its
// present value. wd_varcache_unfollow_settings tests the same stage and passes the same callback
// and argument, so that the two calls match.
bool wd_varcache_follow_settings() {
    // The mirror exists only in the pooler worker (not in the unit tests).
    return wd_guc_init_stage() != 2 ||
           wd_guc_changed_subscribe(wd_gucs.protect_startup_params, nullptr,
                                    internal__protect_startup_params_changed, true);
}

void wd_varcache_unfollow_settings() {
    if (wd_guc_init_stage() == 2)
        wd_guc_changed_unsubscribe(wd_gucs.protect_startup_params, nullptr,
                                   internal__protect_startup_params_changed);
}

// The slot of a parameter name (ASCII case ignored), or -1.
static int internal__slot(const char *name) {
    for (size_t i = 0; i < WD_VARCACHE_SIZE; ++i)
        if (strcasecmp(name, g_names[i]) == 0)
            return (int)i;
    return -1;
}

// Counts first and allocates once: "it's" has 4 characters, counts as 5 and takes 6 bytes with the
// NUL. Text that is already escaped would be doubled again, so pass the raw value.
char *wd_varcache_strdup_escaped(const char *text) {
    size_t n = 0;
    for (const char *p = text; *p; ++p)
        n += *p == '\'' ? 2 : 1;
    auto *copy = static_cast<char *>(wd_malloc(n + 1));
    if (!copy)
        return NULL;
    char *o = copy;
    for (const char *p = text; *p; ++p) {
        *o++ = *p;
        if (*p == '\'')
            *o++ = '\'';
    }
    *o = '\0';
    return copy;
}

wd_varcache *wd_varcache_new() {
    return static_cast<wd_varcache *>(wd_calloc(sizeof(wd_varcache)));
}

// For memory that holds no live cache: strings of one in use would be lost without being freed, so
// it needs wd_varcache_deinit first.
void wd_varcache_init(wd_varcache *cache) {
    wd_assert(cache != NULL);
    memset(cache, 0, sizeof *cache);
}

void wd_varcache_deinit(wd_varcache *cache) {
    wd_assert(cache != NULL);
    for (char *&value : cache->values) {
        wd_free(value);
        value = NULL;
    }
    wd_variables_clear(&cache->uniq);
}

void wd_varcache_delete(wd_varcache *cache) {
    if (!cache)
        return;
    wd_varcache_deinit(cache);
    wd_free(cache);
}

// The pointer belongs to the cache and lasts until the slot is next changed or freed; the text has
// its quotes doubled. NULL means unset.
const char *wd_varcache_get(const wd_varcache *cache, size_t index) {
    wd_assert(cache != NULL && index < WD_VARCACHE_SIZE);
    return cache->values[index];
}

bool wd_varcache_forget(wd_varcache *cache, size_t index) {
    wd_assert(cache != NULL && index < WD_VARCACHE_SIZE);
    wd_free(cache->values[index]);
    cache->values[index] = NULL;
    return true;
}

// Stores an escaped copy of value in the slot; false when it cannot be made.
static bool internal__set_slot(wd_varcache *cache, int slot, const char *value, const char *who) {
    // The copy is made before the old string goes, so a failed allocation leaves the slot as it
    // was.
    char *copy = wd_varcache_strdup_escaped(value);
    if (!copy) {
        wd_log_error("%s: failed to strdup param", who);
        return false;
    }
    wd_free(cache->values[slot]);
    cache->values[slot] = copy;
    return true;
}

// An unknown name is logged and dropped with true, so false means that the copy could not be
// allocated. wd_varcache_update_from_startup keeps such names instead.
bool wd_varcache_update(wd_varcache *cache, const char *name, const char *value) {
    wd_assert(cache != NULL && name != NULL && value != NULL);
    int slot = internal__slot(name);
    if (slot < 0) {
        wd_log_info("Param dropped: {%s: %s}", name, value);
        return true;
    }
    return internal__set_slot(cache, slot, value, "wd_varcache_update");
}

bool wd_varcache_update_from_startup(wd_varcache *cache, const char *name, const char *value) {
    wd_assert(cache != NULL && name != NULL && value != NULL);
    int slot = internal__slot(name);
    if (slot >= 0)
        return internal__set_slot(cache, slot, value, "wd_varcache_update_from_startup");
    // Any other parameter goes with the session's pool key into the startup
    // packet of each server session the client uses: dropping it would
    // silently lose what the client asked for (statement_timeout, a
    // search_path).
    if (!wd_varcache_push_uniq_var(cache, name, value)) {
        wd_log_error("Failed to save non-cachable param from startup: {%s: %s}", name, value);
        return false;
    }
    return true;
}

bool wd_varcache_push_uniq_var(wd_varcache *cache, const char *key, const char *value) {
    wd_assert(cache != NULL);
    wd_variable *variable = wd_variable_create(key, value);
    if (!variable) {
        wd_log_error("%s: couldn't create variable", "wd_varcache_push_uniq_var");
        return false;
    }
    // The list takes over variable on success; after a failed push it still belongs to this
    // function and is destroyed here.
    if (!wd_variables_push(&cache->uniq, variable)) {
        wd_variable_destroy(variable);
        return false;
    }
    wd_log_debug("Protected: %s : %s", key, value);
    return true;
}

// A copy of src's slot into dest's (unset stays unset).
static bool internal__copy_slot(wd_varcache *dest, const wd_varcache *src, size_t i) {
    char *copy = NULL;
    // Uses wd_strdup rather than the escaping copy, because the stored text already has its quotes
    // doubled. An unset source leaves copy NULL, which clears the destination.
    if (src->values[i] && !(copy = wd_strdup(src->values[i])))
        return false;
    wd_free(dest->values[i]);
    dest->values[i] = copy;
    return true;
}

// A failure part way leaves dest with some slots from src and the rest as before, so its contents
// are a mixture after false.
bool wd_varcache_deep_copy(wd_varcache *dest, const wd_varcache *src) {
    wd_assert(dest != NULL && src != NULL);
    if (dest == src)
        return true;
    for (size_t i = 0; i < WD_VARCACHE_SIZE; ++i) {
        if (!internal__copy_slot(dest, src, i)) {
            wd_log_error("%s: failed to copy varcache var", "wd_varcache_deep_copy");
            return false;
        }
    }
    if (!wd_variables_deep_copy(&dest->uniq, &src->uniq)) {
        wd_log_error("%s: failed to copy uniq variables", "wd_varcache_deep_copy");
        return false;
    }
    return true;
}

// A value already in cache wins and src fills just the gaps. Slots filled before a failed copy
// stay filled, and uniq is left alone.
bool wd_varcache_fill_missing(wd_varcache *cache, const wd_varcache *src) {
    wd_assert(cache != NULL && src != NULL);
    for (size_t i = 0; i < WD_VARCACHE_SIZE; ++i)
        if (!cache->values[i] && src->values[i] && !internal__copy_slot(cache, src, i))
            return false;
    return true;
}

bool wd_varcache_take_slot(wd_varcache *cache, const wd_varcache *src, size_t index) {
    wd_assert(cache != NULL && src != NULL && index < WD_VARCACHE_SIZE);
    return internal__copy_slot(cache, src, index);
}

bool wd_varcache_is_empty(const wd_varcache *cache) {
    wd_assert(cache != NULL);
    for (const char *value : cache->values)
        if (value)
            return false;
    return true;
}

// Two unset values match, and an unset one differs from an empty string. The tests before strcmp
// keep NULL away from it.
static bool internal__same(const char *a, const char *b) {
    return a == b || (a && b && strcmp(a, b) == 0);
}

// The 7 slots outside the synchronised range count here as well, so two caches can differ although
// wd_varcache_get_diff_for_backend finds nothing to set.
bool wd_varcache_is_equal(const wd_varcache *l, const wd_varcache *r) {
    wd_assert(l != NULL && r != NULL);
    for (size_t i = 0; i < WD_VARCACHE_SIZE; ++i)
        if (!internal__same(l->values[i], r->values[i]))
            return false;
    return wd_variables_cmp(&l->uniq, &r->uniq);
}

static bool internal__append_text(wd_buffer *buffer, const char *text) {
    return wd_buffer_append(buffer, wd_memref_make(text, strlen(text) + 1));
}

// Layout: for each slot in order one byte 0 or 1, the 1 followed by the text and its NUL; then key
// and value texts in turn, NUL-terminated, up to the end. With just slot 0 set to "ab" that is 01
// 61 62 00 and sixteen 00 bytes. Slot names and counts are not written, so both sides must agree
// on the number and order of the slots.
bool wd_varcache_serialize(const wd_varcache *cache, wd_buffer *buffer) {
    wd_assert(cache != NULL && buffer != NULL);
    for (const char *value : cache->values) {
        char present = value ? 1 : 0;
        if (!wd_buffer_append(buffer, wd_memref_make(&present, 1)))
            return false;
        if (value && !internal__append_text(buffer, value))
            return false;
    }
    for (size_t i = 0; i < wd_variables_count(&cache->uniq); ++i) {
        const wd_variable *v = wd_variables_at(&cache->uniq, i);
        if (!internal__append_text(buffer, v->key) || !internal__append_text(buffer, v->value))
            return false;
    }
    return true;
}

// The text from *p up to the next NUL within end, and *p moved past the NUL;
// NULL when there is no NUL.
static const char *internal__take_text(const char **p, const char *end) {
    const char *nul = static_cast<const char *>(memchr(*p, '\0', (size_t)(end - *p)));
    if (!nul)
        return NULL;
    const char *text = *p;
    *p = nul + 1;
    return text;
}

// Reads the layout of wd_varcache_serialize; the texts are already escaped, so slots take plain
// copies. Input that ends before the last slot's flag, inside a text or after a key without a
// value gives false, and what was read until then stays in the cache.
bool wd_varcache_deserialize(wd_varcache *cache, const wd_buffer *buffer) {
    wd_assert(cache != NULL && buffer != NULL);
    const char *p = buffer->ptr;
    const char *end = p + buffer->size;
    for (char *&value : cache->values) {
        wd_free(value);
        value = NULL;
        if (p == end)
            return false;
        if (*p++ == 0)
            continue;
        const char *text = p == end ? NULL : internal__take_text(&p, end);
        if (!text || !(value = wd_strdup(text)))
            return false;
    }
    while (p < end) {
        const char *key = internal__take_text(&p, end);
        if (!key || p == end)
            return false;
        const char *value = internal__take_text(&p, end);
        if (!value || !wd_varcache_push_uniq_var(cache, key, value))
            return false;
    }
    return true;
}

void wd_varcache_diff_for_backend_init(wd_varcache_diff_for_backend *diff) {
    wd_assert(diff != NULL);
    memset(diff, 0, sizeof *diff);
}

void wd_varcache_diff_for_backend_deinit(wd_varcache_diff_for_backend *diff) {
    wd_assert(diff != NULL);
    for (char *&value : diff->values) {
        wd_free(value);
        value = NULL;
    }
    diff->count = 0;
}

const char *wd_varcache_diff_for_backend_get_var(const wd_varcache_diff_for_backend *diff,
                                                 size_t index) {
    wd_assert(diff != NULL && index < WD_VARCACHE_SYNC_SIZE);
    return diff->values[index];
}

// diff must have been initialised, as its old values are freed first; this also lets one diff
// serve repeated calls.
bool wd_varcache_get_diff_for_backend(const wd_varcache *frontend, const wd_varcache *backend,
                                      wd_varcache_diff_for_backend *diff) {
    wd_assert(frontend != NULL && backend != NULL && diff != NULL);
    diff->count = 0;
    for (size_t i = 0; i < WD_VARCACHE_SYNC_SIZE; ++i) {
        wd_free(diff->values[i]);
        diff->values[i] = NULL;
        const char *want = frontend->values[i];
        // A slot the frontend leaves unset is skipped, so the backend keeps its value. The
        // comparison is by exact text: frontend "UTC" against backend "GMT" adds one entry, "UTC".
        if (!want || internal__same(want, backend->values[i]))
            continue;
        if (!(diff->values[i] = wd_strdup(want)))
            return false;
        ++diff->count;
    }
    return true;
}
