// Test build only (see the header).  Request: service 1, command 1, then
// the fields op, database, schema, table, key JSON, body JSON and count,
// separated by 0x1f; op is "meta", "get", "set" or "del".  The reply (1, 1,
// 0, text) has one line per request: "table <key columns>", "no table",
// "row <json>", "none" or "error <status>".
#include "extension/wd_cachedb_test_driver.hpp"

#ifdef WD_SERVICES_TEST_BUILD

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "cachedb/wd_rc_hash.hpp"
#include "cachedb/wd_redis_main.hpp"
#include "cachedb/wd_redis_table_sql.hpp"
#include "cachedb/wd_ro_string.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "extension/wd_global.hpp"
#include "memory/wd_allocator.hpp"
#include "services/wd_base_service.hpp"
#include "utils/wd_string.hpp"
#include "worker_pool/wd_worker_pool.hpp"

namespace {

constexpr int k_fields = 7;
// The most requests one call may ask for; it sizes the arrays of a run, and internal__parse()
// refuses a higher count.
constexpr int k_most = 256;

struct drive_run;

// A coroutine takes one pointer, so this pairs the run with the result slot the request fills. It
// lives in run->ones and goes with the run.
struct drive_one {
    drive_run *run;
    int index;
};

// Freed by the last of the handler and the request coroutines: a handler
// cancelled while the pooler stops leaves the run to its requests.
struct drive_run {
    char *request;                // a copy of the request
    // Not terminated: each field is used with its length.
    const char *field[k_fields];  // into the copy
    size_t length[k_fields];
    uint32_t op;  // 0 meta, else WRCR_*
    // Requests not answered yet; at zero `done` is set. It is separate from `holders`, which
    // decides when the memory goes.
    std::atomic<int> remaining;
    wd_completion done;
    // Each request writes only its own slot, so no lock is needed; a null one is reported as out
    // of memory.
    char *result[k_most];
    std::atomic<int> holders;
    drive_one *ones;
};

void internal__drop(drive_run *run) {
    // fetch_sub() gives the count before the subtraction, so 1 means this was the last holder.
    if (run->holders.fetch_sub(1) != 1)
        return;
    for (int i = 0; i < k_most; ++i)
        wd_free(run->result[i]);
    wd_free(run->ones);
    wd_free(run->request);
    wd_free(run);
}

// Turns an outcome into one reply line that the caller owns, or null when memory runs out. The
// value is only read; releasing it is left to the caller.
char *internal__describe(drive_run *run, int status, wd_ro_hdr *value) {
    if (status != 0)
        return wd_sprintf("error %d", status);
    if (!value)
        return wd_strdup("none");
    if (wd_ro_is(value, wd_rt_tabmeta_typeid)) {
        auto *meta = reinterpret_cast<wd_rt_tabmeta *>(value);
        if (wd_rt_tabmeta_negative(meta))
            return wd_strdup("no table");
        wd_buffer text{};
        if (!wd_buffer_init(&text, 64) || !wd_buffer_append(&text, wd_memref{"table", 5}))
            return nullptr;
        // Key columns a and b give "table a,b": a space before the first and a comma before each
        // later one.
        for (uint32_t i = 0; i < meta->key_columns.count; ++i) {
            const char *name = meta->key_columns.items[i];
            if (!wd_buffer_append(&text, wd_memref{i ? "," : " ", 1}) ||
                !wd_buffer_append(&text, wd_memref{name, strlen(name)}))
                return nullptr;
        }
        char *out = wd_sprintf("%.*s", static_cast<int>(text.size), text.ptr);
        wd_buffer_deinit(&text);
        return out;
    }
    (void)run;
    const unsigned char *bytes = nullptr;
    size_t size = 0;
    // A row comes either as a cached value or as a plain string. Another type leaves the size at 0
    // and is reported as "none", just like an empty body.
    if (wd_ro_is(value, wd_rc_value_typeid)) {
        wd_rc_body body = wd_rc_value_body(reinterpret_cast<wd_rc_value *>(value));
        bytes = body.data;
        size = body.length;
    } else if (wd_ro_is(value, wd_string_typeid)) {
        auto *row = reinterpret_cast<wd_string *>(value);
        bytes = row->bytes();
        size = row->size;
    }
    if (size == 0)
        return wd_strdup("none");
    return wd_sprintf("row %.*s", static_cast<int>(size), bytes);
}

// Fills the request's path and key buffer as the client side will: the
// database and the table as quoted identifiers, then the key and the body.
bool internal__build(drive_run *run, wd_redis_crud_req *request) {
    wd_buffer *buffer = &request->cr_path_key_buffer;
    if (!wd_buffer_init(buffer, 128) ||
        wd_redis_quote_ident(buffer, run->field[1], run->length[1]) != 0)
        return false;
    // Only sizes are kept while the buffer grows, because an append may move it; pointers are
    // taken after the last one.
    size_t database = buffer->size;
    if (wd_redis_quote_qualified(buffer, run->field[2], run->length[2], run->field[3],
                                 run->length[3]) != 0)
        return false;
    size_t relation = buffer->size - database;
    if (!wd_buffer_append(buffer, wd_memref{run->field[4], run->length[4]}) ||
        !wd_buffer_append(buffer, wd_memref{run->field[5], run->length[5]}))
        return false;
    const char *base = buffer->ptr;
    // All parts lie end to end in one buffer. With a database of 5 bytes, a relation of 12 and a
    // key of 8, the relation starts at 5, the key at 17 and the body at 25. The request points
    // into the buffer, which must outlive it.
    request->cr_table_key = cr_table_key{0, base, database, base + database, relation};
    // Hashes the path, so it comes after the path is filled in.
    wd_rt_path_hash(&request->cr_table_key);
    request->cr_key.key = base + database + relation;
    request->cr_key.key_length = run->length[4];
    request->cr_body = wd_memref{base + database + relation + run->length[4], run->length[5]};
    return true;
}

// Makes up to two trips to the main thread: one for the table's metadata, then one for the
// operation, which needs the table's ids from the first. Returns the reply line, or null when
// memory runs out.
char *internal__drive(drive_run *run) {
    wd_redis_crud_req request{};
    if (!internal__build(run, &request)) {
        wd_buffer_deinit(&request.cr_path_key_buffer);
        return nullptr;
    }
    wd_ro_hdr *value = nullptr;
    int status = wd_redis_crud_pass_to_main(&request, wd_redis_main_meta_request, &value);
    char *out = nullptr;
    auto *meta = reinterpret_cast<wd_rt_tabmeta *>(value);
    // A write to a table without a key goes on, to show the main thread
    // refuses it too.
    if (status == 0 && !meta) {
        out = wd_strdup("no table");  // not a table CacheDB can reach
    } else if (status != 0 || run->op == 0 ||
               (wd_rt_tabmeta_negative(meta) && run->op != WRCR_SET)) {
        // Answers from the metadata alone: for an error, for "meta", and for a get or del on a
        // table marked negative, which gives "no table".
        out = internal__describe(run, status, value);
    } else {
        request.cr_type = run->op;
        request.cr_key.table_id = meta->table_id;
        request.cr_relid = meta->relid;
        // The hash covers the table id as well as the key, so it cannot be made before the
        // metadata is there.
        request.cr_key.hash =
            wd_rc_key_hash(meta->table_id, request.cr_key.key, request.cr_key.key_length);
        wd_ro_hdr *result = nullptr;
        status = wd_redis_crud_pass_to_main(
            &request, run->op == WRCR_GET ? wd_redis_main_get_request : wd_redis_main_crud_request,
            &result);
        out = internal__describe(run, status, result);
        // Released only now, as the line above copied its text.
        wd_ro_release(result);
    }
    wd_ro_release(value);
    // Last, since the request pointed into this buffer during both trips.
    wd_buffer_deinit(&request.cr_path_key_buffer);
    return out;
}

void internal__one(void *argument) {
    auto *one = static_cast<drive_one *>(argument);
    drive_run *run = one->run;
    // Stored before the count goes down: the handler reads the slots as soon as `done` is set.
    run->result[one->index] = internal__drive(run);
    if (run->remaining.fetch_sub(1) == 1) {
        wd_completion_start_set(&run->done);
        wd_completion_finish_set(&run->done);
    }
    // Comes after `done` is set, because `done` is part of the run: this hold keeps it in place
    // even if the handler wakes and drops its own first.
    internal__drop(run);
}

// On a worker thread: the request gets a coroutine of its own there.
void internal__spawn(void *argument) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = "cachedb-test-request";
    params.main = internal__one;
    params.argument = argument;
    // The request has to run either way, or `remaining` would not reach zero and the handler would
    // go on waiting.
    if (!wd_coroutine_new(&params))
        internal__one(argument);  // answered at once: it has no coroutine
}

