// The settings mirror: records, getters, subscriptions, the assign hooks'
// work and the one synchronisation in the pooler worker.
#include "guc/wd_guc.hpp"

#include <math.h>
#include <new>
#include <string.h>

#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_string.hpp"

namespace {

// Keeps 44 settings in a fixed array of records, each with a typed mirror that the getters read
// and a pointer to the server's own variable. wd_guc_define_all builds the records from a table
// and links them in order (stage 1), then wd_guc_sync_from_host copies the server's variables into
// the mirrors (stage 2). From then on the assign functions store changed values and run the
// setting's subscribers. The stage decides whether a string is borrowed or an owned copy, whether
// value_lock is taken and whether subscribers run, so the calls must come in this order.
struct internal__setting_def {
    const char *name;
    wd_guc_type type;
    int context;
    bool b;
    int i;
    double d;
    const char *s;
    double min;
    double max;
    const char *description;
};

// Upper bound for the local pool limits and the CacheDB connections to PostgreSQL; the remote pool
// limits have their own, larger bound in the table.
constexpr int k_max_backends = 262143;

constexpr wd_guc_type B = WD_GUC_VALUE_TYPE_BOOL, I = WD_GUC_VALUE_TYPE_INT,
                      D = WD_GUC_VALUE_TYPE_DOUBLE, S = WD_GUC_VALUE_TYPE_STRING;
constexpr int NONE = WD_GUC_CONTEXT_NONE, INTERNAL = WD_GUC_CONTEXT_INTERNAL,
              POSTMASTER = WD_GUC_CONTEXT_POSTMASTER, RELOAD = WD_GUC_CONTEXT_RELOAD;

// The version setting's default is formatted at definition.
char g_version_text[32];

// Row n fills g_records[n], so the rows must stand in the order of the members of wd_guc_handles:
// row 3 is wendrel.port, and wd_gucs.port is &g_records[3]. A new setting goes to the same place
// in both lists and raises WD_GUC_COUNT; too few rows would still compile and leave zeroed entries
// at the end. Of the four default columns the one matching the type counts: wendrel.port is of
// type I, so its default is the 4545 in the int column.
const internal__setting_def k_setting_defs[WD_GUC_COUNT] = {
    {"wendrel.enabled", B, RELOAD, true, 0, 0, nullptr, 0, 0,
     "Enable or disable Wendrel extension on/off"},
    {"wendrel.version", S, INTERNAL, false, 0, 0, g_version_text, 0, 0, "Wendrel version"},
    {"wendrel.address", S, POSTMASTER, false, 0, 0, "0.0.0.0", 0, 0,
     "Address for Wendrel incoming connections"},
    {"wendrel.port", I, POSTMASTER, false, 4545, 0, nullptr, 0, 65535,
     "Port for Wendrel (P2L) incoming connections"},
    {"wendrel.p2f_port", I, POSTMASTER, false, 4547, 0, nullptr, 0, 65535,
     "Port for Wendrel (P2F) incoming connections"},
    {"wendrel.load_balancer_algorithm", S, RELOAD, false, 0, 0, "round-robin", 0, 0,
     "Default load balancer balancing algorithm for new sessions (default: 'round-robin')"},
    {"wendrel.services_port", I, NONE, false, 4549, 0, nullptr, 0, 65535,
     "Port for Wendrel services incoming connections"},
    {"wendrel.services_enabled", B, NONE, false, 0, 0, nullptr, 0, 0,
     "Enable or disable listening on Wendrel service port"},
    {"wendrel.services_debug_enabled", B, NONE, false, 0, 0, nullptr, 0, 0,
     "Enable or disable Wendrel debug service"},
    {"wendrel.services_metrics_enabled", B, NONE, false, 0, 0, nullptr, 0, 0,
     "Enable or disable Wendrel metrics service"},
    {"wendrel.ssl_enabled", B, POSTMASTER, false, 0, 0, nullptr, 0, 0,
     "Enabled or disable TLS/SSL for Wendrel incomming connections"},
    {"wendrel.ssl_key", S, POSTMASTER, false, 0, 0, nullptr, 0, 0, "Path to TLS/SSL key file"},
    {"wendrel.ssl_cert", S, POSTMASTER, false, 0, 0, nullptr, 0, 0,
     "Path to TLS/SSL certificate file"},
    {"wendrel.ssl_trusted_certs_dir", S, POSTMASTER, false, 0, 0, "/etc/ssl/certs", 0, 0,
     "Path to trusted TLS/SSL certificates directory"},
    {"wendrel.workers", I, POSTMASTER, false, 4, 0, nullptr, 1, 1024,
     "Number of Wendrel worker threads"},
    {"wendrel.p2p_ssl_enabled", B, POSTMASTER, false, 0, 0, nullptr, 0, 0,
     "Enable or disable TLS/SSL for Wendrel to Wendrel connections"},
    {"wendrel.p2p_auth_methods", S, POSTMASTER, false, 0, 0, "trust", 0, 0,
     "Wendrel to Wendrel connections authentication methods"},
    {"wendrel.p2p_token_file", S, POSTMASTER, false, 0, 0, nullptr, 0, 0,
     "File holding the secret token Wendrel nodes prove to one another (mode 0600)"},
    {"wendrel.p2p_allow_trust", B, POSTMASTER, false, 0, 0, nullptr, 0, 0,
     "Allow trust authentication between Wendrel nodes in guc and keel mode"},
    {"wendrel.p2p_peer_lost_timeout", D, POSTMASTER, false, 0, 30.0, nullptr, 1, 3600,
     "Seconds after which the sessions of a lost Wendrel peer are ended"},
    {"wendrel.backend_pool_local_total_limit", I, POSTMASTER, false, 100, 0, nullptr, 1,
     k_max_backends, "Maximum number of local backends in pool"},
    {"wendrel.backend_pool_local_bucket_limit", I, POSTMASTER, false, 100, 0, nullptr, 1,
     k_max_backends, "Maximum number of local backends in pool's bucket (per user+database)"},
    {"wendrel.backend_pool_local_overdue_interval", D, POSTMASTER, false, 0, 10.0, nullptr, 0,
     86400, "Time interval in seconds after which idle local backends will be purged"},
    // A server holds as many sessions from each peer as its remote pool
    // allows: the order of max_connections, not more than a server can carry.
    {"wendrel.backend_pool_remote_total_limit", I, POSTMASTER, false, 100, 0, nullptr, 1,
     2147483647, "Maximum number of remote backends in pool"},
    {"wendrel.backend_pool_remote_bucket_limit", I, POSTMASTER, false, 100, 0, nullptr, 1,
     2147483647, "Maximum number of remote backends in pool's bucket (per user+database)"},
    {"wendrel.backend_pool_remote_overdue_interval", D, POSTMASTER, false, 0, 60.0, nullptr, 0,
     86400, "Time interval in seconds after which idle remote backends will be purged"},
    {"wendrel.cluster_mode", S, POSTMASTER, false, 0, 0, "standalone", 0, 0,
     "Wendrel cluster mode"},
    {"wendrel.cluster_config", S, RELOAD, false, 0, 0, nullptr, 0, 0,
     "Wendrel cluster configuration for 'guc' cluster mode"},
    {"wendrel.cluster_node_id", I, POSTMASTER, false, 0, 0, nullptr, 0, 255,
     "Unique id of the current node for 'guc' cluster mode"},
    {"wendrel.log_level", S, RELOAD, false, 0, 0, "info", 0, 0, "Wendrel logging level"},
    {"wendrel.cachedb_enabled", B, NONE, false, 0, 0, nullptr, 0, 0,
     "Enable or disable Wendrel CacheDB"},
    {"wendrel.cachedb_port", I, NONE, false, 4550, 0, nullptr, 0, 65535,
     "Port for Wendrel CacheDB incoming connections"},
    // The port has no authentication: by default only this machine reaches it.
    {"wendrel.cachedb_address", S, NONE, false, 0, 0, "127.0.0.1", 0, 0,
     "Address for Wendrel CacheDB incoming connections"},
    {"wendrel.cachedb_username", S, NONE, false, 0, 0, "cachedb_username", 0, 0,
     "Username to connect to PostgreSQL from CacheDB"},
    {"wendrel.cachedb_dbname", S, NONE, false, 0, 0, "cachedb_dbname", 0, 0,
     "Database to connect to PostgreSQL from CacheDB"},
    {"wendrel.cachedb_connections_to_pg", I, NONE, false, 2, 0, nullptr, 1, k_max_backends,
     "Number of connections to PostgreSQL the CacheDB uses"},
    {"wendrel.cachedb_memory_limit", I, NONE, false, 10, 0, nullptr, 1, 1048576,
     "Maximum memory used by CacheDB for caching data (in MB)"},
    // Each client costs two coroutine stacks and a descriptor: the bound
    // keeps a flood of them from exhausting what the pooler's own ports need.
    {"wendrel.cachedb_max_clients", I, NONE, false, 1000, 0, nullptr, 1, 100000,
     "Maximum number of CacheDB client connections"},
    {"wendrel.cachedb_max_request_size", I, NONE, false, 16777216, 0, nullptr, 32, 268435456,
     "Maximum size of one CacheDB request (in bytes)"},
    {"wendrel.cachedb_lock_timeout", I, NONE, false, 1000, 0, nullptr, 0, 2147483647,
     "Longest wait of a CacheDB statement for a lock (in ms, 0: no limit)"},
    {"wendrel.cachedb_statement_timeout", I, NONE, false, 5000, 0, nullptr, 0, 2147483647,
     "Longest run of a CacheDB statement (in ms, 0: no limit)"},
    {"wendrel.debug_log_path", S, POSTMASTER, false, 0, 0, nullptr, 0, 0,
     "Path to debug log (use only for troubleshooting)"},
    {"wendrel.debug_startup_delay", I, POSTMASTER, false, 0, 0, nullptr, 0, 86400,
     "Wendrel startup delay (use only for troubleshooting)"},
    {"wendrel.protect_startup_params", B, POSTMASTER, false, 0, 0, nullptr, 0, 0,
     "Forward params from startup packet to PostgreSQL"},
};

constexpr int k_version_major = 17, k_version_minor = 5, k_version_build = 1;

// Static storage gives each record one address for the life of the process, so handles can be kept
// and compared freely. Before wd_guc_define_all the records are zeroed and have no name.
wd_guc g_records[WD_GUC_COUNT];
// The server's side of each setting. Every array has a slot per setting, but host_variable points
// into the one that matches the type; slot 3 is used in g_host_i and idle in the other three.
bool g_host_b[WD_GUC_COUNT];
int g_host_i[WD_GUC_COUNT];
double g_host_d[WD_GUC_COUNT];
// These strings are not owned here: the code copies them and does not free them.
char *g_host_s[WD_GUC_COUNT];
wd_guc *g_first = nullptr;
// A plain int read without a lock by the string getters, so it has to reach 2 before other threads
// start reading.
int g_init_stage = 0;
// Stays true through wd_guc_reset_for_tests, because initialising a pthread lock a second time is
// undefined.
bool g_locks_made = false;

// Each record has room for all four value types, so a getter of the wrong type would quietly read
// a member that does not belong to the setting; this check catches it.
void internal__check(wd_guc *handle, wd_guc_type type) {
    wd_assert(handle != NULL);
    wd_assert(handle->type == type);
}

// Runs the callbacks in the order of subscription, on the thread that made the change. The lock is
// held throughout and is not recursive: a callback must not subscribe to or unsubscribe from the
// same setting.
void internal__notify(wd_guc *mirror) {
    pthread_mutex_lock(&mirror->subscriber_lock);
    for (wd_guc_subscription *s = mirror->subscriptions; s; s = s->next)
        s->callback(mirror, s->subscriber);
    pthread_mutex_unlock(&mirror->subscriber_lock);
}

// Passing a null pointer to a %s format is undefined, and string settings may have no value.
const char *internal__text(const char *value) { return value ? value : "(null)"; }

}  // namespace

