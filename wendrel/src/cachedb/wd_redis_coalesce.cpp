// The operations CacheDB's main thread runs for client hand-offs: table
// metadata, read-through on a cache miss, writes and deletes.  At most one
// column query per table key and one statement per value key is in flight;
// later hand-offs for the same key wait behind the first and are answered
// from its result.
#include <string.h>

#include "cachedb/wd_rc_cache.hpp"
#include "cachedb/wd_redis_crud.hpp"
#include "cachedb/wd_redis_executor.hpp"
#include "cachedb/wd_redis_frontend.hpp"
#include "cachedb/wd_redis_main.hpp"
#include "cachedb/wd_redis_metric.hpp"
#include "cachedb/wd_redis_table_sql.hpp"
#include "cachedb/wd_ro_string.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "guc/wd_guc.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "protocol/wd_postgres.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_string.hpp"

namespace {

// One statement sent; owned by the main thread while it runs.
struct sql_record {
    wd_redis_main_t *main;
    const void *sender;  // the sending request's key: identifies its hand-off
    cr_table_key path;   // column query: an owned copy of the table key
    wd_ro_hdr *result;   // metadata or row string
    wd_ro_hdr *error;    // with WD_REDIS_SQL_ERROR: the server's code and message
    uint32_t status;
    bool table_changed;  // the server refused the statement as the table changed
    wd_mpsc_node *node;  // reserved, so the result always finds its way back
    wd_redis_frontend_response response;
};

wd_redis_crud_call *internal__at(wd_vec *vec, size_t index) {
    return reinterpret_cast<wd_redis_crud_call *>(vec->span.ptr[index]);
}

bool internal__insert(wd_vec *vec, size_t at, wd_redis_crud_call *call) {
    wd_span gap;
    if (!wd_vec_normalize_insert_pos(vec, at, 1, &gap))
        return false;
    gap.ptr[0] = reinterpret_cast<wd_item>(call);
    return true;
}

size_t internal__meta_lower_bound(wd_vec *vec, const cr_table_key *key) {
    size_t low = 0, high = vec->span.size;
    while (low < high) {
        size_t mid = (low + high) / 2;
        if (wd_rt_path_cmp(&internal__at(vec, mid)->cr_request->cr_table_key, key) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

size_t internal__crud_bound(wd_vec *vec, const wd_redis_crud_req *request, bool upper) {
    size_t low = 0, high = vec->span.size;
    while (low < high) {
        size_t mid = (low + high) / 2;
        int cmp = wd_redis_row_order_cmp(internal__at(vec, mid)->cr_request, request);
        if (cmp < 0 || (upper && cmp == 0))
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

void internal__noop(void *) {}

void internal__free_record(sql_record *record) {
    if (record->node)  // never used: handed back through the queue as a no-op
        (void)wd_redis_main_push_with_node(record->main, internal__noop, nullptr, record->node);
    wd_redis_frontend_response_free_rows(&record->response);
    wd_ro_release(record->result);
    wd_ro_release(record->error);
    if (record->path.database) {
        wd_free(const_cast<char *>(record->path.database));
        wd_free(const_cast<char *>(record->path.relation));
    }
    wd_free(record);
}

sql_record *internal__new_record(wd_redis_main_t *main, const void *sender) {
    auto *record = static_cast<sql_record *>(wd_calloc(sizeof(sql_record)));
    if (!record)
        return nullptr;
    record->main = main;
    record->sender = sender;
    wd_redis_frontend_response_init(&record->response);
    record->response.rf_context = record;
    if (!(record->node = wd_mpsc_node_alloc())) {
        wd_free(record);
        return nullptr;
    }
    return record;
}

// Hands the parsed result back to the main thread's queue; a closed queue
// means the thread is ending and has answered every hand-off already.
void internal__hand_back(sql_record *record, wd_redis_main_op op) {
    wd_mpsc_node *node = record->node;
    record->node = nullptr;
    int status = wd_redis_main_push_with_node(record->main, op, record, node);
    wd_assert(status == WD_MPSC_OK || status == WD_MPSC_CLOSED);
    if (status == WD_MPSC_CLOSED)
        internal__free_record(record);
}

// A statement the server cancelled for one of CacheDB's own bounds gets
// the status that names the bound.  The bound of the whole transaction
// (25P04) ends work at commit, deferred triggers among it, that the
// statement's own bound does not reach; the server ends the session then.
uint32_t internal__bounded(uint32_t status, const char *sqlstate) {
    if (status != WD_OBJECT_NESTED_CALL_FAILED)
        return status;
    if (strcmp(sqlstate, "55P03") == 0)
        return WD_REDIS_LOCK_TIMEOUT;
    if (strcmp(sqlstate, "57014") == 0 || strcmp(sqlstate, "25P04") == 0)
        return WD_REDIS_STATEMENT_TIMEOUT;
    return status;
}

// The status a finished statement gives its requests.  Any other error
// of the server reaches the client with its code and message, so that a
// client tells a unique key from a missing right or a foreign key.
uint32_t internal__sql_status(sql_record *record, uint32_t status,
                              const wd_redis_frontend_response *response) {
    status = internal__bounded(status, response->rf_sqlstate);
    if (status != WD_OBJECT_NESTED_CALL_FAILED || response->rf_sqlstate[0] == '\0')
        return status;
    wd_buffer text;
    if (!wd_buffer_init(&text, 64))
        return status;
    if (wd_buffer_printf(&text, "CRUD SQL error %s: %s", response->rf_sqlstate,
                         response->rf_message)) {
        if (wd_string *why = wd_string_new_copy(text.ptr, text.size)) {
            wd_ro_release(record->error);
            record->error = &why->hdr;
            status = WD_REDIS_SQL_ERROR;
        }
    }
    wd_buffer_deinit(&text);
    return status;
}

uint32_t internal__sql_status(sql_record *record, const wd_redis_frontend_response *response) {
    return internal__sql_status(record, response->rf_status, response);
}

// What a failed request is completed with: the server's words, if any.
wd_ro_hdr *internal__why(const sql_record *record, uint32_t status) {
    return status == WD_REDIS_SQL_ERROR ? record->error : nullptr;
}

// Results go to client coroutines on other threads.
void internal__adopt_shared(wd_ro_hdr *object) {
    if (object) {
        wd_ro_adopt(object);
        wd_ro_share_impl(object);
    }
}

int internal__send(wd_redis_frontend *frontend, sql_record *record, const char *sql, uint64_t id,
                   wd_memref param, void (*parse)(wd_redis_frontend_response *)) {
    record->response.rf_callback = parse;
    wd_redis_query query{sql, id, 1, nullptr, &param};
    if (!wd_redis_to_postgres_session_reset(frontend))
        return WD_OBJECT_NO_MEMORY;
    return wd_redis_frontend_put_query(frontend, &query, &record->response);
}

// ---- metadata ----

// CacheDB's sessions all run in wendrel.cachedb_dbname, and the column query
// looks up only the relation: a key naming another database must not be
// answered with the rows of a same-named table there.  0 when the table key
// names that database, 1 when it names another, 5 when out of memory.
uint32_t internal__foreign_database(const cr_table_key *key) {
    char *name = wd_guc_dup_s(wd_gucs.cachedb_dbname);
    wd_buffer quoted;
    if (!name || !wd_buffer_init(&quoted, 64)) {
        wd_free(name);
        return WD_OBJECT_NO_MEMORY;
    }
    uint32_t result = WD_OBJECT_NO_MEMORY;
    if (wd_redis_quote_ident(&quoted, name, strlen(name)) == 0)
        result = quoted.size == key->database_length &&
                         memcmp(quoted.ptr, key->database, quoted.size) == 0
                     ? 0
                     : 1;
    wd_buffer_deinit(&quoted);
    wd_free(name);
    return result;
}

void internal__put_meta_to_registry(void *argument);

bool internal__copy_name(wd_rt_names *names, wd_memref name) {
    char *copy = static_cast<char *>(wd_calloc(name.size + 1));
    if (!copy)
        return false;
    memcpy(copy, name.ptr, name.size);
    names->items[names->count++] = copy;
    return true;
}

// What the column query says of the table as a whole (the same in every row).
struct table_facts {
    bool partitioned;
    char shape[33];  // hex digest, NUL-terminated
    bool utf8;
    uint32_t relid;
    bool after_writes;
    bool has_rules;
};

constexpr int k_meta_columns = 12;

// A key column's equality operator, qualified, appended to ops; the
// catalog's = stands in when the query found none.
bool internal__copy_operator(wd_rt_names *ops, const wd_memref *columns) {
    char *op = nullptr;
    if (columns[8].ptr != nullptr && columns[9].ptr != nullptr) {
        op = wd_redis_format_operator(static_cast<const char *>(columns[8].ptr), columns[8].size,
                                      static_cast<const char *>(columns[9].ptr), columns[9].size);
        if (!op)
            return false;
    } else if (!(op = wd_strdup("OPERATOR(pg_catalog.=)"))) {
        return false;
    }
    ops->items[ops->count++] = op;
    return true;
}

uint32_t internal__meta_columns(wd_vec *rows, wd_rt_names *key, wd_rt_names *other,
                                wd_rt_names *ops, char *key_spelling, size_t spelling_size,
                                table_facts *facts) {
    size_t n = rows->span.size;
    if (n == 0)
        return 0;
    key->items = static_cast<char **>(wd_calloc(sizeof(char *) * n));
    other->items = static_cast<char **>(wd_calloc(sizeof(char *) * n));
    ops->items = static_cast<char **>(wd_calloc(sizeof(char *) * n));
    if (!key->items || !other->items || !ops->items)
        return WD_OBJECT_NO_MEMORY;
    for (size_t i = 0; i < n; ++i) {
        wd_memref columns[k_meta_columns];
        wd_memref payload = wd_blob_ref(reinterpret_cast<wd_blob *>(rows->span.ptr[i]));
        if (!wd_postgres_data_row_get_columns(payload, k_meta_columns, columns) ||
            columns[0].ptr == nullptr)
            return WD_OBJECT_INCORRECT_DATA;
        for (int c = 1; c < k_meta_columns; ++c)
            if ((c < 8 || c > 9) && (columns[c].size == 0 || columns[c].ptr == nullptr))
                return WD_OBJECT_INCORRECT_DATA;
        if (columns[7].size != 4)
            return WD_OBJECT_INCORRECT_DATA;
        const auto *oid = static_cast<const unsigned char *>(columns[7].ptr);
        facts->relid =
            uint32_t{oid[0]} << 24 | uint32_t{oid[1]} << 16 | uint32_t{oid[2]} << 8 | oid[3];
        facts->partitioned = static_cast<const char *>(columns[4].ptr)[0] != 0;
        facts->utf8 = static_cast<const char *>(columns[6].ptr)[0] != 0;
        facts->after_writes = static_cast<const char *>(columns[10].ptr)[0] != 0;
        facts->has_rules = static_cast<const char *>(columns[11].ptr)[0] != 0;
        if (columns[5].size != 32)
            return WD_OBJECT_INCORRECT_DATA;
        memcpy(facts->shape, columns[5].ptr, 32);
        facts->shape[32] = '\0';
        bool is_key = static_cast<const char *>(columns[1].ptr)[0] != 0;
        // A generated column is never written: SET leaves it to the server.
        if (!is_key && static_cast<const char *>(columns[2].ptr)[0] != 0)
            continue;
        if (is_key && key->count < spelling_size)
            key_spelling[key->count] = static_cast<const char *>(columns[3].ptr)[0];
        if (is_key && !internal__copy_operator(ops, columns))
            return WD_OBJECT_INCORRECT_DATA;
        if (!internal__copy_name(is_key ? key : other, columns[0]))
            return WD_OBJECT_NO_MEMORY;
    }
    return 0;
}

void internal__parse_meta_response(wd_redis_frontend_response *response) {
    auto *record = static_cast<sql_record *>(response->rf_context);
    uint32_t status = internal__sql_status(record, response);
    wd_rt_names key{}, other{}, ops{};
    char key_spelling[sizeof(wd_rt_tabmeta::key_spelling)] = {};
    table_facts facts{};
    if (status == 0)
        status = internal__meta_columns(&response->rf_rows, &key, &other, &ops, key_spelling,
                                        sizeof(key_spelling), &facts);
    wd_redis_frontend_response_free_rows(response);
    if (status == 0) {
        cr_table_key path{};
        wd_rt_sql sql{};
        wd_rt_tabmeta *meta = nullptr;
        if (wd_rt_path_copy(&path, &record->path) != 0 ||
            !wd_redis_fill_table_queries(path.relation, path.relation_length, &key, &other, &sql,
                                         facts.partitioned, facts.shape, &ops)) {
            status = WD_OBJECT_NO_MEMORY;
            if (path.database) {
                wd_free(const_cast<char *>(path.database));
                wd_free(const_cast<char *>(path.relation));
            }
        } else {
            status = static_cast<uint32_t>(wd_rt_tabmeta_new(&path, &key, &other, &sql, &meta));
            if (meta) {
                memcpy(meta->key_spelling, key_spelling, sizeof(key_spelling));
                meta->utf8 = facts.utf8;
                meta->relid = wd_rt_tabmeta_negative(meta) ? 0 : facts.relid;
                meta->after_writes = facts.after_writes;
                meta->has_rules = facts.has_rules;
            }
            record->result = meta ? &meta->hdr : nullptr;
        }
    }
    wd_rt_names_free(&key);
    wd_rt_names_free(&other);
    wd_rt_names_free(&ops);
    record->status = status;
    internal__hand_back(record, internal__put_meta_to_registry);
}

int internal__mark_other_name(wd_ro_hdr *entry, void *argument, bool *) {
    auto *learned = static_cast<const wd_rt_tabmeta *>(argument);
    auto *meta = reinterpret_cast<wd_rt_tabmeta *>(entry);
    if (meta != learned && meta->relid == learned->relid)
        meta->refresh.store(true, std::memory_order_relaxed);
    return WD_OBJECT_OK;
}

// A table learned under a name is no longer served under any other name it
// was learned by (it was renamed or moved to another schema since, and
// perhaps back): writes through this name would leave the rows cached
// under the other stale.  Those names are learned again when next asked.
void internal__forget_other_names(wd_redis_main_t *main, const wd_rt_tabmeta *learned) {
    if (learned->relid == 0)
        return;
    uint64_t cursor = 0;
    int status =
        wd_rh_hashtbl_scan(main->working->registry->table, &cursor, internal__mark_other_name,
                           const_cast<wd_rt_tabmeta *>(learned));
    if (status != WD_OBJECT_OK)
        wd_log_error("CacheDB: failed to look for other names of a table: %d", status);
}

void internal__put_meta_to_registry(void *argument) {
    auto *record = static_cast<sql_record *>(argument);
    wd_redis_main_t *main = record->main;
    uint32_t status = record->status;
    if (status == 0 && wd_coroutine_is_canceled())
        status = WD_OBJECT_CANCELED;
    wd_ro_hdr *meta = status == 0 ? record->result : nullptr;
    internal__adopt_shared(internal__why(record, status));
    if (meta) {
        wd_ro_adopt(meta);
        status = static_cast<uint32_t>(wd_rt_tabregistry_put(
            main->working->registry, reinterpret_cast<wd_rt_tabmeta *>(meta)));
        if (status != 0) {
            meta = nullptr;
        } else {
            internal__forget_other_names(main, reinterpret_cast<wd_rt_tabmeta *>(meta));
            wd_redis_main_bump_version(main);
        }
    }
    wd_vec *vec = &main->meta_in_flight;
    size_t begin = internal__meta_lower_bound(vec, &record->path);
    size_t end = begin;
    wd_redis_crud_call *sender = nullptr;
    while (end < vec->span.size &&
           wd_rt_path_eq(&internal__at(vec, end)->cr_request->cr_table_key, &record->path)) {
        wd_redis_crud_call *call = internal__at(vec, end);
        if (&call->cr_request->cr_table_key == record->sender)
            sender = call;
        else
            wd_redis_crud_finish(call, status, meta ? meta : internal__why(record, status));
        ++end;
    }
    wd_assert(sender != nullptr);
    wd_redis_crud_finish(sender, status, meta ? meta : internal__why(record, status));
    (void)wd_vec_erase(vec, begin, end - begin);
    internal__free_record(record);
}

uint32_t internal__send_meta(wd_redis_main_t *main, wd_redis_crud_call *call) {
    const cr_table_key *key = &call->cr_request->cr_table_key;
    wd_redis_frontend *frontend = wd_redis_to_postgres_pool_get();
    if (!frontend)
        return WD_OBJECT_NESTED_CALL_FAILED;
    uint32_t status = WD_OBJECT_NO_MEMORY;
    sql_record *record = internal__new_record(main, key);
    if (record && wd_rt_path_copy(&record->path, key) == 0) {
        wd_memref relation{record->path.relation, record->path.relation_length};
        status = static_cast<uint32_t>(internal__send(frontend, record, wd_redis_meta_query(), 0,
                                                      relation, internal__parse_meta_response));
    }
    wd_base_frontend_unref(frontend);
    if (status != 0 && record)
        internal__free_record(record);
    return status;
}

// A table learned again gets a new id and new statements: the sessions
// would otherwise keep the old ones (and their plans) for ever.
void internal__close_table_statements(uint32_t table_id) {
    if (table_id == 0)
        return;
    uint64_t ids[3];
    for (uint64_t kind = WRCR_GET; kind <= WRCR_DEL; ++kind)
        ids[kind - WRCR_GET] = (static_cast<uint64_t>(table_id) << 16) | kind;
    wd_redis_to_postgres_pool_close_statements(ids, 3);
}

// ---- rows ----

void internal__crud_finish_request(void *argument);

void internal__parse_crud_response(wd_redis_frontend_response *response) {
    auto *record = static_cast<sql_record *>(response->rf_context);
    uint32_t status = response->rf_status;
    wd_vec *rows = &response->rf_rows;
    if (status == 0 && rows->span.size > 1) {
        // More than one row for one key: the table's key is no longer the
        // one the statements were built for.  Neither row is the key's: the
        // request is refused as a write meeting two rows is.
        wd_log_error("CRUD SQL returned more than 1 row");
        record->table_changed = true;
        status = WD_REDIS_TABLE_CHANGED;
    } else if (status == 0 && rows->span.size == 1) {
        wd_memref column;
        wd_memref payload = wd_blob_ref(reinterpret_cast<wd_blob *>(rows->span.ptr[0]));
        if (!wd_postgres_data_row_get_columns(payload, 1, &column) || column.ptr == nullptr) {
            status = WD_OBJECT_INCORRECT_DATA;
        } else if (wd_string *row = wd_string_new_copy(column.ptr, column.size)) {
            record->result = &row->hdr;
        } else {
            status = WD_OBJECT_NO_MEMORY;
        }
    }
    wd_redis_frontend_response_free_rows(response);
    // A dropped column or table, a column's type changed, a cached plan that
    // no longer fits, a key that met more than one row or a table that is
    // not the one learned (the write was refused), a relation of another
    // kind under the name (a composite type, 42809; a view the server
    // cannot write, 55000, refused before the write's own check runs): the
    // statements were built for another table.
    static const char *const changed[] = {"42703", "42P01", "42804", "0A000",
                                          "21000", "42809", "55000"};
    for (const char *code : changed)
        record->table_changed = record->table_changed || strcmp(response->rf_sqlstate, code) == 0;
    if (status != 0 && record->table_changed)
        status = WD_REDIS_TABLE_CHANGED;
    record->status = internal__sql_status(record, status, response);
    internal__hand_back(record, internal__crud_finish_request);
}

// Completes the hand-offs [begin, end) of the CRUD vector with (status,
// none), counts them as answered from another's statement and removes them.
void internal__fail_run(wd_redis_main_t *main, size_t begin, size_t end, uint32_t status) {
    wd_vec *vec = &main->crud_in_flight;
    for (size_t i = begin; i < end; ++i)
        wd_redis_crud_finish(internal__at(vec, i), status, nullptr);
    if (end - begin > 1)
        wd_redis_metric_add(main->metric, WD_REDIS_SQL_RESULT_REUSES, end - begin - 1);
    (void)wd_vec_erase(vec, begin, end - begin);
}

size_t internal__run_end(wd_vec *vec, size_t begin) {
    const wd_redis_crud_req *first = internal__at(vec, begin)->cr_request;
    size_t end = begin + 1;
    while (end < vec->span.size &&
           wd_redis_row_order_cmp(internal__at(vec, end)->cr_request, first) == 0)
        ++end;
    return end;
}

uint32_t internal__crud_send(wd_redis_main_t *main, wd_redis_crud_call *call) {
    if (wd_coroutine_is_canceled())
        return WD_OBJECT_CANCELED;
    wd_redis_crud_req *request = call->cr_request;
    wd_rt_tabmeta *meta = nullptr;
    int found = wd_rt_tabregistry_find(main->working->registry, &request->cr_table_key, &meta);
    if (found != 0)
        return static_cast<uint32_t>(found);
    if (!meta || wd_rt_tabmeta_negative(meta)) {
        wd_ro_release(meta ? &meta->hdr : nullptr);
        return WD_OBJECT_INCORRECT_STATE;
    }
    uint32_t status = WD_OBJECT_NESTED_CALL_FAILED;
    if (wd_redis_frontend *frontend = wd_redis_to_postgres_pool_get()) {
        const char *sql = meta->sql.get;
        wd_memref param{request->cr_key.key, request->cr_key.key_length};
        wd_redis_counter counter = WD_REDIS_SQL_GETS;
        if (request->cr_type == WRCR_SET) {
            sql = meta->sql.set;
            param = request->cr_body;
            counter = WD_REDIS_SQL_SETS;
        } else if (request->cr_type == WRCR_DEL) {
            sql = meta->sql.del;
            counter = WD_REDIS_SQL_DELS;
        }
        uint64_t id = (static_cast<uint64_t>(meta->table_id) << 16) | request->cr_type;
        status = WD_OBJECT_NO_MEMORY;
        if (sql_record *record = internal__new_record(main, request)) {
            status = static_cast<uint32_t>(
                internal__send(frontend, record, sql, id, param, internal__parse_crud_response));
            if (status != 0)
                internal__free_record(record);
            else
                wd_redis_metric_add(main->metric, counter, 1);
        }
        wd_base_frontend_unref(frontend);
    }
    wd_ro_release(&meta->hdr);
    return status;
}

// For the hand-off at `at`, first of its run: send its statement, or fail
// the whole run.
void internal__crud_send_request(wd_redis_main_t *main, size_t at) {
    wd_vec *vec = &main->crud_in_flight;
    uint32_t status = internal__crud_send(main, internal__at(vec, at));
    if (status != 0) {
        // The position may have moved while the send waited.
        wd_assert(at < vec->span.size);
        internal__fail_run(main, at, internal__run_end(vec, at), status);
    }
}

// The next request for the table asks the server for its columns again
// (and, under a new table id, leaves the rows cached for the old shape).
void internal__refresh_table(wd_redis_main_t *main, const cr_table_key *path, uint32_t table_id) {
    wd_rt_tabmeta *meta = nullptr;
    if (wd_rt_tabregistry_find(main->working->registry, path, &meta) == 0 && meta &&
        meta->table_id == table_id)
        meta->refresh.store(true, std::memory_order_relaxed);
    wd_ro_release(meta ? &meta->hdr : nullptr);
}

// True when the row a SET returned is not the row of its key (a BEFORE
// trigger changed the key): the server has no row under the key, and the
// row's own key may be cached as it was.  Both are compared in their one
// spelling; keys of other spellings are never cached.
bool internal__written_elsewhere(wd_redis_main_t *main, const wd_redis_crud_req *request,
                                 wd_string *row) {
    wd_rt_tabmeta *meta = nullptr;
    if (wd_rt_tabregistry_find(main->working->registry, &request->cr_table_key, &meta) != 0 ||
        !meta || meta->table_id != request->cr_key.table_id) {
        wd_ro_release(meta ? &meta->hdr : nullptr);
        return false;
    }
    wd_buffer of_key{}, of_row{};
    bool elsewhere = false;
    if (wd_buffer_init(&of_key, request->cr_key.key_length + 16) &&
        wd_buffer_init(&of_row, request->cr_key.key_length + 16)) {
        wd_redis_key_result key_result = wd_redis_canonical_key(
            &meta->key_columns, static_cast<const char *>(request->cr_key.key),
            request->cr_key.key_length, &of_key, meta->key_spelling);
        wd_redis_key_result row_result =
            wd_redis_canonical_key(&meta->key_columns, reinterpret_cast<const char *>(row->bytes()),
                                   row->size, &of_row, meta->key_spelling);
        elsewhere = key_result == WD_REDIS_KEY_OK && row_result != WD_REDIS_KEY_NO_MEMORY &&
                    (row_result != WD_REDIS_KEY_OK || of_key.size != of_row.size ||
                     memcmp(of_key.ptr, of_row.ptr, of_key.size) != 0);
    }
    wd_buffer_deinit(&of_row);
    wd_buffer_deinit(&of_key);
    wd_ro_release(&meta->hdr);
    return elsewhere;
}

// Whether the hand-off `next`, behind the leader in the run of one row, is
// answered with the leader's result.  Not when it came under another table
// id (the table was learned again meanwhile: its statements and cache
// entries are the new ones), nor a GET behind a write whose row AFTER
// triggers may still change: these run statements of their own.
bool internal__answered_by_leader(const wd_redis_crud_req *leader, const wd_redis_crud_req *next) {
    if (next->cr_key.table_id != leader->cr_key.table_id)
        return false;
    return !(leader->cr_type != WRCR_GET && leader->cr_after_writes);
}

void internal__crud_finish_request(void *argument) {
    auto *record = static_cast<sql_record *>(argument);
    wd_redis_main_t *main = record->main;
    uint32_t status = record->status;
    if (status == 0 && wd_coroutine_is_canceled())
        status = WD_OBJECT_CANCELED;
    wd_vec *vec = &main->crud_in_flight;
    auto *sender = static_cast<const wd_redis_crud_req *>(record->sender);
    size_t at = internal__crud_bound(vec, sender, false);
    wd_assert(at < vec->span.size);
    wd_redis_crud_call *leader = internal__at(vec, at);
    wd_assert(leader->cr_request == sender);
    const wd_rc_key *key = &sender->cr_key;
    wd_ro_hdr *result = record->result;
    internal__adopt_shared(result);
    internal__adopt_shared(internal__why(record, status));
    if (record->table_changed)
        internal__refresh_table(main, &leader->cr_request->cr_table_key, key->table_id);
    // A SET that returned no row wrote nothing (a BEFORE trigger skipped
    // it): the cache keeps what it has and the writer learns of it.
    if (status == 0 && !result && leader->cr_request->cr_type == WRCR_SET)
        status = WD_OBJECT_INCORRECT_DATA;
    if (status != 0 && leader->cr_request->cr_type != WRCR_GET) {
        // A write that failed may still have changed the row (a session
        // lost after its commit, a trigger that skipped the write after
        // making its own): the cached row is read through again.
        bool existed = false;
        if (wd_rc_cache_del(main->working->cache, key, &existed) == 0 && existed)
            wd_redis_main_bump_version(main);
    }
    wd_ro_hdr *s = nullptr;
    if (status == 0 && result && leader->cr_request->cr_type == WRCR_SET &&
        !leader->cr_request->cr_uncached &&
        internal__written_elsewhere(main, leader->cr_request,
                                    reinterpret_cast<wd_string *>(result))) {
        // Nothing is cached: the key's entry goes, the GETs behind get no
        // row, and the table is learned again so that no entry of the row's
        // own key is served.
        bool existed = false;
        if (wd_rc_cache_del(main->working->cache, key, &existed) == 0 && existed)
            wd_redis_main_bump_version(main);
        internal__refresh_table(main, &leader->cr_request->cr_table_key, key->table_id);
    } else if (status == 0 && leader->cr_request->cr_uncached) {
        // Handed to the GETs behind (none behind a DEL), never cached.
        s = leader->cr_request->cr_type == WRCR_DEL ? nullptr : result;
    } else if (status == 0) {
        wd_rc_cache *cache = main->working->cache;
        if (leader->cr_request->cr_type == WRCR_DEL) {
            bool existed = false;
            status = static_cast<uint32_t>(wd_rc_cache_del(cache, key, &existed));
        } else {
            wd_assert(result || leader->cr_request->cr_type == WRCR_GET);
            auto *row = reinterpret_cast<wd_string *>(result);
            status = static_cast<uint32_t>(
                wd_rc_cache_set(cache, key, row ? row->bytes() : nullptr, row ? row->size : 0));
            s = status == 0 ? result : nullptr;
        }
        wd_redis_main_bump_version(main);
    }
    wd_ro_hdr *why = internal__why(record, status);
    size_t i = at + 1;
    for (; i < vec->span.size &&
           wd_redis_row_order_cmp(internal__at(vec, i)->cr_request, sender) == 0;
         ++i) {
        wd_redis_crud_call *next = internal__at(vec, i);
        bool own = !internal__answered_by_leader(sender, next->cr_request);
        if (!own && next->cr_request->cr_type == WRCR_GET) {
            wd_redis_crud_finish(next, status, status == 0 ? s : why);
        } else if (!own && status != 0) {
            wd_redis_crud_finish(next, status, why);
        } else {
            // A write behind, or a request that needs a statement of its
            // own: it runs now, after the GETs before it.
            wd_redis_metric_add(main->metric, WD_REDIS_SQL_RESULT_REUSES, i - at - 1);
            wd_redis_crud_finish(leader, status, status == 0 ? result : why);
            (void)wd_vec_erase(vec, at, i - at);
            internal__free_record(record);
            internal__crud_send_request(main, at);
            return;
        }
    }
    wd_redis_metric_add(main->metric, WD_REDIS_SQL_RESULT_REUSES, i - at - 1);
    wd_redis_crud_finish(leader, status, status == 0 ? result : why);
    (void)wd_vec_erase(vec, at, i - at);
    internal__free_record(record);
}

}  // namespace

int wd_redis_row_order_cmp(const wd_redis_crud_req *a, const wd_redis_crud_req *b) {
    if (a->cr_relid != b->cr_relid)
        return a->cr_relid < b->cr_relid ? -1 : 1;
    const wd_rc_key *x = &a->cr_key, *y = &b->cr_key;
    uint64_t common = x->key_length < y->key_length ? x->key_length : y->key_length;
    int cmp = common ? memcmp(x->key, y->key, common) : 0;
    if (cmp != 0)
        return cmp < 0 ? -1 : 1;
    if (x->key_length != y->key_length)
        return x->key_length < y->key_length ? -1 : 1;
    return 0;
}

void wd_redis_main_meta_request(wd_redis_crud_call *call) {
    wd_redis_main_t *main = wd_redis_main_get();
    const cr_table_key *key = &call->cr_request->cr_table_key;
    wd_rt_tabmeta *meta = nullptr;
    int found = wd_rt_tabregistry_find(main->working->registry, key, &meta);
    if (found == 0 && meta && wd_rt_tabmeta_stale(meta)) {
        // The table may exist by now: ask again.  Requests already waiting
        // for a query of this path are answered by it as usual.
        uint32_t old_id = meta->table_id;
        found = wd_rt_tabregistry_drop_stale(main->working->registry, meta);
        wd_ro_release(&meta->hdr);
        meta = nullptr;
        if (found == 0) {
            wd_redis_main_bump_version(main);
            internal__close_table_statements(old_id);
        }
    }
    if (found != 0 || meta) {
        wd_redis_crud_finish(call, static_cast<uint32_t>(found), meta ? &meta->hdr : nullptr);
        wd_ro_release(meta ? &meta->hdr : nullptr);
        return;
    }
    if (uint32_t foreign = internal__foreign_database(key)) {
        // No metadata: the client reports the table as not found.
        wd_redis_crud_finish(call, foreign == 1 ? 0 : foreign, nullptr);
        return;
    }
    wd_vec *vec = &main->meta_in_flight;
    size_t at = internal__meta_lower_bound(vec, key);
    bool waiting =
        at < vec->span.size && wd_rt_path_eq(&internal__at(vec, at)->cr_request->cr_table_key, key);
    if (!internal__insert(vec, at, call)) {
        wd_redis_crud_finish(call, WD_OBJECT_NO_MEMORY, nullptr);
        return;
    }
    if (waiting)
        return;
    uint32_t status = internal__send_meta(main, call);
    if (status == 0) {
        wd_redis_metric_add(main->metric, WD_REDIS_SQL_META, 1);
        return;
    }
    // Nothing else can have joined it while the send waited: others of the
    // same key wait behind it, so it fails alone only if alone.
    size_t begin = internal__meta_lower_bound(vec, key);
    size_t end = begin;
    while (end < vec->span.size &&
           wd_rt_path_eq(&internal__at(vec, end)->cr_request->cr_table_key, key))
        ++end;
    for (size_t i = begin; i < end; ++i)
        wd_redis_crud_finish(internal__at(vec, i), status, nullptr);
    (void)wd_vec_erase(vec, begin, end - begin);
}

void wd_redis_main_get_request(wd_redis_crud_call *call) {
    wd_redis_main_t *main = wd_redis_main_get();
    // A statement of this row in flight (a write, or a read that missed)
    // came first: the read waits behind it, as the cache still holds the
    // row as it was before that write.  So it does when that statement
    // came under the table's id before it was learned again.
    wd_vec *vec = &main->crud_in_flight;
    size_t at = internal__crud_bound(vec, call->cr_request, false);
    if (at < vec->span.size &&
        wd_redis_row_order_cmp(internal__at(vec, at)->cr_request, call->cr_request) == 0) {
        wd_redis_main_crud_request(call);
        return;
    }
    wd_rc_value *value = nullptr;
    int status = wd_rc_cache_find(main->working->cache, &call->cr_request->cr_key, &value);
    if (status != 0 || value) {
        wd_redis_metric_add(main->metric, WD_REDIS_CACHE_HIT_IN_MAIN, 1);
        wd_redis_crud_finish(call, static_cast<uint32_t>(status), value ? &value->hdr : nullptr);
        wd_ro_release(value ? &value->hdr : nullptr);
        return;
    }
    wd_redis_metric_add(main->metric, WD_REDIS_CACHE_MISS, 1);
    wd_redis_main_crud_request(call);
}

void wd_redis_main_crud_request(wd_redis_crud_call *call) {
    wd_redis_main_t *main = wd_redis_main_get();
    wd_vec *vec = &main->crud_in_flight;
    size_t at = internal__crud_bound(vec, call->cr_request, true);
    bool first = at == 0 || wd_redis_row_order_cmp(internal__at(vec, at - 1)->cr_request,
                                                   call->cr_request) != 0;
    if (!internal__insert(vec, at, call)) {
        wd_redis_crud_finish(call, WD_OBJECT_NO_MEMORY, nullptr);
        return;
    }
    if (first)
        internal__crud_send_request(main, at);
}
