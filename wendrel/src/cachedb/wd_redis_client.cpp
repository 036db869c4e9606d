// CacheDB client connections: accepting a socket on a worker thread, the
// request and response coroutines, and freeing the client once both sides
// have let go of it.
#include "cachedb/wd_redis_client.hpp"

#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

#include "cachedb/wd_redis_main.hpp"
#include "cachedb/wd_redis_metric.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_io.hpp"
#include "guc/wd_guc.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"

namespace {

const char k_internal_error[] = "-Some internal write_error\r\n";
const char k_too_many_clients[] = "-ERR max number of clients reached\r\n";

// Clients alive on every worker; a refusal or an allocation failure at
// accept is logged once until a client is accepted again.
std::atomic<uint32_t> g_clients{0};
std::atomic<bool> g_refusal_logged{false};
std::atomic<bool> g_oom_logged{false};

// wendrel.cachedb_max_clients, and never more than half the descriptors
// the process may open: the other half stays for the pooler's own ports
// and its server sessions.
uint32_t internal__client_limit() {
    uint32_t limit = static_cast<uint32_t>(wd_guc_get_i(wd_gucs.cachedb_max_clients));
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur / 2 < limit)
        limit = static_cast<uint32_t>(files.rlim_cur / 2);
    return limit ? limit : 1;
}

void internal__log_oom_once() {
    if (!g_oom_logged.exchange(true))
        wd_log_warning("wd_coroutine_new(): out of memory, reject connection");
}

// The head of what a client sent, fit for one log line: bytes other than
// printable ASCII (line breaks included) as \xNN, a backslash doubled.
void internal__escape(const char *bytes, size_t size, char *out, size_t room) {
    static const char hex[] = "0123456789abcdef";
    size_t at = 0;
    for (size_t i = 0; i < size && at + 5 <= room; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\') {
            out[at++] = '\\';
            out[at++] = '\\';
        } else if (c >= 0x20 && c < 0x7f) {
            out[at++] = static_cast<char>(c);
        } else {
            out[at++] = '\\';
            out[at++] = 'x';
            out[at++] = hex[c >> 4];
            out[at++] = hex[c & 15];
        }
    }
    out[at] = '\0';
}

void internal__count(wd_redis_counter counter) {
    if (wd_redis_main_t *main = wd_redis_main_get())
        wd_redis_metric_add(main->metric, counter, 1);
}

int32_t internal__read(void *user_data, void *ptr, size_t room, size_t minimum, size_t *placed,
                       void *) {
    auto *client = static_cast<wd_redis_client *>(user_data);
    return client->stream->read(ptr, room, minimum, nullptr, placed);
}

const wd_bufreader_ext_conf k_reader_conf = {internal__read, nullptr};

// Whichever side lets go second frees the client.
void internal__free_if_unused(wd_redis_client *client) {
    if (client->request_alive || client->response_alive)
        return;
    internal__count(WD_REDIS_CLIENT_DISCONNECT);
    g_clients.fetch_sub(1);
    if (client->stream)
        wd_coroutine_stream_place_delete(client->stream);
    wd_io_free(client->io);
    wd_free(client);
}

void internal__release_request_side(wd_redis_client *client) {
    if (client->reply_writer)
        wd_bufwriter_delete(client->reply_writer);
    if (client->reader)
        wd_bufreader_delete(client->reader);
    client->reply_writer = nullptr;
    client->reader = nullptr;
    client->request_alive = false;
    internal__free_if_unused(client);
}

void internal__release_response_side(wd_redis_client *client) {
    if (client->reply_reader)
        wd_bufreader_delete(client->reply_reader);
    client->reply_reader = nullptr;
    client->response_alive = false;
    internal__free_if_unused(client);
}

wd_coroutine *internal__spawn(const char *name, void (*body)(void *), wd_redis_client *client) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = name;
    params.main = body;
    params.argument = client;
    return wd_coroutine_new(&params);
}

