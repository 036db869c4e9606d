// The executor worker's request handlers and the identity a job runs as.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/htup.h"
#include "lib/stringinfo.h"
CRV_PG_END

#include "weft/message/msgformat.hpp"

extern "C" {
typedef void (*weftworm_mt_crv_stats_hook_type)(const char *body, int length);
extern PGDLLEXPORT weftworm_mt_crv_stats_hook_type weftworm_mt_crv_stats_hook;
}

namespace quillet {

void sleep_waiting_for_weftroad(int index);
[[noreturn]] void Weftworm_process_messages(int index);

// MT_SPI: runs the query read-only under the imported transaction state, as
// the role the request names, and streams the rows back.
void ExecutorExecuteQuery(const MpMessage &request, StringInfo body);
void ExecutorGetRelationStats(const MpMessage &request, StringInfo body);
void ExecutorSetRelationStats(const MpMessage &request, StringInfo body);

// The transaction of one job; state may be null.
struct RemoteXactState;
void weftworm_start_tx(const RemoteXactState *state);
void weftworm_end_tx();
void ExecutorRememberIsolation(int level);

// Acts as the role for the rest of the transaction: current and session
// user, with SET ROLE and SET SESSION AUTHORIZATION refused, the role's own
// settings, and the settings of a foreign-data connection's session (search
// path pg_catalog, UTC, ISO dates).  An unknown role is an error, and so is
// one a login here would refuse (ExecutorCheckLogin).  own_connection: the
// job stands for a connection of its own (not for one the requester holds
// here already, whose snapshot it reads with).
void ExecutorBecomeRole(const char *rolename, bool own_connection);
// Back to the worker's own identity (the bootstrap superuser).
void ExecutorRestoreIdentity();

// The rules of a login on this node, applied to a job about to run as the
// role of role_tuple (its pg_authid row): VALID UNTIL, rolcanlogin, the
// role's and the database's connection limits, datallowconn and CONNECT.
// With own_connection, from the check until ExecutorEndLogin the job counts
// as a connection of its role and database.
void ExecutorCheckLogin(HeapTuple role_tuple, const char *rolename, bool own_connection);
void ExecutorEndLogin();
// This process is executor worker `index`; its job leaves the count when the
// process exits.
void ExecutorJoinLogins(int index);
// The shared table of the roles jobs run as (one entry per worker).
Size WeftJobRolesShmemSize();
void WeftJobRolesShmemInit();

}  // namespace quillet
