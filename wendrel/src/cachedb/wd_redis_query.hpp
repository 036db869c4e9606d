// One SQL request of CacheDB as it goes to a server session: a named
// prepared statement (prepared once per session), bound to text parameters
// and executed with every result column in binary format.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "collections/wd_buffer.hpp"
#include "collections/wd_memref.hpp"

struct wd_redis_query {
    const char *sql;  // with $n parameters
    uint64_t id;      // one id is one statement text for a session's lifetime
    uint16_t nparams;
    const uint32_t *param_types;  // nparams type OIDs, or null: Parse declares none
    const wd_memref *params;      // nparams values, sent as text
};

// "wd_redis_query_<id in lower-case hex>"; size must be at least 64.
void wd_redis_statement_name(char *name, size_t size, uint64_t id);

// Appends Parse (when with_parse), Bind, Execute and Sync for the query;
// false when the buffer cannot grow.
bool wd_redis_write_query_messages(wd_buffer *buffer, const wd_redis_query *query, bool with_parse);

// Appends Close (statement) for each id, then one Sync; false when the
// buffer cannot grow.
bool wd_redis_write_close_messages(wd_buffer *buffer, const uint64_t *ids, size_t count);