// Filled by position, so member k gets g_records[k]; workers, for example, is the fifteenth member
// and gets &g_records[14].
const wd_guc_handles wd_gucs = {
    &g_records[0],  &g_records[1],  &g_records[2],  &g_records[3],  &g_records[4],  &g_records[5],
    &g_records[6],  &g_records[7],  &g_records[8],  &g_records[9],  &g_records[10], &g_records[11],
    &g_records[12], &g_records[13], &g_records[14], &g_records[15], &g_records[16], &g_records[17],
    &g_records[18], &g_records[19], &g_records[20], &g_records[21], &g_records[22], &g_records[23],
    &g_records[24], &g_records[25], &g_records[26], &g_records[27], &g_records[28], &g_records[29],
    &g_records[30], &g_records[31], &g_records[32], &g_records[33], &g_records[34], &g_records[35],
    &g_records[36], &g_records[37], &g_records[38], &g_records[39], &g_records[40], &g_records[41],
    &g_records[42], &g_records[43],
};
// Catches a member added to or removed from the struct without a change of WD_GUC_COUNT. It
// compares sizes, so two members in swapped order go unnoticed.
static_assert(sizeof(wd_guc_handles) == WD_GUC_COUNT * sizeof(wd_guc *));

wd_guc *wd_guc_at(int index) {
    wd_assert(index >= 0 && index < WD_GUC_COUNT);
    return &g_records[index];
}

