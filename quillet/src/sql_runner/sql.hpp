// The SQL runner: a command on the local group (SPI, in the caller's
// transaction), on one remote group (the current user's connection to the
// group's server) or on every group; result rows into a set-returning
// function; asynchronous sends; the cluster-wide metadata lock.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "fmgr.h"
#include "libpq-fe.h"
#include "nodes/pg_list.h"

// Exported: other modules of the host call it by name.
PGDLLEXPORT int GetCoordinatorRgid(void);
CRV_PG_END

namespace quillet {

// How a command runs (a bit set).
enum BcstFlags : int {
    BCST_INCLUDE_LOCAL = 0x01,      // Bcst also runs it on the local group
    BCST_NO_SYNC_SCHEMA = 0x02,     // with quillet.sync_schema off
    BCST_NON_TRANSACTIONAL = 0x04,  // outside the distributed transaction
    BCST_ASYNC = 0x08,              // sent without waiting; awaited later
    BCST_MANUAL_EXECUTION = 0x10,   // with quillet.manual_execution on
    BCST_RETURN_ROWS = 0x20,        // remote rows join the caller's result
    BCST_ADD_RGID = 0x40,           // a first column "rgid" names each row's group
};

void Ex(FunctionCallInfo fcinfo, int rgid, const char *command, int flags);
void Bcst(FunctionCallInfo fcinfo, const char *command, int flags);
// Bcst of a command outside the distributed transaction: when a group
// refuses it, the commands of `undo` run on the groups that had done it,
// then the refusal is raised.  Returns the servers that did it.
List *BcstOrUndo(const char *command, int flags, List *undo);
// The commands of `undo`, in order, on each of `servers`, each outside a
// transaction; a group where they fail is named in a warning.
void UndoOnServers(List *servers, List *undo, int flags);
void ExServer(FunctionCallInfo fcinfo, Oid serverid, const char *command, int flags);
void ExCopyCommand(int rgid, const char *command, const char *data, int len);
void ExPgServerOpts(FunctionCallInfo fcinfo, List *server_options, List *user_options,
                    const char *command, int flags);
PGconn *ConnectPgServerOpts(List *server_options, List *user_options);
PGresult *ExSendQuery(PGconn *conn, const char *sql, bool return_result, bool async);
// Awaits the group's asynchronous request; the rows its last command
// reported (0 for commands that report none).
uint64 ExWaitAsync(int rgid);
void ResetAsyncRequests();
// Between these, asynchronous sends are allowed outside a transaction
// block: the caller awaits each before it returns (a global table's
// trigger ships to every group at once).
void BeginAwaitedSends();
void EndAwaitedSends();

// A session is a coordinator unless it proved to be another group's
// remote part (remote_part.cpp); what it calls itself does not count.
bool IsCoordinator();
// The group this session proved to be a remote part of; 0: none.
int RemotePartRgid();
// Coordinator side: runs the statements `before` (may be NULL), asks the
// remote session for its challenge (none once it is proven for this
// group) and answers it, both in one transaction: `before` opens it or
// runs in it; with neither, the exchange is a transaction of its own.  A
// server without the extension asks nothing.
void ProveRemotePart(PGconn *conn, const char *before);
// DISCARD ALL hands the session back as a fresh login: a pooler's next
// client must prove again to be a remote part.
void ForgetRemotePart();
// quillet.remote_part_challenge and quillet.remote_part_proof.
void DefineRemotePartSettings();
int GetExecutorNestingLevel();
void InstallExecutorNestingHooks();
void QLET_TakeLocks();
void AlterSystem(const char *name, const char *value);
Datum TextArrayFromString(const char *text);

// Result shape of a set-returning caller.
void PrepTuplestoreResult(FunctionCallInfo fcinfo);
TupleDesc EnsureCorrectContext(FunctionCallInfo fcinfo, int natts);
void check_rsinfo(TupleDesc established, TupleDesc incoming);
// Appends rows given as texts (NULL for a null value) to the caller's
// result; `desc` is the rows' shape, without the rgid column; `value`
// gives the text of a row's column.
using ResultValueFn = char *(*)(void *source, uint64 row, int column);
void AddResultRows(FunctionCallInfo fcinfo, TupleDesc desc, int flags, const char *rgid_text,
                   uint64 nrows, ResultValueFn value, void *source);

// Asynchronous requests: one outstanding command per user mapping.
void async_execution_sanity_checks(FunctionCallInfo fcinfo, bool transactional);
void register_async_request(Oid umid, const char *command);
void error_if_async_request_exists(Oid umid);
// Forgets the request of the mapping and returns its command text.
char *take_async_request(Oid umid);

}  // namespace quillet
