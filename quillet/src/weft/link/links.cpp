// The router's links to other nodes (see links.hpp).
#include "weft/link/links.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "port.h"
#include "utils/memutils.h"
CRV_PG_END

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/link/hello.hpp"
#include "weft/router/flow_control.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/router/routes.hpp"
#include "weft/shm/weft_state.hpp"

namespace quillet {

namespace {

// Upper bound on the pieces of one writev call; Linux refuses longer vectors. It is also the fixed
// length of the segments array, so the gathering loop in write_link must stop at it.
constexpr int kIovMax = 1024;
// At most this many bytes (256 KiB) go to the kernel in one write_link call, so a long queue on
// one link does not keep the event loop from the others.
constexpr int64_t kNetworkChunk = 262144;
// Accepted links that have not said hello yet.  Each holds a receive buffer
// of two largest messages; strangers opening sockets must not be able to
// make the router allocate without limit.
constexpr int kMaxUnregisteredLinks = 64;

// Grows and never shrinks: a closed link keeps its record, its slot and its index, and waits on
// free_links for reuse. An index held elsewhere thus stays in range, but may come to name another
// peer.
WeftConnect **links = nullptr;
int32_t link_count = 0;
int32_t link_capacity = 0;
dlist_head free_links = DLIST_STATIC_INIT(free_links);
// A small wrapper that puts a closed record on free_links. onDisconnect allocates it and
// connectCreate frees it, while the record itself is never freed.
struct FreeLink {
    dlist_node node;
    WeftConnect *cn;
};
// Scratch array for writev, allocated by the first write and shared by all links. Its contents
// mean nothing between two calls of write_link.
iovec *segments = nullptr;
int listen_fd = -1;
ev_io accept_watcher;

const char *current_action = "";

// Link records, queued messages and free-list entries must come from here and not from the current
// context: inside a link callback that is the scratch context, which is emptied when the callback
// ends.
MemoryContext router_context() {
    return DPGMemoryContext != nullptr ? DPGMemoryContext : TopMemoryContext;
}

// Monotonic, so a step of the wall clock cannot stretch or cut the report window. The hello's
// stamp needs the wall clock instead, because another host compares it with its own.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t wallclock_us() { return weft_wallclock_us(); }

int64_t started_us = 0;

// Room for two largest messages: when only an incomplete message is left at the front, at least
// one more largest message can still be read behind it. The product is taken in 64 bits;
// 1073741824 doubled is already past INT_MAX.
int64_t read_buffer_size() { return 2 * static_cast<int64_t>(weft_max_message); }

uint32_t peer_ip(const WeftConnect *cn) { return cn->address.sin_addr.s_addr; }
// The address stays in network order, as peer_ip returns it; only the port is turned into host
// order, which is also how reg_port is kept.
uint16_t peer_port(const WeftConnect *cn) { return ntohs(cn->address.sin_port); }

// The peer's socket address as text for trace lines (static buffer).
const char *link_text(const WeftConnect *cn) {
    static char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = peer_ip(cn);
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}
unsigned link_port(const WeftConnect *cn) { return peer_port(cn); }

// Called by the error machinery for reports raised while a CnContext is on the stack. An accepted
// link has no registered address at first (both fields 0), so the socket's own address is shown
// then.
void cn_error_context(void *arg) {
    auto *cn = static_cast<WeftConnect *>(arg);
    if (cn->reg_ipn != 0 && cn->reg_port != 0)
        errcontext("while %s %s%u.%u.%u.%u:%u", current_action, "", IP_OCTETS(cn->reg_ipn),
                   cn->reg_port);
    else
        errcontext("while %s %s%u.%u.%u.%u:%u", current_action, "(not registered yet) ",
                   IP_OCTETS(peer_ip(cn)), peer_port(cn));
}

// The error stack points into this object, so it must stay where it is until pop(). There is no
// destructor doing that: an ERROR leaves by longjmp, which runs no destructors, and with_link_trap
// hands the saved stack to its error path instead.
struct CnContext {
    ErrorContextCallback callback;
    explicit CnContext(WeftConnect *cn, const char *action) {
        current_action = action;
        callback.callback = cn_error_context;
        callback.arg = cn;
        callback.previous = error_context_stack;
        error_context_stack = &callback;
    }
    void pop() { error_context_stack = callback.previous; }
};

// Scratch memory of one link callback (texts of refused hellos and the
// like), emptied when the callback ends: the router lives as long as the
// server and every stranger's connection would otherwise leave some behind.
MemoryContext link_work_context() {
    // Made on first use and kept from then on; with_link_trap empties it but never deletes it.
    static MemoryContext work = nullptr;
    if (work == nullptr)
        work = AllocSetContextCreate(router_context(), "weft link work", ALLOCSET_SMALL_SIZES);
    return work;
}

// Reports about single links (refused strangers, failed links, accept
// trouble) are rate-limited: a peer that opens connections in a loop must
// not flood the log.  At most kLinkReportBurst in each window; the count of
// those left out is logged when the next window opens.
constexpr int kLinkReportBurst = 200;
constexpr int64_t kLinkReportWindowNs = 10LL * 1000000000;
int64_t link_report_window_start = 0;
int link_reports_in_window = 0;
int64_t link_reports_suppressed = 0;

// Each call uses up one report, so ask only when there is something to report. With 250 calls
// inside 10 seconds the first 200 get true and 50 are counted; the first call after the window
// logs "50" and opens a new one. The summary waits for that next call, so the seconds it names can
// be more than 10.
bool link_report_allowed() {
    int64_t now = now_ns();
    if (now - link_report_window_start >= kLinkReportWindowNs) {
        if (link_reports_suppressed > 0)
            ereport(WARNING,
                    (errmsg("%lld reports about transport links were suppressed in the "
                            "last %d s",
                            static_cast<long long>(link_reports_suppressed),
                            static_cast<int>((now - link_report_window_start) / 1000000000))));
        link_report_window_start = now;
        link_reports_in_window = 0;
        link_reports_suppressed = 0;
    }
    if (link_reports_in_window < kLinkReportBurst) {
        link_reports_in_window++;
        return true;
    }
    link_reports_suppressed++;
    return false;
}

// Runs fn for a link under an error trap; any error is logged (within the
// rate limit) and the link closed, so one peer never stops the router.
template <typename Fn>
void with_link_trap(WeftConnect *cn, const char *action, Fn fn) {
    // Everything fn allocates without naming a context lands here. fn is a lambda, so a return
    // inside it leaves only the lambda and the clean-up below still runs. After this function the
    // link may be C_FREE, and a caller that goes on using it has to test that.
    MemoryContext work = link_work_context();
    MemoryContext old = MemoryContextSwitchTo(work);
    ErrorContextCallback *saved_context = error_context_stack;
    PG_TRY();
    {
        CnContext ctx(cn, action);
        fn();
        ctx.pop();
    }
    PG_CATCH();
    {
        // The jump out of fn skipped ctx.pop() and any context switch back, hence the old memory
        // context and the saved callback stack are passed along. The rate limit decides only about
        // the log: the link is closed either way.
        ErrorData *error = takeRouterError(old, saved_context, link_report_allowed());
        // Comes before the error is released, because the disconnect reads its text and passes it
        // on to unlinkConnect.
        onDisconnect(cn, error);
        releaseRouterError(error);
    }
    PG_END_TRY();
    MemoryContextSwitchTo(old);
    // If the caller was already running in the scratch context, this trap is nested in another
    // one. Emptying the context here would free memory the outer callback still uses, so that is
    // left to the outer trap.
    if (old != work)
        MemoryContextReset(work);
}

// Returns a constant text naming the step that failed, or nullptr when all went well. The
// descriptor stays the caller's to close in both cases.
const char *socket_options(int fd) {
    int on = 1;
    // The kernel caps socket buffers itself; only keep the product in range.
    int size = static_cast<int>(std::min<int64_t>(read_buffer_size(), INT_MAX));
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        return "setsockopt TCP_NODELAY failed";
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
        return "setsockopt SO_SNDBUF failed";
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
        return "setsockopt SO_RCVBUF failed";
    // One thread of control serves every link, so a read or write that blocked on one socket would
    // stop them all.
    if (!pg_set_noblock(fd))
        return "could not set non-blocking mode";
    return nullptr;
}

// Links this router dialled itself are left out, as strangers cannot make it open those. The scan
// passes over closed records too, since they keep their slots.
int unregistered_links() {
    int n = 0;
    for (int32_t i = 0; i < link_count; i++)
        if (links[i]->connectState == C_IN_PROGRESS && !links[i]->isOutgoing)
            n++;
    return n;
}

void cn_read_cb(struct ev_loop *, ev_io *w, int events);
void cn_write_cb(struct ev_loop *, ev_io *w, int events);
void connected_cb(struct ev_loop *, ev_io *w, int events);
void hello_timer_cb(struct ev_loop *, ev_timer *w, int events);
void peers_poll_cb(struct ev_loop *, ev_timer *w, int events);

// Takes over fd and returns a link in C_IN_PROGRESS with only its read watcher running. An address
// and port of 0/0 mean an accepted link, both nonzero a dialled one, and a mixture is FATAL. The
// caller starts the handshake timer, and connectTo also the connect watcher.
WeftConnect *connectCreate(const sockaddr_in &address, int fd, uint32_t nip, uint16_t port) {
    if (!((nip == 0 && port == 0) || (nip != 0 && port != 0)))
        ereport(FATAL, (errmsg_internal("Failed \"(nip == 0 && port == 0) || (nip != 0 && port != "
                                        "0)\": wrong target for connect: nip = %d, port = %u; "
                                        "File: \"%s\", Line: %d, PID: %d",
                                        static_cast<int>(nip), port, __FILE__, __LINE__, MyProcPid),
                        errbacktrace()));
    WeftConnect *cn;
    // The record closed last is taken first, together with its read buffer, its hash table and its
    // index. The checks below insist that the previous peer left no state, queued message or route
    // behind, as those would otherwise pass to the new peer.
    if (!dlist_is_empty(&free_links)) {
        auto *entry = node_owner<FreeLink>(dlist_pop_head_node(&free_links));
        cn = entry->cn;
        pfree(entry);
        if (cn->connectState != C_FREE)
            ereport(FATAL, (errmsg_internal("Failed \"cn->connectState == C_FREE\": trying to init "
                                            "not freed connect (state = %d, reg_ipn = %d, reg_port "
                                            "= %u); File: \"%s\", Line: %d, PID: %d",
                                            cn->connectState, static_cast<int>(cn->reg_ipn),
                                            cn->reg_port, __FILE__, __LINE__, MyProcPid),
                            errbacktrace()));
        if (cn->out_count != 0)
            ereport(FATAL, (errmsg_internal("Failed \"mq_length(&cn->outgoing) == 0\": trying to "
                                            "init not properly freed connect (outgoing messages "
                                            "are not disposed, %d items); File: \"%s\", Line: %d, "
                                            "PID: %d",
                                            cn->out_count, __FILE__, __LINE__, MyProcPid),
                            errbacktrace()));
        if (hash_get_num_entries(cn->route_refs) != 0)
            ereport(FATAL, (errmsg_internal("Failed \"hash_get_num_entries(cn->route_refs) == 0\": "
                                            "trying to init not properly freed connect (route refs "
                                            "are not disposed, %ld items); File: \"%s\", Line: %d, "
                                            "PID: %d",
                                            hash_get_num_entries(cn->route_refs), __FILE__,
                                            __LINE__, MyProcPid),
                            errbacktrace()));
    } else {
        MemoryContext cxt = router_context();
        cn = static_cast<WeftConnect *>(MemoryContextAllocZero(cxt, sizeof(WeftConnect)));
        // Twice the largest message passes the 1 GB ordinary allocation limit
        // once quillet.weft_max_message is 512 MB or more.
        cn->read_buffer = static_cast<char *>(MemoryContextAllocHuge(cxt, read_buffer_size()));
        cn->index = link_count;
        // Key and entry are both 16 bytes, so the table is a plain set with no value beside the
        // key. HASH_BLOBS compares raw bytes: any padding in a key must be set the same way each
        // time.
        HASHCTL ctl{};
        ctl.keysize = 16;
        ctl.entrysize = 16;
        ctl.hcxt = cxt;
        cn->route_refs = hash_create("Routes used by connection", 32, &ctl,
                                     HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
        // The array doubles from 16 to 32, 64 and so on. Only the pointers move; the records stay
        // in place, which the watchers rely on, since they are embedded in the records and hold
        // their addresses.
        if (link_count == link_capacity) {
            link_capacity = link_capacity == 0 ? 16 : link_capacity * 2;
            links = static_cast<WeftConnect **>(
                links == nullptr ? MemoryContextAlloc(cxt, sizeof(WeftConnect *) * link_capacity)
                                 : repalloc(links, sizeof(WeftConnect *) * link_capacity));
        }
        links[link_count++] = cn;
    }
    // From here on new and reused records take the same path, so every field that belongs to one
    // peer has to be reset here. A new per-link field needs its line too, or a reused record would
    // start with the last peer's value.
    cn->fd = fd;
    cn->address = address;
    cn->isOutgoing = nip != 0 && port != 0;
    cn->reg_ipn = nip;
    cn->reg_port = port;
    cn->hello_nonce = 0;
    cn->answered_nonce = 0;
    dlist_init(&cn->outgoing);
    cn->out_len = 0;
    cn->out_count = 0;
    cn->answers_len = 0;
    cn->partial_written = 0;
    cn->partial_read = 0;
    cn->read_stopped_by_backlog = false;
    // Negative means that nothing blocks the link; connectReadable tests just the sign.
    cn->blocked_by = -1;
    cn->blocks_bk = nullptr;
    cn->block_stats = BlockStats{};
    cn->pending_read_events = 0;
    cn->pending_write_events = 0;
    // libev allows a watcher to be initialised only while it is inactive, which holds because
    // onDisconnect stops all of them before the record reaches the free list.
    ev_io_init(&cn->read_watcher, cn_read_cb, fd, EV_READ);
    // Below the default priority 0 of the other watchers, so when events are pending together
    // libev runs writes and finished connects before reads.
    ev_set_priority(&cn->read_watcher, -1);
    cn->read_watcher.data = cn;
    ev_io_init(&cn->write_watcher, cn_write_cb, fd, EV_WRITE);
    cn->write_watcher.data = cn;
    // A non-blocking connect reports its end, good or bad, by making the socket writable. Only
    // connectTo starts this watcher.
    ev_io_init(&cn->connect_watcher, connected_cb, fd, EV_WRITE);
    cn->connect_watcher.data = cn;
    // Both directions get the deadline: an accepted socket that never says
    // hello would otherwise hold its record and buffer for ever.
    ev_timer_init(&cn->hello_timer, hello_timer_cb, weft_hello_timeout, 0.);
    cn->hello_timer.data = cn;
    ev_timer_init(&cn->peers_poll_timer, peers_poll_cb, 0.1, 0.1);
    cn->peers_poll_timer.data = cn;
    cn->hello_waits_for_peers = false;
    cn->hello_waits_durable = false;
    cn->hello_proved = false;
    ev_io_start(EV_DEFAULT, &cn->read_watcher);
    cn->connectState = C_IN_PROGRESS;
    return cn;
}

// Takes every waiting connection in one go and ends at EAGAIN, which requires the listening socket
// to be non-blocking. A connection that is refused is closed at once and the loop goes on with the
// next.
void accept_cb(struct ev_loop *, ev_io *, int) {
    weft_state()->router_activity = RA_ACCEPTING;
    for (;;) {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            // Saved because link_report_allowed may log and change errno, while %m below prints
            // the accept error.
            int err = errno;
            if (err != EAGAIN && err != EWOULDBLOCK && link_report_allowed()) {
                errno = err;
                ereport(WARNING, (errmsg("accept error: %m")));
            }
            break;
        }
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
        // Checked before a record or buffer is spent on the connection: with 64 links still
        // waiting for their hello, the next one is dropped.
        if (unregistered_links() >= kMaxUnregisteredLinks) {
            if (link_report_allowed())
                ereport(WARNING, (errmsg("too many connections waiting for a handshake; incoming "
                                         "connection from %s:%u dropped",
                                         text, ntohs(addr.sin_port))));
            close(fd);
            continue;
        }
        const char *failed = socket_options(fd);
        if (failed != nullptr) {
            if (link_report_allowed())
                ereport(WARNING, (errmsg("%s for incoming connection from %s:%u; fd: %d. Drop it",
                                         failed, text, ntohs(addr.sin_port), fd)));
            close(fd);
            continue;
        }
        ereport(INFO, (errmsg("incoming connection from %s:%u; fd: %d.  Orphaned, waiting for "
                              "handshake",
                              text, ntohs(addr.sin_port), fd)));
        WeftConnect *cn = connectCreate(addr, fd, 0, 0);
        ev_timer_start(EV_DEFAULT, &cn->hello_timer);
    }
    weft_state()->router_activity = RA_IDLE;
}

// A peer that refuses or cannot be reached is a connection failure for the
// requester, as a refused libpq connection is, not an internal error.
void raise_socket_error() {
    // Copied first, since the calls that build the report may change errno. The function does not
    // return, and its callers count on that: read_link would otherwise add a negative length to
    // partial_read.
    int err = errno;
    bool unreachable = err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH ||
                       err == ETIMEDOUT || err == ECONNRESET || err == EPIPE;
    ereport(ERROR, (unreachable ? errcode(ERRCODE_CONNECTION_FAILURE) : errcode_for_socket_access(),
                    errmsg("%s", strerror(err))));
}

// Cuts the complete messages out of the buffer and dispatches them in place.
void frame_and_dispatch(WeftConnect *cn) {
    // Offset of the first byte not yet consumed. With 300 bytes holding messages of 100 and 120,
    // pos ends at 220, the 80 bytes left move to the front and partial_read becomes 80. The state
    // is tested on each round because dispatching a message can close this very link.
    int64_t pos = 0;
    while (cn->connectState != C_FREE) {
        const char *p = cn->read_buffer + pos;
        size_t avail = static_cast<size_t>(cn->partial_read - pos);
        MpHeader header;
        MpCheck check =
            weftmsg_check_stream(p, avail, static_cast<uint32_t>(weft_max_message), &header);
        // An incomplete message is the normal end of the loop, not an error, so it is sorted out
        // before weftmsg_raise_check sees the result.
        if (check == MpCheck::NeedMore)
            break;
        weftmsg_raise_check(check, p, header, avail);
        weftmsg_raise_check(weftmsg_check_addressing(header), p, header, avail);
        // A peer that sends requests faster than it takes the router's answers
        // to them: leave the rest in the socket until the answers are written.
        // Only those answers count: the node's own traffic on the link must
        // not stop the peer's answers to it, or two routers each with a long
        // queue for the other would stop reading each other for good.
        if (cn->answers_len > 4 * static_cast<int64_t>(weft_max_message)) {
            cn->read_stopped_by_backlog = true;
            ev_io_stop(EV_DEFAULT, &cn->read_watcher);
            break;
        }
        // On false the message is not counted in pos, so it stays at the front of the buffer and
        // is offered again by the next call.
        if (!netDispatchMessage(p, header, cn))
            break;
        pos += header.len;
    }
    // The disconnect already set partial_read to 0; subtracting pos from it now would leave the
    // free record with a negative length.
    if (cn->connectState == C_FREE)
        return;
    // The two ranges can overlap, hence memmove. Nothing moves if no message was consumed or
    // nothing is left over.
    if (pos > 0 && pos < cn->partial_read)
        memmove(cn->read_buffer, cn->read_buffer + pos, cn->partial_read - pos);
    cn->partial_read -= pos;
}

// A link that said hello and then left fewer bytes than a header: a peer
// writes whole messages, so the rest of a header follows at once.  The
// handshake deadline runs until it does; a stranger's short prefix must not
// hold the link for ever.  (A body may take long: its sender waits for
// room, so only headers are timed.)
bool short_header_prefix(const WeftConnect *cn) {
    // An idle link with an empty buffer is not waiting for anything. A link the router itself
    // stopped reading is excluded as well: the missing bytes may be sitting in the socket, which
    // is not the peer's doing.
    return cn->connectState == C_CONNECTED && connectReadable(cn) && cn->partial_read > 0 &&
           cn->partial_read < static_cast<int64_t>(MP_HEADER_SIZE);
}

// Reuses the handshake timer once the handshake is over; before that the timer keeps its first
// meaning and is left alone. It is started only when idle, so a peer sending one byte at a time
// does not push its deadline back. The first full read after the hello also ends the handshake's
// own countdown here.
void watch_header_prefix(WeftConnect *cn) {
    if (cn->connectState != C_CONNECTED)
        return;
    bool waiting = short_header_prefix(cn);
    if (waiting && !ev_is_active(&cn->hello_timer)) {
        ev_timer_set(&cn->hello_timer, weft_hello_timeout, 0.);
        ev_timer_start(EV_DEFAULT, &cn->hello_timer);
    } else if (!waiting && ev_is_active(&cn->hello_timer)) {
        ev_timer_stop(EV_DEFAULT, &cn->hello_timer);
    }
}

void read_link(WeftConnect *cn, int events) {
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] do_cn_read (%u)! %s:%u, ev: %d",
               static_cast<unsigned>(ev_iteration(EV_DEFAULT)), link_text(cn), link_port(cn),
               events);
    // A deferred or fed event can arrive after the link was closed.
    if (cn->connectState == C_FREE) {
        WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] cn_read called with already freed connect");
        return;
    }
    with_link_trap(cn, "reading from", [&] {
        // Without EV_READ, as with the EV_CUSTOM event from write_link, nothing is read and only
        // the messages already buffered are dispatched.
        if (events & EV_READ) {
            cn->pending_read_events = 0;
            // The buffer can be full of messages that dispatch has not taken. Then read is skipped
            // and got is 0, which must not pass for the end of the stream; the test below
            // therefore asks for room as well.
            int64_t room = read_buffer_size() - cn->partial_read;
            ssize_t got = room > 0 ? read(cn->fd, cn->read_buffer + cn->partial_read, room) : 0;
            cn->last_read_time = now_ns();
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return;
                raise_socket_error();
            }
            if (got == 0 && room > 0)
                ereport(ERROR, (errcode(ERRCODE_CONNECTION_FAILURE),
                                errmsg("remote host closed connection")));
            cn->partial_read += got;
        }
        frame_and_dispatch(cn);
        watch_header_prefix(cn);
    });
}

