// Shared memory of crv_application_info: the per-backend information array,
// the long-operation array and the small segment that points at both.
//
// Three named segments are created by the postmaster at server start
// (dai_shmem_init) and inherited by every backend:
//   "DAI Shared data"        where the two arrays are
//   "DAI Backend Info Array" one dai_backend_info per backend slot
//   "DAI Longops Info Array" kLongopsSlots dai_longops_record
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "datatype/timestamp.h"
#include "storage/lwlock.h"
CRV_PG_END

namespace dai {

// Data bytes a text field keeps; longer input is cut.
inline constexpr int kTextMax = 64;

// Slots of the long-operation table, and the named tranche with one lock per
// slot (lock i guards record i).
inline constexpr int kLongopsSlots = 500;
inline constexpr const char *kLongopsTranche = "LongOpsArray";

// A long operation not written for longer than this is stale and may be
// reused once the table is full.
inline constexpr TimestampTz kStaleAfterUsecs = 300 * USECS_PER_SEC;

// A text value in place: 4-byte varlena header (data length + 4), then at
// most kTextMax data bytes.  All zero (never written) reads like empty.
struct dai_text {
    int32 vl_len_;
    char data[kTextMax];
};
static_assert(sizeof(dai_text) == 68);

// One backend's published information, indexed by its process number.
//
// Written only by the owning backend, inside a critical section and between
// two increments of change_count; readers take no lock and retry until they
// see the same even change_count before and after their copy.
struct dai_backend_info {
    int32 change_count;  // odd while the owner is writing
    int32 pid;           // owner's process id; 0 when the slot is unused
    dai_text *module_ptr;
    dai_text *action_ptr;
    dai_text *client_info_ptr;
    dai_text *database_name_ptr;
    dai_text module;
    dai_text action;
    dai_text client_info;
    dai_text database_name;
    // Session user of the owner: decides which roles may read the record.
    Oid roleid;
};
static_assert(sizeof(dai_backend_info) == 320);

// One long operation.  Every field is guarded by *lock (exclusive to write,
// shared to read).  A record is updated only by roles with its role's
// privileges; any session may reuse a stale record and, in a full table, the
// least recently updated record of a role whose privileges it has.
struct dai_longops_record {
    LWLock *lock;
    TimestampTz start_time;
    TimestampTz last_update_time;
    int32 pid;  // > 0: in use, written by that process; 0 or -1: free
    int32 target_id;
    int32 slno;
    int32 context_value;
    double work_done;
    double work_total;
    dai_text *operation_name_ptr;
    dai_text *target_description_ptr;
    dai_text *work_units_ptr;
    dai_text *user_name_ptr;
    dai_text *database_name_ptr;
    dai_text operation_name;
    dai_text target_description;
    dai_text work_units;
    dai_text user_name;
    dai_text database_name;
    // Role of user_name: decides which roles may read the record.
    Oid userid;
};
static_assert(sizeof(dai_longops_record) == 440);

struct dai_shared_data {
    dai_backend_info *backend_info;  // MaxBackends records
    dai_longops_record *longops;     // kLongopsSlots records
};
static_assert(sizeof(dai_shared_data) == 16);

// Set by dai_shmem_init in the postmaster; backends inherit them.
extern dai_shared_data *shared;

Size dai_shmem_size();
void dai_shmem_request();
void dai_shmem_init();

}  // namespace dai
