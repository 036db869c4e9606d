// Test-only helpers shared by the probe's functions: a frontend that
// collects what the backend passes on, and one simple query run through the
// backend-side traffic parser.
#pragma once

#include <algorithm>
#include <string>

#include "backend/wd_be_events.hpp"
#include "backend/wd_local_backend.hpp"
#include "protocol/wd_pg_traffic_parser.hpp"

// Collects what the backend side passes on to the client.
struct probe_frontend final : wd_base_frontend {
    std::string output;
    bool pass_markers = false;  // the dedicated markers reach the client too
    const wd_class_record *wd_class() const override { return &wd_i_object__vtable; }
    int notify(const wd_object_event *) override { return WD_OBJECT_OK; }
    int buffered_write(const void *bytes, size_t size) override {
        output.append(static_cast<const char *>(bytes), size);
        return WD_OBJECT_OK;
    }
    int flush() override { return WD_OBJECT_OK; }
    int get_connection_state() override { return WD_OBJECT_OK; }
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

inline std::string message(char type, const std::string &body) {
    std::string out(1, type);
    uint32_t length = static_cast<uint32_t>(body.size() + 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((length >> shift) & 0xff);
    return out + body;
}

inline std::string cstring(const std::string &text) { return text + std::string(1, '\0'); }

inline std::string query_message(const std::string &sql) { return message('Q', cstring(sql)); }

// A request: a simple query, or an extended-protocol one written as
// "\parse NAME SQL", "\run NAME", "\parse_run NAME SQL" or "\close NAME";
// each ends with one Sync.
inline std::string request(const std::string &sql) {
    if (sql.empty() || sql[0] != '\\')
        return query_message(sql);
    size_t space = sql.find(' ');
    std::string command = sql.substr(1, space - 1);
    std::string rest = space == std::string::npos ? "" : sql.substr(space + 1);
    size_t name_end = rest.find(' ');
    std::string name = rest.substr(0, name_end);
    std::string text = name_end == std::string::npos ? "" : rest.substr(name_end + 1);
    const std::string no_counts(2, '\0');  // an Int16 zero
    std::string parse = message('P', cstring(name) + cstring(text) + no_counts);
    std::string run =
        message('B', cstring("") + cstring(name) + no_counts + no_counts + no_counts) +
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

inline std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads from the backend and feeds the parser until no ReadyForQuery is due.
inline int pump(wd_local_backend *backend, wd_pg_traffic_parser *parser) {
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

// Runs one simple query on a backend in relay state; the client-side bytes
// go to `output` (its last byte is the ReadyForQuery status).
inline int probe_query(wd_local_backend *backend, const std::string &sql, std::string *output) {
    probe_frontend frontend;
    backend->frontend = &frontend;
    backend->sync_state = WD_BACKEND_SYNC_RELAY;
    wd_pg_traffic_parser parser;
    if (!wd_pg_traffic_parser_init(&parser, nullptr, nullptr)) {
        backend->frontend = nullptr;
        return WD_OBJECT_NO_MEMORY;
    }
    frontend.setup_backend_parser(&parser, backend);
    std::string message = query_message(sql);
    backend->rfq_pending_count++;
    int status = backend->buffered_write(message.data(), message.size());
    if (status == WD_OBJECT_OK)
        status = backend->flush();
    if (status == WD_OBJECT_OK)
        status = pump(backend, &parser);
    wd_pg_traffic_parser_deinit(&parser);
    backend->frontend = nullptr;
    *output = frontend.output;
    return status;
}
