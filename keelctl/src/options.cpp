// The command line: options, the command word, and every check made before a
// command runs.
#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "datadir.hpp"
#include "keelctl.hpp"
#include "core/magic.hpp"

namespace keelctl {

namespace {

// Lies above the range of a character, so it cannot collide with a short option letter; this
// option has only a long form.
constexpr int kAllowUnsafe = 1000;

// Numbers are their leading decimal digits.
int number(const char *text) { return atoi(text); }

// Repeated options add up instead of replacing each other: -o "-k" -o "-E UTF8" gives "-k -E
// UTF8".
void join_option(std::string &to, const char *text) {
    if (!to.empty())
        to += ' ';
    to += text;
}

// The word must match in full and in lower case. kNone stands for an unknown word here, and in
// Options for no word at all.
Command command_of(const char *word) {
    if (strcmp(word, "init") == 0)
        return Command::kInit;
    if (strcmp(word, "add") == 0)
        return Command::kAdd;
    if (strcmp(word, "status") == 0)
        return Command::kStatus;
    return Command::kNone;
}

// The format must take the program name first and may take arg second. With a single %s the extra
// argument is passed and ignored, which C allows.
[[noreturn]] void usage_error(const Context &ctx, const char *fmt, const char *arg = nullptr) {
    fprintf(stderr, fmt, ctx.progname.c_str(), arg);
    exit_with_hint(ctx);
}

// One source of connection details and no more, as add and status require;
// `what` is "leader" or "node".
void check_sources(const Context &ctx, int sources, const char *what, const char *own_option) {
    if (sources == 0) {
        fprintf(stderr, "%s: no connection to the %s or magic string specified\n",
                ctx.progname.c_str(), what);
        exit_with_hint(ctx);
    }
    if (sources > 1) {
        fprintf(stderr,
                "%s: only one way can be used to specify a connection to the %s: %s, "
                "--magic-string or --magic-file\n",
                ctx.progname.c_str(), what, own_option);
        exit_with_hint(ctx);
    }
}

void check_node_options(const Context &ctx) {
    const Options &o = ctx.opt;
    // -1 is the default and means that the option was not given, so an explicit -1 is refused with
    // the same message.
    if (o.node_id == -1)
        usage_error(ctx, "%s: no Keel node ID specified: use --keel-node-id\n");
    // The flag is tested instead of the text, so an empty --host value still counts as given.
    if (!o.host_given)
        usage_error(ctx, "%s: no Keel node address specified: use --host\n");
    if (ctx.data.path.empty())
        usage_error(ctx,
                    "%s: no database directory specified (--pgdata) and environment "
                    "variable PGDATA unset\n");
}

// Each number is checked by itself first, then the directory, then the numbers against each other.
// The first problem found ends the program, so this order decides which message the user sees.
void check_init(Context &ctx) {
    const Options &o = ctx.opt;
    const char *p = ctx.progname.c_str();
    // Absence is tested before the range, since -1 would otherwise be reported as a number that is
    // not positive.
    if (o.nquorum == -1)
        usage_error(ctx, "%s: no Keel quorum number specified: use --nquorum\n");
    if (o.nquorum < 1)
        usage_error(ctx, "%s: Keel quorum number should be positive.\n");
    if (o.minnodes != -1 && o.minnodes < 1)
        usage_error(ctx, "%s: minnodes number should be positive.\n");
    if (o.sync_standbys != -1 && o.sync_standbys < 1)
        usage_error(ctx, "%s: number of synchronous standbys should be positive.\n");
    // Zero is a valid minimum and -1 means unset, so the refused values start at -2.
    if (o.sync_standbys_min < -1)
        usage_error(ctx,
                    "%s: minimal number of synchronous standbys should be positive or "
                    "equal to zero.\n");
    if (o.sync_standbys_min != -1 && o.sync_standbys == -1)
        usage_error(ctx, "%s: number of synchronous standbys should be set.\n");
    // The minimum must be strictly smaller: with --sync-standbys 2 it may be 0 or 1. The check
    // above has already ensured that sync_standbys is set.
    if (o.sync_standbys_min != -1 && o.sync_standbys_min >= o.sync_standbys) {
        fprintf(stderr, "%s: minimal number of synchronous standbys should be less than %d.\n", p,
                o.sync_standbys);
        exit_with_hint(ctx);
    }
    check_datadir_state(ctx, o.convert, "--convert flag");
    // Refused, not warned about: a cluster built with them could never
    // take writes (the running cluster refuses the same values).
    if (o.minnodes != -1 && o.nquorum < o.minnodes)
        usage_error(ctx, "%s: Keel quorum number should NOT be less than minnodes number.\n");
    // Compared only when both were given. With --minnodes 3 up to 2 synchronous standbys pass, and
    // 3 are refused.
    if (o.minnodes != -1 && o.sync_standbys != -1 && o.sync_standbys >= o.minnodes) {
        fprintf(stderr, "%s: number of synchronous standbys should be less than %d.\n", p,
                o.minnodes);
        exit_with_hint(ctx);
    }
    // Applies only when both numbers are given as 1; leaving out --minnodes keeps it at -1 and
    // does not stop here.
    if (o.minnodes == 1 && o.nquorum == 1 && !o.allow_unsafe)
        fail(
            "ATTENTION!\n"
            "You are initializing a configuration with two nodes: one leader and one follower.\n"
            "Network interruptions when a follower cannot \"see\" the leader may result in\n"
            "split-brain issues because two leaders will appear in the cluster.\n"
            "If you really want to create such a configuration, use the "
            "\"--allow-unsafe-configuration\" key.\n"
            "Initialization aborted.\n");
}

// What this system has no tool for stops here, before anything is changed.
void check_unavailable(const Context &ctx) {
    // Called for add only, after its sources and directory have been checked. The options are
    // understood by the parser, so the user gets this explanation instead of an unknown option
    // error.
    const Options &o = ctx.opt;
    if (o.backup_method == BackupMethod::kPgCrvbackup)
        fail(
            "%s: --backup-method=pg_crvbackup is not available: the pg_crvbackup program is "
            "not part of this installation\n",
            ctx.progname.c_str());
    if (o.mode != NodeMode::kRegular)
        fail(
            "%s: --mode=%s is not available: referee base backups are not supported by this "
            "installation's pg_basebackup\n",
            ctx.progname.c_str(), o.mode == NodeMode::kReferee ? "referee" : "referee_with_wal");
}

}  // namespace

// Fills in the options without judging how they fit together, which is left to check_options. The
// environment is read first so that an option on the command line overwrites its value.
void parse_command_line(Context &ctx, int argc, char **argv) {
    Options &o = ctx.opt;
    if (const char *v = getenv("KEEL_PORT"))
        o.keel_port = number(v);
    if (const char *v = getenv("PGPORT"))
        o.port = number(v);
    // Only the exact word "true" turns SSL on. No option turns it off again, since --use-ssl can
    // only set it.
    if (const char *v = getenv("KEEL_USE_SSL"); v && strcmp(v, "true") == 0)
        o.use_ssl = true;

    // Each long option returns the letter of its short form, so one case below serves both. A new
    // option with both forms needs a row here, a letter in short_options and a case. The row of
    // zeros marks the end of the table for getopt_long.
    static const struct option long_options[] = {
        {"nquorum", required_argument, nullptr, 'N'},
        {"minnodes", required_argument, nullptr, 'M'},
        {"keel-node-id", required_argument, nullptr, 'I'},
        {"keel-port", required_argument, nullptr, 'P'},
        {"use-leader", required_argument, nullptr, 'l'},
        {"magic-string", required_argument, nullptr, 's'},
        {"magic-file", required_argument, nullptr, 'f'},
        {"pgdata", required_argument, nullptr, 'D'},
        {"options", required_argument, nullptr, 'o'},
        {"backup-method", required_argument, nullptr, 'm'},
        {"backup-options", required_argument, nullptr, 'O'},
        {"host", required_argument, nullptr, 'h'},
        {"port", required_argument, nullptr, 'p'},
        {"convert", no_argument, nullptr, 'C'},
        {"convert-standby", no_argument, nullptr, 'c'},
        {"sync-standbys", required_argument, nullptr, 'Y'},
        {"sync-standbys-min", required_argument, nullptr, 'y'},
        {"allow-unsafe-configuration", no_argument, nullptr, kAllowUnsafe},
        {"mode", required_argument, nullptr, 'r'},
        {"referee-with-postgres-db", no_argument, nullptr, 'R'},
        {"enable-wendrel", no_argument, nullptr, 'x'},
        {"use-ssl", no_argument, nullptr, 'S'},
        {nullptr, 0, nullptr, 0}};
    // The five flags take no word in their short forms either: `-S -x` must
    // not read "-x" as the argument of -S.
    const char *short_options = "N:M:I:P:l:s:f:D:o:m:O:h:p:CcY:y:r:RxS";

    // An int, because it has to hold the -1 that ends the loop as well as kAllowUnsafe, which does
    // not fit in a char.
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (c) {
        case 'N': o.nquorum = number(optarg); break;
        case 'M': o.minnodes = number(optarg); break;
        case 'I': o.node_id = number(optarg); break;
        case 'P': o.keel_port = number(optarg); break;
        // Repeated uses are all kept, so that check_options can count them and refuse more than
        // one.
        case 'l': o.use_leader.emplace_back(optarg); break;
        // The flag records that the option was used even when its text is empty, so it still
        // counts as a source.
        case 's':
            o.magic_string = optarg;
            o.magic_string_given = true;
            break;
        case 'f': o.magic_file = optarg; break;
        // Stored in the environment, not in the options: check_options reads PGDATA from there, so
        // the option and the variable share one path and the option wins.
        case 'D': setenv("PGDATA", optarg, 1); break;
        case 'o': join_option(o.initdb_options, optarg); break;
        case 'O': join_option(o.backup_options, optarg); break;
        case 'h':
            o.host = optarg;
            o.host_given = true;
            break;
        case 'p': o.port = number(optarg); break;
        case 'C': o.convert = true; break;
        case 'c': o.convert_standby = true; break;
        case 'Y': o.sync_standbys = number(optarg); break;
        case 'y': o.sync_standbys_min = number(optarg); break;
        case kAllowUnsafe: o.allow_unsafe = true; break;
        case 'R': o.referee_with_postgres_db = true; break;
        case 'x': o.enable_wendrel = true; break;
        case 'S': o.use_ssl = true; break;
        case 'm':
            if (strcmp(optarg, "pg_basebackup") == 0)
                o.backup_method = BackupMethod::kPgBasebackup;
            else if (strcmp(optarg, "pg_crvbackup") == 0)
                o.backup_method = BackupMethod::kPgCrvbackup;
            else
                fail(
                    "%s: wrong backup method! Supported values:\n\"pg_basebackup\",\n"
                    "\"pg_crvbackup\".\n",
                    ctx.progname.c_str());
            break;
        case 'r':
            if (strcmp(optarg, "regular") == 0)
                o.mode = NodeMode::kRegular;
            else if (strcmp(optarg, "referee") == 0)
                o.mode = NodeMode::kReferee;
            else if (strcmp(optarg, "referee_with_wal") == 0)
                o.mode = NodeMode::kRefereeWithWal;
            else
                usage_error(ctx, "%s: unknown mode \"%s\"\n", optarg);
            break;
        // The unknown option or missing argument ends the run with the hint and exit status 1.
        default:
            // getopt has said what was wrong.
            exit_with_hint(ctx);
        }
    }
    // getopt moved the words that are not options to the end.
    if (optind < argc) {
        // Because of that reordering, "keelctl init -N 2" and "keelctl -N 2 init" mean the same.
        // With no word left the command stays kNone, and check_options reports it.
        o.command = command_of(argv[optind]);
        if (o.command == Command::kNone)
            usage_error(ctx, "%s: unrecognized operation mode \"%s\"\n", argv[optind]);
        if (optind + 1 < argc)
            usage_error(ctx, "%s: too many command-line arguments (first is \"%s\")\n",
                        argv[optind + 1]);
    }
}

