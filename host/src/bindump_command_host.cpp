// The command host of replication modules (see bindump_command_host.hpp).
//
// Each command runs in its own transaction (committed through SPI, which
// the non-atomic CALL allows) and inside an internal subtransaction, so an
// error is reported to the client, its resources are released, and the
// connection goes on reading commands like a walsender after a failed
// command.
#include "host/bindump_command_host.hpp"

#include <string>

#include "host/bindump_command_parser.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "executor/spi.h"
#include "libpq/libpq.h"
#include "libpq/pqformat.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/parsenodes.h"
#include "nodes/value.h"
#include "pgstat.h"
#include "replication/walsender.h"
#include "storage/ipc.h"
#include "tcop/dest.h"
#include "tcop/tcopprot.h"
#include "utils/builtins.h"
#include "utils/backend_status.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
CRV_PG_END

namespace crv::host {

namespace {

const ReplicationModule *served_module = nullptr;
void *module_state = nullptr;

void call_module_fini(int, Datum) {
    if (served_module && served_module->fini)
        served_module->fini(&module_state);
    served_module = nullptr;
}

// Builds the option list of a parsed command.  The C++ parse result must be
// gone before anything here can raise, so the caller copies it into plain
// server memory first (see parse_into_list).
List *parse_into_list(const char *text, char **name) {
    ReplCommand parsed;
    std::string error;
    bool ok = parse_repl_command(text, parsed, error);
    // Copy everything into server memory without raising: palloc_extended
    // with NO_OOM returns NULL instead.
    struct Flat {
        char *name;
        ReplOption::Kind kind;
        char *value;
    };
    size_t n = ok ? parsed.options.size() : 0;
    char *errtext = nullptr;
    char *cmdname = nullptr;
    Flat *flat = static_cast<Flat *>(palloc_extended(sizeof(Flat) * (n + 1), MCXT_ALLOC_NO_OOM));
    bool copied = flat != nullptr;
    auto dup = [&copied](const std::string &s) -> char * {
        char *p = static_cast<char *>(palloc_extended(s.size() + 1, MCXT_ALLOC_NO_OOM));
        if (!p) {
            copied = false;
            return nullptr;
        }
        memcpy(p, s.c_str(), s.size() + 1);
        return p;
    };
    if (copied && !ok)
        errtext = dup(error);
    if (copied && ok) {
        cmdname = dup(parsed.name);
        for (size_t i = 0; copied && i < n; i++) {
            flat[i].name = dup(parsed.options[i].name);
            flat[i].kind = parsed.options[i].kind;
            flat[i].value = dup(parsed.options[i].value);
        }
    }
    parsed = ReplCommand{};
    error = std::string{};
    if (!copied)
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    if (!ok)
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                        errmsg("syntax error in replication command: %s", errtext)));
    List *options = NIL;
    for (size_t i = 0; i < n; i++) {
        Node *arg = nullptr;
        switch (flat[i].kind) {
        case ReplOption::Kind::String:
            arg = reinterpret_cast<Node *>(makeString(flat[i].value));
            break;
        case ReplOption::Kind::Integer:
            arg = reinterpret_cast<Node *>(makeInteger(pg_strtoint32(flat[i].value)));
            break;
        case ReplOption::Kind::Number:
            arg = reinterpret_cast<Node *>(makeFloat(flat[i].value));
            break;
        case ReplOption::Kind::None: break;
        }
        options = lappend(options, makeDefElem(flat[i].name, arg, -1));
    }
    *name = cmdname;
    return options;
}

void run_command(const char *text) {
    char *name = nullptr;
    List *options = parse_into_list(text, &name);
    if (name == nullptr || name[0] == '\0') {
        pq_putemptymessage('I');  // EmptyQueryResponse
        return;
    }
    const ReplicationCommand *command = nullptr;
    for (int i = 0; i < served_module->command_count; i++)
        if (strcmp(served_module->commands[i].name, name) == 0)
            command = &served_module->commands[i];
    if (command == nullptr)
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                        errmsg("unrecognized replication command \"%s\"", name)));
    command->handler(&module_state, nullptr, options);
    pq_puttextmessage('C', command->name);
}

