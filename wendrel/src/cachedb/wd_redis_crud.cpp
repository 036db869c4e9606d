// GET, SET and DEL: argument checks, the key, the table's metadata and the
// worker's cached row; the rest is handed to the CacheDB main thread.
#include "cachedb/wd_redis_crud.hpp"

#include <stdint.h>
#include <string.h>

#include "cachedb/wd_rc_cache.hpp"
#include "cachedb/wd_rc_hash.hpp"
#include "cachedb/wd_redis_metric.hpp"
#include "cachedb/wd_redis_reply.hpp"
#include "cachedb/wd_ro_string.hpp"

namespace {

const char k_key_form[] =
    "CRUD key should be in form 'CRUD:\"db\".\"schema\".\"table\":{\"pkfield\":\"json_value\"}'";
const char k_key_columns[] = "CRUD key should give every primary-key column a non-null value";
const char k_key_spelling[] =
    "CRUD key should give integer key columns integers and text key columns strings";
const char k_body_form[] = "SET body should be a JSON object naming the same row as its key";
const char k_name_cut[] = "CRUD names longer than 63 bytes are served only in a UTF8 database";
const char k_key_length[] = "CRUD key should be at most 65535 bytes long";
const char k_system_schema[] =
    "CRUD tables of system schemas (pg_*, information_schema) are not served";
const char k_table_changed[] =
    "CRUD table changed since CacheDB learned it: nothing was written, send the request again";
const char k_lock_timeout[] =
    "CRUD row locked longer than wendrel.cachedb_lock_timeout: nothing was written";
const char k_statement_timeout[] =
    "CRUD statement ran longer than wendrel.cachedb_statement_timeout: nothing was written";
const char k_table_rules[] =
    "CRUD table has rules, which CacheDB does not write through: nothing was written";

// The port has no authentication: the server's own catalogs (pg_authid's
// neighbours, other roles' settings) are never served through it.  The
// server reserves schema names that begin with pg_ for itself.
bool internal__system_schema(const cr_table_key *path) {
    static const char pg[] = "\"pg_";
    static const char information[] = "\"information_schema\".";
    auto starts = [path](const char *prefix, size_t length) {
        return path->relation_length >= length && memcmp(path->relation, prefix, length) == 0;
    };
    return starts(pg, sizeof pg - 1) || starts(information, sizeof information - 1);
}

struct crud_run {
    wd_redis_main_t *main;
    wd_bufwriter *writer;
    bool error_reply;  // the reply written is an error reply
    wd_ro_hdr *why;    // what explains a failed hand-off, or null
};

void internal__count(crud_run *run, wd_redis_counter counter) {
    if (run->main)
        wd_redis_metric_add(run->main->metric, counter, 1);
}

int32_t internal__error(crud_run *run, const char *text) {
    run->error_reply = true;
    return wd_redis_reply_error(run->writer, text);
}

int32_t internal__internal_error(crud_run *run, int status, wd_ro_hdr *why = nullptr) {
    run->error_reply = true;
    // The server's own words: its code and message.
    if (status == WD_REDIS_SQL_ERROR && why && wd_ro_is(why, wd_string_typeid)) {
        auto *text = reinterpret_cast<wd_string *>(why);
        return wd_redis_reply_error_printf(run->writer, "%.*s", static_cast<int>(text->size),
                                           reinterpret_cast<const char *>(text->bytes()));
    }
    switch (status) {
    case WD_REDIS_TABLE_CHANGED: return wd_redis_reply_error(run->writer, k_table_changed);
    case WD_REDIS_LOCK_TIMEOUT: return wd_redis_reply_error(run->writer, k_lock_timeout);
    case WD_REDIS_STATEMENT_TIMEOUT: return wd_redis_reply_error(run->writer, k_statement_timeout);
    default: return wd_redis_reply_error_printf(run->writer, "Internal error: %d", status);
    }
}

// A row's body as a bulk string; an empty body (a row known to be absent)
// as the null bulk string.
int32_t internal__reply_row(crud_run *run, wd_ro_hdr *value) {
    const void *bytes = nullptr;
    size_t size = 0;
    if (value && wd_ro_is(value, wd_rc_value_typeid)) {
        wd_rc_body body = wd_rc_value_body(reinterpret_cast<wd_rc_value *>(value));
        bytes = body.data;
        size = body.length;
    } else if (value && wd_ro_is(value, wd_string_typeid)) {
        auto *row = reinterpret_cast<wd_string *>(value);
        bytes = row->bytes();
        size = row->size;
    }
    return size ? wd_redis_reply_bulk(run->writer, bytes, size) : wd_redis_reply_null(run->writer);
}

// The table's metadata: from the thread's store version, else from the main
// thread.  0 with *meta (possibly null), or a status.
int internal__find_table(crud_run *run, wd_redis_crud_req *request, wd_rt_tabmeta **meta) {
    *meta = nullptr;
    wd_rs_store *store = wd_rs_local_version_get()->lv_store;
    if (store) {
        int status = wd_rt_tabregistry_find(store->registry, &request->cr_table_key, meta);
        if (status != 0)
            return status;
        if (*meta && !wd_rt_tabmeta_stale(*meta))
            return 0;
        wd_ro_release(*meta ? &(*meta)->hdr : nullptr);
        *meta = nullptr;
    }
    wd_ro_hdr *found = nullptr;
    int status = wd_redis_crud_pass_to_main(request, wd_redis_main_meta_request, &found);
    if (status == 0 && found && wd_ro_is(found, wd_rt_tabmeta_typeid))
        *meta = reinterpret_cast<wd_rt_tabmeta *>(found);
    else if (status != 0)
        run->why = found;
    else
        wd_ro_release(found);
    return status;
}

int32_t internal__get(crud_run *run, wd_redis_crud_req *request) {
    internal__count(run, WD_REDIS_CLIENT_GETS);
    if (wd_rs_store *store = wd_rs_local_version_get()->lv_store) {
        wd_rc_value *value = nullptr;
        int status = wd_rc_cache_find(store->cache, &request->cr_key, &value);
        if (status != 0)
            return internal__internal_error(run, status);
        if (value) {
            internal__count(run, WD_REDIS_CACHE_HIT);
            int32_t rc = internal__reply_row(run, &value->hdr);
            wd_ro_release(&value->hdr);
            return rc;
        }
    }
    wd_ro_hdr *result = nullptr;
    int status = wd_redis_crud_pass_to_main(request, wd_redis_main_get_request, &result);
    int32_t rc = status != 0 ? internal__internal_error(run, status, result)
                             : internal__reply_row(run, result);
    wd_ro_release(result);
    return rc;
}

int32_t internal__write(crud_run *run, wd_redis_crud_req *request) {
    internal__count(run,
                    request->cr_type == WRCR_SET ? WD_REDIS_CLIENT_SETS : WD_REDIS_CLIENT_DELS);
    wd_ro_hdr *result = nullptr;
    int status = wd_redis_crud_pass_to_main(request, wd_redis_main_crud_request, &result);
    int32_t rc;
    if (status != 0)
        rc = internal__internal_error(run, status, result);
    else if (request->cr_type == WRCR_SET)
        rc = wd_redis_reply_status(run->writer, "OK");
    else
        rc = wd_redis_reply_integer(run->writer, result ? 1 : 0);
    wd_ro_release(result);
    return rc;
}

// Integer and text key values are written one way in the cache key; others
// are kept as the client wrote them.
bool internal__one_spelling(const wd_rt_tabmeta *meta) {
    for (uint32_t i = 0; i < meta->key_columns.count; ++i) {
        char spelling = i < sizeof meta->key_spelling ? meta->key_spelling[i] : 'o';
        if (spelling != 'i' && spelling != 's')
            return false;
    }
    return true;
}

// SET writes the row its body names: a body naming another row than the
// key would be written there and cached under the key.
bool internal__body_matches(const wd_rt_tabmeta *meta, const wd_rc_key *key, wd_memref body,
                            bool *no_memory) {
    wd_buffer canonical;
    if (!wd_buffer_init(&canonical, key->key_length + 16)) {
        *no_memory = true;
        return false;
    }
    wd_redis_key_result result =
        wd_redis_canonical_key(&meta->key_columns, static_cast<const char *>(body.ptr), body.size,
                               &canonical, meta->key_spelling);
    *no_memory = result == WD_REDIS_KEY_NO_MEMORY;
    bool same = result == WD_REDIS_KEY_OK && canonical.size == key->key_length &&
                memcmp(canonical.ptr, key->key, canonical.size) == 0;
    wd_buffer_deinit(&canonical);
    return same;
}

int32_t internal__crud(crud_run *run, wd_redis_crud_req *request, const wd_redis_req_parser *parser,
                       wd_buffer *canonical, wd_rt_tabmeta **meta) {
    wd_redis_req_part key = wd_redis_req_parser_part_n(parser, 1);
    if (!wd_redis_parse_crud_key(key.ptr, key.size, request))
        return internal__error(run, k_key_form);
    if (internal__system_schema(&request->cr_table_key))
        return internal__error(run, k_system_schema);
    int status = internal__find_table(run, request, meta);
    if (status != 0)
        return internal__internal_error(run, status, run->why);
    if (!*meta || wd_rt_tabmeta_negative(*meta)) {
        run->error_reply = true;
        const cr_table_key *path = &request->cr_table_key;
        return wd_redis_reply_error_printf(run->writer, "CRUD table %.*s.%.*s not found",
                                           static_cast<int>(path->database_length), path->database,
                                           static_cast<int>(path->relation_length), path->relation);
    }
    // Cut as UTF-8, a name of another encoding's database may name another
    // table than the server would.
    if (request->cr_name_cut && !(*meta)->utf8)
        return internal__error(run, k_name_cut);
    // The cache and the statements see one spelling of each key: a row
    // written through one spelling must not stay cached under another.
    switch (wd_redis_canonical_key(&(*meta)->key_columns,
                                   static_cast<const char *>(request->cr_key.key),
                                   request->cr_key.key_length, canonical, (*meta)->key_spelling)) {
    case WD_REDIS_KEY_OK: break;
    case WD_REDIS_KEY_NOT_JSON_OBJECT: return internal__error(run, k_key_form);
    case WD_REDIS_KEY_MISSING_COLUMN: return internal__error(run, k_key_columns);
    case WD_REDIS_KEY_SPELLING: return internal__error(run, k_key_spelling);
    case WD_REDIS_KEY_NO_MEMORY: return internal__internal_error(run, WD_OBJECT_NO_MEMORY);
    }
    // The cache holds keys of at most 65535 bytes: a longer one is refused
    // before anything is written under it.
    if (canonical->size > UINT16_MAX)
        return internal__error(run, k_key_length);
    request->cr_key.key = canonical->ptr;
    request->cr_key.key_length = canonical->size;
    request->cr_key.table_id = (*meta)->table_id;
    request->cr_relid = (*meta)->relid;
    request->cr_after_writes = (*meta)->after_writes;
    request->cr_uncached = !internal__one_spelling(*meta) || (*meta)->after_writes;
    request->cr_key.hash = wd_rc_key_hash((*meta)->table_id, canonical->ptr, canonical->size);
    if (request->cr_type == WRCR_GET)
        return internal__get(run, request);
    // MERGE refuses a table with rules, and a rule may do anything in a
    // write's place: the client is told so instead of being asked to send
    // the write again for ever.
    if ((*meta)->has_rules)
        return internal__error(run, k_table_rules);
    if (request->cr_type == WRCR_SET) {
        wd_redis_req_part body = wd_redis_req_parser_part_n(parser, 2);
        request->cr_body = wd_memref{body.ptr, body.size};
        bool no_memory = false;
        if (!internal__body_matches(*meta, &request->cr_key, request->cr_body, &no_memory))
            return no_memory ? internal__internal_error(run, WD_OBJECT_NO_MEMORY)
                             : internal__error(run, k_body_form);
    }
    return internal__write(run, request);
}

}  // namespace

