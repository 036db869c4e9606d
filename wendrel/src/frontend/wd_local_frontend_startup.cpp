// Startup packets of a client session, its fake process id and its welcome.
#include "frontend/wd_local_frontend_startup.hpp"

#include <stdio.h>
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "backend/wd_local_backend.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_random.hpp"
#include "utils/wd_string.hpp"

namespace {

// Turns the key and value pairs a client sends on connecting into session state, and builds the
// replies that let the session begin. internal__read_params walks the packet under strict framing
// and hands the pairs to internal__handle_param, which fills the user, the database or the
// client's variable cache. The checks for reserved and fixed parameters inspect that cache, so
// they tell something only once it is filled. Other functions go back to the packet through
// internal__each_param, which is more lenient about how the list ends. No state is kept between
// calls; results land in the caller's strings, lists and buffers.
constexpr size_t k_head = sizeof(wd_postgres_startup_packet_header_t);

void internal__startup_failed() {
    wd_log_error("local frontend: failed to process startup packet");
}

// The copy is made before the old string is freed, so a failed allocation leaves the slot as it
// was. A key sent twice simply replaces the earlier value, and the last one wins.
bool internal__copy(char **slot, const char *value, const char *what) {
    char *copy = wd_strdup(value);
    if (!copy) {
        wd_log_error("local frontend: failed to allocate memory for '%s'", what);
        return false;
    }
    wd_free(*slot);
    *slot = copy;
    return true;
}

// The server's bound of a name (NAMEDATALEN - 1 bytes).
constexpr size_t k_name_bytes = 63;

void internal__cut_name(char *name) {
    // Counts bytes, not characters, and cuts in place: a 70-byte name gets its terminator at index
    // 63 and keeps its first 63 bytes.
    if (strlen(name) > k_name_bytes)
        name[k_name_bytes] = '\0';
}

// The special names are matched first, by exact case, so they do not reach the variable cache as
// settings. Any other key is offered to the cache, and a key it refuses ends the startup.
bool internal__handle_param(const char *key, const char *value, wd_varcache *client, char **user,
                            char **database) {
    if (strcmp(key, "user") == 0)
        return internal__copy(user, value, "db_user");
    if (strcmp(key, "database") == 0)
        return internal__copy(database, value, "db_name");
    if (strcmp(key, "options") == 0) {
        if (wd_varcache_process_options(client, value))
            return true;
        wd_log_error("local frontend: couldn't parse options");
        return false;
    }
    if (strcmp(key, "replication") == 0) {
        if (wd_local_frontend_replication_value(value) == 0)
            return true;  // an ordinary session, said explicitly
        wd_log_error("local frontend: replication is not supported by Wendrel yet");
        return false;
    }
    if (strncmp(key, "_pq_.", 5) == 0)
        return true;  // protocol options: named back in NegotiateProtocolVersion
    if (wd_varcache_update_from_startup(client, key, value))
        return true;
    wd_log_error("local frontend: failed to update varcache from startup");
    return false;
}

// Calls visit(key, value) for each pair of a protocol 3 packet's payload;
// false when the list is cut short.
template <typename Visit>
bool internal__each_param(const wd_postgres_startup_packet *startup, Visit visit) {
    const char *p = wd_buffer_get_data(&startup->buffer) + k_head;
    const char *end = wd_buffer_get_data(&startup->buffer) + wd_buffer_get_size(&startup->buffer);
    while (p < end && *p) {
        const char *key = p;
        // Without a terminator strnlen stops at the end, and the added one puts p past it. A key
        // that ends exactly at the end fails too, since no value follows; a value may end there,
        // because this walk does not insist on the closing empty key. Pairs before the cut have
        // been visited by the time false is returned.
        p += strnlen(p, static_cast<size_t>(end - p)) + 1;
        if (p >= end)
            return false;
        const char *value = p;
        p += strnlen(p, static_cast<size_t>(end - p)) + 1;
        if (p > end)
            return false;
        visit(key, value);
    }
    return true;
}

bool internal__read_params(const char *p, const char *end, wd_varcache *client, char **user,
                           char **database) {
    for (;;) {
        size_t key_length = strnlen(p, static_cast<size_t>(end - p));
        // Reaching the end means no terminator was found, which also catches a list without its
        // closing empty key. For "user\0bob\0\0" the key has length 4, the value starts at offset
        // 5 with length 3, and the empty key at offset 9 ends the loop.
        if (p + key_length == end) {
            wd_log_error("local frontend: failed to read startup packet 'key' field");
            return false;
        }
        if (key_length == 0)
            break;
        const char *key = p;
        p += key_length + 1;
        size_t value_length = strnlen(p, static_cast<size_t>(end - p));
        if (p + value_length == end) {
            wd_log_error("local frontend: failed to read startup packet 'value' field");
            return false;
        }
        if (!internal__handle_param(key, p, client, user, database))
            return false;
        p += value_length + 1;
    }
    // As the server does: an empty user is no user, an empty database is
    // the user's own.
    if (!*user || !**user) {
        wd_log_error("local frontend: no user in a startup packet");
        return false;
    }
    // Done after the loop because the pairs may come in any order, so the user may follow the
    // database.
    if ((!*database || !**database) && !internal__copy(database, *user, "db_name"))
        return false;
    // As the server does, names longer than a name holds are cut to it: the
    // role and database the server logs in, and the pool's key.
    internal__cut_name(*user);
    internal__cut_name(*database);
    return true;
}

}  // namespace

