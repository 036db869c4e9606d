// Matching an audit event against the rule table.
//
// The event's texts arrive already lower-cased (the schema as given).  Role
// membership needs the catalog, so the caller supplies it as a callback;
// the scan itself makes no other call out.
#pragma once

#include <cstdint>

#include "rule.hpp"

namespace crvaudit {

struct MatchKeys {
    const char *event_type;         // lower case
    const char *object_type;        // lower case
    const char *object_name;        // lower case
    const char *database;           // lower case
    const char *user_name;          // lower case
    const char *session_user_name;  // lower case
    const char *schema;             // as given; empty when none
    int32_t groups;
};

// Answers whether the event's user or session user is a member of the
// named role: 1 yes, 0 no, -1 when membership cannot be decided (no user
// OID, no such role, no catalog access), in which case names are compared.
// A plain function pointer: the server's version may raise an error, and
// nothing here holds a resource across it.
using RoleMemberFn = int (*)(const char *role, void *arg);

bool rule_matches(const AuditRule &rule, const MatchKeys &keys, RoleMemberFn member,
                  void *member_arg);

// The first rule in matching order that matches, as a yes/no.
bool conf_match_rules(const RuleTable &table, const MatchKeys &keys, RoleMemberFn member,
                      void *member_arg);

}  // namespace crvaudit
