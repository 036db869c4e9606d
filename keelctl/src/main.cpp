// keelctl: the administrator's program for a keel cluster.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keelctl.hpp"

namespace keelctl {

void exit_with_hint(const Context &ctx) {
    fprintf(stderr, "Try \"%s --help\" for more information.\n", ctx.progname.c_str());
    exit(1);
}

void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

void note(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Quotes and backslashes are doubled. The E prefix, added only when a backslash is present, makes
// the server read the doubled backslash as one whatever standard_conforming_strings says: a'b
// becomes 'a''b' and a\b becomes E'a\\b'.
std::string sql_literal(const std::string &value) {
    bool backslash = value.find('\\') != std::string::npos;
    std::string out = backslash ? "E'" : "'";
    for (char c : value) {
        if (c == '\'' || c == '\\')
            out += c;
        out += c;
    }
    return out + "'";
}

// Quoted values in PostgreSQL configuration files take backslash escapes without a prefix, so no E
// is written here.
std::string conf_literal(const std::string &value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\')
            out += c;
        out += c;
    }
    return out + "'";
}

}  // namespace keelctl

int main(int argc, char **argv) {
    using namespace keelctl;
    Context ctx;
    ctx.self_path = argv[0];
    const char *slash = strrchr(argv[0], '/');
    ctx.progname = slash ? slash + 1 : argv[0];

    if (argc > 1) {
        // Help and version are recognized only as the first argument, before the checks that would
        // demand a command.
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-?") == 0) {
            print_usage(ctx);
            return 0;
        }
        if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0) {
            print_version(ctx);
            return 0;
        }
    }
    parse_command_line(ctx, argc, argv);
    check_options(ctx);
    // The three run functions do not return, so their cases cannot fall through into one another.
    switch (ctx.opt.command) {
    case Command::kInit: run_init(ctx);
    case Command::kAdd: run_add(ctx);
    case Command::kStatus: run_status(ctx);
    case Command::kNone: break;
    }
    return 1;
}