// Head of the list in definition order; null until wd_guc_define_all has run and again after a
// reset.
wd_guc *wd_guc_first() { return g_first; }

int wd_guc_init_stage() { return g_init_stage; }

// Fills every record from its table row, then hands it to `define` unless its context is NONE or
// `define` is null. Subscriptions are dropped without being freed, so a second run needs
// wd_guc_reset_for_tests before it.
void wd_guc_define_all(void (*define)(wd_guc *mirror)) {
    // Must come before the loop: the table row of wendrel.version holds a pointer to this buffer,
    // and its text is logged and registered below.
    wd_format_version(g_version_text, sizeof g_version_text, k_version_major, k_version_minor,
                      k_version_build);
    // Points at the link to fill next, first g_first and then the `next` of the last record, so
    // the first record needs no special case.
    wd_guc **tail = &g_first;
    for (int n = 0; n < WD_GUC_COUNT; ++n) {
        const internal__setting_def &def = k_setting_defs[n];
        wd_guc *g = &g_records[n];
        g->name = def.name;
        g->description = def.description;
        g->context = def.context;
        g->type = def.type;
        g->min = def.min;
        g->max = def.max;
        // Still 0 here on a first run; the global stage moves to 1 after the last record.
        g->stage = g_init_stage;
        g->subscriptions = nullptr;
        g->next = nullptr;
        if (!g_locks_made) {
            pthread_rwlock_init(&g->value_lock, NULL);
            pthread_mutex_init(&g->subscriber_lock, NULL);
        }
        switch (def.type) {
        case WD_GUC_VALUE_TYPE_BOOL:
            g->host_variable = &g_host_b[n];
            g->boot.b = def.b;
            g->b = def.b;
            if (g->context != NONE)
                wd_log_info("[guc:%i] parameter '%s' has initialized, value '%s'", g->stage,
                            g->name, def.b ? "true" : "false");
            break;
        case WD_GUC_VALUE_TYPE_INT:
            g->host_variable = &g_host_i[n];
            g->boot.i = def.i;
            g->i = def.i;
            if (g->context != NONE)
                wd_log_info("[guc:%i] parameter '%s' has initialized, value '%i'", g->stage,
                            g->name, def.i);
            break;
        case WD_GUC_VALUE_TYPE_DOUBLE:
            g->host_variable = &g_host_d[n];
            g->boot.d = def.d;
            g->d = def.d;
            if (g->context != NONE)
                wd_log_info("[guc:%i] parameter '%s' has initialized, value '%lf'", g->stage,
                            g->name, def.d);
            break;
        case WD_GUC_VALUE_TYPE_STRING:
            g->host_variable = &g_host_s[n];
            g->boot.s = def.s;
            // Borrowed from the table, so it must not be written to or freed. A record stage below
            // 2 marks it as such.
            g->s = const_cast<char *>(def.s);
            if (g->context != NONE)
                wd_log_info("[guc:%i] parameter '%s' has initialized, value '%s'", g->stage,
                            g->name, internal__text(def.s));
            break;
        }
        // The record is complete by now, since registering a setting can run its assign hook at
        // once. The hook then compares with the default mirrored above, and an equal value passes
        // without a log line.
        if (g->context != NONE && define)
            define(g);
        *tail = g;
        tail = &g->next;
    }
    g_locks_made = true;
    g_init_stage = 1;
}