// Reads and parses one request.  True with a finished request; false when
// the client went away or sent something unparsable (logged and answered).
bool internal__read_request(wd_redis_client *client, wd_redis_req_parser *parser) {
    wd_memref chunk{nullptr, 0};
    do {
        chunk = wd_bufreader_ref(client->reader);
        if (chunk.size == 0) {
            int32_t status = wd_bufreader_fill(client->reader, &chunk, true);
            if (status != WD_OBJECT_OK || chunk.size == 0) {
                if (parser->state == WDRP_WAIT_PARTS_COUNT)
                    wd_log_debug("redis: client disconnected on read");
                else
                    wd_log_error("redis: failed to read from socket");
                return false;
            }
        }
        const char *data = static_cast<const char *>(chunk.ptr);
        size_t consumed = wd_redis_req_parser_parse(parser, data, chunk.size);
        if (consumed > 0)
            wd_bufreader_was_read(client->reader, consumed);
        client->reader->notify();
    } while (!wd_redis_req_parser_failed(parser) &&
             (parser->skip_bytes != 0 || parser->state < WDRP_FINISHED));
    if (!wd_redis_req_parser_failed(parser))
        return true;
    if (parser->state == WDRP_ERR_WRONG_CHAR) {
        // Only a short head of the chunk, escaped: it came from the client,
        // and a line break in it would forge log lines.
        char shown[64 * 4 + 1];
        internal__escape(static_cast<const char *>(chunk.ptr), chunk.size < 64 ? chunk.size : 64,
                         shown, sizeof shown);
        wd_log_error("redis: wrong character: %d, '%s'",
                     static_cast<int>(static_cast<const signed char *>(chunk.ptr)[0]), shown);
    } else {
        wd_log_error("redis: %s", wd_redis_req_parser_state_name(parser->state));
    }
    internal__count(WD_REDIS_CLIENT_REQUEST_ERRORS);
    if (client->reply_writer->status == WD_OBJECT_OK)
        (void)wd_bufwriter_write(client->reply_writer, k_internal_error,
                                 sizeof k_internal_error - 1);
    return false;
}

void internal__serve(wd_redis_client *client, wd_redis_req_parser *parser) {
    while (!wd_coroutine_is_canceled()) {
        wd_redis_req_parser_reset(parser);
        wd_redis_req_parser_trim(parser);
        if (!internal__read_request(client, parser))
            return;
        internal__count(WD_REDIS_CLIENT_REQUESTS);
        bool quit = false;
        int32_t status = wd_redis_run_command(parser, client->reply_writer, &quit);
        if (status == WD_OBJECT_CLOSED) {
            wd_log_debug("redis: client disconnected on write");
            return;
        }
        if (status != WD_OBJECT_OK) {
            wd_log_error("redis: some failer %d", status);
            if (client->reply_writer->status == WD_OBJECT_OK)
                (void)wd_bufwriter_write(client->reply_writer, k_internal_error,
                                         sizeof k_internal_error - 1);
            return;
        }
        if (quit)
            return;
    }
}

}  // namespace

void wd_redis_request_entry(void *argument) {
    auto *client = static_cast<wd_redis_client *>(argument);
    if (!wd_coroutine_is_canceled()) {
        wd_redis_req_parser parser;
        wd_redis_req_parser_init(&parser);
        if (wd_redis_req_parser_failed(&parser))
            wd_log_error("redis (coroutine): failed to initialize request parser");
        else
            internal__serve(client, &parser);
        wd_redis_req_parser_deinit(&parser);
    }
    internal__release_request_side(client);
}

