// The hand-over protocol of a request slot between SQL callers and the keel
// worker, apart from the lock and latches that drive it in the server.  Every
// function here runs with the slot's lock held.
//
// Each request gets a ticket when it is claimed; the worker serves a ticket
// and its answer is taken only while that ticket is still the slot's pending
// one.  So a caller that gave up (withdrew) while the worker served it cannot
// hand its answer to the next caller, who would otherwise see "answered"
// without having been served.
#pragma once

#include <cstdint>

namespace keel {

struct KeelSlotTicket {
    // Plain data: it lives in shared memory, which is zeroed, then init().
    uint64_t issued;    // ticket of the newest claim
    uint64_t answered;  // ticket the last accepted answer belongs to
    int32_t requester;  // -1: the slot is free
    bool pending;
    bool result;

    void init() {
        issued = answered = 0;
        requester = -1;
        pending = result = false;
    }

    // Caller: 0 when another caller holds the slot, else the new ticket.
    uint64_t claim(int32_t who) {
        if (requester != -1)
            return 0;
        requester = who;
        result = false;
        pending = true;
        return ++issued;
    }

    // Worker: the ticket it is about to serve (0 when nothing is pending).
    uint64_t take() const { return pending ? issued : 0; }

    // Worker: the answer for ticket; false (answer dropped) when that request
    // was withdrawn in the meantime.
    bool answer(uint64_t ticket, bool value) {
        if (!pending || ticket != issued)
            return false;
        result = value;
        answered = ticket;
        pending = false;
        return true;
    }

    // Caller: whether its ticket has been answered.
    bool is_answered(uint64_t ticket) const { return answered == ticket; }

    // Caller: gives the slot back (after its answer, or giving up).
    void release(int32_t who, uint64_t ticket) {
        if (requester != who || ticket != issued)
            return;
        pending = false;
        requester = -1;
    }
};

}  // namespace keel
