// ALTER SYSTEM of a replication setting keel manages is refused: keel writes
// those values itself, and a value in postgresql.auto.conf would override it.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "utils/elog.h"
CRV_PG_END

#include <cstring>

#include "host/keel_ha.hpp"
#include "keel_alter_check.hpp"
#include "keel_log.hpp"

namespace keel {

namespace {

PreAlterSystem_hook_type prev_pre_alter_system = nullptr;

constexpr const char *kManagedSettings[] = {"primary_conninfo", "primary_slot_name",
                                            "synchronous_standby_names"};

bool is_managed_setting(const char *name) {
    for (const char *managed : kManagedSettings)
        if (strcmp(name, managed) == 0)
            return true;
    return false;
}

// ALTER SYSTEM RESET ALL names no parameter: nothing to check.
bool AlterSystemCheck(const char *name) {
    if (name == nullptr)
        return true;
    KEEL_MSG(DEBUG1, "%s(%s) called", "AlterSystemCheck", name);
    bool allowed = true;
    if (prev_pre_alter_system != nullptr) {
        KEEL_MSG(DEBUG1, "calling previous PreAlterSystem_hook");
        allowed = prev_pre_alter_system(name);
    }
    if (is_managed_setting(name) || !allowed)
        ereport(ERROR, (errcode(ERRCODE_CANT_CHANGE_RUNTIME_PARAM),
                        errmsg("ALTER SYSTEM is not allowed: this option is managed by Keel")));
    return true;
}

}  // namespace

void keel_install_alter_system_check() {
    prev_pre_alter_system = PreAlterSystem_hook;
    PreAlterSystem_hook = AlterSystemCheck;
}

}  // namespace keel
