// Check and assign hooks of the list settings: the weft trace categories and
// the two lists of settings that are (forcelist) or are never (blacklist)
// copied into remote sessions.  The sync lists accumulate: SET adds names to
// what is there, RESET restores the configured value.
#include "quillet.hpp"
#include "host/quillet_host.hpp"
#include "weft/tracelog.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "utils/guc_tables.h"
#include "utils/varlena.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

struct CategoryName {
    const char *name;
    uint32 bit;
};

constexpr CategoryName kCategories[] = {
    {"streams", TRACE_STREAMS}, {"routing", TRACE_ROUTING}, {"events", TRACE_EVENTS},
    {"shmem", TRACE_SHMEM},     {"inforeq", TRACE_INFOREQ}, {"tuplebuf", TRACE_TUPLEBUF},
    {"io", TRACE_IO},           {"query", TRACE_QUERY},
};

// Tokens of a sync list are separated by blanks, commas and semicolons.
constexpr const char *kListSeparators = " ,;";

// Appends the piece of each token of `list` to `result`.  False, with the
// check error set, when a token names no setting.
bool append_list_pieces(StringInfo result, const char *list, const char *own_name) {
    char *copy = pstrdup(list);
    char *saveptr = nullptr;
    for (char *token = strtok_r(copy, kListSeparators, &saveptr); token != nullptr;
         token = strtok_r(nullptr, kListSeparators, &saveptr)) {
        const char *canonical = token;
        // While the list itself is being defined the server does not know it yet.
        // The record is looked up without the privilege check of a value
        // read: that check reads the role catalog, which the postmaster
        // cannot do while it loads the configuration file, and only the
        // name is needed here.
        if (strcmp(token, own_name) != 0) {
            struct config_generic *record = find_option(token, false, true, ERROR);
            if (record == nullptr) {
                GUC_check_errcode(ERRCODE_UNDEFINED_OBJECT);
                GUC_check_errmsg("GUC option \"%s\" does not exist", token);
                return false;
            }
            canonical = record->name;
        }
        char *piece = psprintf(" %s,", canonical);
        if (strstr(result->data, piece) == nullptr)
            appendStringInfoString(result, piece);
        pfree(piece);
    }
    pfree(copy);
    return true;
}

// A session's SET adds to the value it has.  Values of the server's
// configuration (its defaults, the configuration file, the command line)
// are built afresh on the boot value each time they are read, so a name
// taken out of the file is gone after the next reload.
bool check_sync_cluster_settings_list_common(const char *current, const char *own_name,
                                             const char *boot_value, char **newval,
                                             GucSource source) {
    if (current == nullptr && strspn(*newval, kListSeparators) == strlen(*newval)) {
        GUC_check_errcode(ERRCODE_INVALID_PARAMETER_VALUE);
        GUC_check_errmsg("%s default should not be empty", own_name);
        return false;
    }

    StringInfoData result;
    initStringInfo(&result);
    if (source <= PGC_S_ARGV) {
        if (!append_list_pieces(&result, boot_value, own_name))
            return false;
    } else if (current != nullptr) {
        appendStringInfoString(&result, current);
    }
    if (!append_list_pieces(&result, *newval, own_name))
        return false;

    char *stored = guc_strdup(LOG, result.data);
    if (stored == nullptr) {
        // guc_strdup already reported "out of memory" at LOG.
        return false;
    }
    guc_free(*newval);
    *newval = stored;
    return true;
}

void assign_sync_cluster_settings_list_common(const char *newval, HTAB **hash, const char *own_name,
                                              void *own_variable) {
    if (*hash != nullptr) {
        hash_destroy(*hash);
        *hash = nullptr;
    }
    if (newval == nullptr)
        return;

    // The hash lives for the process: assignments run inside transactions,
    // whose memory would be gone long before the next assignment.
    HASHCTL ctl;
    memset(&ctl, 0, sizeof(ctl));
    ctl.keysize = sizeof(void *);
    ctl.entrysize = sizeof(void *);
    *hash = hash_create(own_name, 100, &ctl, HASH_ELEM | HASH_BLOBS);

    char *copy = pstrdup(newval);
    char *saveptr = nullptr;
    for (char *token = strtok_r(copy, kListSeparators, &saveptr); token != nullptr;
         token = strtok_r(nullptr, kListSeparators, &saveptr)) {
        void *key = nullptr;
        if (strcmp(token, own_name) == 0) {
            key = own_variable;
        } else {
            struct config_generic *record = find_option(token, false, true, DEBUG1);
            // The check found every name, but a placeholder it found is
            // removed when the library that owns its prefix loads.  Such a
            // name has no variable any more: nothing to copy, nothing to key.
            if (record == nullptr)
                continue;
            key = SettingVariableAddress(record);
        }
        (void)hash_search(*hash, &key, HASH_ENTER, nullptr);
    }
    pfree(copy);
}

}  // namespace

