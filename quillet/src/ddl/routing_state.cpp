// Session state of the DDL router: the broadcast-in-progress and
// remote-DDL-processing flags, the depth of extension-script calls, and the
// checks that statement handlers and SQL functions share.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "seams.hpp"

// Keeps four process-wide variables behind small setters and getters, through which the DDL code
// tells a statement of its own making from a user's. The setters touch nothing but their variable,
// so whoever raises a flag must also see that it is lowered again when an error cuts the statement
// short. The checks at the end share one pattern: they return quietly or raise an ERROR.
CRV_PG_BEGIN
#include "foreign/foreign.h"
#include "nodes/value.h"
CRV_PG_END

namespace quillet {

namespace {

bool broadcast_in_progress = false;
bool remote_ddl_processing = false;
// A count rather than a flag because script calls can nest: after two Enter calls and one Leave it
// is 1, still inside a script.
int utility_script_depth = 0;
bool extension_drop_allowed = false;

}  // namespace

bool Qlet_return_true(Node *) { return true; }
bool Qlet_return_false(Node *) { return false; }

void SetBroadcastInProgress(bool on) { broadcast_in_progress = on; }
void ResetBroadcastInProgress() { broadcast_in_progress = false; }
bool IsBroadcastInProgress() { return broadcast_in_progress; }

void SetRemoteDDLProcessing() { remote_ddl_processing = true; }
void ClearRemoteDDLProcessing() { remote_ddl_processing = false; }
bool IsRemoteDDLProcessing() { return remote_ddl_processing; }

void EnterUtilityScript() { utility_script_depth++; }
// An unmatched Leave keeps the depth at 0. At -1 InUtilityScript() would read as true, and the
// next Enter would bring it to 0 and hide a running script.
void LeaveUtilityScript() {
    if (utility_script_depth > 0)
        utility_script_depth--;
}
void ResetUtilityScript() { utility_script_depth = 0; }
int InUtilityScript() { return utility_script_depth; }

void SetExtensionDropAllowed(bool on) { extension_drop_allowed = on; }
bool IsExtensionDropAllowed() { return extension_drop_allowed; }

void QletErrorIfQuilletServer(Node *server_name, const char *operation) {
    if (server_name == nullptr || !IsA(server_name, String) || strVal(server_name) == nullptr)
        ereport(ERROR,
                (errmsg("cannot %s foreign server: failed to determine server name", operation)));
    const char *name = strVal(server_name);
    // With missing_ok set, an unknown server gives null and passes this check.
    ForeignServer *server = GetForeignServerByName(name, true);
    if (server != nullptr && IsRepgroupServer(server->serverid))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot %s foreign server \"%s\" which is a part of Quillet cluster",
                               operation, name)));
}

void quillet_restrict_remote_execution() {
    if (manual_execution)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("operation is not supported for remote manual execution")));
}

// argno counts from zero, so a null first argument is reported as "invalid argument 0".
void sanitize_param(FunctionCallInfo fcinfo, int argno) {
    if (PG_ARGISNULL(argno))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("invalid argument %i", argno)));
}

}  // namespace quillet