// Has to run before wd_guc_define_all is repeated, which would overwrite the pointers freed here.
// The defaults come back with that next run.
void wd_guc_reset_for_tests() {
    for (int n = 0; n < WD_GUC_COUNT; ++n) {
        wd_guc *g = &g_records[n];
        while (g->subscriptions) {
            wd_guc_subscription *s = g->subscriptions;
            g->subscriptions = s->next;
            wd_free(s);
        }
        // A string is an owned copy only from stage 2 on; before that it points to a table default
        // or to the text an assign call passed in.
        if (g->type == WD_GUC_VALUE_TYPE_STRING && g->stage == 2)
            wd_free(g->s);
        g->s = nullptr;
        g_host_b[n] = false;
        g_host_i[n] = 0;
        g_host_d[n] = 0;
        g_host_s[n] = nullptr;
    }
    g_first = nullptr;
    g_init_stage = 0;
}

// The relaxed load gives a whole value, old or new, but no ordering towards other data: a reader
// must not conclude from a new setting that other memory written before it is visible.
bool wd_guc_get_b(wd_guc *handle) {
    internal__check(handle, WD_GUC_VALUE_TYPE_BOOL);
    return handle->b.load(std::memory_order_relaxed);
}

int wd_guc_get_i(wd_guc *handle) {
    internal__check(handle, WD_GUC_VALUE_TYPE_INT);
    return handle->i.load(std::memory_order_relaxed);
}

