// The heartbeats a node sent lately, by number: a leader counts a follower
// as heard only by an answer to one of its own heartbeats, sent in its
// current term, and dates that answer by when the heartbeat left.  A
// follower's message sent before it saw that heartbeat (held by a cut
// network and released later, or replayed from an old connection) answers
// nothing newer, so it never counts as hearing the follower now.
#pragma once

#include <array>
#include <cstdint>

namespace keel {

class NcSentHeartbeats {
public:
    static constexpr int64_t kUnknown = -1;

    void record(int32_t number, int32_t term, int64_t sent_at) {
        Entry &e = entries_[static_cast<uint32_t>(number) % kKept];
        e = {number, term, sent_at, true};
    }

    // A leader that raises its own term (a cluster change) leads on: what
    // it sent in the old term counts as sent in the new one.
    void carry_over(int32_t from_term, int32_t to_term) {
        for (Entry &e : entries_)
            if (e.used && e.term == from_term)
                e.term = to_term;
    }

    // When heartbeat `number` left in `term`; kUnknown when this node sent
    // no such heartbeat in that term, or sent it too long ago to remember.
    int64_t sent_at(int32_t number, int32_t term) const {
        const Entry &e = entries_[static_cast<uint32_t>(number) % kKept];
        return e.used && e.number == number && e.term == term ? e.sent_at : kUnknown;
    }

private:
    // At the shortest period (500 ms) this covers half an hour, longer than
    // the longest loss time the settings allow (ten minutes), with room for
    // the heartbeats sent out of turn.
    static constexpr uint32_t kKept = 4096;
    struct Entry {
        int32_t number;
        int32_t term;
        int64_t sent_at;
        bool used;
    };
    std::array<Entry, kKept> entries_{};
};

}  // namespace keel
