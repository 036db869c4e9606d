// Connections a pooler session holds of its own: dblink's named and unnamed
// ones, a foreign server's, any extension's.  Each is logged in with what
// its client gave (a password, a user mapping's role) and keeps the remote
// session's state, so the server session must stay with that client.  No
// extension tells anyone it opened one: they are found as the stream
// sockets of this process other than the client's, looked at between
// transactions.
//
// Looking at every descriptor costs a system call each at the end of every
// transaction, as much as the rest of a short transaction.  The server's
// own code opens no connection for a client's statement: only a function
// that is not built in (dblink's, a procedural language's), a foreign
// table's wrapper (also reached through a partitioned table) or a utility
// statement can.  Each of these marks the session, and the next look after
// a mark looks at every descriptor.  Without a mark, one poll over the
// descriptor numbers tells whether any was opened or closed since the last
// look; only then is every descriptor looked at again.  A relation file the
// server closes meanwhile (another session changed the relation) and a
// connection opened in its place leave the number of open descriptors as it
// was: the poll compares each number, and every function that is not built
// in marks, also those the server calls through its definer path.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "catalog/pg_class.h"
#include "executor/executor.h"
#include "fmgr.h"
#include "libpq/libpq-be.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
CRV_PG_END

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "extension/dedicated/wd_host_session_internal.hpp"

namespace wd_host {

namespace {

// Descriptor numbers a poll looks at, at most; a session with more looks
// at every descriptor each time.
constexpr int k_poll_max = 1024;

// The session may have opened a connection since the last whole look.
bool g_marked = true;

// A poll's answer for a descriptor that reads like a file: always ready
// both ways.  A relation's file does; an idle connection is never readable.
constexpr short k_file_like = POLLIN | POLLOUT;

// At the last whole look: what a poll answered for each descriptor number
// below g_polled (the highest open one + 2), and the connections counted.
short g_seen[k_poll_max];
int g_polled = 0;
int64_t g_connections = 0;

needs_fmgr_hook_type prev_needs_fmgr = nullptr;
fmgr_hook_type prev_fmgr = nullptr;
ExecutorStart_hook_type prev_executor_start = nullptr;

bool internal__is_stream_socket(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    int type = 0;
    socklen_t size = sizeof type;
    // A datagram socket (syslog's) carries no session.
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

// Every descriptor: the connections, and the highest descriptor open.
int64_t internal__look_at_every_descriptor(int *highest) {
    *highest = -1;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    int client = MyProcPort != nullptr ? MyProcPort->sock : -1;
    int64_t held = 0;
    while (struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir))
            continue;
        if (fd > *highest)
            *highest = static_cast<int>(fd);
        if (fd != client && internal__is_stream_socket(static_cast<int>(fd)))
            ++held;
    }
    closedir(dir);
    return held;
}

// One poll over the descriptor numbers below `below`; false when it
// cannot tell.
bool internal__poll(int below, short *seen) {
    if (below <= 0 || below > k_poll_max)
        return false;
    struct pollfd probes[k_poll_max];
    for (int fd = 0; fd < below; ++fd)
        probes[fd] = {fd, k_file_like, 0};
    if (poll(probes, static_cast<nfds_t>(below), 0) < 0)
        return false;
    for (int fd = 0; fd < below; ++fd)
        seen[fd] = probes[fd].revents;
    return true;
}

// Whether one poll finds the descriptors as the last whole look left them.
// A new descriptor takes the lowest free number: a gap, or the one above
// the highest.  Counting them is not enough: the server closes a relation's
// file when another session changes the relation, and a connection opened
// then takes its number or another gap.  So every number must be open or
// closed as before, and one that read like a file must still do (a
// connection that took a file's number is not readable while idle).
bool internal__unchanged_since_look() {
    short now[k_poll_max];
    if (!internal__poll(g_polled, now))
        return false;
    // The client's socket reads like a file while the client's next message
    // waits in it.
    int client = MyProcPort != nullptr ? MyProcPort->sock : -1;
    for (int fd = 0; fd < g_polled; ++fd) {
        if ((now[fd] & POLLNVAL) != (g_seen[fd] & POLLNVAL))
            return false;
        if (fd != client && (g_seen[fd] & k_file_like) == k_file_like &&
            (now[fd] & k_file_like) != k_file_like)
            return false;
    }
    return true;
}

bool internal__needs_fmgr(Oid function) {
    // The server asks this only of functions that are not built in.
    g_marked = true;
    return prev_needs_fmgr ? prev_needs_fmgr(function) : false;
}

// A function with SECURITY DEFINER or a SET clause of its own (dblink's
// dblink_connect_u among them) is called through the server's definer path,
// which never asks needs_fmgr_hook but runs this hook at each call.
void internal__fmgr(FmgrHookEventType event, FmgrInfo *flinfo, Datum *arg) {
    g_marked = true;
    if (prev_fmgr)
        prev_fmgr(event, flinfo, arg);
}

void internal__executor_start(QueryDesc *query, int flags) {
    if (!g_marked) {
        ListCell *cell;
        foreach (cell, query->plannedstmt->rtable) {
            const RangeTblEntry *rte = lfirst_node(RangeTblEntry, cell);
            if (rte->rtekind == RTE_RELATION && (rte->relkind == RELKIND_FOREIGN_TABLE ||
                                                 rte->relkind == RELKIND_PARTITIONED_TABLE)) {
                g_marked = true;
                break;
            }
        }
    }
    if (prev_executor_start)
        prev_executor_start(query, flags);
    else
        standard_ExecutorStart(query, flags);
}

}  // namespace

void note_connection_may_open() { g_marked = true; }

int64_t count_own_connections() {
    if (!g_marked && g_polled > 0 && internal__unchanged_since_look())
        return g_connections;
    g_marked = false;
    int highest = -1;
    g_connections = internal__look_at_every_descriptor(&highest);
    g_polled = highest + 2;
    if (highest < 0 || !internal__poll(g_polled, g_seen))
        g_polled = 0;  // no poll to trust: look at every descriptor next time
    return g_connections;
}

void install_connection_marks() {
    prev_needs_fmgr = needs_fmgr_hook;
    needs_fmgr_hook = internal__needs_fmgr;
    prev_fmgr = fmgr_hook;
    fmgr_hook = internal__fmgr;
    prev_executor_start = ExecutorStart_hook;
    ExecutorStart_hook = internal__executor_start;
}

}  // namespace wd_host
