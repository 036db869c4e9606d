// Coroutine socket I/O: read, write, writev, accept, connect and listen over
// non-blocking descriptors, parking on EAGAIN.
#include "coroutines/wd_io.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include "coroutines/wd_scheduler.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

namespace {

// On the operating coroutine's stack for the whole operation: the watcher
// keeps pointing at it while the operation loops (and may yield), so the
// callback acts only while the coroutine is actually parked.
struct internal__wait {
    int result;  // 1 while parked, 2 once ready, 0 otherwise
    wd_coroutine *coroutine;
    wd_scheduler *scheduler;
};

void internal__ready_cb(struct ev_loop *, ev_io *watcher, int) {
    auto *wait = static_cast<internal__wait *>(watcher->data);
    if (wait->result != WD_WAIT_WOKEN_EARLY)
        return;  // not parked: readiness is picked up by the next attempt
    wait->result = WD_WAIT_EVENT;
    wd_scheduler_set_state(wait->scheduler, wait->coroutine, WD_COROUTINE_ACTIVE);
}

internal__wait internal__wait_record() {
    return internal__wait{0, wd_coroutine_current(), wd_scheduler_current()};
}

// Parks the coroutine until the descriptor is ready in one direction; the
// watcher keeps running until the operation ends.
void internal__park(wd_io *io, bool write, internal__wait *wait) {
    wd_coroutine *co = wait->coroutine;
    wait->result = WD_WAIT_WOKEN_EARLY;
    co->wait_result = WD_WAIT_WOKEN_EARLY;
    ev_io *watcher = write ? &io->write_watcher : &io->read_watcher;
    if (!ev_is_active(watcher) || watcher->data != wait) {
        if (write)
            wd_io_start_wait_write(io, internal__ready_cb, wait);
        else
            wd_io_start_wait_read(io, internal__ready_cb, wait);
    }
    wd_scheduler_set_state(wait->scheduler, co, WD_COROUTINE_WAITING_IO);
    wd_coroutine_yield();
    co->wait_result = wait->result;
    wait->result = 0;
}

// A read about to wait: the hook first (false ends the read), then park.
bool internal__park_to_read(wd_io *io, const wd_io_read_hook *hook, internal__wait *wait) {
    if (hook && hook->callback && !hook->callback(hook->data))
        return false;
    internal__park(io, false, wait);
    return true;
}

bool internal__cancelled() {
    if (!wd_coroutine_is_canceled())
        return false;
    wd_coroutine_set_wait_result(WD_WAIT_CANCELLED);
    return true;
}

void internal__forced_yield(uint64_t *counter) {
    if (*counter > WD_IO_YIELD_BYTES - 1) {
        *counter %= WD_IO_YIELD_BYTES;
        wd_coroutine_yield();  // stays ACTIVE: runs again in the next pass
    }
}

void internal__start(wd_io *io, ev_io *watcher, int events,
                     void (*callback)(struct ev_loop *, ev_io *, int), void *data) {
    struct ev_loop *loop = wd_scheduler_current()->loop;
    if (ev_is_active(watcher))
        ev_io_stop(loop, watcher);
    // Initialising a watcher tells the loop that its descriptor may be a new
    // one, which costs an epoll_ctl at the next pass even when nothing
    // changed: a watcher started again for the same descriptor and
    // direction keeps its registration.  The descriptor of a wd_io never
    // changes while it is open, and every init of a wd_io zeroes the watchers.
    if (watcher->fd == io->descriptor && (watcher->events & (EV_READ | EV_WRITE)) == events)
        ev_set_cb(watcher, callback);
    else
        ev_io_init(watcher, callback, io->descriptor, events);
    watcher->data = data;
    ev_io_start(loop, watcher);
}

void internal__stop(ev_io *watcher) {
    if (!ev_is_active(watcher))
        return;
    wd_scheduler *s = wd_scheduler_current();
    wd_assert(s != NULL);
    ev_io_stop(s->loop, watcher);
}

// Writes to sockets never raise SIGPIPE: a closed peer is reported as EPIPE.
ssize_t internal__write(wd_io *io, const void *data, size_t length) {
    if (io->type == WD_IO_TYPE_FD)
        return write(io->descriptor, data, length);
    return send(io->descriptor, data, length, MSG_NOSIGNAL);
}

ssize_t internal__writev(wd_io *io, struct iovec *iov, int count) {
    if (io->type == WD_IO_TYPE_FD)
        return writev(io->descriptor, iov, count);
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = iov;
    message.msg_iovlen = (size_t)count;
    return sendmsg(io->descriptor, &message, MSG_NOSIGNAL);
}

// After a write attempt that moved no bytes (n <= 0): parks while the
// socket is full and says whether to try again. A closed peer (n == 0 or
// EPIPE) fails without an errno; any other error is kept for the caller.
bool internal__write_should_retry(wd_io *io, ssize_t n, bool retry_interrupted,
                                  internal__wait *wait) {
    if (n == 0 || errno == EPIPE)
        return false;
    if (errno == EINTR && retry_interrupted)
        return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        internal__park(io, true, wait);
        return true;
    }
    wd_coroutine_set_errno(errno);
    return false;
}

