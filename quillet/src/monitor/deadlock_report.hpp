// What the distributed deadlock detector writes about a cycle it breaks:
// for every member, its backend's process id, application, statement and
// the lock it waits for, read from pg_stat_activity and pg_locks of the
// member's own group with the detector's rights there, so the report shows
// no more than those views show the detector.
#pragma once

#include "monitor/deadlock_graph.hpp"

CRV_PG_BEGIN
#include "foreign/foreign.h"
#include "libpq-fe.h"
CRV_PG_END

namespace quillet {

struct LockInfo {
    int pid;
    char *query;
    char *application;
    char *wait;  // "<mode> on <object>", or null when it waits for no lock here
};

enum FetchLockInfoResult { kLockInfoFound = 0, kLockInfoError = 1, kLockInfoNotFound = 2 };

// The details of the one backend running `node`'s transaction in its group.
// An error is reported as a WARNING and gives kLockInfoError; no single
// matching backend gives kLockInfoNotFound.
int fetch_lock_info(const GraphNode &node, LockInfo *info);

// The lines of the report, one per edge of the cycle; null when a member no
// longer runs its transaction (the cycle has moved on).
char *describe_cycle(List *cycle);

// A connection to another group's server for the current user, outside any
// distributed transaction; null when the group has no server.  A connection
// that is not up is released and raises "<prefix>invalid connection status
// for replication group <rgid>".
PGconn *GroupConnection(int rgid, UserMapping **user, const char *prefix);

}  // namespace quillet