// Must run after parse_command_line, which may set PGDATA. The data path is filled in first
// because the node and directory checks read it; the file names come last, once the final path is
// known.
void check_options(Context &ctx) {
    Options &o = ctx.opt;
    if (o.command == Command::kNone)
        usage_error(ctx, "%s: no operation specified\n");
    // An empty PGDATA counts as unset, leaving the path empty for check_node_options to refuse.
    if (const char *pgdata = getenv("PGDATA"); pgdata && pgdata[0] != '\0')
        ctx.data.path = canonical_path(pgdata);

    if (o.command == Command::kInit || o.command == Command::kAdd)
        check_node_options(ctx);
    if (o.command == Command::kAdd) {
        // Each --use-leader counts separately, so two of them make 2 sources and are refused, just
        // like one combined with a magic string.
        int sources = static_cast<int>(o.use_leader.size()) + (o.magic_string_given ? 1 : 0) +
                      (o.magic_file.empty() ? 0 : 1);
        check_sources(ctx, sources, "leader", "--use-leader");
        check_datadir_state(ctx, o.convert_standby, "--convert-standby flag");
        if (o.referee_with_postgres_db && o.mode == NodeMode::kRegular)
            usage_error(ctx,
                        "%s: \"--referee-with-postgres-db\" flag can only be specified for "
                        "referee node\n");
        check_unavailable(ctx);
    }
    if (o.command == Command::kInit)
        check_init(ctx);
    if (o.command == Command::kStatus) {
        // Host and port together count as one source. Adding a magic string to either makes 2 and
        // is refused.
        int sources = static_cast<int>(o.use_leader.size()) + (o.magic_string_given ? 1 : 0) +
                      (o.magic_file.empty() ? 0 : 1) + ((o.host_given || o.port != -1) ? 1 : 0);
        check_sources(ctx, sources, "node", "--host and --port");
        // Without a magic string or file, both halves of the address are required. A lone
        // --use-leader passes the count above but stops here for lack of a host.
        if (!o.magic_string_given && o.magic_file.empty()) {
            if (!o.host_given)
                usage_error(ctx, "%s: host not specified: use --host\n");
            if (o.port == -1)
                usage_error(ctx, "%s: port not specified: use --port\n");
        }
    }
    // The order matters: locating may replace the path, the names are built from it, and the modes
    // are taken from the directory it finally names. Status skips this step, so its file names
    // stay empty.
    if (o.command != Command::kStatus) {
        locate_data_directory(ctx);
        ctx.data.set_names();
        take_over_permissions(ctx.data);
    }
}

