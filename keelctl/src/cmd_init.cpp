// init: creates (or takes over) the data directory of the first node, makes
// keel's roles, database and extension on a private socket, writes the
// configuration and prints the new leader's magic string.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "conf_lines.hpp"
#include "config_files.hpp"
#include "datadir.hpp"
#include "core/magic.hpp"
#include "password.hpp"
#include "process.hpp"
#include "programs.hpp"
#include "psql.hpp"

namespace keelctl {

namespace {

// Prepares the first node through a temporary server: initdb runs unless an existing directory is
// converted, then the server is started on a socket in a fresh directory under /tmp, set up with
// SQL and stopped again. Configuration, signal file and magic string follow only after that. A
// TempServer passes through the steps and records what exists so far, so that clean_up_and_exit
// can be called at any point before the server is gone.
constexpr const char *kInitLog = "keel_init.log";

// An empty socket_dir means there is no directory to remove, and started tells whether a server
// has to be stopped. Both must be updated as soon as the fact changes, as the cleanup relies on
// nothing else.
struct TempServer {
    std::string socket_dir;
    bool started = false;
};

void remove_temp_dir(const Context &ctx, TempServer &server) {
    if (server.socket_dir.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(server.socket_dir, ec);
    if (ec)
        note("%s: failed to remove temp dir \"%s\" with error \"%s\"\n", ctx.progname.c_str(),
             server.socket_dir.c_str(), ec.message().c_str());
    // Clearing the path turns a second call into a no-op.
    server.socket_dir.clear();
}

// --wait makes pg_ctl return only when the server is down or the wait has run out, so status 0
// means the socket directory can go. Fast mode disconnects open sessions instead of waiting for
// them.
int stop_server(const Context &ctx) {
    ProgramRun run;
    run.args = {
        find_program(ctx, "pg_ctl"), "--pgdata", ctx.data.path, "--mode=fast", "--wait", "stop"};
    run.log_path = kInitLog;
    return run_program(run).status;
}

// The server is stopped before its socket directory is removed. The data directory is left as it
// is, including one that initdb has just made.
[[noreturn]] void clean_up_and_exit(const Context &ctx, TempServer &server) {
    if (server.started)
        stop_server(ctx);
    wipe_password();
    remove_temp_dir(ctx, server);
    exit(1);
}

// A DO block that creates a role and turns "already exists" into a notice.
std::string create_role(const std::string &role_and_options, const std::string &tag) {
    // A role that already exists keeps the options and password it has, since the failed CREATE
    // ROLE changes nothing. The tag must not occur in role_and_options, or the block would end
    // early.
    return "DO " + tag + "BEGIN CREATE ROLE " + role_and_options +
           "; EXCEPTION WHEN duplicate_object THEN RAISE NOTICE '%, skipping', SQLERRM; END" + tag +
           ";\n";
}

// A dollar-quote tag that does not occur in the text it encloses.
std::string dollar_tag(const std::string &body) {
    // The body holds the user's password, which may contain any text. If "$keel$" occurs in it,
    // "$keel0$" is tried, then "$keel1$" and so on until one is not found.
    std::string tag = "$keel$";
    for (int i = 0; body.find(tag) != std::string::npos; i++)
        tag = "$keel" + std::to_string(i) + "$";
    return tag;
}

// The step number serves only the error message, so that a failure can be matched to its
// statement. Returns only on success.
void run_step(const Context &ctx, TempServer &server, const PsqlTarget &to, const std::string &sql,
              int step) {
    if (keelctl_psql(ctx, to, sql) != 0) {
        note("%s: leader initialization query (step %d) failed\n", ctx.progname.c_str(), step);
        clean_up_and_exit(ctx, server);
    }
}

// The order is fixed by what depends on what: roles first, then the database that one of them
// owns, then the extension inside it, then the grants. The password arrives by reference and is
// wiped here in the caller's string too.
void create_roles_and_database(const Context &ctx, TempServer &server, std::string &password) {
    PsqlTarget postgres{server.socket_dir, 5432, "postgres", false};
    PsqlTarget keel_db{server.socket_dir, 5432, kKeelDb, false};
    // PostgreSQL refuses ALTER SYSTEM inside a transaction block, so it is sent on its own.
    run_step(ctx, server, postgres, "ALTER SYSTEM RESET synchronous_standby_names", -1);

    std::string literal = sql_literal(password);
    // Each copy of the password is wiped as soon as the next one is built from it: password, then
    // literal, then the full SQL text. The last is wiped before the status is checked, so the
    // failure path does not skip it.
    wipe(password);
    std::string tag = dollar_tag(literal);
    std::string roles =
        create_role("KEEL_REPLICATION_ROLE", "$$") +
        create_role("KEEL_CLUSTER_MANAGEMENT_ROLE", "$$") +
        create_role("keel_callbacks_user WITH LOGIN", "$$") +
        create_role(std::string(kReplicationUser) + " WITH LOGIN REPLICATION PASSWORD " + literal,
                    tag);
    wipe(literal);
    int status = keelctl_psql_stdin(ctx, postgres, roles);
    wipe(roles);
    if (status != 0) {
        note("%s: leader initialization query (step %d) failed\n", ctx.progname.c_str(), 0);
        clean_up_and_exit(ctx, server);
    }
    run_step(ctx, server, postgres,
             "GRANT pg_read_all_settings TO KEEL_REPLICATION_ROLE;"
             "GRANT KEEL_REPLICATION_ROLE TO keel_replication_user;"
             "GRANT KEEL_CLUSTER_MANAGEMENT_ROLE TO keel_replication_user;",
             0);

    // CREATE DATABASE has no IF NOT EXISTS form and cannot run in a transaction block, hence the
    // separate query and a step of its own.
    std::string exists;
    if (keelctl_psql(ctx, postgres,
                     "SELECT EXISTS (SELECT FROM pg_database WHERE datname = 'keel_db')", exists,
                     16) != 0) {
        note("%s: leader initialization query (step %d) failed\n", ctx.progname.c_str(), 1);
        clean_up_and_exit(ctx, server);
    }
    if (exists == "t")
        note("%s: database '%s' already exists, skipping\n", ctx.progname.c_str(), kKeelDb);
    else
        run_step(ctx, server, postgres, "CREATE DATABASE keel_db OWNER keel_replication_user;", 1);

    // Extensions belong to one database, so this step connects to keel_db. GRANT ... ON ALL covers
    // only objects that exist at that moment, so the grants have to follow CREATE EXTENSION.
    run_step(ctx, server, keel_db,
             "CREATE EXTENSION keel;"
             "GRANT USAGE ON SCHEMA keel TO KEEL_CLUSTER_MANAGEMENT_ROLE;"
             "GRANT SELECT ON ALL TABLES IN SCHEMA keel TO KEEL_CLUSTER_MANAGEMENT_ROLE;"
             "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA keel TO KEEL_CLUSTER_MANAGEMENT_ROLE;",
             2);
    // PostgreSQL keeps these functions from ordinary roles by default. Function privileges are
    // stored per database, so the same grants run once in postgres and once in keel_db.
    std::string grants;
    for (const char *fn :
         {"pg_catalog.pg_ls_dir(text, boolean, boolean)", "pg_catalog.pg_stat_file(text, boolean)",
          "pg_catalog.pg_read_binary_file(text)",
          "pg_catalog.pg_read_binary_file(text, bigint, bigint, boolean)",
          "pg_catalog.pg_backup_start(text, boolean)", "pg_catalog.pg_backup_stop(boolean)"})
        grants += std::string("GRANT EXECUTE ON function ") + fn + " TO KEEL_REPLICATION_ROLE;";
    run_step(ctx, server, postgres, grants, 3);
    run_step(ctx, server, keel_db, grants, 4);
}

// The -c settings override the configuration files for this run only, which matters for a
// converted directory with settings of its own. With no listen address the port merely names the
// socket file, so another server on 5432 does not collide; the PsqlTargets in
// create_roles_and_database must use the same number. The empty synchronous_standby_names keeps
// commits from waiting for a standby.
void start_server(const Context &ctx, TempServer &server) {
    // Only the private socket: nothing else can reach the server meanwhile.
    std::string settings =
        "-c listen_addresses= -c port=5432 -c unix_socket_directories=" + server.socket_dir +
        " -c shared_preload_libraries=keel -c keel.id=-1 -c keel.host= "
        "-c keel.port=0 -c synchronous_standby_names=";
    ProgramRun run;
    run.args = {find_program(ctx, "pg_ctl"), "--pgdata", ctx.data.path,           "--log",
                ctx.data.postgres_log,       "--wait",   "--options=" + settings, "start"};
    run.log_path = kInitLog;
    RunResult result = run_program(run);
    if (result.status != 0) {
        note("%s: %s '%s' failed: '%s'\n", ctx.progname.c_str(), "pg_ctl_start",
             command_line(run.args).c_str(), strerror(errno));
        report_failed_run(ctx.progname.c_str(), run, result);
        note("%s: the server's own log: %s\n", ctx.progname.c_str(), ctx.data.postgres_log.c_str());
        note("%s: leader start failed\n", ctx.progname.c_str());
        // pg_ctl may have left a server running when its wait timed out.
        server.started = access((ctx.data.path + "/postmaster.pid").c_str(), F_OK) == 0;
        clean_up_and_exit(ctx, server);
    }
    server.started = true;
}

// Leaves an empty file, emptying one that is already there. A failure is only reported, and init
// carries on.
void create_init_signal(const Context &ctx) {
    int fd = open(ctx.data.init_signal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, ctx.data.file_mode);
    if (fd < 0) {
        note("could not create file %s: %s\n", ctx.data.init_signal.c_str(), strerror(errno));
        return;
    }
    if (close(fd) != 0)
        note("could not write file %s: %s\n", ctx.data.init_signal.c_str(), strerror(errno));
}

// Needs the host and both ports to be set, so it runs after the configuration step. The token goes
// to standard output with a newline and to the magic file, if one is named, without it.
void print_magic(const Context &ctx) {
    const Options &o = ctx.opt;
    if (o.host.empty() || o.port <= 0 || o.keel_port <= 0)
        fail("%s: not enough info to create connection string\n", ctx.progname.c_str());
    char token[kMagicSize];
    // The length counts the terminating null byte: for "db1" it is 4.
    keel::KeelMagicRecord record{1, const_cast<char *>(o.host.c_str()), o.host.size() + 1, o.port,
                                 o.keel_port};
    if (keel::keel_magic_encode(record, token, sizeof token) != 0)
        fail("%s: magic string encoding error\n", ctx.progname.c_str());
    printf("%s\n", token);
    if (!o.magic_file.empty()) {
        std::ofstream out(o.magic_file, std::ios::trunc);
        out << token;
        // Closing before the test flushes the buffer, so a full disk shows up in the stream state.
        out.close();
        if (!out)
            fail("could not write file \"%s\": '%s'\n", o.magic_file.c_str(), strerror(errno));
    }
}

// The port the configuration step will give the node (config_files.cpp):
// its login is the one the password is looked up for.
std::string planned_port(const Context &ctx) {
    // A port given as an option wins, then the first of the two files that has a port setting,
    // then 5432. Files that are missing or cannot be read are passed over, as when initdb has yet
    // to run.
    if (ctx.opt.port != -1)
        return std::to_string(ctx.opt.port);
    for (const std::string &path : {ctx.data.keel_conf_file, ctx.data.main_conf}) {
        Lines lines;
        if (access(path.c_str(), R_OK) != 0 || !keelctl_read_lines(path, lines))
            continue;
        if (std::optional<std::string> port = keelctl_find_setting(lines, "port"))
            return std::to_string(atoi(port->c_str()));
    }
    return "5432";
}

}  // namespace

// Does not return. The password is read before anything is created, so a problem with it leaves
// nothing to clean up. Once the server is stopped and its directory removed, later steps can use
// plain fail.
void run_init(Context &ctx) {
    std::string &password = read_password(ctx, planned_port(ctx));
    TempServer server;
    if (!ctx.opt.convert) {
        ProgramRun run;
        // With peer authentication the private socket admits an operating system user under the
        // matching role without a password, while TCP logins need a SCRAM password. The user's own
        // initdb options come after these.
        run.args = {find_program(ctx, "initdb"), "--pgdata",          ctx.data.path,
                    "--data-checksums",          "--no-instructions", "--auth-local=peer",
                    "--auth-host=scram-sha-256"};
        append_split(run.args, ctx.opt.initdb_options);
        run.log_path = kInitLog;
        RunResult result = run_program(run);
        if (result.status != 0) {
            report_failed_run(ctx.progname.c_str(), run, result);
            note("%s: leader initialization failed\n", ctx.progname.c_str());
            clean_up_and_exit(ctx, server);
        }
        // initdb made the directory: its modes are the ones to follow.
        take_over_permissions(ctx.data);
    }
    // mkdtemp writes the final name into this array, so it must be a writable buffer and not a
    // literal. It creates the directory with mode 0700, which keeps other users away from the
    // socket.
    char dir_template[] = "/tmp/keelctl.XXXXXX";
    if (!mkdtemp(dir_template)) {
        note("%s: mkdtemp failed \"%s\"\n", ctx.progname.c_str(), strerror(errno));
        clean_up_and_exit(ctx, server);
    }
    server.socket_dir = dir_template;
    start_server(ctx, server);
    create_roles_and_database(ctx, server, password);
    // started is still true if this fails, so the cleanup tries to stop the server once more
    // before it removes the socket directory.
    if (stop_server(ctx) != 0) {
        note("%s: leader stop failed\n", ctx.progname.c_str());
        clean_up_and_exit(ctx, server);
    }
    server.started = false;
    remove_temp_dir(ctx, server);

    write_config_files(ctx, nullptr);
    create_init_signal(ctx);
    // A converted directory may already have this subdirectory, so EEXIST is no error.
    if (mkdir(ctx.data.pg_keel.c_str(), ctx.data.dir_mode) != 0 && errno != EEXIST)
        fail("%s: could not create directory \"%s\"\n", ctx.progname.c_str(),
             ctx.data.pg_keel.c_str());
    print_magic(ctx);
    exit(0);
}

}  // namespace keelctl
