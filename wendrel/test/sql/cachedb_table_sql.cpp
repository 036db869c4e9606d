// Prints, one per line in hex, the statements CacheDB would send for a table:
// the column query, the quoted relation text, then GET, SET and DEL.
// Arguments: schema, table, the key columns, "--", the other columns; the
// writes check the shape WD_CACHEDB_SHAPE names, when set.  Used by the SQL
// test that runs them on a real server.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cachedb/wd_redis_table_sql.hpp"
#include "memory/wd_allocator.hpp"

namespace {

void print_hex(const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        printf("%02x", (unsigned char)text[i]);
    printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return 2;
    wd_buffer relation{};
    if (wd_redis_quote_qualified(&relation, argv[1], strlen(argv[1]), argv[2], strlen(argv[2])))
        return 1;
    int split = 3;
    while (split < argc && strcmp(argv[split], "--") != 0)
        ++split;
    wd_rt_names key{argv + 3, static_cast<uint32_t>(split - 3)};
    int after = split < argc ? split + 1 : argc;
    wd_rt_names other{argv + after, static_cast<uint32_t>(argc - after)};
    wd_rt_sql sql{};
    if (!wd_redis_fill_table_queries(relation.ptr, relation.size, &key, &other, &sql, false,
                                     getenv("WD_CACHEDB_SHAPE")))
        return 1;
    print_hex(wd_redis_meta_query(), strlen(wd_redis_meta_query()));
    print_hex(relation.ptr, relation.size);
    for (char *text : {sql.get, sql.set, sql.del}) {
        print_hex(text, strlen(text));
        wd_free(text);
    }
    wd_buffer_deinit(&relation);
    return 0;
}