// What is left of one write call: plain bytes, or the caller's iovec cursor,
// which is advanced in place as data goes out.
struct internal__byte_cursor {
    const char *position;
    size_t length;

    bool empty() const { return length == 0; }
    ssize_t attempt(wd_io *io) const { return internal__write(io, position, length); }
    void advance(size_t n) {
        position += n;
        length -= n;
    }
};

struct internal__vector_cursor {
    wd_io_vector_cursor *cursor;

    bool empty() const { return cursor->count <= 0; }
    ssize_t attempt(wd_io *io) const { return internal__writev(io, cursor->iov, cursor->count); }
    void advance(size_t n) {
        while (cursor->count > 0 && n >= cursor->iov->iov_len) {
            n -= cursor->iov->iov_len;
            ++cursor->iov;
            --cursor->count;
        }
        if (cursor->count > 0 && n > 0) {
            cursor->iov->iov_base = static_cast<char *>(cursor->iov->iov_base) + n;
            cursor->iov->iov_len -= n;
        }
    }
};

// The retry loop of write and writev.  They differ only in what they write
// and in two rules: whether EINTR is tried again, and whether the transfer
// that finishes the call counts toward the next forced yield.  The count of
// what is left is read again after the forced yield.
template <typename Cursor>
bool internal__write_all(wd_io *io, Cursor &left, bool retry_interrupted, bool count_finishing) {
    internal__wait wait = internal__wait_record();
    bool ok = true;
    while (!left.empty()) {
        if (internal__cancelled()) {
            ok = false;
            break;
        }
        internal__forced_yield(&io->write_bytes);
        if (left.empty())
            break;
        ssize_t n = left.attempt(io);
        if (n > 0) {
            left.advance((size_t)n);
            if (count_finishing || !left.empty())
                io->write_bytes += (uint64_t)n;
            continue;
        }
        if (internal__write_should_retry(io, n, retry_interrupted, &wait))
            continue;
        ok = false;
        break;
    }
    wd_io_stop_wait_write(io);
    return ok;
}

// A new stream socket; on failure the error is kept for the caller.
int internal__socket(int family, int protocol) {
    int fd = socket(family, SOCK_STREAM, protocol);
    if (fd < 0)
        wd_coroutine_set_errno(errno);
    return fd;
}

// Keeps the error for the caller and closes the half-set-up socket.
wd_io *internal__fail_closing(int fd) {
    wd_coroutine_set_errno(errno);
    close(fd);
    return nullptr;
}

// Wraps a connected descriptor; on allocation failure closes it and
// reports ENOMEM.
wd_io *internal__adopt_socket(int fd, const struct sockaddr_storage *address, socklen_t length) {
    wd_io *io = wd_io_new_socket(fd, reinterpret_cast<const struct sockaddr *>(address), length);
    if (!io) {
        wd_coroutine_set_errno(ENOMEM);
        close(fd);
    }
    return io;
}

bool internal__ipv4(const char *text, uint16_t port, struct sockaddr_in *out) {
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, text, &out->sin_addr) == 1;
}

}  // namespace

void wd_io_init_fd(wd_io *io, int descriptor, bool owns) {
    memset(io, 0, sizeof *io);
    io->type = WD_IO_TYPE_FD;
    io->descriptor = descriptor;
    io->owns_descriptor = owns;
}

bool wd_io_init_socket_listener(wd_io *io, int descriptor) {
    wd_assert(io != NULL && descriptor >= 0);
    memset(io, 0, sizeof *io);
    io->type = WD_IO_TYPE_SOCKET_LISTENER;
    io->descriptor = descriptor;
    io->owns_descriptor = true;
    return true;
}