void cn_read_cb(struct ev_loop *, ev_io *w, int events) {
    auto *cn = static_cast<WeftConnect *>(w->data);
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] socket read cb FIRED(%u)! %s:%u, ev: %d",
               static_cast<unsigned>(ev_iteration(EV_DEFAULT)), link_text(cn), link_port(cn),
               events);
    // With flow control on, an event straight from the socket is handed to deferCnRead instead of
    // being served. Events carrying EV_PREPARE or EV_CHECK are served directly.
    if (!flow_control_on() || (events & (EV_PREPARE | EV_CHECK)))
        read_link(cn, events);
    else
        deferCnRead(cn, events);
    weft_state()->router_activity = RA_IDLE;
}

void free_queued(QueuedMessage *m) { pfree(m); }

// Gathers messages from the head of the queue, sends up to one chunk with a single writev and
// removes what went out completely. partial_written is the number of bytes of the head message
// already sent, and it is the only record of where the stream stands.
void write_link(WeftConnect *cn, int events) {
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] do_cn_write (%u)! %s:%u, ev: %d, queue len=%d",
               static_cast<unsigned>(ev_iteration(EV_DEFAULT)), link_text(cn), link_port(cn),
               events, cn->out_count);
    if (cn->connectState == C_FREE) {
        WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] cn_write called with already freed connect");
        return;
    }
    if (segments == nullptr)
        segments =
            static_cast<iovec *>(MemoryContextAlloc(router_context(), sizeof(iovec) * kIovMax));
    with_link_trap(cn, "writing to", [&] {
        if (dlist_is_empty(&cn->outgoing))
            return;
        int count = 0;
        int64_t sum = 0;
        dlist_node *it = dlist_head_node(&cn->outgoing);
        for (;;) {
            auto *m = node_owner<QueuedMessage>(it);
            // The time is set when the message is gathered for sending, not when it was queued, so
            // that the wait in the queue shows up in the trace.
            if (reinterpret_cast<MpHeader *>(m->data)->flags & MpFlag_WithTracepoints) {
                int64_t stamp = wallclock_us();
                memcpy(m->data + MP_TYPED_SIZE + 19 * 8, &stamp, sizeof(stamp));
            }
            segments[count].iov_base = m->data;
            segments[count].iov_len = m->len;
            count++;
            sum += m->len;
            // The rest of a large message that is already under way goes alone: of 300000 bytes
            // with 100000 sent, this call offers the other 200000.
            if (count == 1 && cn->partial_written != 0 && m->len >= kNetworkChunk)
                break;
            // Stops with the first message that brings the sum to a full chunk beyond the bytes
            // already sent. The sum before it was still short of that, so the excess cut off below
            // is always smaller than this last segment.
            if (sum >= cn->partial_written + kNetworkChunk || count == kIovMax ||
                !dlist_has_next(&cn->outgoing, it))
                break;
            it = dlist_next_node(&cn->outgoing, it);
        }
        if (cn->partial_written != 0) {
            // Complete messages leave the queue, so the count must be less than the length of the
            // head. If it is not, the right byte to go on from is unknown, and the error closes
            // the link rather than sending a garbled stream.
            if (static_cast<int64_t>(segments[0].iov_len) <= cn->partial_written)
                ereport(ERROR, (errmsg_internal("could not determine if the first message was "
                                                "partially send")));
            segments[0].iov_base = static_cast<char *>(segments[0].iov_base) + cn->partial_written;
            segments[0].iov_len -= cn->partial_written;
        }
        int64_t to_write = sum - cn->partial_written;
        // Example: 1000 bytes already sent, messages of 200000 and 100000. The sum is 300000,
        // to_write 299000 and the excess 36856, so the last segment shrinks to 63144; 199000 +
        // 63144 is exactly 262144.
        if (to_write > kNetworkChunk) {
            int64_t excess = to_write - kNetworkChunk;
            if (static_cast<int64_t>(segments[count - 1].iov_len) <= excess)
                ereport(ERROR, (errmsg_internal("created impossibly long message")));
            segments[count - 1].iov_len -= excess;
        }
        ssize_t w = writev(cn->fd, segments, count);
        cn->pending_write_events = 0;
        cn->last_write_time = now_ns();
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            raise_socket_error();
        // The socket had no room or a signal came in between. The queue is untouched and the write
        // watcher below tries again.
        if (w <= 0)
            return;
        // Shares the written bytes out over the queue. With 1000 bytes sent before, messages of
        // 5000 and 8000 and w = 6000, the first needs 4000 and is freed, and the other 2000 become
        // partial_written of the second.
        int64_t left = w;
        while (!dlist_is_empty(&cn->outgoing)) {
            auto *m = node_owner<QueuedMessage>(dlist_head_node(&cn->outgoing));
            int64_t remainder = m->len - cn->partial_written;
            if (remainder > left) {
                cn->partial_written += left;
                break;
            }
            left -= remainder;
            cn->partial_written = 0;
            dlist_delete(&m->node);
            // Lengths are taken off whole and only when a message is finished, so the unsent bytes
            // of a link are out_len minus partial_written.
            cn->out_len -= m->len;
            cn->out_count--;
            if (m->router_answer)
                cn->answers_len -= m->len;
            free_queued(m);
            if (left == 0)
                break;
        }
    });
    // An error in the trap closed the link; its descriptor is gone and no watcher may be started
    // on it.
    if (cn->connectState == C_FREE)
        return;
    // A socket with room is always writable, so the watcher would fire without pause if it stayed
    // on with an empty queue.
    if (!dlist_is_empty(&cn->outgoing))
        ev_io_start(EV_DEFAULT, &cn->write_watcher);
    else
        ev_io_stop(EV_DEFAULT, &cn->write_watcher);
    if (cn->out_len - cn->partial_written <= flow_unblock_limit())
        unblockAllBkForCn(cn);
    // Answers drained: take the peer's further messages again.
    if (cn->read_stopped_by_backlog &&
        cn->answers_len <= 2 * static_cast<int64_t>(weft_max_message)) {
        cn->read_stopped_by_backlog = false;
        // A link can also be held back by blocked_by, and then it must stay stopped although its
        // answers have drained.
        if (connectReadable(cn)) {
            ev_io_start(EV_DEFAULT, &cn->read_watcher);
            // Whole messages may already lie in the buffer with no further byte on its way, in
            // which case the socket would never wake the reader. The fed event gets them
            // dispatched.
            ev_feed_event(EV_DEFAULT, &cn->read_watcher, EV_CUSTOM);
        }
    }
}

