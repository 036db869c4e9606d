// Descriptor hand-over socket (see fds_transfer.hpp).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "libpq/libpq.h"
#include "miscadmin.h"
#include "port.h"
#include "postmaster/postmaster.h"
#include "storage/latch.h"
#include "storage/proc.h"
#include "utils/wait_event.h"
CRV_PG_END

#include <ev.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "weft/shm/fds_path.hpp"
#include "weft/shm/fds_transfer.hpp"
#include "weft/router/router.hpp"
#include "weft/shm/weft_state.hpp"

namespace quillet {

namespace {

// How long the router waits for a requester's number or for room to answer.
// Requesters send at once; a peer that stays silent must not stop the router.
constexpr int kPeerTimeoutSeconds = 5;

char socket_path[FDS_PATH_SIZE];
char socket_directory[FDS_PATH_SIZE];
int listen_fd = -1;
ev_io accept_watcher;

// Descriptors this process received by its last request: closed when it asks
// again, so re-attaching does not leak four descriptors each time.
int received_fds[4] = {-1, -1, -1, -1};

void compute_paths() {
    if (socket_path[0] != '\0')
        return;
    FdsPaths paths =
        fds_paths(Unix_socket_directories, getenv("TMPDIR"), static_cast<int>(PostmasterPid));
    strlcpy(socket_directory, paths.directory.c_str(), sizeof(socket_directory));
    strlcpy(socket_path, paths.socket.c_str(), sizeof(socket_path));
}

// The socket's directory must be ours and closed to everyone else, also when
// an earlier router of this postmaster left it behind.
void make_private_directory() {
    if (mkdir(socket_directory, S_IRWXU) != 0 && errno != EEXIST)
        ereport(ERROR,
                (errmsg("could not create fds socket directory \"%s\": %m", socket_directory)));
    struct stat st;
    if (lstat(socket_directory, &st) != 0)
        ereport(ERROR,
                (errmsg("could not stat fds socket directory \"%s\": %m", socket_directory)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)))
        ereport(ERROR, (errmsg("fds socket directory \"%s\" is not a private directory of the "
                               "server's user",
                               socket_directory),
                        errhint("Remove it, or set unix_socket_directories to another place.")));
}

sockaddr_un socket_address() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strlcpy(addr.sun_path, socket_path, sizeof(addr.sun_path));
    return addr;
}

void receive_number(int fd, int32 *number) {
    char *buf = reinterpret_cast<char *>(number);
    size_t got = 0;
    while (got < sizeof(*number)) {
        ssize_t n = recv(fd, buf + got, sizeof(*number) - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            ereport(ERROR, (errmsg("connection with the weftroad was lost"),
                            errdetail("Accept_cb: recv: %m.")));
        ereport(ERROR, (errmsg("could not receive message from weftroad"),
                        errdetail("Accept_cb: recv: %m.")));
    }
}

// Only the server's own user may ask, and only for the number it holds: a
// request for another process's slot would reset that process's queues.
void check_peer(int fd, int32 number) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        ereport(ERROR, (errmsg("could not get credentials of weftroad peer: %m")));
    if (cred.uid != geteuid())
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("fds request refused: peer user %u is not the server's user",
                               static_cast<unsigned>(cred.uid))));
    if (GetPGProcByNumber(number)->pid != cred.pid)
        ereport(ERROR, (errmsg("message received from weftroad is invalid"),
                        errdetail("Process %d does not hold backend process number %d.",
                                  static_cast<int>(cred.pid), number)));
}

void send_fds(int fd, int32 number) {
    WeftBackendSlot &slot = weft_state()->slots[number];
    char data = 'a';
    iovec iov{&data, 1};
    union {
        cmsghdr header;
        char space[CMSG_SPACE(4 * sizeof(int))];
    } control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof(control.space);
    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(4 * sizeof(int));
    int fds[4];
    for (int i = 0; i < 4; i++)
        fds[i] = slot.latches[i].fd_router;
    memcpy(CMSG_DATA(cmsg), fds, sizeof(fds));
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) != 1)
        ereport(ERROR, (errmsg("could not send message to weftroad"),
                        errdetail("Send_fds: sendmsg: %m.")));
}

void serve_connection(int fd) {
    timeval timeout{kPeerTimeoutSeconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0)
        ereport(ERROR, (errmsg("could not set timeouts of fds connection: %m")));
    int32 number;
    receive_number(fd, &number);
    // Compared unsigned, so negative numbers fail too; the bound is the
    // router's table, which is all the slots it has made latches for.
    uint32 bound = static_cast<uint32>(router_channel_count()) - 1;
    if (static_cast<uint32>(number) > bound)
        ereport(ERROR, (errmsg("message received from weftroad is invalid"),
                        errdetail("Got backend process %d which is out of range [0, %d].", number,
                                  static_cast<int>(bound))));
    check_peer(fd, number);
    ReattachBackend(number);
    send_fds(fd, number);
}

