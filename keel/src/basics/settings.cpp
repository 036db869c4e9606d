// Definition of every keel.* setting and of the ten category level settings.
#include "host/pg.hpp"

// Registers the variables behind the keel.* settings with the server, which from then on writes
// them itself at start, on a reload or on SET. keel_define_settings covers the plain settings,
// partly through two small wrappers, and ends with the log levels, one enum setting for each row
// of the category table. Readers use the variables directly, so the ranges and contexts given here
// are what the values keep to: postmaster settings stay fixed while the server runs, SIGHUP ones
// can move at a reload.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/guc.h"
CRV_PG_END

#include <climits>

#include "core/bounds.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"

namespace keel {

// The initial values repeat the boot values given at registration, so a new default is changed in
// both places. The two SSL file names differ: their defaults are built at run time.
char *keel_host = nullptr;
int keel_id = -1;
int keel_port = 0;
int keel_nquorum = 1;
int keel_minnodes = 1;
int keel_heartbeat_send_period = 1000;
int keel_heartbeat_max_lost = 10;
int keel_no_wal_on_follower = 20000;
int keel_sync_standbys_min = -1;
int keel_wendrel_status = 0;
bool keel_use_ssl = false;
char *keel_ssl_certificate = nullptr;
char *keel_ssl_private_key = nullptr;
bool keel_autorewind = false;
int keel_node_priority = -1;
bool keel_can_be_leader = true;
bool keel_can_vote = true;
bool keel_flw_ro = true;
int keel_callbacks_timeout = 10000;

// The server writes a changed level straight into a row's current_level, so the rows must keep
// their addresses for the life of the process.
KeelLogCategoryEntry keel_log_categories[kKeelLogCategoryCount] = {
    {"KeelLog", LOG, LOG},
    {"KcpTransportLog", DEBUG4, DEBUG4},
    {"KcpTransportWarn", DEBUG4, DEBUG4},
    {"KcpTransportDetails", DEBUG4, DEBUG4},
    {"KcpTransportDebug", DEBUG4, DEBUG4},
    {"NodeControllerLog", DEBUG4, DEBUG4},
    {"NodeControllerWarn", DEBUG4, DEBUG4},
    {"NodeControllerDetails", DEBUG4, DEBUG4},
    {"NodeControllerDebug", DEBUG4, DEBUG4},
    {"KcpTransportSSLDebug", DEBUG4, DEBUG4},
};

namespace {

// The server's level names with its level numbers; "debug" is an alias.
const struct config_enum_entry keel_level_options[] = {
    {"debug5", DEBUG5, false}, {"debug4", DEBUG4, false}, {"debug3", DEBUG3, false},
    {"debug2", DEBUG2, false}, {"debug1", DEBUG1, false}, {"debug", DEBUG2, true},
    {"info", INFO, false},     {"notice", NOTICE, false}, {"warning", WARNING, false},
    {"error", ERROR, false},   {"log", LOG, false},       {"fatal", FATAL, false},
    {"panic", PANIC, false},   {nullptr, 0, false},
};

// With a share directory of /usr/share/postgresql, "keel_pub_cert.pem" gives
// /usr/share/postgresql/extension/keel_pub_cert.pem. The result is palloc'd and serves as a boot
// value, so it is not freed.
char *default_ssl_file(const char *name) {
    char share[MAXPGPATH];
    get_share_path(my_exec_path, share);
    return psprintf("%s/extension/%s", share, name);
}

// The flags are 0, so the server knows no unit for these numbers: a time is set as 1000, and "1s"
// is refused.
void define_int(const char *name, const char *desc, int *var, int boot, int min, int max,
                GucContext ctx) {
    DefineCustomIntVariable(name, desc, nullptr, var, boot, min, max, ctx, 0, nullptr, nullptr,
                            nullptr);
}

void define_bool(const char *name, const char *desc, bool *var, bool boot, GucContext ctx) {
    DefineCustomBoolVariable(name, desc, nullptr, var, boot, ctx, 0, nullptr, nullptr, nullptr);
}

}  // namespace

// Must run while shared_preload_libraries are loaded, because the server refuses to create
// PGC_POSTMASTER settings later.
void keel_define_settings() {
    DefineCustomStringVariable(
        "keel.host", "hostname for Keel control channel",
        "Hostname that other nodes use to connect to this node to form Keel cluster", &keel_host,
        nullptr, PGC_POSTMASTER, 0, nullptr, nullptr, nullptr);
    // -1 is both default and minimum, so it is the one negative value accepted and means unset; 0
    // is a valid id.
    define_int("keel.id", "id of this node in Keel cluster", &keel_id, -1, -1, INT_MAX,
               PGC_POSTMASTER);
    define_int("keel.port", "port for Keel control channel", &keel_port, 0, 0, 65535,
               PGC_POSTMASTER);
    define_int("keel.nquorum", "min reachable nodes to keep cluster alive", &keel_nquorum, 1, 1,
               INT_MAX, PGC_SIGHUP);
    define_int("keel.minnodes", "min working nodes to keep cluster in RW state", &keel_minnodes, 1,
               1, INT_MAX, PGC_SIGHUP);
    define_int("keel.heartbeat_send_period", "heartbeat send period in ms",
               &keel_heartbeat_send_period, 1000, 500, kMaxHeartbeatSendPeriodMs, PGC_SIGHUP);
    // The divisor 500 is the smallest send period allowed above: at that period the largest count
    // spans no more than kMaxLossDetectionMs. Change the two together. The defaults give 10 beats
    // of 1000 ms, or 10 seconds.
    define_int("keel.heartbeat_max_lost",
               "the amount of Heartbeats that can be lost before starts voting",
               &keel_heartbeat_max_lost, 10, 3, kMaxLossDetectionMs / 500, PGC_SIGHUP);
    define_int("keel.no_wal_on_follower",
               "The maximum time (in ms) during which Follower may not receive WAL",
               &keel_no_wal_on_follower, 20000, 5000, kMaxLossDetectionMs, PGC_SIGHUP);
    define_int("keel.sync_standbys_min", "minimal number of synchronous standbys in cluster",
               &keel_sync_standbys_min, -1, -1, INT_MAX, PGC_SIGHUP);
    define_int("keel.wendrel_status", "wendrel status", &keel_wendrel_status, 0, 0, INT_MAX,
               PGC_POSTMASTER);
    define_bool("keel.use_ssl", "if SSL KCP transport should be used", &keel_use_ssl, false,
                PGC_POSTMASTER);
    DefineCustomStringVariable("keel.ssl_certificate", "Keel SSL public certificate filename",
                               nullptr, &keel_ssl_certificate,
                               default_ssl_file("keel_pub_cert.pem"), PGC_POSTMASTER, 0, nullptr,
                               nullptr, nullptr);
    DefineCustomStringVariable("keel.ssl_private_key", "Keel SSL private key filename", nullptr,
                               &keel_ssl_private_key, default_ssl_file("keel_priv_key.pem"),
                               PGC_POSTMASTER, 0, nullptr, nullptr, nullptr);
    define_bool("keel.autorewind", "if autorewind should be used whenever it can succeed",
                &keel_autorewind, false, PGC_SIGHUP);
    define_int("keel.node_priority", "node priority", &keel_node_priority, -1, -1, INT_MAX,
               PGC_SIGHUP);
    define_bool("keel.can_be_leader", "if true, then this node can become a leader",
                &keel_can_be_leader, true, PGC_SIGHUP);
    // Turning this off leaves keel_can_be_leader as it was set; nothing here ties the two
    // variables.
    define_bool("keel.can_vote",
                "if true the node can vote, else it cannot vote and cannot be a leader",
                &keel_can_vote, true, PGC_SIGHUP);
    define_bool("keel.flw_ro", "enable reading from mode", &keel_flw_ro, true, PGC_SIGHUP);
    define_int("keel.callbacks_timeout",
               "The time (in ms) given for executing all callbacks registered for one event",
               &keel_callbacks_timeout, 10000, 1000, INT_MAX, PGC_SIGHUP);
    keel_define_log_settings();
}

// The loop takes rows by reference because the server keeps the address of current_level. The row
// KeelLog becomes keel.KeelLog_log_level. A default level must also appear in keel_level_options,
// or the server cannot show it by name.
void keel_define_log_settings() {
    for (auto &cat : keel_log_categories) {
        DefineCustomEnumVariable(psprintf("keel.%s_log_level", cat.name),
                                 psprintf("log level for %s Keel messages", cat.name), nullptr,
                                 &cat.current_level, cat.default_level, keel_level_options,
                                 PGC_SUSET, 0, nullptr, nullptr, nullptr);
    }
}

// The host is tested for null, its default, and for the empty string, which a configuration can
// set. All three settings are fixed at server start, so the answer does not change while the
// server runs.
bool keel_node_configured() {
    return keel_id != -1 && keel_host != nullptr && keel_host[0] != '\0' && keel_port != 0;
}

}  // namespace keel
