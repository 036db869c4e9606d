// Relation files a pg_rewind that broke off may have left half-copied.
// pg_rewind copies only the blocks the node itself changed and trusts the
// rest of each file to match its source.  After a run that broke off, a file
// holds pages of that run's source, which a later source's history need not
// contain: a second run must fetch such a file whole, and does so when it is
// missing.  Only relation files go (the node's WAL stays: a second run reads
// it to find what the node changed, and the server needs it to start).
#pragma once

#include <ctime>
#include <string>

namespace keel_helper {

// True for the names of relation files: "16384", "16384.1", "16384_fsm",
// "16384_vm.2", "16384_init".
bool is_relation_file_name(const std::string &name);

// Removes from DATADIR's base/, global/ and tablespaces every relation file
// changed at or after `since`.  Returns the number removed, or -1 (with
// *error set) when one could not be listed or removed.
int remove_relations_touched_since(const std::string &datadir, const timespec &since,
                                   std::string *error);

}  // namespace keel_helper
