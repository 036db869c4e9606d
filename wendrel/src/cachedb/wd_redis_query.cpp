// The extended-protocol messages of one CacheDB SQL request.
#include "cachedb/wd_redis_query.hpp"

#include <stdio.h>
#include <string.h>

#include "protocol/wd_postgres.hpp"
#include "utils/wd_assert.hpp"

// Builds the PostgreSQL messages that run or close a prepared statement under a name made from its
// id. Both writers take the name from here, so a Bind or Close reaches the statement that an
// earlier Parse created for the same id. Each sequence ends with one Sync.
void wd_redis_statement_name(char *name, size_t size, uint64_t id) {
    // The 15-character prefix, up to 16 hex digits and the terminator need at most 32 bytes, so
    // the name is never cut short.
    wd_assert(size >= 64);
    snprintf(name, 64, "wd_redis_query_%llx", static_cast<unsigned long long>(id));
}

// Nothing is rolled back on false: messages appended before the failing one stay in the buffer.
bool wd_redis_write_query_messages(wd_buffer *buffer, const wd_redis_query *query,
                                   bool with_parse) {
    // The protocol counts parameters in 16 signed bits.
    wd_assert(query->nparams <= INT16_MAX);
    wd_assert(query->nparams == 0 || query->params != nullptr);
    char name[64];
    wd_redis_statement_name(name, sizeof name, query->id);
    int16_t nparams = static_cast<int16_t>(query->nparams);
    if (with_parse) {
        wd_postgres_parse_params parse{query->sql, name,
                                       static_cast<int16_t>(query->param_types ? nparams : 0),
                                       query->param_types};
        if (!wd_postgres_write_parse_message(buffer, &parse))
            return false;
    }
    // No parameter format codes: all parameters are text; one result format
    // code 1: every result column comes back binary.
    static const int16_t k_binary = 1;
    wd_postgres_bind_msg bind{"", name, 0, nullptr, nparams, query->params, 1, &k_binary};
    return wd_postgres_write_bind_message(buffer, &bind) &&
           wd_postgres_write_execute_message(buffer, "", 0) &&
           wd_postgres_write_sync_message(buffer);
}

bool wd_redis_write_close_messages(wd_buffer *buffer, const uint64_t *ids, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char name[64];
        wd_redis_statement_name(name, sizeof name, ids[i]);
        size_t length = strlen(name) + 1;
        uint8_t head[6] = {'C'};
        // The length counts itself, the 'S' and the name with its terminator, but not the leading
        // 'C': id 0x1f gives 4 + 1 + 18 = 23.
        wd_postgres_put_u32(head + 1, static_cast<uint32_t>(4 + 1 + length));
        head[5] = 'S';
        if (!wd_buffer_append(buffer, wd_memref{head, sizeof head}) ||
            !wd_buffer_append(buffer, wd_memref{name, length}))
            return false;
    }
    return wd_postgres_write_sync_message(buffer);
}
