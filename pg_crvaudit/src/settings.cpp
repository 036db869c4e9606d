// Defining the settings and checking the two that need more than a type.
#include "host/pg.hpp"

// Registers the pg_crvaudit settings with the server's GUC machinery, which stores accepted values
// in the globals defined here for other code to read. The destination list takes two steps: a
// check hook parses the text into a bit mask and passes it on through extra, and an assign hook
// copies that mask into audit_log_dest_bits. The directory needs just a check hook, which rewrites
// the path in place.
CRV_PG_BEGIN
#include "utils/guc.h"
#include "utils/varlena.h"
#include "nodes/pg_list.h"
CRV_PG_END

#include <climits>

#include "pipe_chunk.hpp"
#include "settings.hpp"

namespace crvaudit {

// These initial values repeat the defaults given in define_settings, so change both together. The
// strings start null and get their defaults at registration.
bool audit_log_catalog_access = false;
bool audit_log_command_text = true;
char *audit_log_destination = nullptr;
char *audit_log_directory = nullptr;
char *audit_log_filename = nullptr;
int audit_log_rotation_age = 1440;
int audit_log_rotation_size = 10240;
bool audit_log_truncate_on_rotation = false;
int audit_max_rules_count = 500;
int audit_log_dest_bits = kDestCsv;

namespace {

// SplitIdentifierString cuts its input up in place and the words point into it, hence the private
// copy. The words are combined with OR, so order and repeats don't matter: "syslog, csvlog" gives
// 2 | 8 = 10.
bool audit_check_log_dest(char **newval, void **extra, GucSource) {
    char *raw = pstrdup(*newval);
    List *words;
    if (!SplitIdentifierString(raw, ',', &words)) {
        GUC_check_errdetail("List syntax is invalid.");
        pfree(raw);
        list_free(words);
        return false;
    }
    int bits = 0;
    ListCell *lc;
    foreach (lc, words) {
        const char *word = static_cast<const char *>(lfirst(lc));
        if (pg_strcasecmp(word, "csvlog") == 0) {
            bits |= kDestCsv;
        } else if (pg_strcasecmp(word, "syslog") == 0) {
            bits |= kDestSyslog;
        } else {
            // The detail is formatted before raw is freed, because word points into it.
            GUC_check_errdetail("Unrecognized key word: \"%s\".", word);
            pfree(raw);
            list_free(words);
            return false;
        }
    }
    pfree(raw);
    list_free(words);

    // guc_malloc at ERROR reports "out of memory" (53200) itself.
    int *saved = static_cast<int *>(guc_malloc(ERROR, sizeof(int)));
    *saved = bits;
    *extra = saved;
    return true;
}

// An assign hook must not fail, so it just copies the mask that the check hook attached to each
// value it accepted.
void audit_assign_log_dest(const char *, void *extra) {
    audit_log_dest_bits = *static_cast<int *>(extra);
}

bool audit_check_log_directory(char **newval, void **, GucSource) {
    // The value is ours to change in place; store it canonical.
    canonicalize_path(*newval);
    return true;
}

}  // namespace

void define_settings() {
    DefineCustomBoolVariable(
        "pg_crvaudit.log_catalog_access",
        "Specifies that session logging should be enabled in the case where all relations in "
        "a statement are in pg_catalog.  Disabling this setting will reduce noise in the log "
        "from tools like psql and PgAdmin that query the catalog heavily.",
        nullptr, &audit_log_catalog_access, false, PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable(
        "pg_crvaudit.log_command_text",
        "Specifies that audit logging should include SQL statements. When parameters are "
        "present they will be included in CSV format after the statement text.",
        nullptr, &audit_log_command_text, true, PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
    DefineCustomStringVariable(
        "pg_crvaudit.log_destination", "Sets the destination for audit log output. ",
        "Valid values are combinations of \"syslog\" and \"csvlog\"", &audit_log_destination,
        "csvlog", PGC_SIGHUP, GUC_LIST_INPUT, audit_check_log_dest, audit_assign_log_dest, nullptr);
    DefineCustomStringVariable(
        "pg_crvaudit.log_directory", "Sets the destination directory for log files.",
        "Can be specified as relative to the data directory or as absolute path.",
        &audit_log_directory, "pg_crvaudit", PGC_SIGHUP, 0, audit_check_log_directory, nullptr,
        nullptr);
    DefineCustomStringVariable("pg_crvaudit.log_filename",
                               "Sets the file name pattern for log files.", nullptr,
                               &audit_log_filename, "postgresql-%Y-%m-%d_%H%M%S.log", PGC_SIGHUP, 0,
                               nullptr, nullptr, nullptr);
    // The upper bound keeps the age within an int when converted to seconds: 35791394 * 60 =
    // 2147483640.
    DefineCustomIntVariable("pg_crvaudit.log_rotation_age",
                            "Automatic log file rotation will occur after N minutes.", nullptr,
                            &audit_log_rotation_age, 1440, 0, INT_MAX / 60, PGC_SIGHUP,
                            GUC_UNIT_MIN, nullptr, nullptr, nullptr);
    // Likewise for bytes: 2097151 * 1024 = 2147482624 still fits an int.
    DefineCustomIntVariable("pg_crvaudit.log_rotation_size",
                            "Automatic log file rotation will occur after N kilobytes.", nullptr,
                            &audit_log_rotation_size, 10240, 0, INT_MAX / 1024, PGC_SIGHUP,
                            GUC_UNIT_KB, nullptr, nullptr, nullptr);
    DefineCustomBoolVariable("pg_crvaudit.log_truncate_on_rotation",
                             "Truncate existing log files of same name during log rotation.",
                             nullptr, &audit_log_truncate_on_rotation, false, PGC_SIGHUP, 0,
                             nullptr, nullptr, nullptr);
    // Fixed at server start because rule_table_shmem_size computes the shared segment from it. A
    // postmaster-level setting can be defined only while the server preloads its libraries.
    DefineCustomIntVariable(
        "pg_crvaudit.max_rules_count", "Max number of pg_crvaudit rules allowed", nullptr,
        &audit_max_rules_count, 500, 0, INT_MAX, PGC_POSTMASTER, 0, nullptr, nullptr, nullptr);
    // Must stay last: it drops placeholders under this prefix that no definition above has
    // claimed, including values from the configuration file.
    MarkGUCPrefixReserved("pg_crvaudit");
}

}  // namespace crvaudit
