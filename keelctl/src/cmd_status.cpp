// status: the cluster as one node sees it.
#include <cstdio>

#include "psql.hpp"

namespace keelctl {

void run_status(Context &ctx) {
    Options &o = ctx.opt;
    std::string host = o.host;
    int port = o.port;
    if (o.magic_string_given || !o.magic_file.empty()) {
        decode_magic(ctx);
        if (host.empty())
            host = o.magic_host;
        if (port == -1)
            port = o.magic_port;
    }
    if (host.empty() || port <= 0) {
        fprintf(stderr, "%s: connection info is not enough to check status\n",
                ctx.progname.c_str());
        exit_with_hint(ctx);
    }
    PsqlTarget node{host, port, kKeelDb, true};
    if (keelctl_psql(ctx, node, "SELECT * FROM keel.status_v", true) != 0)
        fail("%s: calling keel.status_v failed\n", ctx.progname.c_str());
    exit(0);
}

}  // namespace keelctl