void cn_write_cb(struct ev_loop *, ev_io *w, int events) {
    auto *cn = static_cast<WeftConnect *>(w->data);
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] socket write cb FIRED(%u)! %s:%u, ev: %d, queue len=%d",
               static_cast<unsigned>(ev_iteration(EV_DEFAULT)), link_text(cn), link_port(cn),
               events, cn->out_count);
    if (!flow_control_on() || (events & (EV_PREPARE | EV_CHECK)))
        write_link(cn, events);
    else
        deferCnWrite(cn, events);
    weft_state()->router_activity = RA_IDLE;
}

void connected_cb(struct ev_loop *, ev_io *w, int) {
    auto *cn = static_cast<WeftConnect *>(w->data);
    // A connected socket stays writable, so without this stop the hello would be sent again on
    // each turn. A failed connect needs no check of its own: the write in SendHello returns its
    // error and the trap closes the link.
    ev_io_stop(EV_DEFAULT, &cn->connect_watcher);
    with_link_trap(cn, "sending 'hello' to newly established connection", [&] { SendHello(cn); });
    weft_state()->router_activity = RA_IDLE;
}

// Serves both deadlines of the timer. On a connected link the prefix is tested again, because
// reading may have been stopped since the timer started. The errors are raised inside the trap on
// purpose: that is what closes the link.
void hello_timer_cb(struct ev_loop *, ev_timer *w, int) {
    auto *cn = static_cast<WeftConnect *>(w->data);
    if (cn->connectState == C_CONNECTED) {
        if (short_header_prefix(cn))
            with_link_trap(cn, "waiting for a message header from", [&] {
                ereport(ERROR,
                        (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("incomplete message header"),
                         errdetail("Got %lld of its %zu bytes and nothing more within %g s.",
                                   static_cast<long long>(cn->partial_read), MP_HEADER_SIZE,
                                   weft_hello_timeout)));
            });
        weft_state()->router_activity = RA_IDLE;
        return;
    }
    with_link_trap(cn, "waiting for a handshake from", [&] {
        // A hello that is held back waiting for the peer list gets its own failure first; the
        // general timeout follows only if that call returns.
        if (cn->hello_waits_for_peers)
            failWaitingHello(cn);
        ereport(ERROR, (errcode(ERRCODE_CONNECTION_FAILURE), errmsg("handshake timeout expired")));
    });
    weft_state()->router_activity = RA_IDLE;
}

