// Audit rules: the fixed-size rule record kept in shared memory, the event
// group codes, and the ordered rule table that all backends read.
//
// Nothing here calls the server, so the table logic is unit-tested on a
// plain memory block; the server side (rule_table.cpp) adds the lock and the
// shared segment around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace crvaudit {

// Longest name a rule field holds (the 64-byte fields keep a terminator).
inline constexpr int kNameMax = 63;
inline constexpr int kCommentMax = 2047;

// Event group bits; code 0 means "one specific event", named in the rule.
enum EventGroup : int32_t {
    kSpecific = 0,
    kAll = 1,
    kAllRole = 2,
    kAllDdl = 4,
    kAllProc = 8,
    kAllMod = 16,
    kAllDml = 32,
    kAllDdlNonTemp = 64,
    kAllDmlNonTemp = 128,
};

// One rule exactly as it lies in the shared segment (2376 bytes).
struct AuditRule {
    char database[64];     // lower case; empty = any database
    int32_t code;          // EventGroup bit, or kSpecific
    char object_type[64];  // lower case; empty = any object type
    char event_name[64];   // lower case; used when code is kSpecific
    char object_name[64];  // lower case; empty = any object
    char role[64];         // lower case; empty = any role
    uint8_t weight;        // matching priority, fixed when the rule is added
    char comment[2048];    // verbatim, never used in matching
};
static_assert(sizeof(AuditRule) == 2376);
static_assert(offsetof(AuditRule, event_name) == 132);

// An entry carries one slot of the order array beside its rule: the slot of
// entry k holds the index of the k-th rule in matching order.  Rules are
// copied and moved without their slot.
struct AuditRuleEntry {
    AuditRule rule;
    uint32_t order_slot;
};
static_assert(sizeof(AuditRuleEntry) == 2380);

// Segment header; the server fills `lock` with its LWLock.  Which lock
// protects what is documented where the server owns the segment.
struct AuditRuleTableHeader {
    int32_t capacity;
    uint32_t count;
    uint8_t loaded;
    void *lock;
};
static_assert(sizeof(AuditRuleTableHeader) == 24);

inline constexpr size_t rule_table_size(int32_t capacity) {
    return sizeof(AuditRuleTableHeader) + size_t(capacity) * sizeof(AuditRuleEntry);
}

// "" and "ALL" give kAll, a group name its bit, anything else kSpecific;
// compared without regard to case.
int32_t event_group_code(std::string_view text);
// "SPECIFIC" for any value that is not a group code.
const char *event_group_name(int32_t code);

// Copies at most kNameMax characters of `src`, lower-cased byte by byte,
// into a 64-byte field.  Returns false (and copies nothing past the limit)
// when `src` is longer; the caller decides whether that is an error.
bool str_make_lower(char (&dst)[64], std::string_view src);

// "connect" is the old name of "authenticate".
void conf_alias_event(char (&event_name)[64]);

// 0..62; more general rules weigh more and are tried first.
uint8_t conf_rule_weight(const AuditRule &rule);

// Identical: same key fields byte for byte (event name only for code 0);
// the comment does not count.
bool rules_identical(const AuditRule &a, const AuditRule &b);

// The rule table over a header and the entries that follow it.  Callers
// hold the rule lock in the mode each method needs.
class RuleTable {
public:
    explicit RuleTable(AuditRuleTableHeader *header) : header_(header) {}

    uint32_t count() const { return header_->count; }
    bool full() const { return header_->count >= uint32_t(header_->capacity); }
    const AuditRule &at(uint32_t index) const { return entries()[index].rule; }
    // The k-th rule in matching order.
    const AuditRule &in_order(uint32_t k) const { return at(entries()[k].order_slot); }

    // First index of a rule identical to `rule`, or -1.
    int find(const AuditRule &rule) const;
    // Appends `rule` (the caller checked full()), placing it in matching
    // order after every rule of equal or higher weight.  Uses rule.weight.
    void insert(const AuditRule &rule);
    void remove(uint32_t index);
    void clear() { header_->count = 0; }

private:
    AuditRuleEntry *entries() const {
        return reinterpret_cast<AuditRuleEntry *>(reinterpret_cast<char *>(header_) +
                                                  sizeof(AuditRuleTableHeader));
    }
    AuditRuleTableHeader *header_;
};

}  // namespace crvaudit
