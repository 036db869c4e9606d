// TRUNCATE is not broadcast by the routing: a sharded table's partitions on
// other groups are foreign partitions, which the host truncates through the
// wrapper, and the change shipping of global tables repeats the statement on
// the other groups with the options recorded here.
#include "quillet.hpp"
#include "statement_handlers.hpp"

namespace quillet {

namespace {

bool truncate_restart_seqs = false;
DropBehavior truncate_behavior = DROP_RESTRICT;

}  // namespace

void Qlet_truncate_post_analyze(Node *node) {
    auto *stmt = castNode(TruncateStmt, node);
    truncate_restart_seqs = stmt->restart_seqs;
    truncate_behavior = stmt->behavior;
}

void Qlet_truncate_reset_state() {
    truncate_restart_seqs = false;
    truncate_behavior = DROP_RESTRICT;
}

char *DeparseTruncateOptions() {
    return psprintf("%s IDENTITY %s", truncate_restart_seqs ? "RESTART" : "CONTINUE",
                    truncate_behavior == DROP_CASCADE ? "CASCADE" : "RESTRICT");
}

}  // namespace quillet
