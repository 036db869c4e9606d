// Per-backend registrations of queue messages for retry, and the transaction
// callbacks that move them into the shared retry list when their transaction
// level aborts.
#pragma once

#include "host/pg.hpp"

namespace crv::queue {

// Makes sure the local entry of a queue table exists.
void registrations_touch(Oid queue_relid);

// queue_retry_on_abort: registers unless a rejection of the message lives.
// Reserves room in the shared list first; raises when there is none.
void register_retry(Oid queue_relid, int64 msgid, int32 remaining_retries, int32 delay_seconds);

// queue_reject_retry.
void register_rejection(Oid queue_relid, int64 msgid);

// Whether this backend holds a registration of the message.
bool holds_registration(Oid queue_relid, int64 msgid);

// The nesting levels and autonomous depth a registration belongs to.
int current_nest_level();
int current_atx_depth();

}  // namespace crv::queue
