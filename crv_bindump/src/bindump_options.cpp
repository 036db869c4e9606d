// Reading the options of a backup command into crvbk_options.
#include "bindump.hpp"

#include "option_values.hpp"

// Turns the option list of a backup command into one crvbk_options value: defaults are set first,
// then each option overwrites its field in the order given. Bad values and repeats of the options
// tracked by Seen raise a syntax error, while unknown names only draw a warning. Text values are
// passed to small helpers that split lists or map names to numbers. One option,
// transfer_buffer_size, does not go into the result but changes the transfer code's setting
// directly.
CRV_PG_BEGIN
#include "commands/defrem.h"
#include "nodes/parsenodes.h"
#include "utils/builtins.h"
#include "utils/pg_lsn.h"
#include "utils/varlena.h"
CRV_PG_END

namespace {

// Options that may be given once only.
enum Seen : unsigned {
    // One bit per option, so a single unsigned records which have appeared. Options without a bit
    // may be repeated, and the last one wins.
    SEEN_LABEL = 1u << 0,
    SEEN_ALG = 1u << 1,
    SEEN_LVL = 1u << 2,
    SEEN_INCR = 1u << 3,
    SEEN_WORKER = 1u << 4,
    SEEN_TBLSPC = 1u << 5,
    SEEN_EXTERNALS = 1u << 6,
};

// Tests and sets the option's bit. With label and compress_lvl already read, seen is 1 | 4 = 5,
// and a second compress_lvl finds bit 4 set and fails.
void once(unsigned &seen, Seen bit, const char *name) {
    if (seen & bit)
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("duplicate option \"%s\"", name)));
    seen |= bit;
}

// Returns an array of oids that ends with a zero entry instead of carrying a count. The value
// "16400,16401" gives 16400, 16401, 0.
Oid *read_tablespaces(const char *value) {
    // The splitter writes into its input and the items point into it, so it works on a copy and
    // the original stays whole for the error message.
    char *copy = pstrdup(value);
    List *items = NIL;
    if (!SplitIdentifierString(copy, ',', &items))
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                        errmsg("incorrect value of tablespaces list: '%s'", value)));
    // The extra element is left at zero by palloc0 and becomes the terminator, which also makes an
    // empty list a valid result.
    Oid *oids = static_cast<Oid *>(palloc0(sizeof(Oid) * (list_length(items) + 1)));
    int i = 0;
    foreach_ptr(char, item, items) {
        uint32 oid;
        if (!crvbk_parse_uint32(item, &oid))
            ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                            errmsg("incorrect value of tablespaces list: '%s'", value)));
        oids[i++] = oid;
    }
    return oids;
}

// Splits on colons, unlike the comma used for tablespaces. The server's directory splitter also
// brings each path into canonical form.
List *read_externals(const char *value) {
    char *copy = pstrdup(value);
    List *dirs = NIL;
    if (!SplitDirectoriesString(copy, ':', &dirs))
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                        errmsg("incorrect value of tablespaces list: '%s'", value)));
    return dirs;
}

// A value given by name (compression algorithm, incremental mode).
int named_value(DefElem *def, int (*number_of)(const char *), const char *what) {
    // The lookup function reports an unknown name with a negative number, so zero remains
    // available as a real value.
    const char *v = defGetString(def);
    int n = number_of(v);
    if (n < 0)
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("unrecognized %s: \"%s\"", what, v)));
    return n;
}

}  // namespace

XLogRecPtr crvbk_read_lsn_option(DefElem *def) {
    const char *v = defGetString(def);
    bool bad = false;
    // This parser sets a flag on bad text instead of raising its own error, which lets the message
    // name the option. The text is two hex halves: "1/A0" gives 0x1000000A0.
    XLogRecPtr lsn = pg_lsn_in_internal(v, &bad);
    if (bad)
        ereport(ERROR,
                (errcode(ERRCODE_SYNTAX_ERROR), errmsg("incorrect value of start_lsn: '%s'", v)));
    return lsn;
}

