// The library's own connections to replication groups, over libpq.
//
// One connection per user mapping and backend, kept across transactions.
// A transactional use opens a remote transaction (and a savepoint per
// subtransaction level) that ends with the local one: COMMIT, or, when the
// transaction changed more than one group, PREPARE TRANSACTION before the
// local commit and COMMIT PREPARED after it; ROLLBACK on abort.  Remote
// sessions carry application_name "pgfdw:<own rgid>" and the session's
// settings (the cluster-settings sync).  Every wait processes interrupts,
// and an aborted local statement cancels the remote one.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/transam.h"
#include "access/xlogdefs.h"
#include "foreign/foreign.h"
#include "libpq-fe.h"
#include "nodes/execnodes.h"
CRV_PG_END

namespace quillet {

// Per-connection state of scans; this layer keeps none.
struct PgFdwConnState;

// The connection of a user mapping.  `transactional`: it takes part in the
// current distributed transaction (opened on first use).  Otherwise the
// command runs outside it: on the pooled connection when that carries no
// remote transaction, else on a connection of its own that FreeConnection
// closes.
PGconn *GetConnection(UserMapping *user, bool will_prep_stmt, PgFdwConnState **state,
                      bool transactional);
// The caller is done with a connection taken outside the transaction; a
// broken connection is closed.
void FreeConnection(UserMapping *user);
// The remote transaction of this user mapping changed data: it counts for
// the choice of two-phase commit.
void set_transaction_modify(UserMapping *user);

// The connection postgres_fdw opened for a reading scan it began (its
// remote transaction started); null when the state is not one it made.
PGconn *StockScanConnection(ForeignScanState *node);

// The last result of the command in flight, waiting with interrupts
// processed.  NULL when the connection failed.
PGresult *pgfdw_get_result(PGconn *conn);
// Raises (at elevel) the remote error of `res` with its own SQLSTATE,
// message, detail, hint and context; `sql` is named in the context.
void pgfdw_report_error(int elevel, PGresult *res, PGconn *conn, bool clear, const char *sql);

// libpq keywords and values of the options in `defelems` (a DefElem list)
// that libpq knows; the options of the wrapper and of this system are left
// out.  Returns how many were written.
int ExtractConnectionOptions(List *defelems, const char **keywords, const char **values);

// Connects with the libpq options of a server and a user mapping (option
// lists), the database's encoding and, when given, an application name;
// raises 08001 naming the server (when given) on failure.
PGconn *OpenConnection(List *server_options, List *user_options, const char *application_name,
                       const char *servername);

// Refuses a connection a non-superuser made without proving who it is to the
// remote server (a password the server asked for, or delegated GSSAPI
// credentials).
void connection_security_check(PGconn *conn, const char *password);
// The same check; a refused connection is closed before the error goes on.
void CheckConnectionOrClose(PGconn *conn, const char *password);

// Where a distributed transaction's id was handed out: the coordinator's
// system, the timeline and the end of the WAL record that made the id
// durable, and whether its commit waits for synchronous standbys (before any
// part is committed).  An id another history may have handed out again is
// told apart by it.
struct GidOrigin {
    uint64 system_identifier;
    TimeLineID timeline;
    XLogRecPtr id_record_end;
    bool commit_waits_for_standbys;
};
GidOrigin CurrentGidOrigin(XLogRecPtr id_record_end, bool commit_waits_for_standbys);

// The global identifier of a prepared part: "pgfdw:" followed by the
// transaction's start time, the coordinator's group, its process id, the
// full transaction id (epoch included), the participant's group and user
// mapping, the backend's number and the database:
// "pgfdw:%lld:%d:%d:%llu:%d:%d:%d/%u:", then the origin of the id (gid.cpp).
char *pgfdw_make_twophase_gid(FullTransactionId xid, const GidOrigin &origin, int participant_rgid,
                              Oid umid);
// Reads the coordinator's group and transaction id back from an identifier.
bool ParseTwophaseGid(const char *gid, int *coordinator_rgid, uint64 *xid);
// Reads the origin of the id; false for an identifier without one.
bool ParseTwophaseGidOrigin(const char *gid, GidOrigin *origin);

// Wait event of connection attempts ("QuilletServerConnect").
uint32 ServerConnectWaitEvent();

}  // namespace quillet
