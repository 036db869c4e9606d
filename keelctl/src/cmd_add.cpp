// add: registers this node on the leader, copies the leader's data (or takes
// over an existing standby) and writes the node's configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config_files.hpp"
#include "datadir.hpp"
#include "core/block.hpp"
#include "password.hpp"
#include "process.hpp"
#include "programs.hpp"
#include "psql.hpp"

namespace keelctl {

namespace {

// Joins a node in steps that can be undone: the leader address is put together and checked, the
// node is registered over SQL, then its data and configuration are written. Two file-wide guards
// record what has to be undone, and their exit handlers act only while armed. Every failure after
// registration can therefore simply exit, and success must disarm the guards before its own
// exit(0). Handlers run in reverse order of atexit, so a copy is removed before the registration
// is taken back.
constexpr const char *kAddLog = "keel_add.log";

// The ports start at -1 and the host empty, so a field that no option sets fails the completeness
// check in run_add.
struct Leader {
    std::string host;
    int port = -1;
    int keel_port = -1;
};

// "host=... port=... keel-port=..."; names are matched by their beginning.
void parse_use_leader(const Context &ctx, const std::string &text, Leader &leader) {
    // With "host=db1 port=5432 keel-port=5433" all three fields are set. A later item overwrites
    // an earlier one, also across several option texts, because run_add passes the same Leader
    // each time. An item without "=" is reported and skipped, and the rest still count.
    std::vector<std::string> items;
    append_split(items, text);
    for (const std::string &item : items) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            note("\"%s\": %s: wrong connection parameter setting format\n", text.c_str(),
                 item.c_str());
            continue;
        }
        // atoi turns a value that is not a number into 0, so "port=abc" gets through here and is
        // refused by the port check in run_add.
        std::string value = item.substr(eq + 1);
        if (item.rfind("host", 0) == 0)
            leader.host = value;
        else if (item.rfind("port", 0) == 0)
            leader.port = atoi(value.c_str());
        else if (item.rfind("keel-port", 0) == 0)
            leader.keel_port = atoi(value.c_str());
        else
            note("\"%s\": %s: unknown connection parameter\n", text.c_str(), item.c_str());
    }
    (void)ctx;
}

const char *mode_name(NodeMode mode) {
    switch (mode) {
    case NodeMode::kReferee: return "referee";
    case NodeMode::kRefereeWithWal: return "referee_with_wal";
    case NodeMode::kRegular: break;
    }
    return "regular";
}

// Returns only when the leader answered "t"; every other outcome ends the program. It runs before
// the registration guard is armed, so a refused node is not removed from the leader: the ID may
// belong to another node.
void register_on_leader(const Context &ctx, const PsqlTarget &leader) {
    const Options &o = ctx.opt;
    std::string sql = "SELECT keel.add_node(" + std::to_string(o.node_id) + ", " +
                      sql_literal(o.host) + ", " + std::to_string(o.keel_port) + ", " +
                      std::to_string(o.port);
    // A regular node is sent with four arguments, a referee with the mode as the fifth. For node 2
    // with mode kReferee the order is 2, host, keel port, port, 'referee'; the keel port comes
    // before the server port, as in the keel.conf lines.
    if (o.mode != NodeMode::kRegular)
        sql += std::string(", ") + sql_literal(mode_name(o.mode));
    sql += ")";
    std::string answer;
    if (keelctl_psql(ctx, leader, sql, answer, 16) != 0)
        fail("%s: add_node failed\n", ctx.progname.c_str());
    // The answer is "f" both from a node that does not lead (yet) and for a
    // taken node ID: the node's own state tells which.
    std::string state;
    // The state is asked for only after a refusal. A state such as LEADER_RW, or a state query
    // that itself fails, falls through to the message about the taken ID; a successful query with
    // no row is shown as "unknown".
    if (answer != "t" &&
        keelctl_psql(ctx, leader,
                     "SELECT state FROM keel.status_v WHERE id = current_setting('keel.id')::int4",
                     state, 64) == 0 &&
        state.rfind("LEADER_", 0) != 0)
        fail(
            "%s: the node asked to register node %d answered \"%s\": it is in state %s, not "
            "the leader.\nWait until a leader is elected (keelctl status shows LEADER_RW), "
            "then register the node with the leader.\n",
            ctx.progname.c_str(), o.node_id, answer.c_str(),
            state.empty() ? "unknown" : state.c_str());
    if (answer != "t")
        fail(
            "%s: calling add_node on leader failed.\n"
            "You may be trying to use the node ID that is already occupied.\n"
            "To reuse it, you need to delete the node and create it again.\n",
            ctx.progname.c_str());
}

