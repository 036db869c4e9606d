// The message-stream parser: head, collected payload, passed-on payload.
#include "protocol/wd_pg_traffic_parser.hpp"

#include <string.h>

#include "object/wd_i_object.hpp"
#include "protocol/wd_postgres.hpp"

namespace {

// No server or client message may claim more than the server itself
// accepts; a larger length field is treated as a broken stream.
constexpr uint64_t k_max_message_length = 0x3fffffff;

bool internal__call(wd_pg_traffic_parser *parser, wd_pgtp_callback callback, void *argument,
                    uint32_t kind, wd_memref head, wd_memref data) {
    wd_pg_traffic_event event{parser, kind, head, data};
    if (callback(argument, &event) == WD_OBJECT_OK)
        return true;
    // FAILED is final, so a callback that refuses one event stops the whole stream, not just the
    // current message.
    parser->state = WD_PGTP_STATE_FAILED;
    return false;
}

wd_memref internal__head(const wd_pg_traffic_parser *parser) {
    return wd_memref{parser->head, sizeof parser->head};
}

// Looked up anew at each call, so flags a callback changes in the middle of a message already
// govern the rest of it.
uint16_t internal__flags(const wd_pg_traffic_parser *parser) {
    return parser->flags[parser->head[0]];
}

bool internal__handler(wd_pg_traffic_parser *parser, uint32_t kind, wd_memref head,
                       wd_memref data) {
    uint8_t type = parser->head[0];
    return internal__call(parser, parser->handlers[type], parser->handler_args[type], kind, head,
                          data);
}

bool internal__redirect(wd_pg_traffic_parser *parser, wd_memref data) {
    // Dropping the bytes counts as success: parsing goes on whether they were passed on or
    // swallowed.
    if (parser->redirect == NULL || (internal__flags(parser) & WD_PGTP_CONSUME))
        return true;
    return internal__call(parser, parser->redirect, parser->redirect_arg, WD_PGTP_EVENT_DATA,
                          wd_memref{NULL, 0}, data);
}

void internal__next_message(wd_pg_traffic_parser *parser) {
    parser->state = WD_PGTP_STATE_HEADER;
    parser->need = sizeof parser->head;
}

bool internal__parse_packet_header(wd_pg_traffic_parser *parser) {
    memcpy(parser->head, parser->buffer.ptr, sizeof parser->head);
    // The head now lives in its own array, so from here on the buffer holds payload bytes only.
    parser->buffer.size = 0;
    uint32_t length = wd_postgres_get_u32(parser->head + 1);
    if (length < 4 || length > k_max_message_length) {
        parser->state = WD_PGTP_STATE_FAILED;
        return false;
    }
    // The length field counts itself but not the type byte. A length of 4 means no payload; a
    // length of 5 leaves one byte to wait for.
    parser->need = length - 4;
    wd_memref head = internal__head(parser);
    if (parser->head_callback &&
        !internal__call(parser, parser->head_callback, parser->head_callback_arg,
                        WD_PGTP_EVENT_HEADER, head, wd_memref{NULL, 0}))
        return false;
    // Read after the head callback, which can therefore still set the flags for this very message.
    // The copy also fixes the choice between buffering and redirecting below, whatever the type's
    // own header handler changes.
    uint16_t f = internal__flags(parser);
    if ((f & WD_PGTP_ON_HEADER) &&
        !internal__handler(parser, WD_PGTP_EVENT_HEADER, head, wd_memref{NULL, 0}))
        return false;
    // The head goes out before any payload is read, even for a buffered message. A handler that
    // wants to withhold the whole message must set WD_PGTP_CONSUME by its header event; at
    // completion it is too late.
    if (!internal__redirect(parser, head))
        return false;
    // An empty message is completed at once, since the payload states run only when more input
    // arrives and would delay its handler until then.
    if (parser->need == 0) {
        if ((f & WD_PGTP_ON_COMPLETE) &&
            !internal__handler(parser, WD_PGTP_EVENT_DATA, head, wd_memref{NULL, 0}))
            return false;
        internal__next_message(parser);
    } else {
        parser->state = (f & WD_PGTP_BUFFER) ? WD_PGTP_STATE_BUFFERING : WD_PGTP_STATE_REDIRECTING;
    }
    return true;
}

bool internal__parse_packet_payload(wd_pg_traffic_parser *parser) {
    wd_memref payload{parser->buffer.ptr, parser->buffer.size};
    // The collected payload is passed on before the handler sees it, so the handler can read it
    // but not hold it back.
    if (!internal__redirect(parser, payload))
        return false;
    if ((internal__flags(parser) & WD_PGTP_ON_COMPLETE) &&
        !internal__handler(parser, WD_PGTP_EVENT_DATA, internal__head(parser), payload))
        return false;
    internal__next_message(parser);
    // Emptied only after the callbacks, because the payload they were given points into this
    // buffer.
    parser->buffer.size = 0;
    return true;
}

bool internal__redirect_payload(wd_pg_traffic_parser *parser) {
    if (!internal__redirect(parser, wd_memref{parser->buffer.ptr, parser->buffer.size}))
        return false;
    if (parser->need == 0) {
        // The payload went by in pieces and was not kept, so this completion event carries neither
        // head nor data, unlike that of a buffered or empty message.
        if ((internal__flags(parser) & WD_PGTP_ON_COMPLETE) &&
            !internal__handler(parser, WD_PGTP_EVENT_DATA, wd_memref{NULL, 0}, wd_memref{NULL, 0}))
            return false;
        internal__next_message(parser);
    }
    parser->buffer.size = 0;
    return true;
}

}  // namespace

