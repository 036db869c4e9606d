// The replication-module interface of the host, and a command host that
// drives it on a stock server.
//
// A replication module hands its host a descriptor: a table of commands
// (name, description, handler), a version, a table of module options and an
// init and a fini function.  The host keeps one module-state pointer per
// connection, calls init once, then for every command the client sends
// parses it into a name and a list of DefElem options and calls the
// handler.  Stock walsenders cannot take new commands, so here the loop runs
// inside a procedure that a replication connection (replication=database)
// calls with CALL: from then on the connection reads commands, as a
// walsender would, until the client terminates.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/pg_list.h"

typedef void (*ReplicationCommandHandler)(void **state, void *arg, List *options);
typedef void (*ReplicationModuleHook)(void **state);

typedef struct ReplicationCommand {
    const char *name;
    const char *description;
    ReplicationCommandHandler handler;
} ReplicationCommand;

typedef struct ReplicationModuleOption {
    const char *name;
    const char *value;
} ReplicationModuleOption;

typedef struct ReplicationModule {
    const ReplicationCommand *commands;
    int command_count;
    const char *version;
    const ReplicationModuleOption *options;
    int option_count;
    ReplicationModuleHook init;
    ReplicationModuleHook fini;
} ReplicationModule;
CRV_PG_END

namespace crv::host {

// Runs the command loop for `module` in this connection and never returns
// (the process ends when the client terminates or the connection is lost).
// Refuses unless the connection is a database replication connection of a
// role with the REPLICATION attribute and the call is a CALL outside a
// transaction block.
[[noreturn]] void serve_replication_module(FunctionCallInfo fcinfo,
                                           const ReplicationModule *module);

}  // namespace crv::host
