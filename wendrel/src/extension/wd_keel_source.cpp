// The server's side of the keel cluster manager: keel's node views by SQL
// and keel's node file, both on the system thread.
#include "host/pg.hpp"

// Supplies the two functions through which the keel cluster manager reads the server's state. One
// fills an answer with this node's id and the joined rows of keel's status and node views, the
// other reads keel's node file into the caller's buffer; k_source bundles them for
// wd_keel_source_install. The work runs in bodies under wd_spi_frame_run or wd_host_call. A
// failure value is in place before the work starts and changes only at a known outcome, so an
// early return reads as failure.
CRV_PG_BEGIN
#include "executor/spi.h"
#include "storage/fd.h"
#include "utils/builtins.h"
#include "utils/guc.h"
CRV_PG_END

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "cluster/wd_keel_cluster_manager.hpp"
#include "extension/wd_host_call.hpp"
#include "extension/wd_keel_source.hpp"
#include "extension/wd_spi_frame.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"

namespace {

// The inner join leaves out a node that is in only one of the two views. internal__fill_from_tuple
// finds the columns by the names given here, so an alias has to change in both places.
constexpr const char *k_ask =
    "SELECT keel.status_v.id AS id, host, port, keel.status_v.state AS state FROM keel.status_v "
    "INNER JOIN keel.nodes_v ON keel.nodes_v.id = keel.status_v.id ORDER BY id;";

// Copies one row; false for a row without id or state (keel's views never
// give one, so such a row is not trusted).
bool internal__fill_from_tuple(HeapTuple tuple, TupleDesc desc, wd_keel_node *row) {
    if (desc->natts != 4)
        return false;
    bool have_id = false, have_state = false;
    for (int column = 1; column <= 4; ++column) {
        // SPI numbers columns from 1, the tuple descriptor from 0, hence column - 1.
        const char *name = NameStr(TupleDescAttr(desc, column - 1)->attname);
        bool null = false;
        Datum value = SPI_getbinval(tuple, desc, column, &null);
        // A null host or port keeps the zeros from wd_calloc; a null id or state leaves its flag
        // false, and the row is refused.
        if (null)
            continue;
        if (strcmp(name, "id") == 0) {
            row->id = DatumGetInt32(value);
            have_id = true;
        } else if (strcmp(name, "port") == 0) {
            row->port = DatumGetInt32(value);
        } else if (strcmp(name, "host") == 0) {
            strlcpy(row->host, text_to_cstring(DatumGetTextPP(value)), sizeof row->host);
        } else if (strcmp(name, "state") == 0) {
            strlcpy(row->state, text_to_cstring(DatumGetTextPP(value)), sizeof row->state);
            have_state = true;
        }
    }
    return have_id && have_state;
}

void internal__ask_body(void *argument) {
    auto *answer = static_cast<wd_keel_answer *>(argument);
    // With the second argument false, the server raises ERROR for an unknown setting instead of
    // returning NULL.
    const char *keel_id = GetConfigOption("keel.id", false, false);
    int parsed = 0;
    // my_id is 0 when the text does not parse, so my_id_ok is what tells a real id 0 from a
    // failure.
    answer->my_id_ok = keel_id && parse_int(keel_id, &parsed, 0, NULL);
    answer->my_id = parsed;
    int rc = SPI_execute(k_ask, true, 0);
    if (rc != SPI_OK_SELECT) {
        wd_log_error("%s: failed to ask keel nodes status %s", "invoke__ask_keel",
                     SPI_result_code_string(rc));
        return;
    }
    uint64 count = SPI_processed;
    // Stored in the answer at once, so the memory stays reachable from there if a later row is
    // refused. With no rows one element is still allocated, and the answer is a valid one with
    // count 0.
    answer->rows =
        static_cast<wd_keel_node *>(wd_calloc((count ? count : 1) * sizeof(wd_keel_node)));
    if (!answer->rows) {
        wd_log_error("%s: failed alloc memory for nodes", "invoke__ask_keel");
        return;
    }
    for (uint64 i = 0; i < count; ++i) {
        if (!internal__fill_from_tuple(SPI_tuptable->vals[i], SPI_tuptable->tupdesc,
                                       &answer->rows[i])) {
            wd_log_error("%s: keel's row %llu has no id or state", "invoke__ask_keel",
                         static_cast<unsigned long long>(i + 1));
            return;
        }
    }
    // count and ok are set only after every row has passed, so a partly filled array is not
    // reported as an answer.
    answer->count = static_cast<uint32_t>(count);
    answer->ok = true;
}

void invoke__ask_keel(wd_keel_answer *answer) {
    memset(answer, 0, sizeof *answer);
    // Overrides an ok that the body may already have set, in case the frame fails after the body
    // has finished.
    if (!wd_spi_frame_run("internal__spi_connect", internal__ask_body, answer))
        answer->ok = false;
}

struct internal__conf_read {
    char *buffer;
    wd_keel_conf_read result;
};

void internal__read_conf_body(void *argument) {
    auto *read = static_cast<internal__conf_read *>(argument);
    read->result = WD_KEEL_CONF_FAILED;
    // The path is relative to the server's working directory, which is the data directory.
    int fd = OpenTransientFile("./pg_keel/keel.conf", O_RDONLY | PG_BINARY);
    if (fd < 0) {
        // A missing file has a result of its own, so the manager can tell it from a file that
        // could not be read.
        if (errno == ENOENT)
            read->result = WD_KEEL_CONF_MISSING;
        return;
    }
    ssize_t got = ::read(fd, read->buffer, WD_KEEL_CONF_SIZE);
    // Closed before the read is judged, so a failed read does not leave the descriptor open.
    bool closed = CloseTransientFile(fd) == 0;
    if (got >= 0 && closed)
        read->result = WD_KEEL_CONF_READ;
}

wd_keel_conf_read internal__read_conf(char *buffer) {
    internal__conf_read read = {buffer, WD_KEEL_CONF_FAILED};
    if (!wd_host_call(internal__read_conf_body, &read))
        return WD_KEEL_CONF_FAILED;
    return read.result;
}

const wd_keel_source k_source = {invoke__ask_keel, internal__read_conf};

}  // namespace

void wd_keel_source_install() { wd_keel_cluster_manager_set_source(&k_source); }