void *SettingVariableAddress(struct config_generic *record) {
    switch (record->vartype) {
    case PGC_BOOL: return reinterpret_cast<config_bool *>(record)->variable;
    case PGC_INT: return reinterpret_cast<config_int *>(record)->variable;
    case PGC_REAL: return reinterpret_cast<config_real *>(record)->variable;
    case PGC_STRING: return reinterpret_cast<config_string *>(record)->variable;
    case PGC_ENUM: return reinterpret_cast<config_enum *>(record)->variable;
    }
    return nullptr;
}

bool check_tracelog_categories(char **newval, void **extra, GucSource) {
    char *rawstring = pstrdup(*newval);
    List *elements = nullptr;
    if (!SplitIdentifierString(rawstring, ',', &elements)) {
        GUC_check_errdetail("List syntax is invalid.");
        pfree(rawstring);
        list_free(elements);
        return false;
    }

    uint32 mask = 0;
    ListCell *cell;
    foreach (cell, elements) {
        const char *element = static_cast<const char *>(lfirst(cell));
        if (pg_strcasecmp(element, "any") == 0 || pg_strcasecmp(element, "all") == 0) {
            mask = TRACE_ALL;
            break;
        }
        bool known = false;
        for (const CategoryName &category : kCategories) {
            if (pg_strcasecmp(element, category.name) == 0) {
                mask |= category.bit;
                known = true;
                break;
            }
        }
        if (!known) {
            GUC_check_errdetail("Unrecognized category: \"%s\".", element);
            pfree(rawstring);
            list_free(elements);
            return false;
        }
    }
    pfree(rawstring);
    list_free(elements);

    auto *result = static_cast<uint32 *>(guc_malloc(LOG, sizeof(uint32)));
    if (result == nullptr) {
        // Reported through the check, not raised: the hook also runs while
        // the configuration file is read, where an error must not escape.
        GUC_check_errcode(ERRCODE_OUT_OF_MEMORY);
        GUC_check_errmsg("out of memory");
        return false;
    }
    *result = mask;
    *extra = result;
    return true;
}

void assign_tracelog_categories(const char *, void *extra) {
    if (extra != nullptr)
        TracelogCategories = *static_cast<uint32 *>(extra);
}

bool check_sync_cluster_settings_blacklist(char **newval, void **, GucSource source) {
    if (newval == nullptr)
        return false;
    return check_sync_cluster_settings_list_common(crv::host::sync_cluster_settings_blacklist,
                                                   "quillet.sync_cluster_settings_blacklist",
                                                   kDefaultSyncBlacklist, newval, source);
}

bool check_sync_cluster_settings_forcelist(char **newval, void **, GucSource source) {
    if (newval == nullptr)
        return false;
    return check_sync_cluster_settings_list_common(crv::host::sync_cluster_settings_forcelist,
                                                   "quillet.sync_cluster_settings_forcelist",
                                                   kDefaultSyncForcelist, newval, source);
}

void assign_sync_cluster_settings_blacklist(const char *newval, void *) {
    assign_sync_cluster_settings_list_common(
        newval, &crv::host::sync_cluster_settings_blacklist_hash,
        "quillet.sync_cluster_settings_blacklist", &crv::host::sync_cluster_settings_blacklist);
}

void assign_sync_cluster_settings_forcelist(const char *newval, void *) {
    assign_sync_cluster_settings_list_common(
        newval, &crv::host::sync_cluster_settings_forcelist_hash,
        "quillet.sync_cluster_settings_forcelist", &crv::host::sync_cluster_settings_forcelist);
}

}  // namespace quillet
