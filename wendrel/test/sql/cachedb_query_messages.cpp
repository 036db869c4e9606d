// Prints in hex the messages of CacheDB SQL requests, one request a line.
// Arguments: repeated groups "id with_parse sql nparams values...".  Used by
// the SQL test that speaks them to a real server over a raw socket.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cachedb/wd_redis_query.hpp"

int main(int argc, char **argv) {
    for (int i = 1; i + 3 < argc;) {
        wd_redis_query query{};
        query.id = strtoull(argv[i], nullptr, 0);
        bool with_parse = strcmp(argv[i + 1], "1") == 0;
        query.sql = argv[i + 2];
        query.nparams = static_cast<uint16_t>(atoi(argv[i + 3]));
        i += 4;
        std::vector<wd_memref> params;
        for (int n = 0; n < query.nparams && i < argc; ++n, ++i)
            params.push_back(wd_memref{argv[i], strlen(argv[i])});
        if (params.size() != query.nparams)
            return 2;
        query.params = params.data();
        wd_buffer buffer{};
        if (!wd_redis_write_query_messages(&buffer, &query, with_parse))
            return 1;
        for (size_t b = 0; b < buffer.size; ++b)
            printf("%02x", (unsigned char)buffer.ptr[b]);
        printf("\n");
        wd_buffer_deinit(&buffer);
    }
    return 0;
}
