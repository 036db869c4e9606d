// Where each command of the transaction began writing in the undo ring.
// Records only grow in position, so the first record of command c bounds
// every record c and later commands make, and lies above every record of
// the commands before it: a reader at command c skips own versions at or
// above that mark, and a writer tells its command's versions by it.
#include "host/pg.hpp"

#include "ramtab.hpp"

CRV_PG_BEGIN
#include "utils/memutils.h"
CRV_PG_END

namespace ramtab {

namespace {

struct CommandMark {
    CommandId cid;
    uint64_t pos;
};

// In command id order; emptied when the outermost transaction ends.
CommandMark *marks = nullptr;
int nmarks = 0;
int capacity = 0;

// Each change of the writing command, in ring order: the records from one
// run's position up to the next's are that run's command's.  Commands
// interleave when a trigger of a statement writes between its rows.
CommandMark *runs = nullptr;
int nruns = 0;
int run_capacity = 0;

void append(CommandMark *&array, int &n, int &cap, CommandMark m) {
    if (n == cap) {
        cap = cap ? cap * 2 : 16;
        size_t size = sizeof(CommandMark) * size_t(cap);
        array = static_cast<CommandMark *>(array ? repalloc(array, size)
                                                 : MemoryContextAlloc(TopMemoryContext, size));
    }
    array[n++] = m;
}

// The mark of the first writing command at or after `cid`.
uint64_t mark_from(CommandId cid) {
    int lo = 0, hi = nmarks;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (marks[mid].cid < cid)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < nmarks ? marks[lo].pos : kNone64;
}

}  // namespace

uint64_t command_write_mark(CommandId cid) {
    uint64_t pos = engine_backend().undo->write_pos();
    if (nmarks == 0 || marks[nmarks - 1].cid < cid)
        append(marks, nmarks, capacity, CommandMark{cid, pos});
    if (nruns == 0 || runs[nruns - 1].cid != cid)
        append(runs, nruns, run_capacity, CommandMark{cid, pos});
    // A command that writes again after later ones wrote (a trigger's
    // statements between its rows) shares their mark.
    return mark_from(cid);
}

uint64_t command_read_mark(CommandId cid) { return mark_from(cid); }

CommandId command_of_record(uint64_t pos) {
    // The last run that began at or before pos: a run that wrote nothing
    // shares its position with the next, which is the one that wrote.
    int lo = 0, hi = nruns;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (runs[mid].pos <= pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo > 0 ? runs[lo - 1].cid : InvalidCommandId;
}

void command_marks_reset() {
    nmarks = 0;
    nruns = 0;
    Backend &b = engine_backend();
    b.readMark = b.writeMark = kNone64;
    b.readCommand = b.writeCommand = kNoCommand;
}

}  // namespace ramtab