// Hellos waiting for the list of hellos taken to be on disk.  Links are
// read in the loop's prepare step (flow_control.cpp); the check watcher runs
// after the poll of the same turn, and the idle one keeps that poll from
// sleeping meanwhile.
dlist_head durable_waits = DLIST_STATIC_INIT(durable_waits);
ev_check durable_watcher;
ev_idle durable_nudge;

// An active idle watcher makes libev poll without sleeping. It stops itself after one run, so the
// loop does not spin.
void durable_nudge_cb(struct ev_loop *, ev_idle *w, int) { ev_idle_stop(EV_DEFAULT, w); }

void durable_hellos_cb(struct ev_loop *, ev_check *w, int) {
    // Both are one-shot. Stopping them first lets waitDurableHello, which tests whether the check
    // watcher is active, arm them again for the next turn.
    ev_check_stop(EV_DEFAULT, w);
    ev_idle_stop(EV_DEFAULT, &durable_nudge);
    // Every waiting link may have been closed since it joined the list.
    if (dlist_is_empty(&durable_waits))
        return;
    weft_state()->router_activity = RA_NETWORK_MESSAGE;
    // One write and sync for every hello of the turn.  A failure fails each
    // of them with its error, as a write per hello did.
    ErrorData *failure = nullptr;
    MemoryContext caller = CurrentMemoryContext;
    PG_TRY();
    {
        rememberTakenHellos();
    }
    PG_CATCH();
    {
        // The copy has to outlive the traps below, each of which may empty the scratch context. It
        // belongs to this function and is freed after the last link.
        MemoryContextSwitchTo(TopMemoryContext);
        failure = CopyErrorData();
        FlushErrorState();
        MemoryContextSwitchTo(caller);
    }
    PG_END_TRY();
    // One at a time: taking one hello may close another waiting link, which
    // then leaves the list (forgetDurableHello).
    while (!dlist_is_empty(&durable_waits)) {
        // Takes the head anew each time instead of walking the list, since a saved next pointer
        // could belong to a link closed meanwhile.
        dlist_node *node = dlist_pop_head_node(&durable_waits);
        auto *cn = reinterpret_cast<WeftConnect *>(reinterpret_cast<char *>(node) -
                                                   offsetof(WeftConnect, durable_wait_node));
        // Cleared as soon as the node is off the list. If the link is closed further down,
        // forgetDurableHello would otherwise delete the node a second time.
        cn->hello_waits_durable = false;
        if (failure != nullptr) {
            MpHello hello;
            memcpy(&hello, cn->waiting_hello, sizeof(hello));
            forgetTakenHello(hello);
            // Raised once per link inside that link's own trap, so each is closed separately with
            // the same cause. ReThrowError works on a copy, which leaves the stored error usable
            // for the next one.
            with_link_trap(cn, "taking a handshake from", [&] { ReThrowError(failure); });
        } else {
            // Set before the retry, which runs the held hello again now that the list is on disk.
            cn->hello_proved = true;
            with_link_trap(cn, "taking a handshake from", [&] { retryWaitingHello(cn); });
        }
    }
    if (failure != nullptr)
        FreeErrorData(failure);
    weft_state()->router_activity = RA_IDLE;
}