bool wd_io_init_socket(wd_io *io, int descriptor, const struct sockaddr *address,
                       socklen_t length) {
    wd_assert(io != NULL && descriptor >= 0);
    memset(io, 0, sizeof *io);
    io->type = WD_IO_TYPE_SOCKET;
    io->descriptor = descriptor;
    io->owns_descriptor = true;
    io->peer_address = static_cast<wd_io_peer_address *>(wd_calloc(sizeof(wd_io_peer_address)));
    if (!io->peer_address)
        return false;
    if (address) {
        if (length > sizeof io->peer_address->address)
            length = sizeof io->peer_address->address;
        memcpy(&io->peer_address->address, address, length);
        io->peer_address->length = length;
    }
    return true;
}

wd_io *wd_io_new_fd(int descriptor, bool owns) {
    auto *io = static_cast<wd_io *>(wd_calloc(sizeof(wd_io)));
    if (io)
        wd_io_init_fd(io, descriptor, owns);
    return io;
}

wd_io *wd_io_new_listener(int descriptor) {
    auto *io = static_cast<wd_io *>(wd_calloc(sizeof(wd_io)));
    if (io)
        wd_io_init_socket_listener(io, descriptor);
    return io;
}

wd_io *wd_io_new_socket(int descriptor, const struct sockaddr *address, socklen_t length) {
    auto *io = static_cast<wd_io *>(wd_calloc(sizeof(wd_io)));
    if (!io)
        return nullptr;
    if (!wd_io_init_socket(io, descriptor, address, length)) {
        wd_free(io);
        return nullptr;
    }
    return io;
}

void wd_io_deinit(wd_io *io) {
    switch (io->type) {
    case WD_IO_TYPE_SOCKET:
    case WD_IO_TYPE_SOCKET_LISTENER:
        wd_free(io->peer_address);
        io->peer_address = nullptr;
        break;
    case WD_IO_TYPE_FD: break;
    default: wd_assert(!"unexpected socket type");
    }
    // Stop watching before closing, so the loop never watches a closed descriptor.
    internal__stop(&io->read_watcher);
    internal__stop(&io->write_watcher);
    if (io->owns_descriptor && io->descriptor >= 0)
        close(io->descriptor);
    io->descriptor = -1;
}

void wd_io_free(wd_io *io) {
    wd_assert(io != NULL);
    wd_io_deinit(io);
    wd_free(io);
}

void wd_io_start_wait_read(wd_io *io, void (*callback)(struct ev_loop *, ev_io *, int),
                           void *data) {
    internal__start(io, &io->read_watcher, EV_READ, callback, data);
}

void wd_io_stop_wait_read(wd_io *io) { internal__stop(&io->read_watcher); }

void wd_io_start_wait_write(wd_io *io, void (*callback)(struct ev_loop *, ev_io *, int),
                            void *data) {
    internal__start(io, &io->write_watcher, EV_WRITE, callback, data);
}

void wd_io_stop_wait_write(wd_io *io) { internal__stop(&io->write_watcher); }

