// Connections a pooler session holds of its own: dblink's named and unnamed
// ones, a foreign server's, any extension's.  Each is logged in with what
// its client gave (a password, a user mapping's role) and keeps the remote
// session's state, so the server session must stay with that client.  No
// extension tells anyone it opened one: they are found as the stream
// sockets of this process other than the client's, looked at between
// transactions.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "libpq/libpq-be.h"
#include "miscadmin.h"
CRV_PG_END

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "extension/dedicated/wd_host_session_internal.hpp"

namespace wd_host {

namespace {

bool internal__is_stream_socket(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    int type = 0;
    socklen_t size = sizeof type;
    // A datagram socket (syslog's) carries no session.
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

}  // namespace

int64_t count_own_connections() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    int client = MyProcPort != nullptr ? MyProcPort->sock : -1;
    int64_t held = 0;
    while (struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == client || fd == dirfd(dir))
            continue;
        if (internal__is_stream_socket(static_cast<int>(fd)))
            ++held;
    }
    closedir(dir);
    return held;
}

}  // namespace wd_host
