// Prints, in hex, the text of the SET query the pooler sends to bring a
// server session to a client's parameters: arguments are name/value pairs of
// the client's cache, the server's cache is empty.  Used by the SQL test that
// runs the query on a real server.
#include <stdio.h>

#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"

int main(int argc, char **argv) {
    wd_varcache frontend = {}, backend = {};
    for (int i = 1; i + 1 < argc; i += 2)
        if (!wd_varcache_update(&frontend, argv[i], argv[i + 1]))
            return 1;
    wd_varcache_diff_for_backend diff;
    wd_varcache_diff_for_backend_init(&diff);
    wd_postgres_packet *packet = wd_postgres_packet_create();
    if (!packet || !wd_varcache_get_diff_for_backend(&frontend, &backend, &diff) ||
        !wd_varcache_form_packet_from_diff(&diff, packet))
        return 1;
    // The query text: after the 5-byte head, without the final NUL.
    for (size_t i = 5; i + 1 < packet->data->size; ++i)
        printf("%02x", (unsigned char)packet->data->ptr[i]);
    printf("\n");
    wd_postgres_packet_destroy(packet);
    wd_varcache_diff_for_backend_deinit(&diff);
    wd_varcache_deinit(&frontend);
    return 0;
}
