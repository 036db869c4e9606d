// The audit pipe: creation in the postmaster and chunked writes.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
CRV_PG_END

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "audit_pipe.hpp"
#include "pipe_chunk.hpp"

namespace crvaudit {

int audit_pipe_fds[2] = {-1, -1};
int audit_pipe_leftover_fd = -1;

void audit_pipe_create() {
    // A re-initialisation after a crash: the old write end goes; the old
    // read end is kept until the next cycle, for the new logger to drain.
    if (audit_pipe_leftover_fd >= 0)
        close(audit_pipe_leftover_fd);
    audit_pipe_leftover_fd = audit_pipe_fds[0];
    if (audit_pipe_fds[1] >= 0)
        close(audit_pipe_fds[1]);
    audit_pipe_fds[0] = audit_pipe_fds[1] = -1;
    if (pipe(audit_pipe_fds) < 0)
        ereport(FATAL,
                (errcode_for_socket_access(), errmsg("could not create pipe for pg_crvaudit: %m")));
    int flags = fcntl(audit_pipe_fds[1], F_GETFL);
    if (flags < 0 || fcntl(audit_pipe_fds[1], F_SETFL, flags | O_NONBLOCK) < 0)
        ereport(FATAL, (errcode_for_socket_access(),
                        errmsg("could not set pg_crvaudit pipe to non-blocking mode: %m")));
    // Room for what backends write while the logger gathers records between
    // its passes; where the system refuses, the default size only makes a
    // busy backend wait for the logger sooner.
    (void)fcntl(audit_pipe_fds[1], F_SETPIPE_SZ, kPipeCapacity);
}

namespace {

bool logger_stalled = false;

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One chunk with one write (at most PIPE_BUF bytes: all or nothing), waiting
// for room until `deadline`.
bool write_chunk(int fd, const uint8_t *chunk, size_t size, int64_t deadline) {
    for (;;) {
        ssize_t rc = write(fd, chunk, size);
        if (rc == ssize_t(size))
            return true;
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc >= 0 || errno != EAGAIN)
            return false;
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLOUT, 0};
        (void)poll(&p, 1, int(left));
    }
}

}  // namespace

bool write_pipe_chunks(const char *data, size_t len, int destination) noexcept {
    int fd = audit_pipe_fds[1];
    if (fd < 0)
        return false;
    bool ok = true;
    bool first = true;
    int64_t start = now_ms();
    for_each_pipe_chunk(data, len, destination, int32_t(MyProcPid),
                        [&](const uint8_t *chunk, size_t size) {
                            if (!ok)
                                return;
                            // A stalled logger costs one wait, not one per record;
                            // the rest of a record that has begun is always awaited.
                            int64_t deadline = start + (first && logger_stalled ? 0 : kPipeWaitMs);
                            ok = write_chunk(fd, chunk, size, deadline);
                            first = false;
                        });
    logger_stalled = !ok;
    return ok;
}

}  // namespace crvaudit