// Repeats every 0.1 s while the hello is still held back, and stops itself once the link is closed
// or no longer waiting.
void peers_poll_cb(struct ev_loop *, ev_timer *w, int) {
    auto *cn = static_cast<WeftConnect *>(w->data);
    if (cn->connectState == C_FREE || !cn->hello_waits_for_peers) {
        ev_timer_stop(EV_DEFAULT, w);
        return;
    }
    with_link_trap(cn, "taking a handshake from", [&] { retryWaitingHello(cn); });
    weft_state()->router_activity = RA_IDLE;
}

}  // namespace

// The first hello of a turn arms the watchers and later ones just join the list, so they share one
// disk write. The link must not be on the list already, because its single embedded node can be
// linked only once, and waiting_hello must hold its hello for the failure path.
void waitDurableHello(WeftConnect *cn) {
    if (!ev_is_active(&durable_watcher)) {
        ev_check_init(&durable_watcher, durable_hellos_cb);
        ev_check_start(EV_DEFAULT, &durable_watcher);
        ev_idle_init(&durable_nudge, durable_nudge_cb);
        ev_idle_start(EV_DEFAULT, &durable_nudge);
    }
    cn->hello_waits_durable = true;
    dlist_push_tail(&durable_waits, &cn->durable_wait_node);
}

