// keel.conf: the node list and the two managed replication texts, kept in the
// worker's memory, in the configuration area of the shared state and in the
// file, which are changed together.
#include "host/pg.hpp"

// Holds the cluster's node list and replication texts and keeps their copies in step. Loading
// checks the file's checksum, parses the texts straight into the shared area and the node lines
// into a fresh list that then replaces the worker's. Changes go the other way: the list or the
// area is altered first, because keel_config_save writes the whole file from them, and the result
// is then published. Shared fields are written between keel_seq_begin and keel_seq_end, and the
// copying readers go through keel_seq_read to get a consistent snapshot.
CRV_PG_BEGIN
#include "access/xlogrecovery.h"
#include "miscadmin.h"
#include "postmaster/postmaster.h"
#include "replication/syncrep.h"
#include "storage/fd.h"
#include "utils/memutils.h"
CRV_PG_END

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "host/keel_ha.hpp"
#include "config/keel_conf.hpp"
#include "core/block.hpp"
#include "config/state_blocks.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"

namespace keel {

namespace {

List *kc_nodes = NIL;  // of KcNode *, in TopMemoryContext (worker only)
// Index into kc_nodes of the node the kc_node_* functions read, or -1 for none.
int kc_cursor = -1;

KcSharedConfig &area() { return keel_shared->config; }

// The node and its own copy of the host are two allocations in TopMemoryContext, so they outlive
// the caller's context and must both be freed by hand. A null host is stored as an empty string.
KcNode *make_node(int32 id, const char *host, int32 keel_port, int32 pg_port, int32 mode) {
    auto *node = static_cast<KcNode *>(MemoryContextAllocZero(TopMemoryContext, sizeof(KcNode)));
    node->id = id;
    node->host = MemoryContextStrdup(TopMemoryContext, host ? host : "");
    node->keel_port = keel_port;
    node->pg_port = pg_port;
    node->mode = mode;
    return node;
}

void log_config(const List *nodes) {
    foreach_ptr(KcNode, n, nodes) {
        KEEL_CAT(KeelLog, "keel config: id %d host %s keel port %d pg port %d mode %s", n->id,
                 n->host, n->keel_port, n->pg_port, kc_mode_name(n->mode));
    }
}

// dst must hold kKeelTextSize bytes. A null source gives an empty string and a longer one is cut.
void copy_text(char *dst, const char *src) { strlcpy(dst, src ? src : "", kKeelTextSize); }

}  // namespace

// The worker publishes what the host would read through its hooks.
void kc_publish_managed_settings() {
    char conninfo[kKeelTextSize], slot[kKeelTextSize], ssn[kKeelTextSize];
    copy_text(conninfo, kc_get_primary_conninfo());
    copy_text(slot, kc_get_primary_slot_name());
    copy_text(ssn, kc_get_sync_standby_names());
    crv::host::keel_publish_replication_settings(conninfo, slot, ssn);
}

namespace {

// The node list for readers outside the worker (keel.nodes_v).
void publish_addresses() {
    // The entries and their count change within one bracket, so a reader cannot pair a new count
    // with old entries. Nodes beyond kKeelMaxNodes are not shown to readers but stay in the list
    // and the file.
    keel_seq_begin(&area().seq);
    int n = 0;
    foreach_ptr(KcNode, node, kc_nodes) {
        if (n == kKeelMaxNodes)
            break;
        KcNodeAddress &a = area().addresses[n++];
        a.node_id = node->id;
        a.pg_port = node->pg_port;
        strlcpy(a.host, node->host, sizeof a.host);
    }
    area().address_count = n;
    keel_seq_end(&area().seq);
}

// Stores a text, saves the file and then publishes, in that order: the save reads the text back
// from the area, and the publishing step reads the area too. text must not be null, and dst must
// be a field of the area.
void set_managed_text(char *dst, const char *text, const char *what) {
    size_t len = strlen(text);
    // A text of kKeelTextSize - 1 bytes just fits with its terminator. The check comes before any
    // change, as copy_text would cut a longer one silently.
    if (len > kKeelTextSize - 1) {
        // The area keeps its previous value: a cut conninfo or standby list
        // would point replication at the wrong place.
        if (dst == area().primary_conninfo)
            KEEL_MSG(ERROR,
                     "not enough space in shmem for storing new primary_conninfo. Needed %d, but "
                     "max is %d",
                     static_cast<int>(len), kKeelTextSize);
        KEEL_MSG(ERROR, "not enough space in shmem for storing new %s. Needed %d, but max is %d",
                 what, static_cast<int>(len), kKeelTextSize);
    }
    keel_seq_begin(&area().seq);
    copy_text(dst, text);
    keel_seq_end(&area().seq);
    keel_config_save();
    kc_publish_managed_settings();
}

// Copies a text of the area into a process-local buffer under the counter.
const char *read_text(const char *src, char *local) {
    // src must lie in the shared area and local must have kKeelTextSize bytes. The terminator is
    // set in any case, so the result can be used as a string whatever the bytes were.
    keel_seq_read(&area().seq, local, src, kKeelTextSize);
    local[kKeelTextSize - 1] = '\0';
    return local;
}

// Finds "name=" in text; 1 and the value in dst, or -1 with a warning.
int parse_string_option(const char *text, const char *name, char *dst, const char **line_end) {
    // The value runs from after the first "=" to the newline, so it may hold "=" itself:
    // "primary_conninfo=host=a port=5432" yields "host=a port=5432". On each failure dst and
    // line_end are left as they were.
    char key[64];
    snprintf(key, sizeof key, "%s=", name);
    const char *at = strstr(text, key);
    if (at == nullptr) {
        KEEL_MSG(WARNING, "'%s' not found for %s", key, name);
        return -1;
    }
    const char *value = at + strlen(key);
    const char *nl = strchr(value, '\n');
    if (nl == nullptr) {
        KEEL_MSG(WARNING, "closing \\n not found for %s", name);
        return -1;
    }
    if (nl - value > kKeelTextSize - 1) {
        KEEL_MSG(WARNING, "not enough space for for %s", name);
        return -1;
    }
    // dst is a field of the shared area, so the copy is bracketed like other changes to it.
    keel_seq_begin(&area().seq);
    memcpy(dst, value, static_cast<size_t>(nl - value));
    dst[nl - value] = '\0';
    keel_seq_end(&area().seq);
    *line_end = nl;
    return 1;
}

// Makes a cluster of one: this node, taken from its own settings, in regular mode. It is saved at
// once, so the next load finds a file.
void create_initial_config() {
    kc_free_nodes(kc_nodes);
    kc_nodes = list_make1(make_node(keel_id, keel_host, keel_port, PostPortNumber, kModeRegular));
    KEEL_CAT(KeelLog, "initial keel config: id %d host %s keel port %d pg port %d mode %s", keel_id,
             keel_host, keel_port, PostPortNumber, kc_mode_name(kModeRegular));
    log_config(kc_nodes);
    keel_config_save();
}

// A missing or unknown word means regular, so a line without a mode is accepted. The words must
// match those of kc_mode_name, which writes them to the file.
int32 parse_mode(const char *word) {
    if (word == nullptr)
        return kModeRegular;
    if (strcmp(word, "referee") == 0)
        return kModeReferee;
    if (strcmp(word, "referee_with_wal") == 0)
        return kModeRefereeWithWal;
    return kModeRegular;
}

// Accepts a word only when all of it is a number that fits 32 bits; out is untouched otherwise.
// For "5432x" strtol stops at the x, so the word is refused.
bool parse_int(const char *word, int32 *out) {
    if (word == nullptr || *word == '\0')
        return false;
    char *end;
    // strtol reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    long v = strtol(word, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32>(v);
    return true;
}

}  // namespace

// These words go into keel.conf as the last field of a node line. "undefined" is not known to
// parse_mode and would be read back as regular.
const char *kc_mode_name(int32 mode) {
    switch (mode) {
    case kModeRegular: return "regular";
    case kModeReferee: return "referee";
    case kModeRefereeWithWal: return "referee_with_wal";
    default: return "undefined";
    }
}

// Seeds the area from the server's own settings and empties both tables by setting their counts to
// 0; the old entries stay in memory behind the counts. The slot name is derived from the id, so
// node 3 gets "keel_node_3".
void kc_reset_shared() {
    keel_seq_begin(&area().seq);
    area().count = 0;
    area().address_count = 0;
    copy_text(area().primary_conninfo, PrimaryConnInfo);
    snprintf(area().primary_slot_name, kKeelTextSize, "keel_node_%d", keel_id);
    copy_text(area().sync_standby_names, SyncRepStandbyNames);
    memset(area().sync_rep_config, 0, kKeelTextSize);
    keel_seq_end(&area().seq);
}

// Rebuilds the whole file from the area and kc_nodes, so both must hold the new state before the
// call. The slot name and the sync rep configuration are not written. All text is gathered in a
// memory block first, and running out of room raises an error before the file is touched.
void keel_config_save() {
    KEEL_MSG(INFO, "save Keel config");
    auto *w = static_cast<KeelBlockWriter *>(palloc(sizeof(KeelBlockWriter)));
    w->reset();
    char conninfo[kKeelTextSize], ssn[kKeelTextSize];
    bool ok =
        w->append("primary_conninfo=%s\n", read_text(area().primary_conninfo, conninfo)) &&
        w->append("synchronous_standby_names=%s\n", read_text(area().sync_standby_names, ssn)) &&
        w->append("node_count=%d\n", list_length(kc_nodes));
    foreach_ptr(KcNode, n, kc_nodes) {
        if (!ok)
            break;
        // A node comes out as, for example, "2:db2:7000:5432:regular": id, host, keel port, server
        // port and mode.
        ok = w->append("%d:%s:%d:%d:%s\n", n->id, n->host, n->keel_port, n->pg_port,
                       kc_mode_name(n->mode));
    }
    if (!ok)
        KEEL_MSG(ERROR,
                 "could not write line to Keel config file \"%s\": file size is exhausted (max "
                 "is %db)",
                 kKeelConfPath, static_cast<int>(kKeelBlockSize));
    // Closes the block with the crc line that the load checks, which needs room of its own after
    // the last node.
    if (!w->finish())
        KEEL_MSG(ERROR,
                 "could not write crc to Keel config file \"%s\": file size is exhausted (max is "
                 "%db)",
                 kKeelConfPath, static_cast<int>(kKeelBlockSize));
    keel_write_block(kKeelConfPath, w->block, kKeelBlockSize);
    pfree(w);
}

void keel_config_load() {
    KEEL_MSG(LOG, "load Keel config: %s", kKeelConfPath);
    int fd = OpenTransientFile(kKeelConfPath, O_RDONLY | PG_BINARY);
    // Only a file that does not exist leads to an initial configuration. Any other failure to open
    // it is an error, as writing a one-node file then would replace a list that may still be
    // there.
    if (fd < 0 && errno == ENOENT) {
        KEEL_MSG(LOG, "file \"%s\" not found, creating initial config", kKeelConfPath);
        create_initial_config();
        return;
    }
    if (fd < 0) {
        const char *reason = strerror(errno);
        KEEL_MSG(ERROR, "could not read \"%s\" file: %s", kKeelConfPath, reason);
    }
    // One zeroed byte more than is read, so the string functions below find an end even when the
    // block is full.
    char *block = static_cast<char *>(palloc0(kKeelBlockSize + 1));
    // The file is closed before a read error is raised.
    ssize_t n = read(fd, block, kKeelBlockSize);
    // Closing may change errno, so the value from read is kept and put back for the %m of the
    // message.
    int read_errno = errno;
    if (CloseTransientFile(fd) != 0)
        KEEL_MSG(ERROR, "could not close \"%s\" file: %m", kKeelConfPath);
    if (n < 0) {
        errno = read_errno;
        KEEL_MSG(ERROR, "could not read \"%s\" file: %m", kKeelConfPath);
    }

    size_t text_len = 0;
    uint32 computed = 0, stored = 0;
    // Checked before anything is parsed, so a damaged file changes neither the area nor the node
    // list.
    switch (keel_block_check(block, kKeelBlockSize, &text_len, &computed, &stored)) {
    case KeelCrcCheck::kNoCrcLine:
        KEEL_MSG(ERROR, "could not find line with crc in config file \"%s\"", kKeelConfPath);
        break;
    case KeelCrcCheck::kMismatch:
        KEEL_MSG(ERROR, "real crc (%u) does not equal to expected (%u), config \"%s\" is corrupted",
                 computed, stored, kKeelConfPath);
        break;
    case KeelCrcCheck::kOk: break;
    }
    block[text_len] = '\0';  // nothing after the node lines but the crc line

    const char *cursor = block;
    const char *line_end = nullptr;
    // A text that is not found costs a warning, and the area keeps what it had. The cursor then
    // stays put, so the next search starts from the same place.
    if (parse_string_option(cursor, "primary_conninfo", area().primary_conninfo, &line_end) == 1)
        cursor = strchr(cursor, '\n') + 1;
    if (parse_string_option(cursor, "synchronous_standby_names", area().sync_standby_names,
                            &line_end) == 1)
        cursor = strchr(cursor, '\n') + 1;

    int node_count = 0, consumed = 0;
    // The newline in the format also matches no white space at all, so the character before the
    // end is checked as well. "node_count=3" with its newline consumes 13 characters and passes;
    // "node_count=3x" consumes 12, ends on the 3 and is refused.
    if (sscanf(cursor, "node_count=%d\n%n", &node_count, &consumed) != 1 || consumed == 0 ||
        cursor[consumed - 1] != '\n' || node_count < 0)
        KEEL_MSG(ERROR, "can't read node_count line from config file");
    const char *line = cursor + consumed;

    // The new nodes are gathered aside, so an error in any line leaves kc_nodes as it was.
    List *nodes = NIL;
    for (int i = 1; i <= node_count; i++) {
        // The text ends before the crc line, so a missing node line shows as
        // the end of the text.
        if (line == nullptr || *line == '\0')
            KEEL_MSG(ERROR,
                     "unexpected end of config file, not found configuration for node %d (node "
                     "count = %d)",
                     i, node_count);
        // The last node line may lack a newline. line then becomes null, which the check above
        // reports if another node is still expected.
        const char *nl = strchr(line, '\n');
        char *text = nl ? pnstrdup(line, nl - line) : pstrdup(line);
        // strtok_r writes into the string it splits, so it gets a copy and text stays whole for
        // the error message.
        char *copy = pstrdup(text);
        char *save = nullptr;
        const char *fields[5] = {};
        int nfields = 0;
        for (char *tok = strtok_r(copy, ":", &save); tok != nullptr && nfields < 5;
             tok = strtok_r(nullptr, ":", &save))
            fields[nfields++] = tok;
        int32 id = 0, kport = 0, pport = 0;
        // The first four fields are required and the mode may be absent. Fields after the fifth
        // are ignored.
        if (nfields < 4 || !parse_int(fields[0], &id) || !parse_int(fields[2], &kport) ||
            !parse_int(fields[3], &pport))
            ereport(ERROR, (errmsg_internal("error reading \"%s\" file", kKeelConfPath),
                            errdetail_internal("cannot parse line number %d (\"%s\")", i, text),
                            errhidestmt(true), errhidecontext(true)));
        int32 mode = parse_mode(nfields >= 5 ? fields[4] : nullptr);
        KEEL_CAT(KeelLog, "keel node from config: id %d host %s keel port %d pg port %d mode %s",
                 id, fields[1], kport, pport, kc_mode_name(mode));
        nodes = lappend(nodes, make_node(id, fields[1], kport, pport, mode));
        line = nl ? nl + 1 : nullptr;
    }
    pfree(block);
    // Every node of the cluster lists itself; a file that does not is
    // another node's, or one this node was removed from, and running on it
    // would leave one peer without a place to connect.
    bool listed = false;
    // A count of 0 ends here too, because an empty list cannot name this node.
    foreach_ptr(KcNode, n, nodes) listed = listed || n->id == keel_id;
    if (!listed)
        ereport(ERROR, (errmsg_internal("\"%s\" does not list this node (keel.id = %d)",
                                        kKeelConfPath, keel_id),
                        errhint("Give keel.id the id this node has in the file, or restore the "
                                "node's own keel.conf."),
                        errhidestmt(true), errhidecontext(true)));

    // The nodes are already in TopMemoryContext but the list around them was built in the current
    // context. list_copy moves the list alone; both lists point to the same nodes, so these must
    // not be freed through the old one.
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    List *kept = list_copy(nodes);
    MemoryContextSwitchTo(old);
    log_config(kept);
    // The former list is freed only now that the new one is complete. The cursor is reset since
    // its index belonged to the former list.
    kc_free_nodes(kc_nodes);
    kc_nodes = kept;
    kc_cursor = -1;
    publish_addresses();
}

namespace {

// Saves keel.conf; when that fails, undo() puts the node list back as the
// file still has it, and the error goes on.
template <typename Undo>
void save_or_undo(Undo undo) {
    // The error is passed on after undo has run, so a caller's later steps, such as publishing, do
    // not happen. undo runs while that error is pending and should do no more than restore the
    // list.
    PG_TRY();
    {
        keel_config_save();
    }
    PG_CATCH();
    {
        undo();
        PG_RE_THROW();
    }
    PG_END_TRY();
}

}  // namespace

// Appends the node, saves the file, and only then shows the node to readers. The caller passes an
// id that is not yet listed, since no check is made here; kc_diff_nodes finds such ids.
void kc_add_node(int32 id, const char *host, int32 keel_port, int32 pg_port, int32 mode) {
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    KcNode *added = make_node(id, host, keel_port, pg_port, mode);
    kc_nodes = lappend(kc_nodes, added);
    MemoryContextSwitchTo(old);
    // A node the file could not take (it would pass its size) is no member:
    // the list stays as the file has it.
    save_or_undo([&] {
        // The added node is still the last one, so dropping the last cell takes out exactly this
        // node.
        kc_nodes = list_delete_last(kc_nodes);
        pfree(added->host);
        pfree(added);
    });
    publish_addresses();
    KcNodeViewEntry e;
    // A placeholder until kc_nodes_update brings real values: the negative numbers stand in the
    // fields that are not known yet.
    memset(&e, 0, sizeof e);
    e.node_id = id;
    e.term = -1;
    e.nquorum = e.minnodes = e.hb_send_period = e.hb_max_lost = e.no_wal_on_follower = -1;
    e.sync_standbys_min = -2;
    e.wendrel_status = e.sync_standbys_count = -1;
    // When the table is full the node gets no entry here, yet it remains in the list and the file.
    if (area().count < kKeelMaxNodes) {
        keel_seq_begin(&area().seq);
        KcNodeViewEntry &slot = area().nodes[area().count];
        // Mode, priority and the two flags stay as the slot held them until
        // the node controller's first update.
        e.mode = slot.mode;
        e.node_priority = slot.node_priority;
        e.can_be_leader = slot.can_be_leader;
        e.can_vote = slot.can_vote;
        slot = e;
        area().count++;
        keel_seq_end(&area().seq);
    }
}

// Takes the node out of the list, saves, and then removes it from the shared tables. For an id
// that is not listed nothing leaves the list, but the file is still saved and the addresses
// published.
void kc_remove_node(int32 id) {
    KcNode *removed = nullptr;
    int index = 0;
    foreach_ptr(KcNode, n, kc_nodes) {
        if (n->id == id) {
            removed = n;
            // Deletes the cell without freeing the node, which the undo below may have to put
            // back. index stays at its old place: for ids 1, 2, 3 and a removal of 2 it is 1.
            kc_nodes = foreach_delete_current(kc_nodes, n);
            break;
        }
        index++;
    }
    // As for an addition: the list keeps what the file has.
    save_or_undo([&] {
        if (removed != nullptr) {
            MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
            kc_nodes = list_insert_nth(kc_nodes, index, removed);
            MemoryContextSwitchTo(old);
        }
    });
    // Freed only after the save has succeeded, because until then undo could still need it.
    if (removed != nullptr) {
        pfree(removed->host);
        pfree(removed);
    }
    publish_addresses();
    for (int i = 0; i < area().count; i++) {
        if (area().nodes[i].node_id != id)
            continue;
        // Closes the gap in one change, so no reader sees an entry twice. With 4 entries and i =
        // 1, the 2 behind it move down; for the last entry nothing moves and the count alone
        // drops.
        keel_seq_begin(&area().seq);
        memmove(&area().nodes[i], &area().nodes[i + 1],
                sizeof(KcNodeViewEntry) * static_cast<size_t>(area().count - i - 1));
        area().count--;
        keel_seq_end(&area().seq);
        break;
    }
}

// Overwrites the entry of this id, or appends one when there is none. If the id is new and the
// table is full, the update is dropped.
void kc_nodes_update(int32 id, int32 term, int32 mode, const KcNodeSettings &s) {
    int i = 0;
    while (i < area().count && area().nodes[i].node_id != id)
        i++;
    if (i == area().count && i >= kKeelMaxNodes)
        return;
    // A new entry is counted in the same change that fills it, so no reader
    // sees it half written.
    keel_seq_begin(&area().seq);
    // i equals the old count here, so the entry filled below is the one just added.
    if (i == area().count)
        area().count++;
    KcNodeViewEntry &e = area().nodes[i];
    e.node_id = id;
    e.term = term;
    e.mode = mode;
    e.nquorum = s.nquorum;
    e.minnodes = s.minnodes;
    e.hb_send_period = s.hb_send_period;
    e.hb_max_lost = s.hb_max_lost;
    e.no_wal_on_follower = s.no_wal_on_follower;
    e.sync_standbys_min = s.sync_standbys_min;
    e.wendrel_status = s.wendrel_status;
    e.sync_standbys_count = s.sync_standbys_count;
    e.node_priority = s.node_priority;
    e.can_be_leader = s.can_be_leader;
    e.can_vote = s.can_vote;
    e.reserved = 0;
    keel_seq_end(&area().seq);
}

// Frees the hosts, the nodes and the list, so no other list may still use the same nodes. NIL is
// accepted, as on the first load.
void kc_free_nodes(List *nodes) {
    foreach_ptr(KcNode, n, nodes) {
        pfree(n->host);
        pfree(n);
    }
    list_free(nodes);
}

// Compares by id alone, so a node whose host or port changed is in neither result. With ids 1, 2,
// 3 held and 2, 3, 4 given, added gets node 4 and removed_ids gets 1. added points to the caller's
// nodes, not to copies, so they must not be freed before it has been used.
void kc_diff_nodes(const List *nodes, List **added, List **removed_ids) {
    *added = NIL;
    *removed_ids = NIL;
    foreach_ptr(KcNode, n, nodes) {
        bool known = false;
        foreach_ptr(KcNode, c, kc_nodes) known = known || c->id == n->id;
        if (!known)
            *added = lappend(*added, n);
    }
    foreach_ptr(KcNode, c, kc_nodes) {
        bool present = false;
        foreach_ptr(KcNode, n, nodes) present = present || c->id == n->id;
        if (!present)
            *removed_ids = lappend_int(*removed_ids, c->id);
    }
}

int kc_node_count() { return list_length(kc_nodes); }
// Puts the cursor on the first node, not before it, so a walk reads a node first and then calls
// kc_next. With three nodes kc_next succeeds twice and then returns false, staying on the third.
void kc_first() { kc_cursor = kc_nodes == NIL ? -1 : 0; }
// index is taken unchecked and must be from 0 to kc_node_count() - 1 before a kc_node_* call.
void kc_seek(int index) { kc_cursor = index; }
bool kc_next() {
    if (kc_cursor < 0 || kc_cursor + 1 >= list_length(kc_nodes))
        return false;
    kc_cursor++;
    return true;
}
// Needs a cursor on a node: after a load, or kc_first on an empty list, it is -1 and there is
// nothing to read.
static KcNode *kc_current() { return static_cast<KcNode *>(list_nth(kc_nodes, kc_cursor)); }
int32 kc_node_id() { return kc_current()->id; }
// Points into the node itself, so it is valid until that node is removed or the list is reloaded.
const char *kc_node_host() { return kc_current()->host; }
int32 kc_node_keel_port() { return kc_current()->keel_port; }
int32 kc_node_pg_port() { return kc_current()->pg_port; }
int32 kc_node_mode() { return kc_current()->mode; }

void kc_set_primary_conninfo(const char *text) {
    set_managed_text(area().primary_conninfo, text, "primary_conninfo");
}

void kc_set_sync_standby_names(const char *text) {
    set_managed_text(area().sync_standby_names, text, "synchronous_standby_names");
}

// The configuration must begin with its own total size as an int32, which is read first to know
// how much to copy. A size of zero or less copies nothing and leaves the area zeroed.
void kc_set_sync_rep_config(const void *config) {
    int32 size = 0;
    memcpy(&size, config, sizeof size);
    // A configuration larger than the area is cut; its size field still says
    // how much the host produced.
    size_t n = size > 0 ? Min(static_cast<size_t>(size), static_cast<size_t>(kKeelTextSize)) : 0;
    keel_seq_begin(&area().seq);
    // Cleared first, so that a shorter configuration is not followed by the tail of a longer one
    // before it.
    memset(area().sync_rep_config, 0, kKeelTextSize);
    memcpy(area().sync_rep_config, config, n);
    keel_seq_end(&area().seq);
    keel_config_save();
}

// The result is a static buffer that the next call overwrites, so a caller that keeps the text
// must copy it.
const char *kc_get_primary_conninfo() {
    static char local[kKeelTextSize];
    elog(DEBUG2, "[Keel] %s() called", "kc_get_primary_conninfo");
    return read_text(area().primary_conninfo, local);
}

const char *kc_get_primary_slot_name() { return area().primary_slot_name; }

const char *kc_get_sync_standby_names() {
    static char local[kKeelTextSize];
    elog(DEBUG2, "[Keel] %s() called", "kc_get_sync_standby_names");
    return read_text(area().sync_standby_names, local);
}

// Returns a static buffer of kKeelTextSize bytes, overwritten by the next call. The size field at
// its start may be larger than that when the configuration was cut, so a reader must not go past
// the buffer on its word.
const void *kc_get_sync_rep_config() {
    static char local[kKeelTextSize];
    elog(DEBUG2, "[Keel] %s() called", "kc_get_sync_rep_config");
    keel_seq_read(&area().seq, local, area().sync_rep_config, kKeelTextSize);
    return local;
}

namespace {

// The copy takes a count and its entries together so the two agree.
template <typename T>
int read_entries(T (KcSharedConfig::*entries)[kKeelMaxNodes], int32 KcSharedConfig::*count, T *out,
                 int capacity) {
    // Works for both tables through member pointers: the whole area is copied once, then the
    // chosen count and entries are taken from the copy. The count is cut to the caller's room, so
    // 5 entries with a capacity of 3 give the first 3 and return 3.
    auto *copy = static_cast<KcSharedConfig *>(palloc(sizeof(KcSharedConfig)));
    keel_seq_read(&area().seq, copy, &area(), sizeof(KcSharedConfig));
    int n = Min(copy->*count, capacity);
    memcpy(out, copy->*entries, sizeof(T) * static_cast<size_t>(n));
    pfree(copy);
    return n;
}

}  // namespace

int kc_nodes_read(KcNodeViewEntry *out, int capacity) {
    return read_entries(&KcSharedConfig::nodes, &KcSharedConfig::count, out, capacity);
}

// These are the addresses of the node list as last published, which exist without any status from
// kc_nodes_update.
int kc_addresses_read(KcNodeAddress *out, int capacity) {
    return read_entries(&KcSharedConfig::addresses, &KcSharedConfig::address_count, out, capacity);
}

}  // namespace keel
