// Audit rules: group codes, normalisation, weights and the ordered table.
#include "rule.hpp"

#include <cstring>

namespace crvaudit {

namespace {

// Turns event names into group codes, lower-cases names, weighs rules and keeps them in a table.
// Rules sit in the array in the order they were added, while the order_slot values form a separate
// permutation that gives the matching order, so insert and remove must keep both in step. insert
// sorts by rule.weight, so conf_rule_weight has to run on the rule first.
struct GroupName {
    const char *name;
    int32_t code;
};

constexpr GroupName kGroups[] = {
    {"ALL", kAll},
    {"ALL_ROLE", kAllRole},
    {"ALL_DDL", kAllDdl},
    {"ALL_PROC", kAllProc},
    {"ALL_MOD", kAllMod},
    {"ALL_DML", kAllDml},
    {"ALL_DDL_NONTEMP", kAllDdlNonTemp},
    {"ALL_DML_NONTEMP", kAllDmlNonTemp},
};

// Bytes outside A to Z pass unchanged whatever the locale, so multibyte UTF-8 names stay intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

}  // namespace

int32_t event_group_code(std::string_view text) {
    if (text.empty())
        return kAll;
    for (const auto &g : kGroups)
        if (equals_nocase(text, g.name))
            return g.code;
    return kSpecific;
}

const char *event_group_name(int32_t code) {
    for (const auto &g : kGroups)
        if (g.code == code)
            return g.name;
    return "SPECIFIC";
}

bool str_make_lower(char (&dst)[64], std::string_view src) {
    bool fits = src.size() <= size_t(kNameMax);
    // The cap of 63 leaves index 63 free for the terminator.
    size_t n = fits ? src.size() : size_t(kNameMax);
    for (size_t i = 0; i < n; i++)
        dst[i] = ascii_lower(src[i]);
    dst[n] = '\0';
    return fits;
}

// The comparison is case-sensitive, so the name must be lower-cased first.
void conf_alias_event(char (&event_name)[64]) {
    if (std::strcmp(event_name, "connect") == 0)
        std::strcpy(event_name, "authenticate");
}

// The event group adds weight only while the database is empty. A kAll rule with every key field
// empty weighs 16 + 10 + 12 + 9 + 15 = 62; the same rule bound to a database weighs 36.
uint8_t conf_rule_weight(const AuditRule &rule) {
    int weight = 0;
    if (rule.database[0] == '\0') {
        weight += 16;
        switch (rule.code) {
        case kAll: weight += 10; break;
        case kAllRole: weight += 1; break;
        case kAllDdl: weight += 5; break;
        case kAllProc: weight += 3; break;
        case kAllMod: weight += 7; break;
        case kAllDml: weight += 8; break;
        case kAllDdlNonTemp: weight += 5; break;
        case kAllDmlNonTemp: weight += 8; break;
        default: break;
        }
    }
    if (rule.object_type[0] == '\0')
        weight += 12;
    if (rule.object_name[0] == '\0')
        weight += 9;
    if (rule.role[0] == '\0')
        weight += 15;
    return uint8_t(weight);
}

bool rules_identical(const AuditRule &a, const AuditRule &b) {
    if (a.code != b.code || std::strcmp(a.database, b.database) != 0 ||
        std::strcmp(a.object_type, b.object_type) != 0 ||
        std::strcmp(a.object_name, b.object_name) != 0 || std::strcmp(a.role, b.role) != 0)
        return false;
    // Rules of one group are identical even if their event texts differ: "" and "all" both give
    // kAll.
    return a.code != kSpecific || std::strcmp(a.event_name, b.event_name) == 0;
}

int RuleTable::find(const AuditRule &rule) const {
    for (uint32_t i = 0; i < header_->count; i++)
        if (rules_identical(at(i), rule))
            return int(i);
    return -1;
}

void RuleTable::insert(const AuditRule &rule) {
    AuditRuleEntry *e = entries();
    uint32_t index = header_->count;
    // With weights 62, 36, 36 in order, a new 40 moves both 36s up and lands at position 1.
    uint32_t pos = index;
    // Shift lighter rules up one place; equal weights keep their order, so a
    // new rule goes after every rule that weighs as much or more.
    while (pos > 0 && e[e[pos - 1].order_slot].rule.weight < rule.weight) {
        e[pos].order_slot = e[pos - 1].order_slot;
        pos--;
    }
    e[pos].order_slot = index;
    // Copies the rule alone, because this entry's order_slot belongs to the order array and is
    // already set.
    std::memcpy(&e[index].rule, &rule, sizeof(AuditRule));
    header_->count = index + 1;
}

// `index` is an array index, not a matching position, and must be below count.
void RuleTable::remove(uint32_t index) {
    AuditRuleEntry *e = entries();
    uint32_t old_count = header_->count;
    uint32_t new_count = old_count - 1;
    header_->count = new_count;
    // Drop `index` from the order and renumber the rules that move down.
    uint32_t out = 0;
    for (uint32_t k = 0; k < old_count; k++) {
        uint32_t v = e[k].order_slot;
        if (v == index)
            continue;
        // `out` never runs ahead of k, so each slot is read before it is overwritten. Removing
        // index 0 from the order 2, 0, 1 leaves 1, 0.
        e[out++].order_slot = v > index ? v - 1 : v;
    }
    for (uint32_t i = index; i + 1 < old_count; i++)
        std::memcpy(&e[i].rule, &e[i + 1].rule, sizeof(AuditRule));
}

}  // namespace crvaudit
