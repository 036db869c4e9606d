// keelctl's shared state: the parsed command line, the data directory's file
// names and the operations every command uses.
#pragma once

#include <string>
#include <vector>

namespace keelctl {

enum class Command { kNone, kInit, kAdd, kStatus };
enum class NodeMode { kRegular, kReferee, kRefereeWithWal };
enum class BackupMethod { kPgBasebackup, kPgCrvbackup };

inline constexpr const char *kReplicationUser = "keel_replication_user";
inline constexpr const char *kKeelDb = "keel_db";
inline constexpr int kMagicSize = 1024;

struct Options {
    Command command = Command::kNone;
    int nquorum = -1;
    int minnodes = -1;
    int node_id = -1;
    int keel_port = -1;
    int port = -1;
    int sync_standbys = -1;
    int sync_standbys_min = -1;
    std::vector<std::string> use_leader;  // one entry per -l
    std::string magic_string;
    bool magic_string_given = false;
    std::string magic_file;
    std::string initdb_options;
    std::string backup_options;
    BackupMethod backup_method = BackupMethod::kPgBasebackup;
    std::string host;
    bool host_given = false;
    bool convert = false;
    bool convert_standby = false;
    bool allow_unsafe = false;
    NodeMode mode = NodeMode::kRegular;
    bool referee_with_postgres_db = false;
    bool enable_wendrel = false;
    bool use_ssl = false;

    // Leader (add) or node (status) taken from the magic string.
    std::string magic_host;
    int magic_port = -1;
    int magic_keel_port = -1;
};

// File names inside the data directory, and the modes new files get.
struct DataDir {
    std::string path;
    std::string hba_keel, hba, auto_conf, keel_conf_file, wendrel_conf, main_conf;
    std::string postgres_log, init_signal, pg_keel, keel_conf, keel_state;
    unsigned dir_mode = 0700;
    unsigned file_mode = 0600;

    void set_names();
    std::string file(const char *name) const { return path + "/" + name; }
};

struct Context {
    std::string progname;
    std::string self_path;  // argv[0] as given
    Options opt;
    DataDir data;
};

// Prints "Try ... --help" and exits 1.
[[noreturn]] void exit_with_hint(const Context &ctx);
// Message on standard error, then exit 1.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Command line and checks made before any command runs; exits on failure.
void parse_command_line(Context &ctx, int argc, char **argv);
void check_options(Context &ctx);
void print_usage(const Context &ctx);
void print_version(const Context &ctx);

// Magic string: from --magic-string or the first line of --magic-file.
void decode_magic(Context &ctx);
// Every line of a magic file, whitespace removed (at least one).
std::vector<std::string> read_magic_lines(const std::string &path);
// Takes host, port and control port from one magic string; false (and the
// decoding error printed) when it is not one.
bool decode_magic_text(Context &ctx, const std::string &text);

// Commands.
[[noreturn]] void run_init(Context &ctx);
[[noreturn]] void run_add(Context &ctx);
[[noreturn]] void run_status(Context &ctx);

// Quoting for the two languages keelctl writes values into.
std::string sql_literal(const std::string &value);
std::string conf_literal(const std::string &value);

}  // namespace keelctl