// One bad request is logged and the router goes on.
void serve_one(int fd) {
    MemoryContext oldcontext = CurrentMemoryContext;
    PG_TRY();
    {
        serve_connection(fd);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(oldcontext);
        EmitErrorReport();
        FlushErrorState();
    }
    PG_END_TRY();
    close(fd);
}

void accept_cb(struct ev_loop *, ev_io *, int) {
    weft_state()->router_activity = RA_FDS_REQUEST;
    for (;;) {
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            weft_state()->router_activity = RA_IDLE;
            return;
        }
        serve_one(fd);
    }
}

}  // namespace

void fds_transfer_serve() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ereport(ERROR, (errmsg("could not create fds listening socket"),
                        errdetail("Fds_transfer_serve: socket: %m.")));
    compute_paths();
    make_private_directory();
    sockaddr_un addr = socket_address();
    unlink(socket_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        ereport(ERROR, (errmsg("could not bind fds listening socket to %s: %m", socket_path),
                        errdetail("Fds_transfer_serve: bind: %m.")));
    }
    // The directory already keeps others out; the socket's own mode says so
    // too, in case the directory is ever opened up.
    chmod(socket_path, S_IRUSR | S_IWUSR);
    if (!pg_set_noblock(fd)) {
        close(fd);
        ereport(ERROR, (errmsg("could not set non-blocking mode for fds listening socket")));
    }
    if (listen(fd, 10) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        ereport(ERROR, (errmsg("could not start listening on fds listening socket: %m"),
                        errdetail("Fds_transfer_serve: listen: %m.")));
    }
    listen_fd = fd;
    ev_io_init(&accept_watcher, accept_cb, fd, EV_READ);
    ev_io_start(EV_DEFAULT, &accept_watcher);
}

namespace {

// Sleeps until the socket is ready (or the timeout passes) and serves
// interrupts; the socket is closed when one of them ends the wait.
void wait_for_router(int fd, int events, long timeout_ms) {
    PG_TRY();
    {
        int flags =
            WL_LATCH_SET | WL_EXIT_ON_PM_DEATH | events | (timeout_ms >= 0 ? WL_TIMEOUT : 0);
        (void)WaitLatchOrSocket(MyLatch, flags, fd, timeout_ms, PG_WAIT_EXTENSION);
        ResetLatch(MyLatch);
        CHECK_FOR_INTERRUPTS();
    }
    PG_CATCH();
    {
        close(fd);
        PG_RE_THROW();
    }
    PG_END_TRY();
}

}  // namespace

void fds_transfer_request(efd_latch latches[4]) {
    // Non-blocking: a router that is stopped or busy must not keep this
    // process from its statement timeout, cancel or termination.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        ereport(ERROR, (errmsg("could not create connection to communicate with weftroad"),
                        errdetail("Fds_transfer_request: socket: %m.")));
    compute_paths();
    sockaddr_un addr = socket_address();
    int rc;
    // A full listening queue answers EAGAIN: try again shortly.
    while ((rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr))) != 0 &&
           (errno == EAGAIN || errno == EINTR))
        wait_for_router(fd, 0, 10);
    if (rc != 0) {
        int err = errno;
        close(fd);
        errno = err;
        ereport(ERROR, (errmsg("could not create connection to communicate with weftroad"),
                        errdetail("Fds_transfer_request: connect: %m.")));
    }
    int32 number = MyProcNumber;
    if (send(fd, &number, sizeof(number), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(number))) {
        int err = errno;
        close(fd);
        errno = err;
        ereport(ERROR, (errmsg("could not send message to weftroad"),
                        errdetail("Fds_transfer_request: send: %m.")));
    }
    char data;
    iovec iov{&data, 1};
    union {
        cmsghdr header;
        char space[CMSG_SPACE(4 * sizeof(int))];
    } control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof(control.space);
    ssize_t got;
    while ((got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC)) < 0 &&
           (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        wait_for_router(fd, WL_SOCKET_READABLE, -1);
    cmsghdr *cmsg = got == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
    // A reply without its four descriptors would leave the latches pointing
    // at numbers this process does not hold.
    if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
        cmsg->cmsg_len != CMSG_LEN(4 * sizeof(int))) {
        int err = errno;
        close(fd);
        errno = err;
        ereport(ERROR, (errmsg("could not receive message from weftroad"),
                        errdetail("Fds_transfer_request: recvmsg: %m.")));
    }
    int fds[4];
    memcpy(fds, CMSG_DATA(cmsg), sizeof(fds));
    for (int i = 0; i < 4; i++) {
        if (received_fds[i] >= 0)
            close(received_fds[i]);
        received_fds[i] = fds[i];
        latches[i].fd_owner = fds[i];
    }
    close(fd);
}

void fds_transfer_unlink() {
    compute_paths();
    unlink(socket_path);
    rmdir(socket_directory);
}

}  // namespace quillet