// Does nothing for a link that is not waiting, so onDisconnect can call it for every link.
void forgetDurableHello(WeftConnect *cn) {
    if (!cn->hello_waits_durable)
        return;
    cn->hello_waits_durable = false;
    dlist_delete(&cn->durable_wait_node);
}

// Counts records, closed ones included: it is the bound for getConnectByIndex, not the number of
// live links.
int32_t weft_link_count() { return link_count; }

int64_t weft_wallclock_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t weft_router_started_us() { return started_us; }

void do_cn_read(WeftConnect *cn, int events) { read_link(cn, events); }
void do_cn_write(WeftConnect *cn, int events) { write_link(cn, events); }

// A link is read only if it is open, its answers are not piling up and nothing blocks it. Whoever
// clears one of these conditions has to ask here before restarting the read watcher, as another
// may still hold.
bool connectReadable(const WeftConnect *cn) {
    return cn->connectState != C_FREE && !cn->read_stopped_by_backlog && cn->blocked_by < 0;
}

// The record returned can be a closed one, so the caller has to look at connectState; nullptr
// means only that the index is out of range.
WeftConnect *getConnectByIndex(int32_t index) {
    if (index < 0 || index >= link_count)
        return nullptr;
    return links[index];
}

// Any failure raises an ERROR, and listen_fd and the accept watcher are set only after listen has
// succeeded. The address setting is already in network order, while the port is converted here.
void serverInit() {
    started_us = weft_wallclock_us();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = WeftListenAddress;
    addr.sin_port = htons(static_cast<uint16_t>(weft_use_port));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    ereport(LOG, (errmsg("weftroad will listen on %s:%u (conf: \"%s\", resolved to %x)", text,
                         weft_use_port, weft_listen_ip, WeftListenAddress)));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ereport(ERROR, (errmsg("could not create weftroad's network listening socket"),
                        errdetail("Weftroad's serverInit: socket: %m.")));
    int on = 1;
    // Lets a restarted router bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        ereport(ERROR, (errmsg("could not set SO_REUSEADDR on weftroad's network listening socket"),
                        errdetail("Weftroad's serverInit: setsockopt: %m.")));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        ereport(ERROR,
                (errmsg("could not bind weftroad's network listening socket to %u", weft_use_port),
                 errdetail("Weftroad's serverInit: bind: %m.")));
    if (!pg_set_noblock(fd))
        ereport(
            ERROR,
            (errmsg("could not set non-blocking mode for weftroad's network listening socket")));
    if (listen(fd, 10) != 0)
        ereport(ERROR, (errmsg("could not start listening on weftroad's network listening socket"),
                        errdetail("Weftroad's serverInit: listen: %m.")));
    listen_fd = fd;
    ev_io_init(&accept_watcher, accept_cb, fd, EV_READ);
    ev_io_start(EV_DEFAULT, &accept_watcher);
}

