// Connections the interconnect server has accepted whose first bytes have
// not come yet.  Any local user can open connections from a node's address,
// and say nothing; a real node writes its start-up message as soon as its
// connect completes.  So an unread connection costs only an entry here (no
// coroutine, no buffer), is closed once it has been silent too long, and
// the bounds that keep descriptors in check close the oldest silent one: a
// node's connection, which speaks at once, is the youngest and never the
// one to go unless a whole bound's worth of newcomers from its address came
// before its first bytes.  A connection that has spoken waits here only for
// a hand-shake to take it, and is never closed for a newcomer.  Pure
// bookkeeping: the server owns the sockets.
#pragma once

#include <stdint.h>

#include "collections/wd_list.hpp"

struct wd_unread_conn {
    wd_list node;        // in the set, oldest first
    uint32_t address;    // the peer's IPv4 address, as accepted
    double accepted_at;  // wd_time_now() at the accept
    bool readable;       // its first bytes came: a hand-shake takes it next
};

struct wd_unread_conns {
    wd_list conns;
    uint32_t count;
    uint32_t per_address_bound;
    uint32_t bound;
};

void wd_unread_conns_init(wd_unread_conns *set, uint32_t per_address_bound, uint32_t bound);
// Room for a newcomer from `address`: null when there is room, else the
// oldest silent connection that gives way (from that address at its bound,
// else of all at the whole bound).  `refuse` is set when every connection
// that would have to give way has spoken: the newcomer is closed instead.
wd_unread_conn *wd_unread_conns_make_room(wd_unread_conns *set, uint32_t address, bool *refuse);
void wd_unread_conns_add(wd_unread_conns *set, wd_unread_conn *conn);
void wd_unread_conns_remove(wd_unread_conns *set, wd_unread_conn *conn);
// The oldest silent one accepted `seconds` or more before `now` (null when
// none); `next_at` gets when the oldest silent one left will be (0: none).
wd_unread_conn *wd_unread_conns_expired(const wd_unread_conns *set, double now, double seconds,
                                        double *next_at);
// The oldest one that has spoken (null when none).
wd_unread_conn *wd_unread_conns_first_readable(const wd_unread_conns *set);