// Splits the request in place. It skips the service and command bytes, so the caller must have
// checked that the size is at least 2.
bool internal__parse(drive_run *run, size_t size, int *count) {
    const char *at = run->request + 2, *end = run->request + size;
    for (int i = 0; i < k_fields; ++i) {
        const char *stop = static_cast<const char *>(memchr(at, 0x1f, end - at));
        if (!stop)
            stop = end;
        // Only the last field may end with the request; a missing separator earlier means too few
        // fields.
        if (i < k_fields - 1 && stop == end)
            return false;
        run->field[i] = at;
        run->length[i] = stop - at;
        // Steps over the separator, but stays at the end when there was none.
        at = stop + (stop < end);
    }
    // The position is the op code: get, set and del must stand at the values of their WRCR_*
    // constants, with meta at 0.
    static const char *const ops[] = {"meta", "get", "set", "del"};
    // Stands for an unknown op, which the final check refuses.
    run->op = 4;
    for (uint32_t i = 0; i < 4; ++i)
        if (run->length[0] == strlen(ops[i]) && memcmp(run->field[0], ops[i], run->length[0]) == 0)
            run->op = i;
    // atoi() needs a terminated string, so at most 15 characters are copied. Text that is not a
    // number gives 0 and is refused.
    char number[16];
    snprintf(number, sizeof number, "%.*s",
             static_cast<int>(run->length[6] < 15 ? run->length[6] : 15), run->field[6]);
    *count = atoi(number);
    return run->op < 4 && *count >= 1 && *count <= k_most;
}

