// The pooler worker's entry: prepares the runtime, opens the server session,
// checks the configuration, then runs the system thread and waits for it.
#include "host/pg.hpp"

// Brings a background worker up step by step and stays in it until the pooler's system thread
// ends. The allocator, the coroutine engine and the synchronised settings come first, because the
// authentication, TLS and limit checks read those settings and the thread needs the engine. A
// failed start-up step raises FATAL, which ends the worker before the thread runs. After the join
// the TLS and coroutine state is taken down, and the recorded system state decides between exit
// code 1 and a plain return.
CRV_PG_BEGIN
#include "libpq/hba.h"
#include "libpq/libpq.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "storage/ipc.h"
#include "utils/memutils.h"
CRV_PG_END

#include <ev.h>
#include <stdlib.h>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_thread.hpp"
#include "extension/wd_host_call.hpp"
#include "extension/wd_host_glue.hpp"
#include "extension/wd_system.hpp"
#include "guc/wd_guc.hpp"
#include "interconnect/wd_p2p_auth_methods.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "ssl/wd_ssl.hpp"
#include "utils/wd_random.hpp"

extern "C" PGDLLEXPORT void wd_main(Datum argument);

namespace {

// libev allocates, resizes and frees through this one function. Size 0 is its request to free, so
// that case is answered here with a null result and never reaches wd_realloc.
void *internal__ev_realloc(void *pointer, long size) noexcept {
    if (size == 0) {
        wd_free(pointer);
        return nullptr;
    }
    return wd_realloc(pointer, (size_t)size);
}

// The methods other poolers may authenticate with, from
// wendrel.p2p_auth_methods; a value that names no usable method stops the
// start.
void internal__load_p2p_auth_methods() {
    // The text is a private copy, freed before the switch because ereport(FATAL) does not return;
    // that is also why the failing cases need no break.
    char *text = wd_guc_dup_s(wd_gucs.p2p_auth_methods);
    int result = wd_p2p_auth_methods_parse(text);
    wd_free(text);
    switch (result) {
    case WD_P2P_AUTH_PARSE_OK: break;
    case WD_P2P_AUTH_PARSE_UNKNOWN:
        ereport(FATAL, errmsg("[WENDREL:E] [P2P auth]: failed load methods: "
                              "unknown or unsupported method"));
    case WD_P2P_AUTH_PARSE_UNAVAILABLE:
        ereport(FATAL, errmsg("[WENDREL:E] [P2P auth]: failed load methods: "
                              "one or more methods cannot be loaded"));
    default:
        ereport(FATAL, errmsg("[WENDREL:E] [P2P auth]: failed load methods: "
                              "invalid methods string"));
    }
    // Trust admits a peer by its address alone, and any local process can
    // send from a node's address and then open sessions as any role: with
    // other nodes to talk to, that takes an explicit yes.
    bool clustered = wd_guc_s_equals(wd_gucs.cluster_mode, "guc") ||
                     wd_guc_s_equals(wd_gucs.cluster_mode, "keel");
    // With cluster_mode "keel", trust among the methods and p2p_allow_trust off, the start ends
    // here. Under a mode other than "guc" or "keel" the same methods pass.
    if (clustered && (wd_p2p_auth_methods_mask() & WD_P2P_AUTH_TRUST) &&
        !wd_guc_get_b(wd_gucs.p2p_allow_trust))
        ereport(FATAL,
                errmsg("[WENDREL:E] [P2P auth]: failed load methods: trust lets any local process "
                       "act as a node"),
                errhint("Use token (wendrel.p2p_token_file) or ssl in wendrel.p2p_auth_methods, "
                        "or set wendrel.p2p_allow_trust = on to accept it."));
    ereport(LOG, errmsg("[WENDREL:I] [P2P auth]: methods load successful"));
    for (int position = 0; position < 3; ++position) {
        uint32_t method = wd_p2p_auth_method_enabled_at(position);
        if (method)
            ereport(LOG, errmsg("[WENDREL:I] [P2P auth]: method '%s' enabled",
                                wd_p2p_auth_method_name(method)));
    }
}

// Any one of the three wishes brings TLS up, and the last is read from the parsed method mask, so
// the methods must be loaded first. The result tells wd_main whether there is an engine to take
// down at the end.
bool internal__tls_init() {
    bool wanted = wd_guc_get_b(wd_gucs.ssl_enabled) || wd_guc_get_b(wd_gucs.p2p_ssl_enabled) ||
                  (wd_p2p_auth_methods_mask() & WD_P2P_AUTH_SSL);
    if (!wanted)
        return false;
    wd_ssl_settings settings = {};
    // Read before any other pooler thread exists: no lock is needed yet.
    settings.trusted_certs_dir = wd_guc_get_s(wd_gucs.ssl_trusted_certs_dir);
    settings.verify_mode = settings.trusted_certs_dir ? 2 : 0;
    settings.pooler_cert = wd_guc_get_s(wd_gucs.ssl_cert);
    settings.pooler_key = wd_guc_get_s(wd_gucs.ssl_key);
    // From here on the values are the server's own ssl_* settings, so the pooler's TLS follows the
    // server's protocol range, curve and ciphers.
    settings.server_cert_file = ssl_cert_file;
    settings.server_key_file = ssl_key_file;
    settings.min_protocol = ssl_min_protocol_version;
    settings.max_protocol = ssl_max_protocol_version;
    settings.dh_params_file = ssl_dh_params_file;
    settings.ecdh_curve = SSLECDHCurve;
    settings.ciphers = SSLCipherSuites;
    if (keel_tls_init(&settings) != 0)
        ereport(FATAL, errmsg("[WENDREL:F] Wendrel TLS/SSL initialization error"));
    ereport(LOG, errmsg("[WENDREL:I] Wendrel TLS/SSL engine initialized"));
    return true;
}

// Problems are logged as they are found and FATAL comes last, so one start shows all of them. With
// max_connections at 100, a local total of 120 fails, 100 only warns and 99 passes silently.
void internal__validate_config() {
    int local_total = wd_guc_get_i(wd_gucs.backend_pool_local_total_limit);
    bool failed = false;
    if (local_total > MaxConnections) {
        ereport(LOG, errmsg("[WENDREL:E] wendrel.backend_pool_local_total_limit MUST be <= "
                            "MaxConnections: it is %d, max_connections is %d",
                            local_total, MaxConnections));
        failed = true;
    } else if (local_total == MaxConnections) {
        ereport(LOG, errmsg("[WENDREL:!] wendrel.backend_pool_local_total_limit == MaxConnections, "
                            "wendrel can consume all local connections to Postgres"));
    }
    // A bucket limit equal to the total is accepted; only a larger one fails, such as 11 against
    // 10.
    if (wd_guc_get_i(wd_gucs.backend_pool_local_bucket_limit) > local_total) {
        ereport(LOG, errmsg("[WENDREL:E] wendrel.backend_pool_local_bucket_limit > "
                            "wendrel.backend_pool_local_total_limit, number of local connections "
                            "MUST be lower or equal to total_limit"));
        failed = true;
    }
    if (wd_guc_get_i(wd_gucs.backend_pool_remote_bucket_limit) >
        wd_guc_get_i(wd_gucs.backend_pool_remote_total_limit)) {
        ereport(LOG, errmsg("[WENDREL:E] wendrel.backend_pool_remote_bucket_limit > "
                            "wendrel.backend_pool_remote_total_limit, number of remote connections "
                            "MUST be lower or equal to total_limit"));
        failed = true;
    }
    if (failed)
        ereport(FATAL, errmsg("[WENDREL:F] config validation error"));
}

void internal__run_system_thread() {
    wd_thread_params params;
    wd_thread_params_init(&params);
    params.name = "wendrel";
    params.main_coroutine.name = "main";
    params.main_coroutine.main = wd_system_main;
    wd_thread *thread = wd_thread_new(&params);
    // The parameters are released before the result is tested, so the failure path leaves nothing
    // behind.
    wd_thread_params_deinit(&params);
    if (!thread)
        ereport(FATAL, errmsg("[WENDREL:F] cannot start wendrel main thread"));
    // Blocks for as long as the system thread runs; the worker's own thread does no other work
    // meanwhile.
    int joined = wd_thread_join(thread);
    // Done before the join result is examined, since FATAL would skip it.
    wd_host_thread_give_back();
    if (joined != 0)
        ereport(FATAL, errmsg("[WENDREL:F] wd_thread_join(): not a zero result"));
}

}  // namespace

