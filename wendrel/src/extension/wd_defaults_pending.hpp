// The changes of role and database defaults one transaction made, by the
// slots their names hash to: counted when it commits.
#pragma once

#include "pool/wd_defaults_epoch.hpp"

struct wd_defaults_pending {
    bool any;
    bool all;
    bool roles[WD_DEFAULTS_EPOCH_SLOTS];
    bool databases[WD_DEFAULTS_EPOCH_SLOTS];
    bool limit_roles[WD_DEFAULTS_EPOCH_SLOTS];
    bool limit_databases[WD_DEFAULTS_EPOCH_SLOTS];
};

// Adds what `from` changed to `into`.
inline void wd_defaults_pending_merge(wd_defaults_pending *into, const wd_defaults_pending *from) {
    if (!from->any)
        return;
    into->any = true;
    into->all = into->all || from->all;
    for (size_t slot = 0; slot < WD_DEFAULTS_EPOCH_SLOTS; ++slot) {
        into->roles[slot] = into->roles[slot] || from->roles[slot];
        into->databases[slot] = into->databases[slot] || from->databases[slot];
        into->limit_roles[slot] = into->limit_roles[slot] || from->limit_roles[slot];
        into->limit_databases[slot] = into->limit_databases[slot] || from->limit_databases[slot];
    }
}
