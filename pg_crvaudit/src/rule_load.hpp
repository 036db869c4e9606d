// Reading the rule file, in its current or its legacy form, into a list
// of rules that is not yet in the shared table.
#pragma once

#include "rule.hpp"

namespace crvaudit {

// Lives in the loading call's memory context.
struct PendingRules {
    AuditRule *rules;
    int count;
    int allocated;
    int capacity;    // of the shared table
    bool postponed;  // the file needs the catalog and none can be used here
    // Set just before an error that the file itself causes (bad format, too
    // many rules, unreadable); any other error (a cancel, a timeout while
    // the catalog waits) leaves it clear.
    bool file_fault;
};

// Reads the rule file into `p` (capacity and an initial allocation set by
// the caller).  A missing file gives no rules.  Raises on a broken file,
// with the rules read before the failing line left in `p` and
// p.file_fault set.  Sets
// p.postponed, and stops, when a legacy OID needs the catalog and none can
// be read here.
void conf_file_load(PendingRules &p);

}  // namespace crvaudit