const char *wd_session_mode_name(uint32_t mode) {
    switch (mode) {
    case WD_SESSION_MODE_P2L: return "proxy to leader";
    case WD_SESSION_MODE_P2F: return "proxy to follower";
    case WD_SESSION_MODE_LOCAL: return "local";
    default: return "<unknown>";
    }
}

// On success the caller owns both strings. On failure both are freed and set to null, but settings
// already stored in the cache stay there.
bool wd_local_frontend_read_params(const wd_postgres_startup_packet *startup, wd_varcache *client,
                                   char **user, char **database) {
    *user = nullptr;
    *database = nullptr;
    const char *data = wd_buffer_get_data(&startup->buffer);
    size_t size = wd_buffer_get_size(&startup->buffer);
    // A shorter packet would put the start of the payload beyond its end and make the remaining
    // length wrap around.
    wd_assert(size >= k_head);
    if (internal__read_params(data + k_head, data + size, client, user, database))
        return true;
    wd_free(*user);
    wd_free(*database);
    *user = nullptr;
    *database = nullptr;
    internal__startup_failed();
    return false;
}

// Returns the first offending name, or null if there is none. The pointer belongs to the cache's
// own list, so it must not outlive that entry.
const char *wd_local_frontend_reserved_parameter(const wd_varcache *client) {
    // Passed on, these would choose the server session's role or database
    // (the last "user" of a startup packet wins) instead of a setting.
    static const char *const k_reserved[] = {"user", "database", "options", "replication",
                                             WD_POOLER_SECRET_PARAMETER};
    for (size_t i = 0; i < wd_variables_count(&client->uniq); ++i) {
        const char *key = wd_variables_at(&client->uniq, i)->key;
        if (strncmp(key, "_pq_.", 5) == 0)
            return key;
        for (const char *reserved : k_reserved)
            if (strcmp(key, reserved) == 0)
                return key;
    }
    return nullptr;
}

// Reports only the first such slot that holds a value. When it returns false, the code and message
// are left untouched.
bool wd_local_frontend_fixed_parameter(const wd_varcache *client, int *code, char *message,
                                       size_t size) {
    // Slots past the synchronised ones hold what the server reports only.
    for (size_t slot = WD_VARCACHE_SYNC_SIZE; slot < WD_VARCACHE_SIZE; ++slot) {
        if (wd_varcache_get(client, slot) == nullptr)
            continue;
        const char *name = wd_varcache_name(slot);
        if (strncmp(name, "crv_", 4) == 0) {
            // Names the server does not define.
            *code = WD_POSTGRES_ERRCODE_UNDEFINED_OBJECT;
            snprintf(message, size, "unrecognized configuration parameter \"%s\"", name);
        } else {
            *code = WD_POSTGRES_ERRCODE_CANT_CHANGE_RUNTIME_PARAM;
            snprintf(message, size, "parameter \"%s\" cannot be changed", name);
        }
        return true;
    }
    return false;
}

