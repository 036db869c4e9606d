// status: the cluster as one node sees it.  A magic file may name several
// nodes, one magic string a line: each is asked in turn until one answers,
// so that the status is there while the first of them is down.
#include <cstdio>

#include "psql.hpp"

namespace keelctl {

namespace {

// Asks one node; 0 when it answered.
int ask(Context &ctx, const std::string &host, int port) {
    if (host.empty() || port <= 0) {
        fprintf(stderr, "%s: connection info is not enough to check status\n",
                ctx.progname.c_str());
        exit_with_hint(ctx);
    }
    PsqlTarget node{host, port, kKeelDb, true};
    return keelctl_psql(ctx, node, "SELECT * FROM keel.status_v", true);
}

}  // namespace

void run_status(Context &ctx) {
    Options &o = ctx.opt;
    std::vector<std::string> magic;
    if (!o.magic_file.empty())
        magic = read_magic_lines(o.magic_file);
    else if (o.magic_string_given)
        magic.push_back(o.magic_string);
    if (magic.empty() || !o.host.empty()) {
        int port = o.port;
        if (port == -1 && !magic.empty() && decode_magic_text(ctx, magic.front()))
            port = o.magic_port;
        if (ask(ctx, o.host, port) != 0)
            fail("%s: calling keel.status_v failed\n", ctx.progname.c_str());
        exit(0);
    }
    for (size_t i = 0; i < magic.size(); i++) {
        if (!decode_magic_text(ctx, magic[i]) && magic.size() > 1)
            continue;
        int port = o.port != -1 ? o.port : o.magic_port;
        if (ask(ctx, o.magic_host, port) == 0)
            exit(0);
        if (i + 1 < magic.size())
            fprintf(stderr, "%s: node %s:%d did not answer; asking the next one\n",
                    ctx.progname.c_str(), o.magic_host.c_str(), port);
    }
    fail("%s: calling keel.status_v failed\n", ctx.progname.c_str());
}

}  // namespace keelctl
