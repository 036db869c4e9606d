// The session-parameter cache: for one client or one server session, the
// values of the parameters the pooler keeps in step, plus the startup
// variables it passes through unchanged.  The difference between a
// frontend's and a backend's cache becomes one Query of SET statements.
//
// This folder also holds the parser of the "options" startup parameter; the
// startup variables (wd_variables) live in protocol/, with the startup packet
// that carries them.  Local frontends, backends and the pool buckets each
// keep a cache; before each request a backend brings its server session's
// parameters to its frontend's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "collections/wd_buffer.hpp"
#include "protocol/wd_variables.hpp"

struct wd_postgres_packet;

constexpr size_t WD_VARCACHE_SIZE = 17;
// Slots 0 .. WD_VARCACHE_SYNC_SIZE - 1 are brought in step by SET.
constexpr size_t WD_VARCACHE_SYNC_SIZE = 10;

// Stored values are escaped: every single quote doubled.  All zero is a
// valid empty cache.
struct wd_varcache {
    char *values[WD_VARCACHE_SIZE];
    wd_variables uniq;
};

struct wd_varcache_diff_for_backend {
    char *values[WD_VARCACHE_SYNC_SIZE];
    uint64_t count;
};

// The parameter name of a slot, as SET writes it.
const char *wd_varcache_name(size_t index);

// A pooler-allocated copy with every single quote doubled (the stored form).
char *wd_varcache_strdup_escaped(const char *text);
// Appends the value a stored text stands for: a doubled quote is one quote.
bool wd_varcache_append_raw(wd_buffer *buffer, const char *stored);

// The value of wendrel.protect_startup_params (off until the settings mirror
// says otherwise).
void wd_varcache_set_protect_startup_params(bool on);
bool wd_varcache_protect_startup_params();
// Keeps that value in step with the settings mirror once it is synchronised
// (the value is taken at once); false when the subscription fails.
bool wd_varcache_follow_settings();
void wd_varcache_unfollow_settings();

wd_varcache *wd_varcache_new();
void wd_varcache_delete(wd_varcache *cache);
void wd_varcache_init(wd_varcache *cache);
void wd_varcache_deinit(wd_varcache *cache);
const char *wd_varcache_get(const wd_varcache *cache, size_t index);
// Leaves the slot without a value; true (a helper of a chain of steps).
bool wd_varcache_forget(wd_varcache *cache, size_t index);
bool wd_varcache_update(wd_varcache *cache, const char *name, const char *value);
bool wd_varcache_update_from_startup(wd_varcache *cache, const char *name, const char *value);
bool wd_varcache_push_uniq_var(wd_varcache *cache, const char *key, const char *value);
bool wd_varcache_process_options(wd_varcache *cache, const char *options);
bool wd_varcache_deep_copy(wd_varcache *dest, const wd_varcache *src);
bool wd_varcache_fill_missing(wd_varcache *cache, const wd_varcache *src);
// The slot takes src's value (unset stays unset).
bool wd_varcache_take_slot(wd_varcache *cache, const wd_varcache *src, size_t index);
bool wd_varcache_is_empty(const wd_varcache *cache);
bool wd_varcache_is_equal(const wd_varcache *l, const wd_varcache *r);
bool wd_varcache_serialize(const wd_varcache *cache, wd_buffer *buffer);
bool wd_varcache_deserialize(wd_varcache *cache, const wd_buffer *buffer);

void wd_varcache_diff_for_backend_init(wd_varcache_diff_for_backend *diff);
void wd_varcache_diff_for_backend_deinit(wd_varcache_diff_for_backend *diff);
const char *wd_varcache_diff_for_backend_get_var(const wd_varcache_diff_for_backend *diff,
                                                 size_t index);
bool wd_varcache_get_diff_for_backend(const wd_varcache *frontend, const wd_varcache *backend,
                                      wd_varcache_diff_for_backend *diff);
// Appends the Query of SET statements to the message's buffer.
bool wd_varcache_form_packet_from_diff(const wd_varcache_diff_for_backend *diff,
                                       wd_postgres_packet *packet);
// The same Query with the statements of `prefix` (each ending in ';') first.
bool wd_varcache_form_packet(const wd_varcache_diff_for_backend *diff, const char *prefix,
                             wd_postgres_packet *packet);

// The statement that makes a client's start-up values the server session's
// own defaults (what RESET brings back), as a login's startup packet does:
// SET wendrel.client_default = 'name=value', ... names them all; a slot not
// named gets the session's own default back (TO DEFAULT: every slot).
constexpr const char *WD_VARCACHE_CLIENT_DEFAULT = "wendrel.client_default";
// Appends that statement for the synchronised slots `client` holds
// (session_authorization aside, which the server keeps as the login role;
// NULL: none).  False when out of memory.
bool wd_varcache_append_client_defaults(wd_buffer *out, const wd_varcache *client);
