// Test-only: a local backend driven from SQL.  The pooler thread it starts
// never calls the server; this session's own thread only waits for it.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "fmgr.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "catalog/pg_type_d.h"
#include "commands/dbcommands.h"
PG_MODULE_MAGIC;
PGDLLEXPORT Datum local_backend_session(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(local_backend_session);
CRV_PG_END

#include <signal.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/wd_backend_pool_bucket.hpp"
#include "backend/wd_be_events.hpp"
#include "backend/wd_local_backend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_thread.hpp"
#include "extension/wd_pooler_secret.hpp"
#include "protocol/wd_pg_traffic_parser.hpp"

namespace {

// Collects what the backend side passes on to the client.
struct probe_frontend final : wd_base_frontend {
    std::string output;
    bool pass_markers = false;
    const wd_class_record *wd_class() const override { return &wd_i_object__vtable; }
    int notify(const wd_object_event *) override { return WD_OBJECT_OK; }
    int buffered_write(const void *bytes, size_t size) override {
        output.append(static_cast<const char *>(bytes), size);
        return WD_OBJECT_OK;
    }
    int flush() override { return WD_OBJECT_OK; }
    int setup_backend_parser(wd_pg_traffic_parser *parser, wd_base_backend *backend) override {
        parser->redirect = wd_be_event_redirect_to_frontend;
        parser->redirect_arg = backend;
        if (pass_markers)
            wd_be_event_set_remote_relay_handlers(backend, parser);
        else
            wd_be_event_set_relay_handlers(backend, parser);
        return WD_OBJECT_OK;
    }
};

struct probe_run {
    std::vector<std::string> queries;
    bool terminate;
    bool pass_markers;
    wd_backend_pool_bucket bucket{};
    std::vector<std::string> report;
};

std::string message(char type, const std::string &body) {
    std::string out(1, type);
    uint32_t length = static_cast<uint32_t>(body.size() + 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((length >> shift) & 0xff);
    return out + body;
}

std::string cstring(const std::string &text) {
    return text + std::string(1, '\0');
}

// A request: a simple query, or an extended-protocol one written as
// "\parse NAME SQL", "\run NAME", "\parse_run NAME SQL" or "\close NAME";
// each ends with one Sync.
std::string request(const std::string &sql) {
    if (sql.empty() || sql[0] != '\\')
        return message('Q', cstring(sql));
    size_t space = sql.find(' ');
    std::string command = sql.substr(1, space - 1);
    std::string rest = space == std::string::npos ? "" : sql.substr(space + 1);
    size_t name_end = rest.find(' ');
    std::string name = rest.substr(0, name_end);
    std::string text = name_end == std::string::npos ? "" : rest.substr(name_end + 1);
    const std::string no_counts(2, '\0');   // an Int16 zero
    std::string parse = message('P', cstring(name) + cstring(text) + no_counts);
    std::string run = message('B', cstring("") + cstring(name) + no_counts + no_counts + no_counts) +
                      message('E', cstring("") + std::string(4, '\0'));
    std::string out;
    if (command == "parse" || command == "parse_run")
        out += parse;
    if (command == "run" || command == "parse_run")
        out += run;
    if (command == "close")
        out += message('C', "S" + cstring(name));
    return out + message('S', "");
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads from the backend and feeds the parser until no ReadyForQuery is due.
int pump(wd_local_backend *backend, wd_pg_traffic_parser *parser) {
    while (backend->rfq_pending_count > 0) {
        wd_postgres_packet *chunk = nullptr;
        int status = backend->read(&chunk);
        if (status != WD_OBJECT_OK)
            return status;
        bool ok = true;
        for (size_t off = 0; ok && off < chunk->data->size; off += WD_PGTP_MAX_FEED) {
            size_t n = std::min(WD_PGTP_MAX_FEED, chunk->data->size - off);
            ok = wd_pg_traffic_parser_process(parser, chunk->data->ptr + off, n);
        }
        wd_postgres_packet_destroy(chunk);
        if (!ok)
            return WD_OBJECT_INCORRECT_DATA;
    }
    return WD_OBJECT_OK;
}

void run_session(probe_run *run) {
    int status = WD_OBJECT_OK;
    wd_local_backend *backend = wd_local_backend_new(&run->bucket, &status);
    run->report.push_back("startup " + std::string(wd_object_status_name(status)));
    if (!backend)
        return;
    run->report.push_back("pid " + std::to_string(backend->pid));
    probe_frontend frontend;
    frontend.pass_markers = run->pass_markers;
    backend->frontend = &frontend;
    backend->sync_state = WD_BACKEND_SYNC_RELAY;
    wd_pg_traffic_parser parser;
    if (!wd_pg_traffic_parser_init(&parser, nullptr, nullptr)) {
        wd_base_backend_unref(backend);
        return;
    }
    frontend.setup_backend_parser(&parser, backend);
    for (const std::string &sql : run->queries) {
        std::string bytes = request(sql);
        backend->rfq_pending_count++;
        frontend.output.clear();
        status = backend->buffered_write(bytes.data(), bytes.size());
        if (status == WD_OBJECT_OK)
            status = backend->flush();
        if (status == WD_OBJECT_OK)
            status = pump(backend, &parser);
        // The last message passed on is the ReadyForQuery: its status byte.
        bool done = status == WD_OBJECT_OK && !frontend.output.empty();
        char tx = done ? frontend.output.back() : '?';
        char first = done ? frontend.output.front() : '?';
        run->report.push_back(sql + " -> " + std::string(1, tx) + " first=" + std::string(1, first) +
                              " dedicated=" + std::to_string(backend->dedicated) +
                              " pending=" + std::to_string(backend->rfq_pending_count) +
                              (run->pass_markers ? " out=" + hex(frontend.output) : ""));
    }
    if (run->terminate) {
        kill(backend->pid, SIGTERM);
        wd_postgres_packet *chunk = nullptr;
        int read_status = WD_OBJECT_OK;
        while ((read_status = backend->read(&chunk)) == WD_OBJECT_OK)
            wd_postgres_packet_destroy(chunk);   // the server's goodbye, if any
        run->report.push_back(std::string("after terminate: read ") + wd_object_status_name(read_status) +
                              ", connection " + wd_object_status_name(backend->get_connection_state()));
    }
    wd_pg_traffic_parser_deinit(&parser);
    backend->frontend = nullptr;
    wd_base_backend_unref(backend);
}

void internal__main(void *argument) {
    run_session(static_cast<probe_run *>(argument));
}

}  // namespace

Datum local_backend_session(PG_FUNCTION_ARGS) {
    static bool runtime_ready = false;
    if (!runtime_ready) {
        if (!wd_coroutines_init() || !wd_futex_buckets_init())
            ereport(ERROR, errmsg("wendrel_probe: runtime init failed"));
        runtime_ready = true;
    }
    probe_run run;
    ArrayType *array = PG_GETARG_ARRAYTYPE_P(0);
    Datum *items;
    bool *nulls;
    int count;
    deconstruct_array_builtin(array, TEXTOID, &items, &nulls, &count);
    for (int i = 0; i < count; ++i)
        if (!nulls[i])
            run.queries.push_back(TextDatumGetCString(items[i]));
    run.terminate = PG_GETARG_BOOL(1);
    run.pass_markers = PG_GETARG_BOOL(2);

    wd_local_backend_target target;
    if (!wd_pooler_secret_attach() || !wd_pooler_secret_fill_target(&target))
        ereport(ERROR, errmsg("wendrel_probe: no pooler secret or UNIX socket"));
    wd_local_backend_set_target(&target);
    explicit_bzero(&target, sizeof target);

    std::string user = GetUserNameFromId(GetUserId(), false);
    std::string database = get_database_name(MyDatabaseId);
    run.bucket.request.user = user.c_str();
    run.bucket.request.database = database.c_str();

    wd_thread_params params;
    wd_thread_params_init(&params);
    params.name = "probe";
    params.main_coroutine.main = internal__main;
    params.main_coroutine.argument = &run;
    wd_thread *thread = wd_thread_new(&params);
    wd_thread_params_deinit(&params);
    int joined = thread ? wd_thread_join(thread) : -1;
    wd_local_backend_clear_target();
    wd_varcache_deinit(&run.bucket.initial_varcache);
    if (joined != 0)
        ereport(ERROR, errmsg("wendrel_probe: pooler thread failed"));

    std::vector<Datum> lines;
    for (const std::string &line : run.report)
        lines.push_back(CStringGetTextDatum(line.c_str()));
    PG_RETURN_ARRAYTYPE_P(construct_array_builtin(lines.data(), static_cast<int>(lines.size()), TEXTOID));
}
