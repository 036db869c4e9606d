// Keel mode: the callback puller.  On the read-write node it creates the
// pooler's callback functions in keel_db (closed to PUBLIC) and registers
// them with keel; every node's puller ends once keel lists all four.
#include "host/pg.hpp"

// Gets the pooler's callbacks registered with keel, then retires. A coroutine loops: it fetches
// the cluster configuration, counts the registrations in keel.callbacks, and on the full count
// marks the callbacks as registered, asks for a full reload and ends. Otherwise a read-write node
// creates the functions, removes old registrations and registers afresh, while any other node asks
// for a reload if the configuration shows no read-write node. The SQL runs in void bodies under
// wd_spi_frame_run, which report through a flag behind their argument. Success is established by a
// later round's count, not by the registering round itself.
CRV_PG_BEGIN
#include "executor/spi.h"
CRV_PG_END

#include <stdio.h>

#include "cluster/wd_i_cluster_manager.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "extension/wd_crons.hpp"
#include "extension/wd_global.hpp"
#include "extension/wd_spi_frame.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"

namespace {

// The pause follows a successful registration too, so the puller normally sees its own work and
// ends about 3 seconds later.
constexpr double k_retry_seconds = 3.0;
// Has to equal the number of entries in k_register. The puller ends only on an exact match, so a
// fifth callback without a change here would keep it looping and registering again.
constexpr uint64 k_callback_count = 4;

// One SQL command with the SPI code that counts as success: SPI_OK_UTILITY for CREATE and REVOKE,
// SPI_OK_SELECT for the registrations, which are SELECTs. The failure text is a format whose two
// %s take the batch's name and SPI's result text, in that order.
struct internal__statement {
    const char *sql;
    int expected;
    const char *failure;
};

// The functions may only be run by keel's executor or a superuser (they
// check that too): no grant to PUBLIC.
const internal__statement k_create[] = {
    {"CREATE OR REPLACE FUNCTION wendrel_cb_v1_leader_changed (id INTEGER, host TEXT, port "
     "INTEGER) "
     "RETURNS void AS '$libdir/wendrel', 'wd_keel_callback_leader_changed' LANGUAGE C;",
     SPI_OK_UTILITY, "%s: failed to create leader changed cb %s"},
    {"CREATE OR REPLACE FUNCTION wendrel_cb_v1_leader_is_rw (id INTEGER, host TEXT, port INTEGER) "
     "RETURNS void AS '$libdir/wendrel', 'wd_keel_callback_leader_is_rw' LANGUAGE C;",
     SPI_OK_UTILITY, "%s: failed to create is rw cb %s"},
    {"CREATE OR REPLACE FUNCTION wendrel_cb_v1_node_added(id INTEGER, host TEXT, port INTEGER, "
     "mode TEXT) "
     "RETURNS void AS '$libdir/wendrel', 'wd_keel_callback_node_added' LANGUAGE C;",
     SPI_OK_UTILITY, "%s: failed to create node added cb %s"},
    {"CREATE OR REPLACE FUNCTION wendrel_cb_v1_node_removed(id INTEGER) RETURNS void AS "
     "'$libdir/wendrel', 'wd_keel_callback_node_removed' LANGUAGE C;",
     SPI_OK_UTILITY, "%s: failed to create node removed cb %s"},
    {"REVOKE ALL ON FUNCTION wendrel_cb_v1_leader_changed(integer, text, integer), "
     "wendrel_cb_v1_leader_is_rw(integer, text, integer), "
     "wendrel_cb_v1_node_added(integer, text, integer, text), wendrel_cb_v1_node_removed(integer) "
     "FROM PUBLIC;",
     SPI_OK_UTILITY, "%s: failed to close the callbacks to PUBLIC %s"},
};

// The function names share the prefix wendrel_cb_v1_ that internal__callbacks_exist searches for;
// a name without it would not be counted.
const internal__statement k_register[] = {
    {"SELECT keel.register_callback('LEADER_CHANGED', 'wendrel_cb_v1_leader_changed', 'keel_db');",
     SPI_OK_SELECT, "%s: failed to register leader changed cb %s"},
    {"SELECT keel.register_callback('LEADER_STATE_IS_RW', 'wendrel_cb_v1_leader_is_rw', "
     "'keel_db');",
     SPI_OK_SELECT, "%s: failed to register leader changed cb %s"},
    {"SELECT keel.register_callback('NODE_ADDED', 'wendrel_cb_v1_node_added', 'keel_db');",
     SPI_OK_SELECT, "%s: failed to register node added cb %s"},
    {"SELECT keel.register_callback('NODE_REMOVED', 'wendrel_cb_v1_node_removed', 'keel_db');",
     SPI_OK_SELECT, "%s: failed to register node added cb %s"},
};

struct internal__batch {
    const internal__statement *statements;
    size_t count;
    const char *where;
    // Stays false until the last statement has given its expected code.
    bool ok;
};

// The length is deduced from the array itself, so the count follows the table: 5 for k_create, 4
// for k_register.
template <size_t N>
internal__batch internal__batch_of(const internal__statement (&statements)[N], const char *where) {
    return {statements, N, where, false};
}

void internal__run_batch(void *argument) {
    auto *batch = static_cast<internal__batch *>(argument);
    // Statements run in table order and the first unexpected code stops the batch. REVOKE stands
    // last in k_create because it names all four functions, which must exist by then.
    for (size_t i = 0; i < batch->count; ++i) {
        const internal__statement &s = batch->statements[i];
        int rc = SPI_execute(s.sql, false, 0);
        if (rc != s.expected) {
            wd_log_error(s.failure, batch->where, SPI_result_code_string(rc));
            return;
        }
    }
    batch->ok = true;
}

// The batch is a local copy, and the body writes ok into that same copy through the pointer. Both
// tests are needed: the frame can succeed although a statement in the body gave the wrong code.
bool internal__run(internal__batch batch) {
    return wd_spi_frame_run(batch.where, internal__run_batch, &batch) && batch.ok;
}

struct internal__count {
    const char *sql;
    const char *where;
    bool ok;
    uint64 rows;
};

void internal__select_ids(void *argument) {
    auto *count = static_cast<internal__count *>(argument);
    int rc = SPI_execute(count->sql, true, 0);
    if (rc != SPI_OK_SELECT) {
        wd_log_error("%s: failed to execute query to select cbs %s", count->where,
                     SPI_result_code_string(rc));
        return;
    }
    count->rows = SPI_processed;
    count->ok = true;
}

// keel keeps a callback under its schema-qualified name (the functions go to
// the first schema of the pooler's search_path in keel_db, public as a rule).
bool internal__callbacks_exist(bool *all) {
    // The pattern accepts the prefix at the start of the name or right after a dot:
    // wendrel_cb_v1_node_added and public.wendrel_cb_v1_node_added match, my_wendrel_cb_v1_x does
    // not.
    internal__count count = {"SELECT ID FROM keel.callbacks WHERE func ~ '(^|\\.)wendrel_cb_v1_';",
                             "internal__cbs_exist", false, 0};
    // False means that the count is unknown, and *all is left as it was. A count other than four
    // is a true return with *all false.
    if (!wd_spi_frame_run(count.where, internal__select_ids, &count) || !count.ok)
        return false;
    *all = count.rows == k_callback_count;
    return true;
}

// Removes every registration of a function of this pooler, of any version.
void internal__unregister_body(void *argument) {
    auto *ok = static_cast<bool *>(argument);
    static const char *const where = "wd_keel_unreg_callbacks";
    int rc =
        SPI_execute("SELECT id FROM keel.callbacks WHERE func ~ '(^|\\.)wendrel_cb_';", true, 0);
    if (rc != SPI_OK_SELECT) {
        wd_log_error("%s: failed to execute query to select old cb %s", where,
                     SPI_result_code_string(rc));
        return;
    }
    // The row count and the ids are copied out first, because each later SPI_execute replaces
    // SPI_processed and SPI_tuptable.
    uint64 rows = SPI_processed;
    // At least one element is requested, so with no rows a null result still means a failed
    // allocation.
    int *ids = static_cast<int *>(wd_calloc((rows ? rows : 1) * sizeof(int)));
    if (!ids) {
        wd_log_error("%s: failed to alloc memory for ids", where);
        return;
    }
    for (uint64 i = 0; i < rows; ++i) {
        bool null = false;
        ids[i] =
            DatumGetInt32(SPI_getbinval(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1, &null));
    }
    for (uint64 i = 0; i < rows; ++i) {
        char query[128];
        // An int prints as at most 11 characters, so the whole command stays far below 128 bytes.
        snprintf(query, sizeof query, "SELECT keel.unregister_callback(%d);", ids[i]);
        rc = SPI_execute(query, false, 0);
        if (rc != SPI_OK_SELECT) {
            wd_log_error("%s: failed to execute query to unreg old cb %s", where,
                         SPI_result_code_string(rc));
            wd_free(ids);
            return;
        }
    }
    wd_free(ids);
    *ok = true;
}

// Old registrations go first, so each attempt starts from none whatever an earlier round left
// behind; the check for completion wants exactly four rows.
bool internal__register_callbacks() {
    bool unregistered = false;
    if (!wd_spi_frame_run("wd_keel_unreg_callbacks", internal__unregister_body, &unregistered) ||
        !unregistered) {
        wd_log_error("%s: failed to unreg keel cbs", "internal__register_callbacks");
        return false;
    }
    return internal__run(internal__batch_of(k_register, "internal__register_callbacks"));
}

void internal__request_full_reload() {
    // Set before the notify, because the updater tests this flag when it wakes.
    global->keel_full_reload_requested = true;
    wd_condvar_notify(global->cluster_config_event_condvar, UINT32_MAX);
}

wd_cron_entry g_puller;

void internal__puller_main(void *) {
    static const char *const where = "internal___config_puller";
    wd_log_verbose("[config puller] config puller started");
    while (!wd_coroutine_is_canceled()) {
        wd_cluster_config *config = nullptr;
        if (global->cluster_manager->get_cluster_config(&config) != WD_OBJECT_OK) {
            wd_log_warning("%s: failed to get cluster config. Try again in few seconds...", where);
        } else {
            bool all = false;
            if (internal__callbacks_exist(&all) && all) {
                // Set before the reload is requested. The updater reads it while handling an
                // event, to decide whether later events may keep their own type.
                global->keel_callbacks_registered = true;
                internal__request_full_reload();
                break;
            }
            // Creating functions and registering them are writes, so only the read-write node does
            // it; the others wait until the rows show up in their own count.
            if (config->my_node && config->my_node->role == WD_NODE_ROLE_RW) {
                // The functions are created before they are registered, and a failed creation
                // skips registration until the next round.
                if (!internal__run(internal__batch_of(k_create, "internal__create_callbacks")) ||
                    !internal__register_callbacks())
                    wd_log_warning(
                        "%s: failed to create keel callbacks. Try again in few seconds...", where);
            } else if (!wd_cluster_config_rw_exists(config)) {
                // With no read-write node in the configuration, no node would take the branch
                // above; a rebuild may find a leader.
                internal__request_full_reload();
            }
        }
        // A sleep that ends early without cancellation is only logged, and the next round simply
        // starts sooner.
        if (!wd_coroutine_sleep(k_retry_seconds) && !wd_coroutine_is_canceled())
            wd_log_info("[config puller] interrupted");
    }
    wd_log_info("[config puller] config puller finished");
    // Reached both after cancellation and after success, so the entry does not stay marked as
    // started once the loop has ended.
    g_puller.started.store(false);
}

}  // namespace

bool wd_keel_config_puller_create_and_start() {
    return wd_cron_entry_start(&g_puller, "keel_config_puller", internal__puller_main);
}

void wd_keel_config_puller_stop() { wd_cron_entry_stop(&g_puller); }
