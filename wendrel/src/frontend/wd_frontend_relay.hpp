// The relay of a client session, one for every kind of session: the read
// side takes a backend through the router for each request and passes the
// client's messages on; the write side passes the backend's replies back
// and gives the backend to its pool as soon as nothing more is expected
// from it.  What differs between a client on a client port and a session
// from another node (where the client's bytes come from, the pool request,
// what the client is told when no backend comes) is the kind's table of
// hooks; the rules both follow are in wd_relay_rules.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "coroutines/wd_condvar.hpp"

class wd_base_frontend;
struct wd_backend_pool_request;
struct wd_relay_session;
struct wd_varcache;

// One piece of the client's bytes, as the kind's reader gives it.
struct wd_relay_input {
    const char *data = nullptr;
    size_t size = 0;
    void *held = nullptr;  // what the reader keeps between reads
};

struct wd_relay_kind {
    const char *name;       // "local frontend", the start of its log lines
    const char *read_tag;   // "... (read)"
    const char *write_tag;  // "... (write)"
    // The next bytes of the client, waiting for them (the backend's output
    // is sent first); false at the end of input or when the wait failed.
    bool (*read)(wd_relay_session *relay, wd_relay_input *input);
    // The read side ends: what the reader held goes.
    void (*read_end)(wd_relay_session *relay, wd_relay_input *input);
    // The pool request for the session's next backend.
    bool (*pool_request)(wd_base_frontend *frontend, wd_backend_pool_request *request);
    // The session parameters the backend is brought to.
    wd_varcache *(*varcache)(wd_base_frontend *frontend);
    // Tells the client why it got no backend or its parameters were
    // refused: the pool's wait ran out, or the server's own words.
    void (*send_refusal)(wd_base_frontend *frontend);
    // Whether the time a backend is held goes into the pooler's metric.
    bool measures_hold;
};

// What the relay keeps of a session; a field of each relayed frontend.
struct wd_relay_session {
    wd_base_frontend *frontend = nullptr;
    const wd_relay_kind *kind = nullptr;
    // The client's current message has been passed on only in part: its
    // server session cannot go to another client before the rest of it.
    uint8_t client_mid_message = 0;
    double acquired_at = 0;
    // The write side waits here for a backend.
    wd_simple_condvar writer_wake{};
    // The read side waits here while the write side gives the backend
    // back (the pool's lock may make that wait) instead of spinning.
    wd_simple_condvar release_wake{};
};

void wd_relay_session_init(wd_relay_session *relay, wd_base_frontend *frontend,
                           const wd_relay_kind *kind);

// The read side, on the session's main coroutine, until the client ends,
// the session fails or the coroutine is cancelled.
void wd_relay_read_loop(wd_relay_session *relay);
// The body of the session's write coroutine.
void wd_relay_write_main(wd_relay_session *relay);