// Used by every backup command, so an option that one command does not need is still parsed and
// checked. Strings in the result may point into the option list and are meant for the current
// command only.
void crvbk_read_options(List *options, crvbk_options *opts) {
    *opts = crvbk_options{};
    opts->incr_mode = CRVBK_INCR_FULL;
    opts->verify_checksums = true;
    opts->total_workers = 1;
    opts->worker_num = 0;
    // The slot name start_backup creates and stop_backup drops when the client does not choose
    // one.
    opts->replication_slot = "pg_crvbackup3_slot";
    opts->transfer_mode = CRVBK_TRANSFER_RAW;
    opts->stream = false;
    unsigned seen = 0;

    foreach_node(DefElem, def, options) {
        const char *name = def->defname;
        if (strcmp(name, "label") == 0) {
            once(seen, SEEN_LABEL, name);
            opts->label = defGetString(def);
        } else if (strcmp(name, "compress_alg") == 0) {
            once(seen, SEEN_ALG, name);
            opts->compress_alg =
                named_value(def, crvbk_compression_number, "compression algorithm");
        } else if (strcmp(name, "compress_lvl") == 0) {
            once(seen, SEEN_LVL, name);
            // The order of options matters here: "compress_alg, compress_lvl 12" is refused, while
            // the same level placed before the algorithm is stored without the range check.
            opts->compress_lvl = defGetInt32(def);
            // Checked only against an algorithm named earlier in the list.
            if (opts->compress_alg != 0 && (opts->compress_lvl < 1 || opts->compress_lvl > 9))
                ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                                errmsg("incorrect value of compression level, must be 1..9 \"%s\"",
                                       name)));
        } else if (strcmp(name, "stream") == 0) {
            // The option's presence turns it on; its value is not read. perm-slot works the same
            // way.
            opts->stream = true;
        } else if (strcmp(name, "incr_mode") == 0) {
            once(seen, SEEN_INCR, name);
            opts->incr_mode = named_value(def, crvbk_incr_mode_number, "incremental mode");
        } else if (strcmp(name, "start_lsn") == 0) {
            opts->start_lsn = crvbk_read_lsn_option(def);
        } else if (strcmp(name, "verify_checksums") == 0) {
            opts->verify_checksums = defGetBoolean(def);
        } else if (strcmp(name, "worker_info") == 0) {
            once(seen, SEEN_WORKER, name);
            const char *v = defGetString(def);
            // The text has the form total:number, for example "4:1" for worker 1 of 4. The error
            // cases need no break because ereport at ERROR level does not return.
            switch (crvbk_parse_worker_info(v, &opts->total_workers, &opts->worker_num)) {
            case WorkerInfoResult::Ok: break;
            case WorkerInfoResult::NoColon:
                ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                                errmsg("Invalid worker info. Should be "
                                       "total-number-of-workers:this-worker-number")));
            case WorkerInfoResult::BadTotal:
                ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                                errmsg("total-number-of-workers is incorrect")));
            case WorkerInfoResult::BadNumber:
                ereport(ERROR,
                        (errcode(ERRCODE_SYNTAX_ERROR), errmsg("my-worker-number is incorrect")));
            }
            elog(DEBUG1, "WORKER_INFO %d:%d", opts->total_workers, opts->worker_num);
        } else if (strcmp(name, "tablespaces") == 0) {
            once(seen, SEEN_TBLSPC, name);
            opts->tablespaces = read_tablespaces(defGetString(def));
        } else if (strcmp(name, "externals") == 0) {
            once(seen, SEEN_EXTERNALS, name);
            opts->externals = read_externals(defGetString(def));
        } else if (strcmp(name, "replication_slot") == 0) {
            opts->replication_slot = defGetString(def);
        } else if (strcmp(name, "perm-slot") == 0) {
            opts->perm_slot = true;
        } else if (strcmp(name, "transfer_buffer_size") == 0) {
            // Takes effect while the options are still being read and stays in force for later
            // commands on this connection, since the capacity belongs to the process and not to
            // opts.
            crvbk_set_packed_capacity(defGetInt32(def));
        } else if (strcmp(name, "transfer_mode") == 0) {
            const char *v = defGetString(def);
            if (strcmp(v, "raw") == 0)
                opts->transfer_mode = CRVBK_TRANSFER_RAW;
            else if (strcmp(v, "packed") == 0)
                opts->transfer_mode = CRVBK_TRANSFER_PACKED;
            else
                ereport(ERROR, (errmsg("Unsupported data transfer mode requested: %s", v)));
        } else {
            // Only a warning, so a client that sends an option unknown here can still run its
            // backup.
            ereport(WARNING, (errcode(ERRCODE_SYNTAX_ERROR),
                              errmsg("unrecognized pg_crvbackup option: \"%s\"", name)));
        }
    }
}
