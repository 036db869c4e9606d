// The one copy of the "preload only" start-up guard (see preload_only.hpp).
#include "host/preload_only.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
CRV_PG_END

namespace crv::host {

bool loading_at_preload() { return process_shared_preload_libraries_in_progress; }

void require_preload(const PreloadRefusal &refusal) {
    if (loading_at_preload())
        return;
    ereport(ERROR, (errcode(refusal.sqlstate), errmsg("%s", refusal.message),
                    refusal.detail ? errdetail("%s", refusal.detail) : 0,
                    refusal.hint ? errhint("%s", refusal.hint) : 0));
}

}  // namespace crv::host