int32_t wd_redis_perform_crud(uint32_t type, const wd_redis_req_parser *parser,
                              wd_bufwriter *writer) {
    crud_run run{wd_redis_main_get(), writer, false, nullptr};
    if (parser->parts_count != (type == WRCR_SET ? 3u : 2u)) {
        internal__count(&run, WD_REDIS_CLIENT_REQUEST_ERRORS);
        return wd_redis_reply_error(writer, type == WRCR_SET
                                                ? "SET request should contain key and body"
                                                : "GET/DEL request should contain only key");
    }
    wd_redis_crud_req request{};
    request.cr_type = type;
    wd_buffer canonical{};
    wd_rt_tabmeta *meta = nullptr;
    int32_t rc = WD_OBJECT_NO_MEMORY;
    if (wd_buffer_init(&canonical, 64))
        rc = internal__crud(&run, &request, parser, &canonical, &meta);
    else
        rc = internal__internal_error(&run, WD_OBJECT_NO_MEMORY);
    if (rc != 0 && !run.error_reply)
        rc = internal__internal_error(&run, rc);  // fails as well: the status sticks
    if (rc != 0 && run.error_reply)
        internal__count(&run, WD_REDIS_CLIENT_REQUEST_ERRORS);
    wd_ro_release(meta ? &meta->hdr : nullptr);
    wd_ro_release(run.why);
    wd_buffer_deinit(&canonical);
    wd_buffer_deinit(&request.cr_path_key_buffer);
    return rc;
}