double wd_guc_get_d(wd_guc *handle) {
    internal__check(handle, WD_GUC_VALUE_TYPE_DOUBLE);
    return handle->d.load(std::memory_order_relaxed);
}

// Before stage 2 no lock is taken. The stage must not change between this call and its unlock, or
// the unlock would release a lock that was not taken; this holds because the stage reaches 2
// before other pooler threads exist.
void wd_guc_get_s_lock(wd_guc *handle) {
    internal__check(handle, WD_GUC_VALUE_TYPE_STRING);
    if (g_init_stage == 2)
        pthread_rwlock_rdlock(&handle->value_lock);
}

// Takes no lock itself. At stage 2 a change frees the old string, so the pointer must not be used
// after wd_guc_get_s_unlock.
const char *wd_guc_get_s(wd_guc *handle) {
    internal__check(handle, WD_GUC_VALUE_TYPE_STRING);
    return handle->s;
}

void wd_guc_get_s_unlock(wd_guc *handle) {
    internal__check(handle, WD_GUC_VALUE_TYPE_STRING);
    if (g_init_stage == 2)
        pthread_rwlock_unlock(&handle->value_lock);
}

const char *wd_guc_name(wd_guc *handle) {
    wd_assert(handle != NULL);
    return handle->name;
}

wd_guc_type wd_guc_type_of(wd_guc *handle) {
    wd_assert(handle != NULL);
    return handle->type;
}

char *wd_guc_dup_s(wd_guc *handle) {
    wd_guc_get_s_lock(handle);
    const char *value = wd_guc_get_s(handle);
    char *copy = value ? wd_strdup(value) : nullptr;
    wd_guc_get_s_unlock(handle);
    return copy;
}

