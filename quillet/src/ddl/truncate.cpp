// TRUNCATE is not broadcast by the routing: a sharded table's partitions on
// other groups are foreign partitions, which the host truncates through the
// wrapper, and the change shipping of global tables repeats the statement on
// the other groups with the options recorded here.  The utility hook records
// them around each TRUNCATE it runs (and restores the outer ones after it),
// so a statement run by a trigger in between, or a cached plan that skips
// parse analysis, cannot change what the shipping sees.
#include "quillet.hpp"
#include "global_tables/global_tables.hpp"

namespace quillet {

namespace {

TruncateOptions current_truncate = {false, DROP_RESTRICT};

}  // namespace

TruncateOptions NoteTruncateOptions(const Node *stmt) {
    TruncateOptions previous = current_truncate;
    if (stmt != nullptr && IsA(stmt, TruncateStmt)) {
        const auto *truncate = castNode(TruncateStmt, const_cast<Node *>(stmt));
        current_truncate = {truncate->restart_seqs, truncate->behavior};
    }
    return previous;
}

void RestoreTruncateOptions(TruncateOptions previous) { current_truncate = previous; }

char *DeparseTruncateOptions() {
    return psprintf("%s IDENTITY %s", current_truncate.restart_seqs ? "RESTART" : "CONTINUE",
                    current_truncate.behavior == DROP_CASCADE ? "CASCADE" : "RESTRICT");
}

}  // namespace quillet
