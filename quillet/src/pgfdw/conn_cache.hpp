// Inside the connection layer: the per-backend table of connections, shared
// by the connection code and the transaction callbacks.
#pragma once

#include "pgfdw/pgfdw.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "utils/hsearch.h"
#include "utils/timestamp.h"
CRV_PG_END

namespace quillet::pgfdw {

struct ConnEntry {
    Oid umid;           // key: the user mapping
    PGconn *conn;       // pooled across transactions; NULL when closed
    PGconn *side_conn;  // taken outside an open remote transaction; FreeConnection closes it
    Oid serverid;
    int rgid;            // group of the server, -1 when it is none
    uint32 server_hash;  // syscache hash values, for invalidation
    uint32 mapping_hash;
    int xact_depth;       // 0: no remote transaction; n: open, savepoints up to level n
    bool modified;        // the remote transaction changed data
    bool prepared;        // PREPARE TRANSACTION of `gid` succeeded
    bool changing_state;  // a transaction command was in flight: the state is unknown
    bool invalidated;     // server or mapping changed: reconnect when idle
    bool settings_known;  // `settings` is what the remote session holds
    char *settings;       // synced settings last sent, "name\tvalue\n" lines (TopMemoryContext)
    char gid[GIDSIZE];
};

// Iterates over every entry; nullptr when the table does not exist yet.
HTAB *ConnectionTable();
// Creates the table (and registers the transaction callbacks) if needed.
void EnsureConnectionTable();
// "; SELECT <the shared advisory lock that names this transaction>", or ""
// outside a group.
char *coordinator_mark();

void CloseConnection(ConnEntry *entry);

// Runs a command on a connection whose previous result was consumed,
// raising the remote error.
void do_sql_command(PGconn *conn, const char *sql);

// Cleanup while the transaction ends: interrupts are held, so waits are
// bounded by a deadline instead.  False when the command failed or the
// deadline passed; the connection must then be closed.
bool exec_cleanup_command(PGconn *conn, const char *sql, TimestampTz deadline);
// Cancels the command in flight and reads its results; false on failure.
bool cancel_and_drain(PGconn *conn, TimestampTz deadline);

// Transaction and subtransaction callbacks of the layer.
void RegisterRemoteXactCallbacks();
// Puts the layer's transaction callback before every other (the server
// calls the last registered first), registering it if needed.
void MoveXactCallbackToFront();

// -- remote transactions of the stock postgres_fdw (stock_parts.cpp) ----------
// How many of them changed data on a replication group.
int StockPartsChanged();
// Prepares each of those under an identifier of `xid`.
void PrepareStockParts(FullTransactionId xid, const GidOrigin &origin);
// Commits or rolls back the prepared ones; forgets every part.
void FinishStockParts(bool commit);
// Forgets the prepared ones without finishing them: the resolvers will.
void LeaveStockPartsPrepared();
// The marks taken at nest level `level` or deeper were rolled back.
void ForgetStockMarks(int level);

}  // namespace quillet::pgfdw