// Returns before the connection stands: the link is C_IN_PROGRESS, and connected_cb sends the
// hello once the socket is writable. Failures seen at once are raised as errors. Until
// connectCreate the descriptor is closed here, afterwards by onDisconnect.
WeftConnect *connectTo(uint32_t ipn, uint16_t port) {
    weft_state()->router_activity = RA_CONNECTING;
    WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] weftroad: trying connect to %u.%u.%u.%u:%u", IP_OCTETS(ipn),
               port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ereport(ERROR, (errmsg("connection failure: %m"),
                        errcontext("while creating socket for outgoing connection to "
                                   "%u.%u.%u.%u:%u",
                                   IP_OCTETS(ipn), port)));
    const char *failed = socket_options(fd);
    if (failed != nullptr) {
        close(fd);
        ereport(ERROR,
                (errcode(ERRCODE_CONNECTION_FAILURE), errmsg("connection failure: %s", failed),
                 errcontext("while setting socket options for outgoing connection to "
                            "%u.%u.%u.%u:%u; fd: %d",
                            IP_OCTETS(ipn), port, fd)));
    }
    // The peer takes a hello only from the address it claims, so a node of
    // several addresses dials from its own one rather than the kernel's pick.
    // The port stays the kernel's, chosen at connect.
    const int on = 1;
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = WeftIdentityAddress;
    // Without this option, bind with port 0 would reserve a local port right away, before the
    // destination is known. Deferred to connect, one local port can serve several destinations.
    if (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof(own)) != 0) {
        // close may change errno, and %m in the report needs the value of the failed call.
        int err = errno;
        close(fd);
        errno = err;
        ereport(ERROR, (errcode(ERRCODE_CONNECTION_FAILURE), errmsg("connection failure: %m"),
                        errcontext("while binding outgoing connection to %u.%u.%u.%u:%u to "
                                   "quillet.weft_use_ip %u.%u.%u.%u",
                                   IP_OCTETS(ipn), port, IP_OCTETS(WeftIdentityAddress))));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ipn;
    addr.sin_port = htons(port);
    WeftConnect *cn = connectCreate(addr, fd, ipn, port);
    // Started even if connect succeeds immediately, so the hello goes out from connected_cb in
    // both cases.
    ev_io_start(EV_DEFAULT, &cn->connect_watcher);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 ||
        errno == EINPROGRESS || errno == EALREADY) {
        ev_timer_start(EV_DEFAULT, &cn->hello_timer);
        return cn;
    }
    int err = errno;
    // Puts the record back on the free list and closes the socket, so cn must not be used after
    // it. The error is null here because the report is raised afterwards, to the caller.
    onDisconnect(cn, nullptr);
    errno = err;
    ereport(ERROR, (errcode(ERRCODE_CONNECTION_FAILURE), errmsg("connection failure: %m"),
                    errcontext("while connecting to %u.%u.%u.%u:%u", IP_OCTETS(ipn), port)));
    return nullptr;
}