wd_buffer *internal__reply(drive_run *run, int count) {
    wd_buffer *out = wd_buffer_create(256);
    static const char head[] = {WD_SERVICE_DEBUG, 1, 0};
    bool ok = out && wd_buffer_append(out, wd_memref{head, 3});
    for (int i = 0; ok && i < count; ++i) {
        const char *line = run->result[i] ? run->result[i] : "error out of memory";
        ok = (i == 0 || wd_buffer_append(out, wd_memref{"\n", 1})) &&
             wd_buffer_append(out, wd_memref{line, strlen(line)});
    }
    // A partly built reply is not sent; null makes the handler answer with a memory error.
    if (!ok && out) {
        wd_buffer_destroy(out);
        out = nullptr;
    }
    return out;
}

int internal__handle(const wd_buffer *request, wd_buffer **response) {
    if (request->size < 2 || static_cast<uint8_t>(request->ptr[1]) != 1 || !wd_redis_main_get() ||
        !global || !global->worker_pool)
        return WD_OBJECT_NOT_IMPLEMENTED;
    auto *run = static_cast<drive_run *>(wd_calloc(sizeof(drive_run)));
    if (!run)
        return WD_OBJECT_NO_MEMORY;
    new (run) drive_run();
    // The handler's own hold, so that one internal__drop() frees everything when the setup fails.
    run->holders.store(1);
    run->ones = static_cast<drive_one *>(wd_calloc(sizeof(drive_one) * k_most));
    run->request = static_cast<char *>(wd_memdup(request->ptr, request->size));
    int count = 0;
    if (!run->ones || !run->request || !internal__parse(run, request->size, &count)) {
        internal__drop(run);
        return WD_OBJECT_ARGUMENT_ERROR;
    }
    // Both counts are set before the first request is pushed, since a request may finish on its
    // worker while the loop still runs. Three requests make 3 remaining and 4 holders, the fourth
    // being the handler.
    run->remaining.store(count);
    run->holders.store(count + 1);
    for (int i = 0; i < count; ++i) {
        run->ones[i] = drive_one{run, i};
        wd_worker *worker = wd_worker_pool_next_worker(global->worker_pool);
        // Without a worker the request runs right here, so that it is still counted down.
        if (!worker || !wd_worker_push_command(worker, internal__spawn, &run->ones[i]))
            internal__one(&run->ones[i]);
    }
    int status = WD_OBJECT_CANCELED;
    // When the wait is cancelled, requests may still be writing their slots, so no reply is built
    // and the run is left to them.
    if (wd_completion_wait(&run->done, WDSW_CANCELLABLE, 0) == 0) {
        *response = internal__reply(run, count);
        status = *response ? WD_OBJECT_OK : WD_OBJECT_NO_MEMORY;
    }
    internal__drop(run);
    return status;
}

}  // namespace

void wd_cachedb_test_driver_install(bool on) {
    wd_debug_service_set_request_handler(on ? internal__handle : nullptr);
}

#else

// Does nothing outside the test build, so callers need no condition of their own.
void wd_cachedb_test_driver_install(bool) {}

#endif
