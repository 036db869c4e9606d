// Descriptors used from coroutines: non-blocking sockets and plain
// descriptors whose operations park the calling coroutine on a libev watcher
// instead of blocking the thread.  A read that follows a short read parks
// before it reads (the watcher's loop reports the descriptor at once when
// bytes came meanwhile).  Each object yields once per 8192 bytes it
// moves, so one busy connection cannot starve its thread.
#pragma once

#include <ev.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

enum wd_io_type : uint32_t {
    WD_IO_TYPE_SOCKET = 0,
    WD_IO_TYPE_SOCKET_LISTENER = 1,
    WD_IO_TYPE_FD = 2,
};

constexpr uint64_t WD_IO_YIELD_BYTES = 8192;

struct wd_io_peer_address {
    struct sockaddr_storage address;
    uint32_t length;
};

struct wd_io {
    uint32_t type;
    int descriptor;
    bool owns_descriptor;
    wd_io_peer_address *peer_address;  // sockets only
    uint64_t read_bytes;
    uint64_t write_bytes;
    ev_io read_watcher;
    ev_io write_watcher;
    // The last read of a stream socket returned less than it asked for:
    // the socket was empty then, and the next read parks first instead of asking the kernel for
    // an EAGAIN (one system call less per request and per reply).
    bool read_drained;
};

// Called each time a read is about to park; false ends the read.
struct wd_io_read_hook {
    bool (*callback)(void *data);
    void *data;
};

// An iovec cursor that writev advances in place.
struct wd_io_vector_cursor {
    struct iovec *iov;
    int count;
};

wd_io *wd_io_new_fd(int descriptor, bool owns);
wd_io *wd_io_new_listener(int descriptor);
wd_io *wd_io_new_socket(int descriptor, const struct sockaddr *address, socklen_t length);
bool wd_io_init_socket_listener(wd_io *io, int descriptor);
bool wd_io_init_socket(wd_io *io, int descriptor, const struct sockaddr *address, socklen_t length);
void wd_io_init_fd(wd_io *io, int descriptor, bool owns);
void wd_io_deinit(wd_io *io);
void wd_io_free(wd_io *io);

void wd_io_start_wait_read(wd_io *io, void (*callback)(struct ev_loop *, ev_io *, int), void *data);
void wd_io_stop_wait_read(wd_io *io);
void wd_io_start_wait_write(wd_io *io, void (*callback)(struct ev_loop *, ev_io *, int),
                            void *data);
void wd_io_stop_wait_write(wd_io *io);

bool wd_io_state_is_closed(wd_io *io);

bool wd_coroutine_read(wd_io *io, void *destination, size_t size, size_t minimum, size_t *count,
                       const wd_io_read_hook *hook);
bool wd_coroutine_write(wd_io *io, const void *data, size_t length);
bool wd_coroutine_writev(wd_io *io, wd_io_vector_cursor *cursor);
wd_io *wd_coroutine_accept(wd_io *listener);
// AF_INET: dotted IPv4 text and port.  AF_UNIX: the socket's path (at most
// 107 bytes); the port is not used.
wd_io *wd_coroutine_connect(int family, const char *address, uint16_t port);
// AF_INET from a chosen local address (dotted IPv4 text, any port): the
// peer sees the connection come from that address.  Given up after
// `seconds` (ETIMEDOUT; 0: no bound but the kernel's own).
wd_io *wd_coroutine_connect_from(const char *local_address, const char *address, uint16_t port,
                                 double seconds);
wd_io *wd_coroutine_listen(const char *address, uint16_t port, int backlog);

bool wd_socket_set_nonblocking(int descriptor, bool on);
bool wd_socket_set_nodelay(int descriptor, int value);
bool wd_socket_bind(int descriptor, const char *address, uint16_t port);
int wd_socket_get_error(int descriptor);