bool wd_pg_traffic_parser_init(wd_pg_traffic_parser *parser, wd_pgtp_callback redirect,
                               void *redirect_arg) {
    // All flags start at zero, so until handlers are set each message goes straight to the
    // redirect.
    memset(parser, 0, sizeof *parser);
    if (!wd_buffer_init(&parser->buffer, WD_PGTP_BUFFER_SIZE))
        return false;
    internal__next_message(parser);
    parser->redirect = redirect;
    parser->redirect_arg = redirect_arg;
    return true;
}

void wd_pg_traffic_parser_deinit(wd_pg_traffic_parser *parser) {
    wd_buffer_deinit(&parser->buffer);
}

void wd_pg_traffic_parser_reset_handlers(wd_pg_traffic_parser *parser) {
    // Parse state, the redirect and the head callback stay as they are, so the stream position
    // survives. A message already being buffered is still collected whole.
    memset(parser->flags, 0, sizeof parser->flags);
    memset(parser->handlers, 0, sizeof parser->handlers);
    memset(parser->handler_args, 0, sizeof parser->handler_args);
}

bool wd_pg_traffic_parser_process(wd_pg_traffic_parser *parser, const void *data, size_t size) {
    wd_assert(size >= 1 && size <= WD_PGTP_MAX_FEED);
    const char *input = static_cast<const char *>(data);
    // Relies on the numbering of the states: those below NO_MEMORY are the working ones.
    while (size > 0 && parser->state < WD_PGTP_STATE_NO_MEMORY) {
        // Never takes more than the current head or payload lacks, so the buffer cannot straddle
        // two messages. Fed 8 bytes whose length field says 6, the loop takes 5 for the head, 2
        // for the payload and 1 for the next head, which then lacks 4.
        size_t n = size < parser->need ? size : static_cast<size_t>(parser->need);
        if (!wd_buffer_append(&parser->buffer, wd_memref{input, n})) {
            parser->state = WD_PGTP_STATE_NO_MEMORY;
            return false;
        }
        input += n;
        size -= n;
        parser->need -= n;
        bool ok = true;
        switch (parser->state) {
        case WD_PGTP_STATE_HEADER:
            // The slice is used up here; the partial head stays in the buffer for the next call.
            if (parser->need > 0)
                return true;
            ok = internal__parse_packet_header(parser);
            break;
        case WD_PGTP_STATE_BUFFERING:
            if (parser->need > 0)
                return true;
            ok = internal__parse_packet_payload(parser);
            break;
        // Does not wait for the whole payload: what this slice brought is passed on at once, so a
        // large message takes no more buffer than one feed.
        case WD_PGTP_STATE_REDIRECTING: ok = internal__redirect_payload(parser); break;
        }
        if (!ok)
            return false;
    }
    return parser->state < WD_PGTP_STATE_NO_MEMORY;
}
