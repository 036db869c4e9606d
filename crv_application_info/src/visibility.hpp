// Who may read another role's session information: the same rule as the
// server's activity view (pg_stat_activity).
#pragma once

#include "host/pg.hpp"

namespace dai {

class Visibility {
public:
    // Captures the current user; asks about pg_read_all_stats once.
    Visibility();

    // Whether the current user may read what a session of `owner` published.
    bool may_read(Oid owner) const;

private:
    Oid reader_;
    bool reads_all_;
};

}  // namespace dai
