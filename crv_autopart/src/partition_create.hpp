// Creating the partition a row needs, once, also when sessions race for it.
#pragma once

#include "partition_params.hpp"

namespace crv::autopart {

// True when a relation named target.name exists in the schema of the trigger
// arguments (a missing one is not an error).
bool partition_exists(const TriggerArgs &args, const PartitionTarget &target);

// Creates the partition of target unless another session made it first.
// Creators take turns on a SHARE UPDATE EXCLUSIVE lock on the partitioned
// table, which one that creates keeps until the end of its transaction.
void ap_create_partition(const TriggerArgs &args, const PartitionTarget &target);

}  // namespace crv::autopart
