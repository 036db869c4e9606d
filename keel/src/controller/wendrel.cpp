// The pooler's integration, switched for the whole cluster from the leader:
// wendrel in shared_preload_libraries, keel.wendrel_status and the pooler's
// cluster mode.  It takes effect when a node restarts.
#include "host/pg.hpp"

// Switches the pooler on or off by changing three settings together: the status, the preload list
// and the pooler's cluster mode. nc_set_wendrel refuses a request that would change nothing, then
// runs nc_do_set_wendrel through nc_apply_change. The changed flag it gets back marks the node
// through nc_note_pooler_changed, and from then on nc_check_common_wendrel_reqs refuses further
// changes while the mark stands.
CRV_PG_BEGIN
#include "utils/guc.h"
CRV_PG_END

#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "core/preload_list.hpp"
#include "basics/shmem.hpp"
#include "controller/internal.hpp"
#include "server/alter_system.hpp"

namespace keel {

namespace {

constexpr const char *kPooler = "wendrel";
constexpr const char *kPreload = "shared_preload_libraries";

// Skips the write when the node's record already holds the status, so repeating a change does no
// harm.
bool set_status(NodeController *nc, int32 status) {
    if (nc->self->wendrel_status == status)
        return true;
    return nc_do_set_cluster_param(nc, "keel.wendrel_status", status, &nc->self->wendrel_status,
                                   &keel_wendrel_status);
}

}  // namespace

bool nc_check_common_wendrel_reqs(NodeController *nc) {
    // The preload list is read from the running server, which keeps its old value until a restart.
    // A second change before then would be built on that stale list.
    if (nc->pooler_changed) {
        NC_MSG(WARNING, nc, "%s configuration was changed but the node was not rebooted", kPooler);
        return false;
    }
    if (keel_wendrel_status > 2) {
        NC_MSG(WARNING, nc, "%s status is unknown: %d", kPooler, keel_wendrel_status);
        return false;
    }
    return true;
}

// Here a status already as wanted is a success with changed set to false. When the common
// requirements fail before a change, changed is left untouched, so the caller must initialise it.
bool nc_do_set_wendrel(NodeController *nc, bool on, bool *changed) {
    int32 status = keel_wendrel_status;
    if ((on && (status == 1 || status == 2)) || (!on && status == 0)) {
        *changed = false;
        return nc_check_common_wendrel_reqs(nc);
    }
    if (!nc_check_common_wendrel_reqs(nc))
        return false;
    *changed = true;
    const char *libs = GetConfigOption(kPreload, false, false);
    libs = libs ? libs : "";
    bool present = keel_list_has_item(libs, kPooler);
    bool ok = true;
    const char *mode;
    if (on) {
        if (present) {
            NC_MSG(WARNING, nc, "%s is already present in %s. Check its value: '%s'", kPooler,
                   kPreload, libs);
            return false;
        }
        // "pg_stat_statements" becomes "pg_stat_statements, wendrel"; an empty list becomes just
        // "wendrel", without a leading comma.
        char *value = libs[0] ? psprintf("%s, %s", libs, kPooler) : pstrdup(kPooler);
        ok = set_status(nc, 1);
        // The call stands before "&& ok" so that it runs even if the status could not be set; the
        // mode's write at the end follows the same order.
        ok = keel_perform_alter_system_set(kPreload, value, true) && ok;
        mode = "keel";
    } else {
        if (!present) {
            NC_MSG(WARNING, nc, "%s is not present in %s. Check its value: '%s'", kPooler, kPreload,
                   libs);
            return false;
        }
        char value[kKeelTextSize];
        // The shortened list must fit the fixed buffer; this is settled before the status is
        // touched, so a list too long leaves all three settings alone.
        if (!keel_list_without_item(libs, kPooler, value, sizeof value)) {
            NC_MSG(WARNING, nc, "%s is too long to change: '%s'", kPreload, libs);
            return false;
        }
        ok = set_status(nc, 0);
        ok = keel_perform_alter_system_set(kPreload, value, true) && ok;
        mode = "standalone";
    }
    return keel_perform_alter_system_set("wendrel.cluster_mode", mode, false) && ok;
}

// The restart that makes the change count is the operator's.
void nc_note_pooler_changed(NodeController *nc) {
    nc->pooler_changed = true;
    NC_MSG(WARNING, nc,
           "You should restart this node for the changes made to %s configuration to take effect",
           kPooler);
}

bool nc_set_wendrel(NodeController *nc, bool on) {
    if (!nc_leader_frame(nc, "keel.wendrel_status") || !nc_check_common_wendrel_reqs(nc))
        return false;
    int32 status = keel_wendrel_status;
    // Both 1 and 2 mean enabled: 1 is what this path writes, 2 is reported as set by keelctl.
    // Either can be switched off here.
    if (status != 0 && on) {
        NC_MSG(WARNING, nc, "%s is already enabled by %s", kPooler,
               status == 1 ? "calling this function" : "keelctl");
        return false;
    }
    if (status == 0 && !on) {
        NC_MSG(WARNING, nc, "%s is already disabled", kPooler);
        return false;
    }
    bool changed = false;
    bool ok = nc_apply_change(nc, [&] { return nc_do_set_wendrel(nc, on, &changed); });
    // Marked whatever ok says, because some settings may have been written before another failed.
    // It must come after the change, which the mark would otherwise make the requirements check
    // refuse.
    if (changed)
        nc_note_pooler_changed(nc);
    return ok;
}

}  // namespace keel