// What the copy made is removed again when a later step fails, so that a
// failed add never leaves a half-made data directory behind.
struct CopyGuard {
    // existed tells whether the directory was there before the copy, which decides if the
    // directory itself goes or only its contents.
    std::string path;
    bool existed = false;
    bool armed = false;
};
CopyGuard g_copy;

void remove_copy() {
    if (!g_copy.armed)
        return;
    // With an error_code, remove_all reports a failure there instead of throwing; an exception
    // that left an exit handler would end in std::terminate.
    std::error_code ec;
    if (!g_copy.existed) {
        std::filesystem::remove_all(g_copy.path, ec);
        return;
    }
    // A directory that was there before keeps its own entry, with its owner and mode, and loses
    // only what is in it.
    for (const auto &entry : std::filesystem::directory_iterator(g_copy.path, ec))
        std::filesystem::remove_all(entry.path(), ec);
}

// A registration whose add fails after it (the copy, or any step after
// the copy) is taken back at exit, so that the cluster is as it was (no
// node, slot or synchronous standby waits for a node that never comes) and
// the same node can be added again.
struct RegistrationGuard {
    // Only a pointer is kept, so the Context must still be alive when the handlers run. exit()
    // does not unwind the stack, so a caller's local object is still there.
    const Context *ctx = nullptr;
    PsqlTarget on_leader;
    bool armed = false;
};
RegistrationGuard g_registration;

void take_back_registration() {
    if (!g_registration.armed)
        return;
    g_registration.armed = false;
    const Context &ctx = *g_registration.ctx;
    std::string answer;
    std::string sql = "SELECT keel.remove_node(" + std::to_string(ctx.opt.node_id) + ")";
    // Nothing more can be undone at this point, so a failed removal only prints the statement for
    // the user to run by hand.
    if (keelctl_psql(ctx, g_registration.on_leader, sql, answer, 16) != 0 || answer != "t")
        note(
            "%s: node %d stays registered on the leader: remove it there with \"%s\" in "
            "keel_db before it is added again\n",
            ctx.progname.c_str(), ctx.opt.node_id, sql.c_str());
    else
        note("%s: node %d was removed from the cluster again\n", ctx.progname.c_str(),
             ctx.opt.node_id);
}

void copy_data(const Context &ctx, const Leader &leader) {
    // The guard is filled and armed before pg_basebackup starts, so a copy that breaks off halfway
    // is covered too. existed has to be read first, since the program creates a missing directory.
    g_copy.path = ctx.data.path;
    g_copy.existed = access(ctx.data.path.c_str(), F_OK) == 0;
    g_copy.armed = true;
    atexit(remove_copy);

    ProgramRun run;
    // pg_basebackup is given a slot name, such as keel_node_2 for node 2, but not told to create
    // the slot. The slot must exist by now, so registration has to come before the copy. With
    // --no-password a missing password makes the run fail instead of waiting at a prompt.
    run.args = {find_program(ctx, "pg_basebackup"),
                "--pgdata",
                ctx.data.path,
                "--format=p",
                "--wal-method=stream",
                "--checkpoint=fast",
                "--host",
                leader.host,
                "--port",
                std::to_string(leader.port),
                std::string("--username=") + kReplicationUser,
                "--no-password",
                "--slot=keel_node_" + std::to_string(ctx.opt.node_id)};
    append_split(run.args, ctx.opt.backup_options);
    run.log_path = kAddLog;
    RunResult result = run_program(run);
    if (result.status != 0) {
        report_failed_run(ctx.progname.c_str(), run, result);
        note_password_file(ctx);
        // exit runs both handlers: the copy is removed, then the node is taken off the leader.
        exit(1);
    }
}

// Replaces the file with one block of exactly kKeelBlockSize bytes. Both messages are formats that
// take three strings: program name, path and error text.
void write_block(const Context &ctx, const std::string &path, const keel::KeelBlockWriter &block,
                 const char *open_msg, const char *write_msg) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        fail(open_msg, ctx.progname.c_str(), path.c_str(), strerror(errno));
    bool ok = fwrite(block.block, 1, keel::kKeelBlockSize, f) == keel::kKeelBlockSize;
    int err = errno;
    // fclose comes first in the condition so that the file is closed even after a short write, and
    // so that an error that shows up only on flushing counts as a failure.
    ok = fclose(f) == 0 && ok;
    if (!ok)
        fail(write_msg, ctx.progname.c_str(), path.c_str(), strerror(err));
}

