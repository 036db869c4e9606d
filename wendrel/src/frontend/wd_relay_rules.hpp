// What the relay of a client session does the same way for a client on a
// client port and for a session that arrives from another node: the parser
// of the client's messages, the bookkeeping of those messages and the rule
// for when a server session may go to another client.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "protocol/wd_pg_traffic_parser.hpp"

class wd_base_frontend;
struct wd_base_backend;

// Feeds any number of bytes in the slices the parser takes.
bool wd_relay_feed(wd_pg_traffic_parser *parser, const char *data, size_t size);

// The parser of the client's messages: their bytes go to the attached
// backend, Terminate ends the session without reaching the server, Flush
// sends what the backend holds; `on_head` sees every message head first.
bool wd_relay_client_parser_init(wd_pg_traffic_parser *parser, wd_base_frontend *frontend,
                                 wd_pgtp_callback on_head, void *on_head_arg);

// Whether the read side must stop (a failure, a cancellation, the client's
// Terminate); when it must, the session is marked failed.
bool wd_relay_read_should_stop(wd_base_frontend *frontend);

// Notes the client message of that type that begins now on the backend.
void wd_relay_note_client_message(wd_base_backend *backend, uint8_t type);

// A server session goes to another client only once it is idle: every
// message sent was answered by ReadyForQuery, the last one said idle ('I'),
// no extended-protocol message waits for its Sync and the server did not
// mark the session dedicated.  Counting answers alone would hand on a
// session in the middle of a transaction opened by Parse/Bind/Execute
// without Sync, or one that skips everything until a Sync after an error.
bool wd_relay_backend_releasable(const wd_base_backend *backend);
