// The managed synchronous_standby_names: checked with the server's own
// parser, then kept in keel's configuration, from which the server reads it.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "replication/syncrep.h"
CRV_PG_END

#include "host/keel_ha.hpp"
#include "config/keel_conf.hpp"
#include "core/sync_names.hpp"
#include "basics/log.hpp"
#include "server/sync_standbys.hpp"

namespace keel {

namespace {

constexpr int kSyncRepConfigSpace = 2048;

// The server's parser knows no "MIN m": it reads the text without it.
SyncRepConfigData *parse_ssn(const char *text) {
    elog(DEBUG2, "[Keel] %s (%s) called", "parse_ssn", text);
    char *stock = crv::host::keel_stock_sync_standby_names(text);
    syncrep_parse_result = nullptr;
    syncrep_parse_error_msg = nullptr;
    syncrep_scanner_init(stock);
    int rc = syncrep_yyparse();
    syncrep_scanner_finish();
    pfree(stock);
    if (rc != 0 || syncrep_parse_result == nullptr) {
        if (syncrep_parse_error_msg != nullptr)
            KEEL_MSG(ERROR, "%s", syncrep_parse_error_msg);
        KEEL_MSG(ERROR, "\"synchronous_standby_names\" parser failed");
    }
    return syncrep_parse_result;
}

}  // namespace

bool keel_alter_sync_standbys_list(const char *text) {
    elog(DEBUG1, "[Keel] %s (%s) called", "keel_alter_sync_standbys_list", text);
    SyncRepConfigData *config = parse_ssn(text);
    if (config->num_sync < 1)
        KEEL_MSG(ERROR, "number of synchronous standbys (%d) must be greater than zero",
                 config->num_sync);
    int min = -1;
    size_t prefix_len = kc_sync_prefix_len(text);
    char *prefix = pnstrdup(text, prefix_len);
    size_t cut = 0;
    if (!kc_sync_min(prefix, &min, &cut))
        min = -1;
    pfree(prefix);
    if (min < -1)
        KEEL_MSG(ERROR,
                 "minimal number of synchronous standbys (%d) must be positive or set to zero",
                 min);
    if (min >= config->num_sync)
        KEEL_MSG(ERROR,
                 "minimal number of synchronous standbys (%d) must be less than number of "
                 "synchronous standbys (%d)",
                 min, config->num_sync);
    if (config->config_size > kSyncRepConfigSpace)
        KEEL_MSG(ERROR, "not enough space for storing synchronous replication config data");
    // Storing the list rewrites the server's include file and reloads it.
    kc_set_sync_standby_names(text);
    kc_set_sync_rep_config(config);
    pfree(config);
    return true;
}

}  // namespace keel