// keel's own files for a standby that joins without a copy.
void write_keel_files(const Context &ctx, const Leader &leader, int leader_id) {
    const Options &o = ctx.opt;
    // The directory may be left from earlier use, so EEXIST is accepted.
    if (mkdir(ctx.data.pg_keel.c_str(), ctx.data.dir_mode) != 0 && errno != EEXIST)
        fail("%s: could not create directory \"%s\"\n", ctx.progname.c_str(),
             ctx.data.pg_keel.c_str());
    keel::KeelBlockWriter conf;
    conf.reset();
    // Each node line is id:host:keel port:port:mode, for example "1:db1:5433:5432:regular", with
    // the leader first. The chain stops at the first append that fails, and nothing is written to
    // disk then.
    bool ok = conf.append("node_count=2\n") &&
              conf.append("%d:%s:%d:%d:%s\n", leader_id, leader.host.c_str(), leader.keel_port,
                          leader.port, "regular") &&
              conf.append("%d:%s:%d:%d:%s\n", o.node_id, o.host.c_str(), o.keel_port, o.port,
                          mode_name(o.mode)) &&
              conf.finish();
    if (!ok)
        fail("%s: cannot write to keel.conf file \"%s\": '%s'\n", ctx.progname.c_str(),
             ctx.data.keel_conf.c_str(), "host names too long");
    write_block(ctx, ctx.data.keel_conf, conf, "%s: cannot open keel.conf file \"%s\": %s\n",
                "%s: cannot write to keel.conf file \"%s\": '%s'\n");

    keel::KeelBlockWriter state;
    state.reset();
    state.append("node_id=%d\n", o.node_id);
    state.append("term=0\n");
    state.append("leader_id=%d\n", leader_id);
    state.append("rewind_state=0\n");
    state.finish();
    write_block(ctx, ctx.data.keel_state, state, "%s: cannot open keel.state file \"%s\": %s\n",
                "%s: cannot write to keel.state file \"%s\"\n: '%s'");
}

void print_added(const Context &ctx) {
    printf("node %d was added to the cluster; start its server: pg_ctl -D %s start\n",
           ctx.opt.node_id, ctx.data.path.c_str());
}

}  // namespace

// Does not return: each path ends in exit. Data from a magic string replaces the whole address
// given by the use_leader options, but only when it holds a host.
void run_add(Context &ctx) {
    Options &o = ctx.opt;
    Leader leader;
    for (const std::string &text : o.use_leader)
        parse_use_leader(ctx, text, leader);
    if (o.magic_string_given || !o.magic_file.empty()) {
        decode_magic(ctx);
        if (!o.magic_host.empty()) {
            leader.host = o.magic_host;
            leader.port = o.magic_port;
            leader.keel_port = o.magic_keel_port;
        }
    }
    if (leader.host.empty() || leader.port <= 0 || leader.keel_port <= 0) {
        fprintf(stderr, "%s: connection info ('%s') is not enough to add follower\n",
                ctx.progname.c_str(),
                o.use_leader.empty() ? o.magic_string.c_str() : o.use_leader.front().c_str());
        exit_with_hint(ctx);
    }
    // The defaults must be settled before registration, which sends both ports to the leader. The
    // keel port follows the server port: with port 5440 and no keel port given it becomes 5441.
    if (o.port == -1)
        o.port = 5432;
    if (o.keel_port == -1)
        o.keel_port = o.port + 1;

    PsqlTarget on_leader{leader.host, leader.port, kKeelDb, true};
    register_on_leader(ctx, on_leader);
    // Armed only once the leader has accepted the node; from here on each failing exit takes the
    // registration back.
    g_registration = {&ctx, on_leader, true};
    atexit(take_back_registration);
    // A standby that is taken over already has its data, so the copy guard is never armed on this
    // path and a failure leaves its directory in place.
    if (o.convert_standby) {
        int leader_id = atoi(keelctl_show(ctx, on_leader, "keel.id", 16).c_str());
        write_keel_files(ctx, leader, leader_id);
        write_config_files(ctx, &on_leader);
        g_registration.armed = false;
        print_added(ctx);
        exit(0);
    }
    copy_data(ctx, leader);
    write_config_files(ctx, nullptr);
    // Both guards stay armed until the configuration is written, since a failure there must still
    // undo the copy and the registration. exit(0) runs the handlers as well, and would delete the
    // new node if they were still armed.
    g_copy.armed = false;
    g_registration.armed = false;
    print_added(ctx);
    exit(0);
}

}  // namespace keelctl