// A blank line is kept as an empty string, so positions match the lines of the file. An empty file
// gives one empty string, which lets callers use front() without a check. A file that cannot be
// opened ends the program.
std::vector<std::string> read_magic_lines(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        fail("could not open file \"%s\" for reading: '%s'\n", path.c_str(), strerror(errno));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        std::string bare;
        for (char ch : line)
            if (!isspace(static_cast<unsigned char>(ch)))
                bare += ch;
        lines.push_back(bare);
    }
    if (lines.empty())
        lines.emplace_back();
    return lines;
}

// The three values in the options change only on success, so a failed text leaves the earlier ones
// in place and a caller can go on to another line.
bool decode_magic_text(Context &ctx, const std::string &text) {
    Options &o = ctx.opt;
    char host[255];
    // The record does not own the host: it points to the local buffer, whose size must be set
    // before decoding. The text is copied into the options below, before the buffer goes out of
    // scope.
    keel::KeelMagicRecord record{};
    record.host = host;
    record.host_size = sizeof host;
    if (keel::keel_magic_decode(text.c_str(), record) != 0) {
        fprintf(stderr, "%s: magic string decoding error\n", ctx.progname.c_str());
        return false;
    }
    o.magic_host = host;
    o.magic_port = record.port;
    o.magic_keel_port = record.keel_port;
    return true;
}

void decode_magic(Context &ctx) {
    Options &o = ctx.opt;
    // A magic file takes precedence, and its first line replaces the stored magic string.
    if (!o.magic_file.empty())
        o.magic_string = read_magic_lines(o.magic_file).front();
    decode_magic_text(ctx, o.magic_string);
}

}  // namespace keelctl
