// The commands a CacheDB client can send: GET, SET and DEL go to the CRUD
// layer; COMMAND DOCS, ECHO, QUIT and STAT are answered here, everything
// else gets the unknown-command reply.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "cachedb/wd_redis_client.hpp"
#include "cachedb/wd_redis_crud.hpp"
#include "cachedb/wd_redis_main.hpp"
#include "cachedb/wd_redis_metric.hpp"
#include "cachedb/wd_redis_reply.hpp"

namespace {

// Command names are matched with ASCII letters folded on both sides.
bool internal__is(wd_redis_req_part part, const char *name) {
    // Only the client's bytes are folded, so name must be passed in lower case: "GeT" matches
    // "get", but a name given as "GET" could match nothing.
    size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        // Checked before the read because the part is bounded by its size; "ge" stops here against
        // "get".
        if (i >= part.size)
            return false;
        char c = part.ptr[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i])
            return false;
    }
    // Rejects a longer part that merely starts with the name, such as "getx" for "get".
    return i == part.size;
}

int32_t internal__unknown(wd_bufwriter *writer, wd_redis_req_part name) {
    // The precision limits the output to the part's own length, so no terminator is needed after
    // it.
    return wd_redis_reply_error_printf(writer, "Unknown command %.*s", static_cast<int>(name.size),
                                       name.ptr);
}

int32_t internal__stat(wd_bufwriter *writer) {
    wd_redis_main_t *main = wd_redis_main_get();
    wd_metric_value *value = nullptr;
    // A null main counts as closed. On any nonzero status the function returns before anything is
    // written to the writer.
    int status = main ? main->metric->get_value(&value) : WD_OBJECT_CLOSED;
    if (status != 0)
        return status;
    // The reply is an outer array of two-element arrays, key then value text. Each header
    // announces its element count, so the writes below must match it.
    int32_t rc = wd_redis_reply_array(writer, value->count);
    for (uint64_t i = 0; rc == 0 && i < value->count; ++i) {
        const wd_metric_item &item = value->items[i];
        char text[32];
        double v = item.value.f64;
        // Whole numbers print in full: 1234567 stays "1234567", where %g would give "1.23457e+06".
        // The bound lies just under 2^63, keeping the cast in range; infinities and NaN fall
        // through to %g.
        if (v == floor(v) && fabs(v) < 9.2e18)
            snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
        else
            snprintf(text, sizeof text, "%g", v);
        rc = wd_redis_reply_array(writer, 2);
        if (rc == 0)
            rc = wd_redis_reply_bulk(writer, item.key, strlen(item.key));
        if (rc == 0)
            rc = wd_redis_reply_bulk(writer, text, strlen(text));
    }
    // Reached after a failed write too, since the loop ends on nonzero rc instead of returning.
    wd_metric_value_destory(value);
    return rc;
}

}  // namespace

int32_t wd_redis_run_command(const wd_redis_req_parser *parser, wd_bufwriter *writer, bool *quit) {
    // The count includes the command name. With no parts, the zero-length name matches no command
    // and ends in the unknown reply.
    uint32_t parts = parser->parts_count;
    wd_redis_req_part name =
        parts ? wd_redis_req_parser_part_n(parser, 0) : wd_redis_req_part{"", 0};
    if (internal__is(name, "get"))
        return wd_redis_perform_crud(WRCR_GET, parser, writer);
    if (internal__is(name, "set"))
        return wd_redis_perform_crud(WRCR_SET, parser, writer);
    if (internal__is(name, "del"))
        return wd_redis_perform_crud(WRCR_DEL, parser, writer);
    if (internal__is(name, "hello"))
        return wd_redis_reply_error(writer, "unknown command 'HELLO'");
    if (internal__is(name, "command")) {
        // The count test comes first, so part 1 is read only when it exists.
        if (parts == 2 && internal__is(wd_redis_req_parser_part_n(parser, 1), "docs"))
            return wd_redis_reply_array(writer, 0);
        return internal__unknown(writer, name);
    }
    if (internal__is(name, "echo")) {
        if (parts != 2)
            return wd_redis_reply_error(writer, "wrong number of arguments for 'echo' command");
        wd_redis_req_part text = wd_redis_req_parser_part_n(parser, 1);
        return wd_redis_reply_bulk(writer, text.ptr, text.size);
    }
    // The flag is only ever set here, never cleared, so the caller must initialise it. It is set
    // even if writing the reply fails.
    if (internal__is(name, "quit")) {
        *quit = true;
        return wd_redis_reply_status(writer, "OK");
    }
    if (internal__is(name, "stat"))
        return internal__stat(writer);
    return internal__unknown(writer, name);
}
