// Loading and saving keel.state.  A missing, unreadable, corrupted or
// incomplete file never stops the node: the initial state replaces it.
#include "host/pg.hpp"

// Keeps one in-memory copy of the node's persistent state, ks_state, and moves it to and from a
// checksummed block of "name=value" lines. ks_load fills the copy at start: it reads the block,
// checks its CRC and parses the lines by position, and when that fails create_initial_state builds
// a fresh state and writes it out. The getters and setters touch memory only, so a caller whose
// change must survive a restart follows its setters with ks_save; ks_record_vote saves by itself.
CRV_PG_BEGIN
#include "storage/fd.h"
CRV_PG_END

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "core/block.hpp"
#include "config/state_blocks.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "config/keel_state.hpp"

namespace keel {

namespace {

// Until ks_load has run, both ids and the vote term hold -1 and the term is 0.
KsState ks_state = {-1, 0, -1, 0, {}, -1};

// Reads the items by position.  false when a required item is missing.
bool parse_state(char *text, KsState *st) {
    // Optional items whose line is missing or unreadable keep the zero set here; strtok_r then
    // cuts the caller's text in place.
    memset(st, 0, sizeof *st);
    char *save = nullptr;
    char *line = strtok_r(text, "\n", &save);
    // Hands out the current line and reads one ahead, so that `line` is the first line not yet
    // consumed.
    auto next = [&]() {
        char *cur = line;
        if (line != nullptr)
            line = strtok_r(nullptr, "\n", &save);
        return cur;
    };
    // Each call uses up one line whether or not it matches. If the term line were missing,
    // "leader_id=3" would be consumed as the term and fail, and the items after it would be off by
    // one line too.
    auto item = [&](const char *name, const char *fmt, void *dst) {
        char *l = next();
        if (l != nullptr && sscanf(l, fmt, dst) == 1)
            return true;
        KEEL_CAT(NodeControllerDebug, "can't read item %s from %s file", name, kKeelStatePath);
        return false;
    };
    bool complete = item("node_id", "node_id=%d", &st->node_id);
    // The call stands before "&& complete" so that it runs, and consumes its line, even after an
    // earlier item failed.
    complete = item("term", "term=%d", &st->term) && complete;
    complete = item("leader_id", "leader_id=%d", &st->leader_id) && complete;
    complete = item("rewind_state", "rewind_state=%d", &st->rewind_state) && complete;
    // From here on the results are dropped: a missing node error leaves zeros but does not make
    // the file incomplete.
    item("node_error", "node_error=%d", &st->node_error.kind);
    item("next_tli", "next_tli=%u", &st->node_error.next_tli);
    item("next_tle_begin", "next_tle_begin=%" SCNu64, &st->node_error.next_begin);
    item("next_tle_end", "next_tle_end=%" SCNu64, &st->node_error.next_end);
    // ks_save writes this one as a signed number; %u accepts a minus sign and wraps it back, so
    // 4294967295 is stored as -1 and read as 4294967295.
    item("cur_tli", "cur_tli=%u", &st->node_error.cur_tli);
    item("cur_tle_begin", "cur_tle_begin=%" SCNu64, &st->node_error.cur_begin);
    item("cur_tle_end", "cur_tle_end=%" SCNu64, &st->node_error.cur_end);
    // Files written before votes were kept have no vote_term line.
    st->vote_term = -1;
    if (line != nullptr && sscanf(line, "vote_term=%d", &st->vote_term) != 1)
        st->vote_term = -1;
    return complete;
}

// Reads and checks the file; false (after a LOG line) when it must be
// replaced by the initial state.
bool read_state(int fd, KsState *st) {
    // The extra byte leaves room for a terminator even when the text fills the whole block.
    char *block = static_cast<char *>(palloc0(kKeelBlockSize + 1));
    // A short read is not refused here: the bytes that did not arrive stay zero and the block
    // check judges the result.
    ssize_t n = read(fd, block, kKeelBlockSize);
    // Closing the file may overwrite errno, and the message for a failed read needs the value
    // read() left.
    int read_errno = errno;
    if (CloseTransientFile(fd) != 0)
        KEEL_MSG(ERROR, "could not close \"%s\" file: %m", kKeelStatePath);
    if (n < 0) {
        errno = read_errno;
        KEEL_MSG(LOG, "could not read \"%s\" file: %m", kKeelStatePath);
        return false;
    }
    size_t text_len = 0;
    uint32 computed = 0, stored = 0;
    switch (keel_block_check(block, kKeelBlockSize, &text_len, &computed, &stored)) {
    case KeelCrcCheck::kNoCrcLine:
        KEEL_MSG(LOG, "could not find line with crc in keel state file \"%s\"", kKeelStatePath);
        return false;
    case KeelCrcCheck::kMismatch:
        KEEL_MSG(LOG,
                 "real crc (%u) does not equal to expected (%u), file state \"%s\" is corrupted",
                 computed, stored, kKeelStatePath);
        return false;
    case KeelCrcCheck::kOk: break;
    }
    // Ends the text at the length the check returned, so the parser's strtok_r stops there.
    block[text_len] = '\0';
    bool complete = parse_state(block, st);
    pfree(block);
    return complete;
}

}  // namespace

void log_keel_node_state(int32 term, int32 leader_id) {
    KEEL_MSG(LOG, "keel state: term %d", term);
    KEEL_MSG(LOG, "keel state: leader_id %d", leader_id);
}

void create_initial_state() {
    KsState st;
    memset(&st, 0, sizeof st);
    st.node_id = keel_id;
    st.term = 0;
    st.leader_id = -1;
    st.vote_term = -1;
    ks_state = st;
    struct stat sb;
    if (stat(kInitSignal, &sb) == 0) {
        ks_state.leader_id = keel_id;
        KEEL_MSG(LOG, "init signal file was found, claiming as leader");
        // Removing the signal makes the claim a single one; a failed removal only warns and the
        // start goes on.
        durable_unlink(kInitSignal, WARNING);
    }
    KEEL_MSG(LOG, "initial keel node state: term %d", ks_state.term);
    log_keel_node_state(ks_state.term, ks_state.leader_id);
    ks_save();
}

void ks_load() {
    KEEL_MSG(LOG, "load Keel state: \"%s\"", kKeelStatePath);
    int fd = OpenTransientFile(kKeelStatePath, O_RDONLY | PG_BINARY);
    // ENOENT alone leads to the initial state here; a file that exists but cannot be opened raises
    // ERROR and is left as it is.
    if (fd < 0 && errno == ENOENT) {
        KEEL_MSG(LOG, "file \"%s\" not found, creating initial config", kKeelStatePath);
        create_initial_state();
        return;
    }
    if (fd < 0) {
        const char *reason = strerror(errno);
        KEEL_MSG(ERROR, "could not read \"%s\" file: %s", kKeelStatePath, reason);
    }
    // Parsed into a local copy, so a file that turns out incomplete never half-fills ks_state.
    KsState st;
    if (!read_state(fd, &st)) {
        create_initial_state();
        return;
    }
    log_keel_node_state(st.term, st.leader_id);
    ks_state = st;
    // The configured id wins over the stored one; the term, leader and vote of the file are kept.
    if (ks_state.node_id != keel_id) {
        ks_state.node_id = keel_id;
        ks_save();
    }
}

// The order of these lines is the file format, because parse_state reads by position: a new item
// belongs at the end, read as optional like vote_term. The && chain stops at the first append that
// does not fit, and nothing is written to disk in that case.
void ks_save() {
    KEEL_MSG(INFO, "save Keel state");
    auto *w = static_cast<KeelBlockWriter *>(palloc(sizeof(KeelBlockWriter)));
    w->reset();
    const KsNodeError &e = ks_state.node_error;
    bool ok = w->append("node_id=%d\n", ks_state.node_id) &&
              w->append("term=%d\n", ks_state.term) &&
              w->append("leader_id=%d\n", ks_state.leader_id) &&
              w->append("rewind_state=%d\n", ks_state.rewind_state) &&
              w->append("node_error=%d\n", e.kind) && w->append("next_tli=%u\n", e.next_tli) &&
              w->append("next_tle_begin=%" PRIu64 "\n", e.next_begin) &&
              w->append("next_tle_end=%" PRIu64 "\n", e.next_end) &&
              w->append("cur_tli=%d\n", static_cast<int32>(e.cur_tli)) &&
              w->append("cur_tle_begin=%" PRIu64 "\n", e.cur_begin) &&
              w->append("cur_tle_end=%" PRIu64 "\n", e.cur_end) &&
              w->append("vote_term=%d\n", ks_state.vote_term) && w->finish();
    if (!ok)
        KEEL_MSG(
            ERROR,
            "can't write item to keel state file \"%s\": \t\t\tfile size is exhausted (max is %db)",
            kKeelStatePath, static_cast<int>(kKeelBlockSize));
    keel_write_block(kKeelStatePath, w->block, kKeelBlockSize);
    pfree(w);
}

int32 ks_get_term() { return ks_state.term; }
int32 ks_get_leader_id() { return ks_state.leader_id; }
int32 ks_get_rewind_state() { return ks_state.rewind_state; }
// Points into ks_state itself, so a write through it changes the live state without saving it.
KsNodeError *ks_get_node_error() { return &ks_state.node_error; }
int32 ks_get_vote_term() { return ks_state.vote_term; }

void ks_record_vote(int32 term) {
    // A term equal to or below the recorded one costs no disk write: with 5 stored, 5 returns at
    // once and 6 is saved.
    if (term <= ks_state.vote_term)
        return;
    ks_state.vote_term = term;
    ks_save();
}

// Like the two setters below, reports whether the value differed, which lets a caller skip a
// needless ks_save.
bool ks_set_term(int32 value) {
    bool changed = ks_state.term != value;
    ks_state.term = value;
    return changed;
}

bool ks_set_leader_id(int32 value) {
    bool changed = ks_state.leader_id != value;
    ks_state.leader_id = value;
    return changed;
}

bool ks_set_rewind_state(int32 value) {
    bool changed = ks_state.rewind_state != value;
    ks_state.rewind_state = value;
    return changed;
}

void ks_set_node_error(const KsNodeError &error) { ks_state.node_error = error; }

}  // namespace keel
