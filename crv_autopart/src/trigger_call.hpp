// How the two trigger functions are called: the checks on the call itself and
// the five trigger arguments that describe the partitioned table.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "commands/trigger.h"
CRV_PG_END

namespace crv::autopart {

enum class WriteEvent { Insert, Update };

// The trigger arguments, in the order CREATE TRIGGER gives them.
struct TriggerArgs {
    const char *table;     // partitioned table; also the prefix of partition names
    const char *schema;    // its schema, where new partitions are created
    const char *interval;  // date unit, or the integer step
    const char *origin;    // integer origin of the ranges (unused for dates)
    const char *family;    // "1..." for date keys, "0..." for integer keys
};

inline constexpr int kTriggerArgCount = 5;

// Checks that fcinfo is a row-level INSTEAD OF trigger call for `event` with
// five arguments (ERROR 39P01 otherwise), and returns its trigger data.
TriggerData *check_trigger_call(FunctionCallInfo fcinfo, WriteEvent event, const char *funcname);

TriggerArgs trigger_args(const TriggerData *trigdata);

}  // namespace crv::autopart
