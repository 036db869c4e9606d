// Timeline histories of a follower and its source, compared before streaming.
#include "core/history.hpp"

namespace keel {

namespace {

// Histories are walked side by side from the own newest timeline and the
// source's entry for that same timeline.  The entry is searched for rather
// than counted from the timeline numbers: a history may skip numbers.
NcHistoryCheck compare_histories(const KcpTimelineEntry *own, int nown, uint64_t own_lsn,
                                 const KcpTimelineEntry *source, int nsource,
                                 NcHistoryCheck check) {
    int d = 0;
    while (d < nsource && source[d].tli != own[0].tli)
        d++;
    if (d == nsource) {
        check.verdict = NcHistoryVerdict::kNoCommonTli;
        return check;
    }
    if (d > 0 && source[d].end < own_lsn) {
        check.verdict = NcHistoryVerdict::kPastForkPoint;
        check.diverged_tli = source[d].tli;
        check.source_lsn = source[d].end;
        return check;
    }
    for (int i = 0, j = d; i < nown && j < nsource; i++, j++) {
        // The own newest entry is open (end 0): the source may have ended it.
        if (own[i].tli != source[j].tli || own[i].begin != source[j].begin ||
            (own[i].end != 0 && own[i].end != source[j].end)) {
            check.verdict = NcHistoryVerdict::kEntriesDiffer;
            check.own_index = i;
            check.source_index = j;
            return check;
        }
    }
    return check;
}

}  // namespace

NcHistoryCheck nc_can_start_replication(const KcpTimelineEntry *own, int nown, uint64_t own_lsn,
                                        uint32_t own_position_tli, const KcpTimelineEntry *source,
                                        int nsource, uint64_t source_lsn) {
    NcHistoryCheck check{NcHistoryVerdict::kStream, 0, 0, 0, 0, -1, -1};
    if (nown <= 0 || nsource <= 0) {
        check.verdict = NcHistoryVerdict::kEmpty;
        return check;
    }
    check.own_tli = own[0].tli;
    check.source_tli = source[0].tli;
    for (int i = 1; i < nown; i++) {
        if (own[i].tli == own_position_tli && own[i].end < own_lsn) {
            check.verdict = NcHistoryVerdict::kPastForkPoint;
            check.diverged_tli = own_position_tli;
            check.source_lsn = own[i].end;
            return check;
        }
    }
    if (source[0].tli < own[0].tli) {
        check.verdict = NcHistoryVerdict::kSourceOlder;
        return check;
    }
    if (source[0].tli == own[0].tli && own_lsn > source_lsn) {
        check.verdict = NcHistoryVerdict::kAheadOnSameTli;
        check.diverged_tli = own[0].tli;
        check.source_lsn = source_lsn;
        return check;
    }
    return compare_histories(own, nown, own_lsn, source, nsource, check);
}

int nc_history_entries_for(const KcpTimelineEntry *history, int n, uint64_t lsn) {
    // The timeline holding lsn: the first entry (newest first) that began at
    // or before it; the oldest entry begins at 0.
    for (int i = 0; i < n; i++) {
        if (history[i].begin <= lsn)
            return i + 2 < n ? i + 2 : n;
    }
    return n;
}

}  // namespace keel
