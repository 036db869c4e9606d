// The synchronous standby list follows the membership: every configured node
// that can stream (all but plain referees) is named in it, behind the
// keywords the list already has.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "utils/memutils.h"
CRV_PG_END

#include "config/keel_conf.hpp"
#include "basics/log.hpp"
#include "controller/internal.hpp"
#include "server/sync_standbys.hpp"

namespace keel {

char *compose_ssn_list(NodeController *nc, bool with_prefix) {
    StringInfoData out;
    initStringInfo(&out);
    if (with_prefix) {
        char *prefix = kc_get_sync_prefix();
        appendStringInfoString(&out, prefix);
        pfree(prefix);
    }
    appendStringInfoChar(&out, '(');
    bool any = false;
    kc_first();
    for (int i = 0; i < kc_node_count(); i++, kc_next()) {
        if (kc_node_mode() == kModeReferee)
            continue;
        appendStringInfo(&out, "%skeel_node_%d", any ? "," : "", kc_node_id());
        any = true;
    }
    appendStringInfoChar(&out, ')');
    NC_LOG(NodeControllerDebug, nc, "\"%s\": \"%s\"", "compose_ssn_list", out.data);
    return out.data;
}

bool nc_update_sync_standby_names(NodeController *nc) {
    char *list = compose_ssn_list(nc, true);
    bool ok = false;
    // A list the server refuses leaves the one in force; the node goes on.
    MemoryContext cxt = CurrentMemoryContext;
    PG_TRY();
    {
        ok = keel_alter_sync_standbys_list(list);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        EmitErrorReport();
        FlushErrorState();
    }
    PG_END_TRY();
    pfree(list);
    return ok;
}

void nc_membership_changed(NodeController *nc) {
    if (kc_is_sync_mode_on())
        nc_update_sync_standby_names(nc);
}

}  // namespace keel