void wd_redis_response_entry(void *argument) {
    auto *client = static_cast<wd_redis_client *>(argument);
    wd_bufreader *pipe = client->reply_reader;
    for (;;) {
        // The replies still queued go out even after the request side has
        // ended (a QUIT's answer, the error line of a bad request).
        wd_memref filled = wd_bufreader_ref(pipe);
        if (filled.size == 0) {
            int32_t status = wd_bufreader_fill(pipe, &filled, false);
            if (filled.size == 0) {
                // Nothing more queued: what was written goes out before waiting.
                if (status != WD_OBJECT_OK || client->stream->flush() != WD_OBJECT_OK)
                    break;
                (void)wd_bufreader_fill(pipe, &filled, true);
                filled = wd_bufreader_ref(pipe);
                if (filled.size == 0)
                    break;
            }
        }
        if (client->stream->write(filled.ptr, filled.size) != WD_OBJECT_OK)
            break;
        wd_bufreader_was_read(pipe, filled.size);
        pipe->notify();
    }
    (void)client->stream->flush();
    internal__release_response_side(client);
}

bool wd_redis_accept_connection(wd_io *io) {
    // Refused clients are answered and closed at once: they hold neither a
    // descriptor nor a coroutine.
    uint32_t limit = internal__client_limit();
    if (g_clients.fetch_add(1) >= limit) {
        g_clients.fetch_sub(1);
        (void)send(io->descriptor, k_too_many_clients, sizeof k_too_many_clients - 1,
                   MSG_DONTWAIT | MSG_NOSIGNAL);
        wd_io_free(io);
        if (!g_refusal_logged.exchange(true))
            wd_log_warning(
                "redis: connection refused: %u clients connected "
                "(wendrel.cachedb_max_clients)",
                limit);
        return false;
    }
    auto *client = static_cast<wd_redis_client *>(wd_calloc(sizeof(wd_redis_client)));
    bool ok = client && wd_bufpipe_new(&client->reply_reader, &client->reply_writer,
                                       WD_REDIS_CLIENT_REPLY_PIPE) == WD_OBJECT_OK;
    if (ok && !(client->stream = wd_coroutine_stream_place_new(client->stream_place, io))) {
        wd_log_error("redis (coroutine): failed to initialize client stream");
        ok = false;
    }
    if (ok)
        ok = (client->reader =
                  wd_bufreader_ext_new(WD_REDIS_CLIENT_READ_BUFFER, &k_reader_conf, client));
    if (!ok) {
        if (client) {
            if (client->reply_reader) {
                wd_bufreader_delete(client->reply_reader);
                wd_bufwriter_delete(client->reply_writer);
            }
            if (client->stream)
                wd_coroutine_stream_place_delete(client->stream);
            wd_free(client);
        }
        wd_io_free(io);
        g_clients.fetch_sub(1);
        internal__log_oom_once();
        return false;
    }
    client->io = io;
    client->request_alive = true;
    client->response_alive = true;
    wd_coroutine *request =
        internal__spawn("wd_redis_request_entry", wd_redis_request_entry, client);
    if (!request) {
        client->request_alive = false;
        client->response_alive = false;
        wd_bufreader_delete(client->reader);
        wd_bufreader_delete(client->reply_reader);
        wd_bufwriter_delete(client->reply_writer);
        wd_coroutine_stream_place_delete(client->stream);
        wd_io_free(io);
        wd_free(client);
        g_clients.fetch_sub(1);
        internal__log_oom_once();
        return false;
    }
    if (!internal__spawn("wd_redis_response_entry", wd_redis_response_entry, client)) {
        // The request coroutine has not run yet: cancelled, it only lets go
        // of its side, and with the response side already gone that frees
        // the client and closes the socket once.
        wd_bufreader_delete(client->reply_reader);
        client->reply_reader = nullptr;
        client->response_alive = false;
        wd_coroutine_cancel(request);
        internal__log_oom_once();
        return false;
    }
    g_refusal_logged.store(false);
    g_oom_logged.store(false);
    wd_log_debug("new client connection received");
    internal__count(WD_REDIS_CLIENT_CONNECT);
    return true;
}

bool wd_redis_accept_handler(void *connection, void *) {
    return wd_redis_accept_connection(static_cast<wd_io *>(connection));
}