// A setting without a value equals no text, not even the empty string. `text` itself must not be
// null, as it goes to strcmp.
bool wd_guc_s_equals(wd_guc *handle, const char *text) {
    wd_guc_get_s_lock(handle);
    const char *value = wd_guc_get_s(handle);
    bool equal = value && strcmp(value, text) == 0;
    wd_guc_get_s_unlock(handle);
    return equal;
}

// The pair of subscriber and callback identifies a subscription. Adding the same pair again
// returns true and changes nothing, and the callback is then not run even with call_now. False
// means out of memory.
bool wd_guc_changed_subscribe(wd_guc *handle, void *subscriber, wd_guc_callback callback,
                              bool call_now) {
    wd_assert(handle != NULL && callback != NULL);
    wd_assert(g_init_stage == 2);
    pthread_mutex_lock(&handle->subscriber_lock);
    wd_guc_subscription **tail = &handle->subscriptions;
    // When no match is found, `tail` ends at the last null link, which is where the new entry
    // goes.
    for (; *tail; tail = &(*tail)->next) {
        if ((*tail)->subscriber == subscriber && (*tail)->callback == callback) {
            pthread_mutex_unlock(&handle->subscriber_lock);
            return true;
        }
    }
    auto *entry = static_cast<wd_guc_subscription *>(wd_calloc(sizeof(wd_guc_subscription)));
    if (!entry) {
        pthread_mutex_unlock(&handle->subscriber_lock);
        return false;
    }
    *entry = wd_guc_subscription{subscriber, callback, nullptr};
    *tail = entry;
    // The entry is linked before this call and the lock is still held, so no change is missed: an
    // assign that has stored its value meanwhile waits for the lock and then runs the callback
    // too.
    if (call_now)
        callback(handle, subscriber);
    pthread_mutex_unlock(&handle->subscriber_lock);
    return true;
}

// Waits for callbacks in progress, since they run under the same lock. After the return this pair
// is not called again for this setting, so the subscriber may then be released. An unknown pair is
// ignored.
void wd_guc_changed_unsubscribe(wd_guc *handle, void *subscriber, wd_guc_callback callback) {
    wd_assert(handle != NULL);
    wd_assert(g_init_stage == 2);
    pthread_mutex_lock(&handle->subscriber_lock);
    // Walks the links rather than the entries, so removing the first entry updates `subscriptions`
    // in the same way as any other link.
    for (wd_guc_subscription **at = &handle->subscriptions; *at; at = &(*at)->next) {
        if ((*at)->subscriber == subscriber && (*at)->callback == callback) {
            wd_guc_subscription *entry = *at;
            *at = entry->next;
            wd_free(entry);
            break;
        }
    }
    pthread_mutex_unlock(&handle->subscriber_lock);
}

// An unchanged value ends here without a log line or a callback, so subscribers hear of real
// changes only.
void wd_guc_assign_b(wd_guc *mirror, bool value) {
    if (mirror->b.load() == value)
        return;
    wd_log_info("[guc:%i] parameter '%s' has changed: new value '%s'", g_init_stage, mirror->name,
                value ? "true" : "false");
    // Stored before the callbacks run, so that a subscriber reading the setting through its handle
    // gets the new value.
    mirror->b.store(value);
    mirror->stage = g_init_stage;
    if (g_init_stage == 2)
        internal__notify(mirror);
}

// With wendrel.port at 4545, assigning 4545 does nothing; assigning 6000 logs it, stores it and,
// at stage 2, runs the subscribers.
void wd_guc_assign_i(wd_guc *mirror, int value) {
    if (mirror->i.load() == value)
        return;
    wd_log_info("[guc:%i] parameter '%s' has changed: new value '%i'", g_init_stage, mirror->name,
                value);
    mirror->i.store(value);
    mirror->stage = g_init_stage;
    if (g_init_stage == 2)
        internal__notify(mirror);
}