namespace {

// A variable that could not be added is destroyed here, so the caller has nothing to release on
// failure.
bool internal__push(wd_variables *out, const char *key, const char *value) {
    wd_variable *variable = wd_variable_create(key, value);
    if (variable && wd_variables_push(out, variable))
        return true;
    wd_variable_destroy(variable);
    return false;
}

// Whether the pooler replays the setting itself (a slot of the cache).
bool internal__cached(const char *name) {
    for (size_t slot = 0; slot < WD_VARCACHE_SIZE; ++slot)
        if (strcasecmp(name, wd_varcache_name(slot)) == 0)
            return true;
    return false;
}

// The cached settings of an options string (unescaped).  A string the
// session could not parse has ended it already.
bool internal__push_options(wd_variables *out, const char *options) {
    // A scratch cache does the parsing, so the session's own cache is not touched and settings
    // without a slot are left out of the result.
    wd_varcache parsed;
    wd_varcache_init(&parsed);
    bool ok = true;
    if (wd_varcache_process_options(&parsed, options)) {
        wd_buffer raw = {};
        for (size_t slot = 0; ok && slot < WD_VARCACHE_SIZE; ++slot) {
            const char *stored = wd_varcache_get(&parsed, slot);
            if (!stored)
                continue;
            raw.size = 0;
            // The appended one-byte empty string is the terminator that lets raw.ptr be used as a
            // C string.
            ok = wd_varcache_append_raw(&raw, stored) &&
                 wd_buffer_append(&raw, wd_memref_make("", 1)) &&
                 internal__push(out, wd_varcache_name(slot), raw.ptr);
        }
        wd_buffer_deinit(&raw);
    }
    wd_varcache_deinit(&parsed);
    return ok;
}

// The next white-space separated word of an options string (a backslash
// takes the next character literally), cut to `size`; NULL at the end.
const char *internal__next_word(const char *p, char *word, size_t size) {
    // The cast matters: isspace is undefined for negative char values, which bytes above 127 can
    // be.
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '\0')
        return nullptr;
    size_t length = 0;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) {
        if (*p == '\\' && p[1] != '\0')
            ++p;
        // Surplus characters are dropped but still consumed, so the next call starts at the next
        // word. With size 4, "abcdef x" gives "abc", then "x". The size must be at least 1 for the
        // terminator.
        if (length + 1 < size)
            word[length++] = *p;
        ++p;
    }
    word[length] = '\0';
    return p;
}

}  // namespace

bool wd_local_frontend_startup_settings(const wd_postgres_startup_packet *startup,
                                        wd_variables *out) {
    *out = {};
    // Two passes put the settings from options ahead of those sent as plain keys, whatever their
    // order in the packet. Once a push fails, later visits do nothing and the partial list is
    // cleared.
    bool ok = true;
    (void)internal__each_param(startup, [&](const char *key, const char *value) {
        if (ok && strcmp(key, "options") == 0)
            ok = internal__push_options(out, value);
    });
    (void)internal__each_param(startup, [&](const char *key, const char *value) {
        if (ok && internal__cached(key))
            ok = internal__push(out, key, value);
    });
    if (!ok)
        wd_variables_clear(out);
    return ok;
}

// Anything but these words, in any case, counts as a request for replication: "OFF" gives 0, while
// "database" or an empty string gives 1.
int wd_local_frontend_replication_value(const char *value) {
    static const char *const k_false[] = {"false", "off", "no", "0", "f", "n"};
    for (const char *text : k_false)
        if (strcasecmp(value, text) == 0)
            return 0;
    return 1;
}

bool wd_local_frontend_asks_replication(const wd_postgres_startup_packet *startup) {
    // A repeated key overwrites the answer, so the last one decides.
    bool asks = false;
    (void)internal__each_param(startup, [&](const char *key, const char *value) {
        if (strcmp(key, "replication") == 0)
            asks = wd_local_frontend_replication_value(value) != 0;
    });
    return asks;
}

bool wd_local_frontend_write_negotiation(wd_buffer *out, const wd_postgres_startup_packet *startup,
                                         uint32_t code) {
    // Names are gathered first because their count precedes them in the message.
    wd_buffer names;
    if (!wd_buffer_init(&names, 64))
        return false;
    uint32_t count = 0;
    bool ok = internal__each_param(startup, [&](const char *key, const char *) {
        if (strncmp(key, "_pq_.", 5) == 0 &&
            wd_buffer_append(&names, wd_memref{key, strlen(key) + 1}))
            ++count;
    });
    // The low 16 bits are the minor version: 3.2 is 0x00030002, which leaves 2 and calls for a
    // reply. A plain 3.0 client without protocol options gets nothing written, and the result is
    // still true.
    if (ok && (count > 0 || (code & 0xffffu) > 0)) {
        uint8_t numbers[8];
        wd_postgres_put_u32(numbers, WD_POSTGRES_STARTUP_3_0);  // the newest version served
        wd_postgres_put_u32(numbers + 4, count);
        size_t start = 0;
        ok = wd_postgres_packet_init_write(out, 'v', &start) &&
             wd_buffer_append(out, wd_memref{numbers, 8}) &&
             wd_buffer_append(out, wd_memref{names.ptr, names.size});
        if (ok)
            wd_postgres_packet_finish_write(out, start);
    }
    wd_buffer_deinit(&names);
    return ok;
}

