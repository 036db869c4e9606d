// Parsing of the stock messages behind keel's divergence and WAL-missing
// signals; the texts are PostgreSQL 17's own.
#include "host/keel_logmatch.hpp"

#include <cstdio>
#include <cstring>

namespace crv::host {

namespace {

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined. For example,
// lsn(1, 0x10) is 0x100000010.
uint64_t lsn(unsigned hi, unsigned lo) { return static_cast<uint64_t>(hi) << 32 | lo; }

}  // namespace

// Tries the patterns in order and returns at the first match. Fields a message does not supply
// stay zero, and false leaves all of `out` zeroed.
bool keel_match_log_message(const char *message, const char *detail, KeelLogMatch *out) {
    memset(out, 0, sizeof *out);
    if (message == nullptr)
        return false;
    unsigned a = 0, b = 0, hi = 0, lo = 0, hi2 = 0, lo2 = 0;
    // "new timeline 3 forked off current database system timeline 2 ... 0/5000000" gives tli_a 2,
    // tli_b 3 and lsn_a 0x5000000: the server's own timeline goes into tli_a.
    if (sscanf(message,
               "new timeline %u forked off current database system timeline %u before current "
               "recovery point %X/%X",
               &b, &a, &hi, &lo) == 4) {
        *out = {KeelLogEvent::kTimelineForked, a, b, lsn(hi, lo), 0};
        return true;
    }
    // %n after the last literal: sscanf stops comparing silently otherwise.
    int end = 0;
    if (sscanf(message, "requested timeline %u is not a child of this server's history%n", &b,
               &end) == 1 &&
        end > 0) {
        *out = {KeelLogEvent::kTimelineNotChild, 0, b, 0, 0};
        // The detail is optional: unless all five values parse, the event is still reported, with
        // tli_a and both positions zero.
        if (detail != nullptr &&
            sscanf(detail,
                   "Latest checkpoint is at %X/%X on timeline %u, but in the history of the "
                   "requested timeline, the server forked off from that timeline at %X/%X.",
                   &hi, &lo, &a, &hi2, &lo2) == 5) {
            out->tli_a = a;
            out->lsn_a = lsn(hi, lo);
            // The fork point goes into lsn_b and the checkpoint into lsn_a.
            out->lsn_b = lsn(hi2, lo2);
        }
        return true;
    }
    // The primary's timeline comes first in the text, so it is read into b and the recovery
    // timeline into a.
    if (sscanf(message, "highest timeline %u of the primary is behind recovery timeline %u", &b,
               &a) == 2) {
        *out = {KeelLogEvent::kPrimaryBehind, a, b, 0, 0};
        return true;
    }
    // The WAL receiver repeats the primary's error inside its own message.
    if (const char *p = strstr(message, "requested starting point ")) {
        end = 0;
        // %n is not counted in the result, so three conversions plus a positive `end` prove that
        // the closing words matched too.
        if (sscanf(p,
                   "requested starting point %X/%X on timeline %u is not in this server's "
                   "history%n",
                   &hi, &lo, &a, &end) == 3 &&
            end > 0) {
            *out = {KeelLogEvent::kStartPointNotInHistory, a, 0, lsn(hi, lo), 0};
            // The fork sentence is looked for in the same message; without it tli_b and lsn_b stay
            // zero and the event still counts.
            if (const char *f = strstr(p, "This server's history forked from timeline ")) {
                if (sscanf(f, "This server's history forked from timeline %u at %X/%X", &b, &hi2,
                           &lo2) == 3) {
                    out->tli_b = b;
                    out->lsn_b = lsn(hi2, lo2);
                }
            }
            return true;
        }
    }
    if (const char *p = strstr(message, "requested WAL segment ")) {
        // Both phrases must appear, in this order; the segment name between them is not parsed.
        if (strstr(p, " has already been removed") != nullptr) {
            out->event = KeelLogEvent::kWalMissing;
            return true;
        }
    }
    return false;
}

}  // namespace crv::host