void wd_guc_assign_d(wd_guc *mirror, double value) {
    double old = mirror->d.load();
    // A NaN is not equal to anything, itself included, so assigning one counts as a change each
    // time.
    if (old == value && !isunordered(old, value))
        return;
    wd_log_info("[guc:%i] parameter '%s' has changed: new value '%lf'", g_init_stage, mirror->name,
                value);
    mirror->d.store(value);
    mirror->stage = g_init_stage;
    if (g_init_stage == 2)
        internal__notify(mirror);
}

// Replaces the string in one of two ways: below stage 2 it keeps the caller's pointer, at stage 2
// it swaps in a copy of its own under the write lock. Assigning the value already held succeeds
// without doing either.
bool wd_guc_assign_s(wd_guc *mirror, const char *value) {
    // Only the system thread writes, so the old value is read without the lock.
    const char *old = mirror->s;
    // The pointer comparison also covers two null values. Null and the empty string count as
    // different.
    if (old == value || (old && value && strcmp(old, value) == 0))
        return true;
    wd_log_info("[guc:%i] parameter '%s' has changed: new value '%s'", g_init_stage, mirror->name,
                internal__text(value));
    if (g_init_stage < 2) {
        // No copy is made, so the caller's string must stay valid until wd_guc_sync_from_host puts
        // an owned copy in its place.
        mirror->s = const_cast<char *>(value);
        mirror->stage = g_init_stage;
        return true;
    }
    char *copy = nullptr;
    // Copied before the lock is taken: a failure leaves the old value untouched, and readers wait
    // for the pointer swap alone, not for the allocation.
    if (value && !(copy = wd_strdup(value))) {
        wd_log_error(
            "[guc:%i] failed to set parameter '%s' value: failed to duplicate string value",
            g_init_stage, mirror->name);
        return false;
    }
    // Waits until every reader has left its lock and unlock bracket; without it the old string
    // could be freed while still in use.
    pthread_rwlock_wrlock(&mirror->value_lock);
    // The record's stage tells whether the old string is an owned copy; a borrowed one must not be
    // freed.
    if (mirror->stage == 2)
        wd_free(mirror->s);
    mirror->s = copy;
    mirror->stage = g_init_stage;
    // Released before the callbacks run, because a subscriber that reads the string takes the read
    // lock and would otherwise block on its own thread.
    pthread_rwlock_unlock(&mirror->value_lock);
    internal__notify(mirror);
    return true;
}

// Runs while there is a single pooler thread, so it writes the strings without value_lock. No
// subscriber is told, and none can exist yet, as subscribing asserts stage 2.
void wd_guc_sync_from_host() {
    for (wd_guc *g = g_first; g; g = g->next) {
        switch (g->type) {
        // The casts rely on host_variable pointing to a variable of the record's type, as
        // wd_guc_define_all sets it up.
        case WD_GUC_VALUE_TYPE_BOOL: g->b.store(*static_cast<bool *>(g->host_variable)); break;
        case WD_GUC_VALUE_TYPE_INT: g->i.store(*static_cast<int *>(g->host_variable)); break;
        case WD_GUC_VALUE_TYPE_DOUBLE: g->d.store(*static_cast<double *>(g->host_variable)); break;
        case WD_GUC_VALUE_TYPE_STRING: {
            const char *host = *static_cast<char **>(g->host_variable);
            char *copy = nullptr;
            // A null string is copied as null; a failed allocation panics, so that it is not
            // mistaken for a setting without a value.
            if (host && !(copy = wd_strdup(host)))
                wd_panic("[guc] failed to copy string guc value: out of memory");
            // The previous pointer is dropped, not freed, because it was borrowed. A second run
            // would lose the owned copies made by the first.
            g->s = copy;
            break;
        }
        default: wd_panic("[guc] unexpected guc value type");
        }
        // From here on the record's string belongs to the mirror, and the next assign frees it.
        g->stage = 2;
    }
    // Set last, once every mirror is filled: it switches on the string locks, the copying in
    // wd_guc_assign_s and the callbacks.
    g_init_stage = 2;
}
