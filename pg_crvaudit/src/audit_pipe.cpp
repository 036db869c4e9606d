// The audit pipe: creation in the postmaster and chunked writes.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
CRV_PG_END

#include <cerrno>
#include <unistd.h>

#include "audit_pipe.hpp"
#include "pipe_chunk.hpp"

namespace crvaudit {

int audit_pipe_fds[2] = {-1, -1};

void audit_pipe_create() {
    // A re-initialisation after a crash: the old pipe goes with the old
    // processes.
    if (audit_pipe_fds[0] >= 0)
        close(audit_pipe_fds[0]);
    if (audit_pipe_fds[1] >= 0)
        close(audit_pipe_fds[1]);
    audit_pipe_fds[0] = audit_pipe_fds[1] = -1;
    if (pipe(audit_pipe_fds) < 0)
        ereport(FATAL, (errcode_for_socket_access(),
                        errmsg("could not create pipe for pg_crvaudit: %m")));
}

void write_pipe_chunks(const char *data, size_t len, int destination) noexcept {
    int fd = audit_pipe_fds[1];
    if (fd < 0)
        return;
    for_each_pipe_chunk(data, len, destination, int32_t(MyProcPid),
                        [fd](const uint8_t *chunk, size_t size) {
                            // One write per chunk keeps it whole in the pipe.
                            ssize_t rc;
                            do {
                                rc = write(fd, chunk, size);
                            } while (rc < 0 && errno == EINTR);
                        });
}

}  // namespace crvaudit
