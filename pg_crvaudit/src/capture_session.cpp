// Capture of logins (successful or not) and of the end of a session.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "common/ip.h"
#include "libpq/auth.h"
#include "libpq/hba.h"
#include "libpq/libpq-be.h"
#include "access/xact.h"
#include "commands/event_trigger.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "utils/acl.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
CRV_PG_END

#include <unistd.h>

#include "host/statement_hooks.hpp"

#include "audit_pipe.hpp"
#include "audit_stack.hpp"
#include "capture.hpp"

namespace crvaudit {

namespace {

ClientAuthentication_hook_type prev_ClientAuthentication = nullptr;

// "conntype: ..., method: ..., host: ..." for the matched HBA line.
char *connection_text(Port *port, int status) {
    StringInfoData buf;
    initStringInfo(&buf);
    if (status == STATUS_EOF)
        appendStringInfoString(&buf, "[EOF. No credentials provided] ");
    HbaLine *hba = port->hba;
    if (!hba)
        return buf.data;
    static const char *const kConnTypes[] = {"local",     "host",       "hostssl",
                                             "hostnossl", "hostgssenc", "hostnogssenc"};
    if (int(hba->conntype) < 0 || int(hba->conntype) > int(ctHostNoGSS))
        elog(ERROR, "unsupported connection type %d", int(hba->conntype));
    appendStringInfo(&buf, "conntype: %s, ", kConnTypes[hba->conntype]);

    char host[1025];
    host[0] = '\0';
    if (pg_getnameinfo_all(&port->raddr.addr, port->raddr.salen, host, sizeof host, nullptr, 0,
                           NI_NUMERICHOST) != 0)
        host[0] = '\0';
    const char *method = nullptr;
    switch (hba->auth_method) {
    case uaTrust: method = "trust"; break;
    case uaIdent: method = "ident"; break;
    case uaPassword: method = "password"; break;
    case uaMD5: method = "md5"; break;
    case uaSCRAM: method = "scram"; break;
    case uaGSS: method = "gss"; break;
    case uaSSPI: method = "sspi"; break;
    case uaPAM: method = "pam"; break;
    case uaBSD: method = "bsd"; break;
    case uaLDAP: method = "ldap"; break;
    case uaCert: method = "cert"; break;
    case uaRADIUS: method = "radius"; break;
    case uaPeer: method = "peer"; break;
    default: break;  // reject, implicit reject: nothing
    }
    if (!method)
        return buf.data;
    appendStringInfo(&buf, "method: %s, host: %s", method, host);
    if (hba->auth_method == uaLDAP)
        appendStringInfo(&buf, ", ldapbinddn: %s, ldapserver: %s",
                         hba->ldapbinddn ? hba->ldapbinddn : "",
                         hba->ldapserver ? hba->ldapserver : "");
    if (hba->auth_method == uaRADIUS) {
        if (hba->radiusservers_s)
            appendStringInfo(&buf, ", radiusservers: %s", hba->radiusservers_s);
        if (hba->radiusports_s)
            appendStringInfo(&buf, ", radiusports: %s", hba->radiusports_s);
    }
    return buf.data;
}

void audit_closeSession_hook() {
    Port *port = MyProcPort;
    if (!port)
        return;
    // The backend is exiting, maybe from an error: its own memory.
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    AuditStackItem *item = stack_push();
    MemoryContextSwitchTo(old);
    AuditEvent &e = item->event;
    e.object_name = e.database = item_strdup(item, port->database_name);
    e.event_type = "DISCONNECT";
    e.object_type = "DATABASE";
    e.user_name = e.session_user_name = item_strdup(item, port->user_name);
    uint64_t id = item->stack_id;
    audit_emit_event(&e);
    stack_pop(id);
}

// A login is not refused because its record cannot be written (a broken
// rule file, read for the first time here): the error goes to the server
// log and the session goes on.  A subtransaction undoes what the failed
// emission left behind.
void emit_at_login(AuditEvent *e) {
    MemoryContext cxt = CurrentMemoryContext;
    ResourceOwner owner = CurrentResourceOwner;
    BeginInternalSubTransaction(nullptr);
    PG_TRY();
    {
        audit_emit_event(e);
        ReleaseCurrentSubTransaction();
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        ErrorData *edata = CopyErrorData();
        FlushErrorState();
        RollbackAndReleaseCurrentSubTransaction();
        ereport(LOG_SERVER_ONLY,
                (errcode(edata->sqlerrcode),
                 errmsg("pg_crvaudit: the login of \"%s\" could not be audited: %s",
                        e->user_name ? e->user_name : "", edata->message)));
        FreeErrorData(edata);
    }
    PG_END_TRY();
    MemoryContextSwitchTo(cxt);
    CurrentResourceOwner = owner;
}

// A login that passed authentication can still fail: its role or database
// does not exist, the role may not log in, the database takes no
// connections.  The host checks these after the authentication hook, in the
// transaction that sets the session up, and ends the backend when one
// fails.  So the record of a passed authentication is decided now (the
// catalog can be read) but held: written as decided when that transaction
// commits, or as a failure when the backend ends before.  Where the
// database has login event triggers, the host runs them next, in a
// transaction of their own, and one that raises refuses the session: the
// record then waits for that transaction's commit too.
bool login_pending = false;
bool login_setup_committed = false;
bool login_callbacks_registered = false;

// The host runs login event triggers after the set-up transaction when
// these hold.
bool login_triggers_follow() {
    return event_triggers && OidIsValid(MyDatabaseId) && MyDatabaseHasLoginEventTriggers;
}

void login_xact_callback(XactEvent event, void *) {
    if (!login_pending || event != XACT_EVENT_COMMIT)
        return;
    if (!login_setup_committed) {
        login_setup_committed = true;
        if (login_triggers_follow())
            return;
    }
    login_pending = false;
    audit_hold_settle(true);
    // A record of its own, as if pushed and popped: the session's first
    // statement starts its own numbering.
    audit_emission_stack_emptied();
    // The session's end is recorded once the session exists.
    crv::host::register_session_close();
}

void login_exit_callback(int, Datum) {
    if (!login_pending)
        return;
    login_pending = false;
    audit_hold_settle(false);
}

void hold_login_record(AuditEvent *e) {
    if (!login_callbacks_registered) {
        RegisterXactCallback(login_xact_callback, nullptr);
        before_shmem_exit(login_exit_callback, 0);
        login_callbacks_registered = true;
    }
    audit_hold_begin();
    emit_at_login(e);
    audit_hold_pause();
    login_pending = true;
}

void audit_ClientAuthentication_hook(Port *port, int status) {
    if (audit_pipe_fds[0] >= 0) {
        close(audit_pipe_fds[0]);
        audit_pipe_fds[0] = -1;
    }
    if (audit_pipe_leftover_fd >= 0) {
        close(audit_pipe_leftover_fd);
        audit_pipe_leftover_fd = -1;
    }
    if (prev_ClientAuthentication)
        prev_ClientAuthentication(port, status);

    AuditStackItem *item = stack_push();
    AuditEvent &e = item->event;
    e.object_name = e.database = item_strdup(item, port->database_name);
    e.event_type = "AUTHENTICATE";
    e.object_type = "DATABASE";
    e.user_name = e.session_user_name = item_strdup(item, port->user_name);
    e.user_oid = e.session_user_oid = get_role_oid(port->user_name, true);
    bool ok = status == STATUS_OK;
    e.level = ok ? AuditLevel::kInfo : AuditLevel::kError;
    e.result = ok ? 1 : 2;
    char *text = connection_text(port, status);
    set_event_message(&e, text);
    pfree(text);
    uint64_t id = item->stack_id;
    if (ok)
        hold_login_record(&e);
    else
        emit_at_login(&e);
    stack_pop(id);
}

}  // namespace

void install_session_capture() {
    prev_ClientAuthentication = ClientAuthentication_hook;
    ClientAuthentication_hook = audit_ClientAuthentication_hook;
    crv::host::closeSession_hook = audit_closeSession_hook;
}

}  // namespace crvaudit