bool wd_local_frontend_cancel_request(const wd_postgres_startup_packet *startup, uint32_t *pid,
                                      uint32_t *key) {
    const char *data = wd_buffer_get_data(&startup->buffer);
    // The packet must hold at least the header, or this unsigned subtraction wraps. Both outputs
    // are written only when all 8 bytes are there; a payload of 6 has a pid but fails for its key.
    size_t payload = wd_buffer_get_size(&startup->buffer) - k_head;
    if (payload < 4) {
        wd_log_error("%s: could not get pid", "internal__cancel_startup");
    } else if (payload < 8) {
        wd_log_error("%s: could not get secret", "internal__cancel_startup");
    } else {
        *pid = wd_postgres_get_u32(data + k_head);
        *key = wd_postgres_get_u32(data + k_head + 4);
        return true;
    }
    internal__startup_failed();
    return false;
}

bool wd_local_frontend_create_fake_pid(uint32_t *pid) {
    // Clearing the top bit keeps the number positive as a signed 32-bit value, and setting bit 30
    // keeps it from being zero: 0x8000002A becomes 0x4000002A. Whether another session has the
    // same number is not checked here.
    uint32_t value = 0;
    if (!wd_strong_random(&value, sizeof value)) {
        wd_log_error("%s: wd_random() failed", "internal__create_fake_pid");
        wd_log_error("local frontend: failed to create a fake pid");
        return false;
    }
    *pid = (value & 0x7fffffffU) | 0x40000000U;
    return true;
}

// ReadyForQuery comes last because the client takes it as the end of startup. On failure the
// buffer may already hold some of the messages.
bool wd_local_frontend_write_welcome(wd_buffer *out, const wd_varcache *client, uint32_t pid,
                                     uint32_t key) {
    wd_buffer raw = {};
    bool ok = true;
    for (size_t i = 0; ok && i < WD_VARCACHE_SIZE; ++i) {
        const char *stored = wd_varcache_get(client, i);
        if (!stored) {
            wd_log_warning("local frontend (welcome msg): empty value for %s", wd_varcache_name(i));
            // An unset slot is skipped with a warning and does not fail the welcome.
            continue;
        }
        // The cache keeps quotes doubled; the client is told the value itself.
        raw.size = 0;
        ok = wd_varcache_append_raw(&raw, stored) &&
             wd_buffer_append(&raw, wd_memref_make("", 1)) &&
             wd_postgres_write_parameter_status_message(out, wd_varcache_name(i), raw.ptr);
        if (!ok)
            wd_log_error("local frontend (welcome msg): failed to write status message");
    }
    wd_buffer_deinit(&raw);
    if (!ok)
        return false;
    if (!wd_postgres_write_backend_key_data_message(out, static_cast<int32_t>(pid),
                                                    static_cast<int32_t>(key))) {
        wd_log_error("local frontend (welcome msg): failed to write BKD message");
        return false;
    }
    if (!wd_postgres_write_ready_for_query(out, 'I')) {
        wd_log_error("local frontend (welcome msg): failed to write RFQ message");
        return false;
    }
    return true;
}

// Looks for the first word that is not part of a "-c" or "--" setting and leaves it in word. The
// size should be at least 4, since a smaller one would cut "-cname" to a bare "-c".
bool wd_local_frontend_stray_option(const wd_postgres_startup_packet *startup, char *word,
                                    size_t size) {
    bool found = false;
    (void)internal__each_param(startup, [&](const char *key, const char *value) {
        if (found || strcmp(key, "options") != 0)
            return;
        // A bare "-c" makes the next word its setting, whatever that looks like. In "-c geqo=off
        // -d 5", "geqo=off" is passed over and "-d" is reported.
        bool setting_next = false;
        for (const char *p = value; !found && (p = internal__next_word(p, word, size));) {
            if (setting_next)
                setting_next = false;
            else if (strcmp(word, "-c") == 0)
                setting_next = true;
            else
                found = strncmp(word, "-c", 2) != 0 && strncmp(word, "--", 2) != 0;
        }
    });
    return found;
}
