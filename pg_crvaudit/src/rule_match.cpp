// Matching an audit event against the rule table, most general rule first.
#include "rule_match.hpp"

#include <cstring>

namespace crvaudit {

namespace {

// Decides whether an event is covered by the rule table. conf_match_rules walks the rules in
// matching order, and rule_matches tests database, event, object and then role, giving up at the
// first mismatch. The role callback therefore runs only for rules that passed the other tests.
bool eq(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

bool object_fields_match(const AuditRule &rule, const MatchKeys &keys) {
    if (rule.object_type[0] != '\0' && !eq(rule.object_type, keys.object_type))
        return false;
    if (rule.object_name[0] != '\0' && !eq(rule.object_name, keys.object_name))
        return false;
    return true;
}

}  // namespace

bool rule_matches(const AuditRule &rule, const MatchKeys &keys, RoleMemberFn member,
                  void *member_arg) {
    if (rule.database[0] != '\0' && !eq(rule.database, keys.database))
        return false;

    // kSpecific is 0 and shares no bit with `groups`, so such a rule depends on its event name.
    // Code 4 matches groups 36, since 36 & 4 is 4.
    bool event_ok = rule.code == kAll || (rule.code & keys.groups) != 0 ||
                    (rule.event_name[0] != '\0' && eq(rule.event_name, keys.event_type));
    if (!event_ok)
        return false;

    // A rule bound to a database may name a whole schema of it.
    if (rule.database[0] != '\0' && keys.schema[0] != '\0' && rule.object_name[0] != '\0' &&
        eq(rule.object_type, "schema") && eq(rule.object_name, keys.schema)) {
        // the object test passes
    } else if (!object_fields_match(rule, keys)) {
        return false;
    }

    if (rule.role[0] != '\0') {
        int m = member ? member(rule.role, member_arg) : -1;
        // An answer of 0 is final; names are compared only when membership is undecided or there
        // is no callback.
        if (m >= 0)
            return m == 1;
        return eq(rule.role, keys.user_name) || eq(rule.role, keys.session_user_name);
    }
    return true;
}

bool conf_match_rules(const RuleTable &table, const MatchKeys &keys, RoleMemberFn member,
                      void *member_arg) {
    // An empty table matches nothing.
    for (uint32_t k = 0; k < table.count(); k++)
        if (rule_matches(table.in_order(k), keys, member, member_arg))
            return true;
    return false;
}

}  // namespace crvaudit