// Reads the next message; returns the query text of a Query message.  The
// process ends on Terminate or at the end of the connection.
char *read_query(MemoryContext cxt) {
    MemoryContext old = MemoryContextSwitchTo(cxt);
    StringInfoData buf;
    initStringInfo(&buf);
    // A cancel request while the connection waits for a command has nothing
    // to cancel: hold it off during the read and drop it afterwards.
    HOLD_CANCEL_INTERRUPTS();
    pq_startmsgread();
    int type = pq_getbyte();
    if (type == EOF || pq_getmessage(&buf, PQ_LARGE_MESSAGE_LIMIT) != 0)
        proc_exit(0);  // the client went away; exit callbacks end a running backup
    RESUME_CANCEL_INTERRUPTS();
    QueryCancelPending = false;
    MemoryContextSwitchTo(old);
    switch (type) {
    case 'Q': {
        const char *q = pq_getmsgstring(&buf);
        pq_getmsgend(&buf);
        return const_cast<char *>(q);
    }
    case 'X': proc_exit(0);
    default:
        ereport(FATAL, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("unexpected message type 0x%02X on a backup connection", type),
                        errdetail("Only simple queries are accepted.")));
    }
    return nullptr;
}

void check_caller(FunctionCallInfo fcinfo) {
    if (!am_walsender || MyDatabaseId == InvalidOid || whereToSendOutput != DestRemote)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("backup commands need a database replication connection"),
                        errhint("Connect with replication=database.")));
    // InitPostgres already refuses a walsender without the attribute; the
    // check stays here so the commands never run without it.
    if (!has_rolreplication(GetUserId()))
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("permission denied to run backup commands"),
                 errdetail("Only roles with the REPLICATION attribute may run backup commands.")));
    if (fcinfo->context == nullptr || !IsA(fcinfo->context, CallContext) ||
        castNode(CallContext, fcinfo->context)->atomic)
        ereport(
            ERROR,
            (errcode(ERRCODE_INVALID_TRANSACTION_TERMINATION),
             errmsg(
                 "the backup command host must be entered with CALL outside a transaction block")));
    if (served_module != nullptr)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("this connection already runs the backup command host")));
}

}  // namespace

void serve_replication_module(FunctionCallInfo fcinfo, const ReplicationModule *module) {
    check_caller(fcinfo);
    if (SPI_connect_ext(SPI_OPT_NONATOMIC) != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect_ext failed");

    served_module = module;
    if (module->init)
        module->init(&module_state);
    before_shmem_exit(call_module_fini, 0);

    MemoryContext cmdcxt =
        AllocSetContextCreate(TopMemoryContext, "backup command", ALLOCSET_DEFAULT_SIZES);
    pq_puttextmessage('C', "CALL");

    for (;;) {
        // Close the transaction of the previous command (or of the CALL):
        // nothing is held while the connection waits.
        SPI_commit();
        MemoryContextReset(cmdcxt);
        pgstat_report_activity(STATE_IDLE, nullptr);
        ReadyForQuery(DestRemote);
        pq_flush();

        char *text = read_query(cmdcxt);
        pgstat_report_activity(STATE_RUNNING, text);

        MemoryContext outer = CurrentMemoryContext;
        ResourceOwner owner = CurrentResourceOwner;
        BeginInternalSubTransaction(nullptr);
        MemoryContextSwitchTo(cmdcxt);
        PG_TRY();
        {
            run_command(text);
            ReleaseCurrentSubTransaction();
            MemoryContextSwitchTo(outer);
            CurrentResourceOwner = owner;
        }
        PG_CATCH();
        {
            // Report to the client as the server's own loop would, then undo
            // the command's work and wait for the next one.
            MemoryContextSwitchTo(outer);
            EmitErrorReport();
            FlushErrorState();
            RollbackAndReleaseCurrentSubTransaction();
            MemoryContextSwitchTo(outer);
            CurrentResourceOwner = owner;
        }
        PG_END_TRY();
    }
}

}  // namespace crv::host