// Writes straight to the socket, past the outgoing queue. That keeps the hello first, since
// queueOnConnect does not start the write watcher before the link is C_CONNECTED.
void SendHello(WeftConnect *cn) {
    weft_state()->router_activity = RA_SENDING_HELLO;
    // weft_hello_build relies on the length being right and does not report it, so it is checked
    // before the call.
    if (cluster_uuid == nullptr || strlen(cluster_uuid) != WEFT_CLUSTER_UUID_LEN)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("local \"quillet.cluster_uuid\" parameter value is incorrect"),
                        errhint("Check your config, parameter \"quillet.cluster_uuid\" should be "
                                "%d bytes long.",
                                static_cast<int>(WEFT_CLUSTER_UUID_LEN))));
    uint64_t nonce = 0;
    if (!pg_strong_random(&nonce, sizeof(nonce)))
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("could not generate a random nonce for the \"hello\"")));
    // Kept on the link because the peer's reply is proved over this nonce. answered_nonce is 0
    // when this hello is a request and holds the peer's nonce when it is a reply.
    cn->hello_nonce = nonce;
    MpHello hello;
    weft_hello_build(&hello, WeftIdentityAddress, static_cast<uint16_t>(weft_use_port), cn->reg_ipn,
                     cn->reg_port, reinterpret_cast<uintptr_t>(cn), weft_wallclock_us(), nonce,
                     cn->answered_nonce, cluster_uuid);
    ssize_t w = write(cn->fd, &hello, sizeof(hello));
    if (w != static_cast<ssize_t>(sizeof(hello))) {
        // A short write is a failure too, as the rest of the hello is not kept for later. A
        // successful write sets no errno, so one is supplied for the report.
        if (w >= 0)
            errno = EAGAIN;
        raise_socket_error();
    }
}

void queueOnConnect(WeftConnect *cn, const void *msg, uint32_t len, bool router_answer) {
    // Messages queued before the handshake is over just wait. Whoever makes the link C_CONNECTED
    // has to start the watcher for them, because this test fires only on an empty queue.
    if (dlist_is_empty(&cn->outgoing) && cn->connectState == C_CONNECTED)
        ev_io_start(EV_DEFAULT, &cn->write_watcher);
    // Header and bytes share one block, and the message is copied, so the caller may reuse its
    // buffer at once.
    auto *m = static_cast<QueuedMessage *>(
        MemoryContextAlloc(router_context(), offsetof(QueuedMessage, data) + len));
    m->len = len;
    m->router_answer = router_answer;
    memcpy(m->data, msg, len);
    dlist_push_tail(&cn->outgoing, &m->node);
    if (router_answer)
        cn->answers_len += len;
    cn->out_len += len;
    cn->out_count++;
}

// Closes a link from any state and makes its record reusable; error is the cause or nullptr.
// unlinkConnect comes first, while the address, the queue and the socket are still in place.
void onDisconnect(WeftConnect *cn, ErrorData *error) {
    if (cn->connectState == C_FREE) {
        ereport(WARNING, (errmsg("onDisconnect called with already freed connection")));
        return;
    }
    WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] disconnecting %u.%u.%u.%u:%u (reg: %u.%u.%u.%u:%u) %s",
               IP_OCTETS(peer_ip(cn)), peer_port(cn), IP_OCTETS(cn->reg_ipn), cn->reg_port,
               error != nullptr && error->message != nullptr ? error->message : "");
    unlinkConnect(cn, error);
    while (!dlist_is_empty(&cn->outgoing))
        free_queued(node_owner<QueuedMessage>(dlist_pop_head_node(&cn->outgoing)));
    cn->out_len = 0;
    cn->out_count = 0;
    cn->answers_len = 0;
    cn->partial_written = 0;
    cn->partial_read = 0;
    // The processes this link blocked find the failure on their next message.
    unblockAllBkForCn(cn);
    unblockConnectFromBackend(cn);
    // Every watcher is stopped before the descriptor is closed: the kernel may give the same
    // number to the next socket, and libev would then mix up the two.
    ev_io_stop(EV_DEFAULT, &cn->read_watcher);
    ev_io_stop(EV_DEFAULT, &cn->write_watcher);
    ev_io_stop(EV_DEFAULT, &cn->connect_watcher);
    ev_timer_stop(EV_DEFAULT, &cn->hello_timer);
    ev_timer_stop(EV_DEFAULT, &cn->peers_poll_timer);
    cn->hello_waits_for_peers = false;
    forgetDurableHello(cn);
    if (cn->fd >= 0)
        close(cn->fd);
    cn->fd = -1;
    cn->connectState = C_FREE;
    // Logged before the registered address is cleared, since the text shows it. The test also
    // keeps the average from dividing by zero.
    if (cn->block_stats.count > 0)
        ereport(DEBUG1, (errhidestmt(true), errhidecontext(true),
                         errmsg_internal("weft stats: cn #%d (reg: %u.%u.%u.%u:%u) was blocked %u "
                                         "times, %lu usec in total; min/max/avg: %lu/%lu/%lu usec",
                                         cn->index, IP_OCTETS(cn->reg_ipn), cn->reg_port,
                                         cn->block_stats.count, cn->block_stats.total_us,
                                         cn->block_stats.min_us, cn->block_stats.max_us,
                                         cn->block_stats.total_us / cn->block_stats.count)));
    cn->reg_ipn = 0;
    cn->reg_port = 0;
    auto *entry = static_cast<FreeLink *>(MemoryContextAlloc(router_context(), sizeof(FreeLink)));
    entry->cn = cn;
    // Last step, once the record is fully reset: from here on connectCreate may hand it to a new
    // peer.
    dlist_push_head(&free_links, &entry->node);
}

}  // namespace quillet