bool wd_io_state_is_closed(wd_io *io) {
    if (io->type == WD_IO_TYPE_FD)
        return false;
    if (io->peer_address && io->peer_address->address.ss_family == AF_UNIX) {
        // No TCP state on a UNIX socket: ask whether the peer hung up.
        struct pollfd p = {io->descriptor, POLLRDHUP, 0};
        if (poll(&p, 1, 0) < 0)
            return true;
        return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    unsigned char info[104];
    socklen_t length = sizeof info;
    if (getsockopt(io->descriptor, IPPROTO_TCP, TCP_INFO, info, &length) != 0)
        return true;
    switch (info[0]) {
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 11: return true;
    default: return false;
    }
}

bool wd_coroutine_read(wd_io *io, void *destination, size_t size, size_t minimum, size_t *count,
                       const wd_io_read_hook *hook) {
    wd_coroutine_set_errno(0);
    wd_assert(count != NULL || size == minimum);
    wd_assert(size >= minimum);
    if (count) {
        *count = 0;
        if (size == 0)
            return true;
    } else if (minimum == 0) {
        return true;
    }
    char *position = static_cast<char *>(destination);
    size_t remaining = size;
    internal__wait wait = internal__wait_record();
    bool ok;
    for (;;) {
        if (internal__cancelled()) {
            ok = false;
            break;
        }
        internal__forced_yield(&io->read_bytes);
        if (io->read_drained && minimum > 0) {
            // The socket was empty at the last read: wait for readiness
            // first, as an EAGAIN would have made us do.
            io->read_drained = false;
            if (!internal__park_to_read(io, hook, &wait)) {
                ok = false;
                break;
            }
            continue;
        }
        ssize_t n = read(io->descriptor, position, remaining);
        if (n > 0) {
            // A stream socket hands over all it holds; a datagram-like
            // descriptor hands over one record, so only sockets count.
            io->read_drained = io->type == WD_IO_TYPE_SOCKET && (size_t)n < remaining;
            position += n;
            remaining -= (size_t)n;
            if (size - remaining >= minimum) {
                ok = true;
                break;
            }
            io->read_bytes += (uint64_t)n;
            continue;
        }
        if (n == 0) {  // end of file
            ok = false;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (minimum == 0) {
                ok = true;
                break;
            }
            if (!internal__park_to_read(io, hook, &wait)) {
                ok = false;
                break;
            }
            continue;
        }
        wd_coroutine_set_errno(errno);
        ok = false;
        break;
    }
    wd_io_stop_wait_read(io);
    if (count)
        *count = size - remaining;
    return ok;
}

bool wd_coroutine_write(wd_io *io, const void *data, size_t length) {
    wd_coroutine_set_errno(0);
    if (length == 0)
        return true;
    internal__byte_cursor left{static_cast<const char *>(data), length};
    return internal__write_all(io, left, true, false);
}

bool wd_coroutine_writev(wd_io *io, wd_io_vector_cursor *cursor) {
    wd_coroutine_set_errno(0);
    // EINTR is not retried here: the caller decides.
    internal__vector_cursor left{cursor};
    return internal__write_all(io, left, false, true);
}

wd_io *wd_coroutine_accept(wd_io *listener) {
    wd_assert(listener->type == WD_IO_TYPE_SOCKET_LISTENER);
    wd_coroutine_set_errno(0);
    internal__wait wait = internal__wait_record();
    for (;;) {
        if (internal__cancelled()) {
            wd_io_stop_wait_read(listener);
            return nullptr;
        }
        struct sockaddr_storage address;
        socklen_t length = 128;
        int fd =
            accept(listener->descriptor, reinterpret_cast<struct sockaddr *>(&address), &length);
        if (fd >= 0) {
            wd_io_stop_wait_read(listener);
            bool unix_peer = address.ss_family == AF_UNIX;
            if (!wd_socket_set_nonblocking(fd, true) ||
                (!unix_peer && !wd_socket_set_nodelay(fd, 1))) {
                close(fd);
                return nullptr;
            }
            return internal__adopt_socket(fd, &address, length);
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            internal__park(listener, false, &wait);
            continue;
        }
        wd_coroutine_set_errno(errno);
        wd_io_stop_wait_read(listener);
        return nullptr;
    }
}

namespace {
wd_io *internal__connect(int family, const char *address, uint16_t port, const char *local,
                         double seconds);
}  // namespace

wd_io *wd_coroutine_connect(int family, const char *address, uint16_t port) {
    return internal__connect(family, address, port, nullptr, 0);
}

wd_io *wd_coroutine_connect_from(const char *local_address, const char *address, uint16_t port,
                                 double seconds) {
    return internal__connect(AF_INET, address, port, local_address, seconds);
}

namespace {

// The bound of a connect still in progress.  A peer host that is gone
// answers nothing, and the kernel alone would retry for minutes.
struct internal__connect_bound {
    ev_timer timer;  // first: the callback gets the record from it
    internal__wait *wait;
    bool expired;
};

void internal__connect_expired(struct ev_loop *, ev_timer *timer, int) {
    auto *bound = reinterpret_cast<internal__connect_bound *>(timer);
    bound->expired = true;
    if (bound->wait->result == WD_WAIT_WOKEN_EARLY)  // parked
        wd_scheduler_set_state(bound->wait->scheduler, bound->wait->coroutine, WD_COROUTINE_ACTIVE);
}

// Parks until the connect has an outcome (the socket reports writable), the
// bound expires or the coroutine is cancelled; a wake-up for another reason
// is no outcome, and the socket would be handed out still connecting.
bool internal__wait_connected(wd_io *io, double seconds) {
    internal__wait wait = internal__wait_record();
    internal__connect_bound bound = {};
    bound.wait = &wait;
    struct ev_loop *loop = wait.scheduler->loop;
    if (seconds > 0) {
        ev_timer_init(&bound.timer, internal__connect_expired, seconds, 0.);
        ev_timer_start(loop, &bound.timer);
    }
    bool ready = false;
    while (!ready && !bound.expired && !internal__cancelled()) {
        internal__park(io, true, &wait);
        ready = wait.coroutine->wait_result == WD_WAIT_EVENT;
    }
    if (seconds > 0)
        ev_timer_stop(loop, &bound.timer);
    if (!ready && bound.expired)
        wd_coroutine_set_errno(ETIMEDOUT);
    return ready;
}

wd_io *internal__connect(int family, const char *address, uint16_t port, const char *local,
                         double seconds) {
    wd_coroutine_set_errno(0);
    if (internal__cancelled())
        return nullptr;
    struct sockaddr_storage storage;
    socklen_t length;
    int fd;
    memset(&storage, 0, sizeof storage);
    if (family == AF_INET) {
        fd = internal__socket(AF_INET, IPPROTO_TCP);
        if (fd < 0)
            return nullptr;
        if (!wd_socket_set_nonblocking(fd, true) || !wd_socket_set_nodelay(fd, 1) ||
            !internal__ipv4(address, port, reinterpret_cast<struct sockaddr_in *>(&storage)))
            return internal__fail_closing(fd);
        struct sockaddr_in from;
        if (local && (!internal__ipv4(local, 0, &from) ||
                      bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof from) != 0))
            return internal__fail_closing(fd);
        length = sizeof(struct sockaddr_in);
    } else if (family == AF_UNIX) {
        // A local stream socket: no TCP protocol or options apply.
        auto *un = reinterpret_cast<struct sockaddr_un *>(&storage);
        size_t path_length = strlen(address);
        if (path_length > sizeof un->sun_path - 1) {
            wd_coroutine_set_errno(ENAMETOOLONG);
            return nullptr;
        }
        fd = internal__socket(AF_UNIX, 0);
        if (fd < 0)
            return nullptr;
        if (!wd_socket_set_nonblocking(fd, true))
            return internal__fail_closing(fd);
        un->sun_family = AF_UNIX;
        memcpy(un->sun_path, address, path_length + 1);
        length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + path_length + 1);
    } else {
        wd_coroutine_set_errno(EAFNOSUPPORT);
        return nullptr;
    }

    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&storage), length);
    wd_coroutine_set_errno(rc == 0 ? 0 : errno);
    if (rc == 0)
        return internal__adopt_socket(fd, &storage, length);
    if (wd_coroutine_errno() != EINPROGRESS) {
        close(fd);
        return nullptr;
    }
    wd_io *io = internal__adopt_socket(fd, &storage, length);
    if (!io)
        return nullptr;
    if (!internal__wait_connected(io, seconds)) {
        int error = wd_coroutine_errno();
        wd_io_free(io);
        wd_coroutine_set_errno(error);
        return nullptr;
    }
    if (wd_socket_get_error(fd) == 0) {
        wd_io_stop_wait_write(io);
        wd_coroutine_set_errno(0);
        return io;
    }
    wd_coroutine_set_errno(errno);
    wd_io_free(io);
    return nullptr;
}
}  // namespace

wd_io *wd_coroutine_listen(const char *address, uint16_t port, int backlog) {
    wd_coroutine_set_errno(0);
    int fd = internal__socket(AF_INET, 0);
    if (fd < 0)
        return nullptr;
    if (!wd_socket_set_nonblocking(fd, true) || !wd_socket_bind(fd, address, port) ||
        listen(fd, backlog) != 0)
        return internal__fail_closing(fd);
    wd_io *io = wd_io_new_listener(fd);
    if (!io) {
        wd_coroutine_set_errno(ENOMEM);
        close(fd);
    }
    return io;
}

bool wd_socket_set_nonblocking(int descriptor, bool on) {
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0)
        return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(descriptor, F_SETFL, flags) == 0;
}

bool wd_socket_set_nodelay(int descriptor, int value) {
    return setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

bool wd_socket_bind(int descriptor, const char *address, uint16_t port) {
    int one = 1;
    (void)setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in in;
    if (!internal__ipv4(address, port, &in)) {
        errno = EINVAL;
        return false;
    }
    return bind(descriptor, reinterpret_cast<struct sockaddr *>(&in), sizeof in) == 0;
}

int wd_socket_get_error(int descriptor) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}