void wd_main(Datum) {
    wd_host_thread_enter();
    wd_host_glue_install();
    // Before the synchronisation the debug service reads its default (off).
    wd_allocator_ops ops;
    if (wd_guc_get_b(wd_gucs.services_debug_enabled))
        wd_allocator_ops_instrumented(&ops);
    else
        wd_allocator_ops_standard(&ops);
    wd_allocator_init(ops);
    wd_rand_seed();
    if (!wd_futex_buckets_init())
        ereport(FATAL, errmsg("[WENDREL:F] sync package initialization error"));
    if (!wd_coroutines_init())
        ereport(FATAL, errmsg("[WENDREL:F] coroutine engine initialization error"));
    wd_guc_sync_from_host();
    internal__load_p2p_auth_methods();
    bool tls_up = internal__tls_init();
    // Set before the system thread starts, so that libev never frees through one allocator what it
    // obtained from another.
    ev_set_allocator(internal__ev_realloc);

    bool keel_mode = wd_guc_s_equals(wd_gucs.cluster_mode, "keel");
    // Client authentication reads roles through the system caches, whose
    // shared-catalog indexes a session without a database does not load:
    // outside keel mode the worker sits in the "postgres" database.
    BackgroundWorkerInitializeConnection(keel_mode ? "keel_db" : "postgres", NULL, 0);
    // The server keeps its parsed HBA rules under PostmasterContext, so the context has to exist
    // before wd_hba_load runs.
    PostmasterContext =
        AllocSetContextCreate(TopMemoryContext, "Wendrel.Postmaster", ALLOCSET_DEFAULT_SIZES);
    if (!wd_hba_load())
        ereport(FATAL, errmsg("[WENDREL:F] failed to initialize hba"));
    internal__validate_config();

    internal__run_system_thread();

    if (tls_up)
        keel_tls_deinit();
    wd_coroutines_deinit();
    switch (wd_system_state()) {
    case WD_SYSTEM_INTERRUPTED: {
        int signal = wd_system_stop_signal();
        ereport(LOG, errmsg("[WENDREL:I] extension finished (received signal %d (%s))", signal,
                            pg_strsignal(signal)));
        // A non-zero exit leaves the worker registered, so the postmaster may start it again
        // according to its restart setting. The plain returns below end with code 0, which
        // unregisters it.
        proc_exit(1);
    }
    case WD_SYSTEM_POSTMASTER_DEAD: ereport(LOG, errmsg("[WENDREL:I] extension finished")); return;
    default: ereport(LOG, errmsg("[WENDREL:I] extension finished (unexpected)")); return;
    }
}
