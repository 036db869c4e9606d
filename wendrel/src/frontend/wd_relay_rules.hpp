// What the relay of a client session does the same way for a client on a
// client port and for a session that arrives from another node: the parser
// of the client's messages, the bookkeeping of those messages and the rule
// for when a server session may go to another client.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "protocol/wd_pg_traffic_parser.hpp"

struct wd_backend_pool_request;
struct wd_simple_condvar;
struct wd_varcache;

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

// The client side of a session as the relay of either kind sees it: the
// frontend, the mark of a message passed on in part, the wake-ups of its
// write side and of a read side waiting for a release, and how it takes a
// backend when a message begins without one and tells its client when the
// router gives none.
struct wd_relay_session {
    wd_base_frontend *frontend;
    uint8_t *client_mid_message;
    wd_simple_condvar *writer_wake;
    wd_simple_condvar *release_wake;
    int (*attach)(wd_base_frontend *frontend);
    void (*refuse)(wd_base_frontend *frontend);
};

// The relay view of a frontend class that keeps those members by these
// names, with its own ways to attach a backend and to refuse the client.
template <class Frontend, int (*Attach)(Frontend *), void (*Refuse)(Frontend *)>
wd_relay_session wd_relay_session_of(Frontend *frontend) {
    return {frontend,
            &frontend->client_mid_message,
            &frontend->writer_wake,
            &frontend->release_wake,
            [](wd_base_frontend *base) { return Attach(static_cast<Frontend *>(base)); },
            [](wd_base_frontend *base) { Refuse(static_cast<Frontend *>(base)); }};
}

// The head of every client message: Terminate aside, the message counts as
// begun, a release in progress is waited for (asleep on `release_wake`), a
// backend is attached when the session has none and the message is noted.
int wd_relay_on_client_head(const wd_relay_session *session, uint8_t type);

// The backend the router gives `request` (deinitialised here), or NULL
// when the coroutine is cancelled or the router gives none (*status says
// which; the client is told of the latter).
wd_base_backend *wd_relay_route(const wd_relay_session *session, wd_backend_pool_request *request,
                                int *status);

// Links `backend` to the session, brings its session parameters to
// `varcache` and wakes the write side; the session fails when the sync does.
int wd_relay_adopt_backend(const wd_relay_session *session, wd_base_backend *backend,
                           wd_varcache *varcache);

// Gives the session's backend back to its pool and wakes a read side that
// waits for that.
void wd_relay_release(const wd_relay_session *session);
