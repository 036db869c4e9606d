// HBA rule matching for the pooler's clients.  The server's own matcher
// reads rules the pooler worker cannot use (they were freed with the
// postmaster's memory when the worker started), so the pooler walks the
// rules it read itself, with the server's checks in the server's order.
#include "host/pg.hpp"

// Picks the authentication method for a client by walking the list from wd_hba_rules in order. A
// rule applies when connection type, address, database and role all fit, and the first such rule
// decides. The small matchers below each answer one of these questions, sharing the role's Oid
// that wd_hba_method_for looks up once. The code looks up roles, allocates and logs through the
// server, so it belongs on the host thread's own stack, where wd_host_call runs things.
CRV_PG_BEGIN
#include "catalog/pg_authid.h"
#include "libpq/hba.h"
#include "libpq/ifaddr.h"
#include "mb/pg_wchar.h"
#include "regex/regex.h"
#include "utils/acl.h"
#include "utils/builtins.h"
CRV_PG_END

#include <string.h>

#include "extension/wd_hba_match.hpp"
#include "extension/wd_host_glue.hpp"

namespace {

// Quoting takes a word's special meaning away: all fits everything, but "all" in quotes is just a
// name and goes on to the text comparison.
bool internal__keyword(const AuthToken *token, const char *keyword) {
    return !token->quoted && strcmp(token->string, keyword) == 0;
}

// A token "/regex" matches by the regular expression the rule parser
// compiled; any other by exact text.
bool internal__token_matches(const AuthToken *token, const char *name) {
    if (token->regex) {
        size_t length = strlen(name);
        // The regex engine works on wide characters. A name of n bytes gives at most n of them,
        // and the extra place is for the terminator.
        pg_wchar *wide = static_cast<pg_wchar *>(palloc((length + 1) * sizeof(pg_wchar)));
        int wide_length = pg_mb2wchar_with_len(name, wide, (int)length);
        int result = pg_regexec(token->regex, wide, wide_length, 0, NULL, 0, NULL, 0);
        pfree(wide);
        // Any other result, an execution error included, counts as no match.
        return result == REG_OKAY;
    }
    return strcmp(token->string, name) == 0;
}

// Membership may be indirect. The nosuper variant keeps superusers from counting as members of
// every role, so a superuser fits +staff only when really granted staff. An unknown user or role
// gives false, not an error.
bool internal__is_member(Oid user, const char *role) {
    if (!OidIsValid(user))
        return false;
    Oid role_id = get_role_oid(role, true);
    return OidIsValid(role_id) && is_member_of_role_nosuper(user, role_id);
}

bool internal__database_matches(const char *database, const char *user, Oid user_id, List *tokens) {
    ListCell *cell;
    foreach (cell, tokens) {
        const AuthToken *token = static_cast<const AuthToken *>(lfirst(cell));
        if (internal__keyword(token, "all"))
            return true;
        // A keyword that does not fit moves on to the next token; it is not tried as a database
        // name as well.
        if (internal__keyword(token, "sameuser")) {
            if (strcmp(database, user) == 0)
                return true;
        } else if (internal__keyword(token, "samegroup") || internal__keyword(token, "samerole")) {
            // The database's name is used as the role name: for database sales, the user must be a
            // member of role sales.
            if (internal__is_member(user_id, database))
                return true;
        } else if (internal__keyword(token, "replication")) {
            continue;  // pooler clients are never replication connections
        } else if (internal__token_matches(token, database)) {
            return true;
        }
    }
    return false;
}

bool internal__role_matches(const char *user, Oid user_id, List *tokens) {
    ListCell *cell;
    foreach (cell, tokens) {
        const AuthToken *token = static_cast<const AuthToken *>(lfirst(cell));
        // Skips the plus sign, so +staff asks for membership of staff. A quoted "+staff" is
        // compared as a plain name instead.
        if (!token->quoted && token->string[0] == '+') {
            if (internal__is_member(user_id, token->string + 1))
                return true;
        } else if (internal__keyword(token, "all") || internal__token_matches(token, user)) {
            return true;
        }
    }
    return false;
}

bool internal__ip_matches(const struct sockaddr_storage *address, const struct sockaddr *rule,
                          const struct sockaddr *mask) {
    return address->ss_family == rule->sa_family &&
           pg_range_sockaddr(address, reinterpret_cast<const struct sockaddr_storage *>(rule),
                             reinterpret_cast<const struct sockaddr_storage *>(mask));
}

struct internal__network_check {
    IPCompareMethod method;
    const struct sockaddr_storage *address;
    bool result;
};

void internal__network_callback(struct sockaddr *interface_address, struct sockaddr *netmask,
                                void *data) {
    auto *check = static_cast<internal__network_check *>(data);
    // The enumeration calls this for the remaining interfaces even after a match, and without this
    // return a later one would overwrite the result.
    if (check->result)
        return;
    if (check->method == ipCmpSameHost) {
        struct sockaddr_storage mask;
        pg_sockaddr_cidr_mask(&mask, NULL, interface_address->sa_family);
        check->result = internal__ip_matches(check->address, interface_address,
                                             reinterpret_cast<struct sockaddr *>(&mask));
    } else {
        check->result = internal__ip_matches(check->address, interface_address, netmask);
    }
}

bool internal__same_host_or_net(const struct sockaddr_storage *address, IPCompareMethod method) {
    internal__network_check check = {method, address, false};
    // If the interfaces cannot be listed, the rule is treated as not matching and the walk goes on
    // to the next one.
    if (pg_foreach_ifaddr(internal__network_callback, &check) < 0) {
        ereport(LOG, errmsg("error enumerating network interfaces: %m"));
        return false;
    }
    return check.result;
}

}  // namespace

int wd_hba_method_for(const char *user, const char *database,
                      const struct sockaddr_storage *address, bool tls) {
    // An unknown role gives an invalid Oid here, not an error. Rules for all or for the name's
    // text can still match; membership tests cannot.
    Oid user_id = get_role_oid(user, true);
    bool local = address->ss_family == AF_UNIX;
    ListCell *cell;
    foreach (cell, wd_hba_rules()) {
        const HbaLine *rule = static_cast<const HbaLine *>(lfirst(cell));
        bool names_host = false;
        if (rule->conntype == ctLocal) {
            if (!local)
                continue;
        } else {
            // As the server matches its own TCP clients: hostssl only with
            // TLS, hostnossl only without; the pooler offers no GSSAPI
            // encryption, so hostgssenc never matches and hostnogssenc does.
            if (local || rule->conntype == ctHostGSS)
                continue;
            if ((rule->conntype == ctHostSSL && !tls) || (rule->conntype == ctHostNoSSL && tls))
                continue;
            // Inside this switch, break accepts the address and continue drops the rule, moving on
            // to the next one.
            switch (rule->ip_cmp_method) {
            case ipCmpMask:
                if (rule->hostname) {
                    // Only noted for now: a rule with a host name matters only if its database and
                    // role fit too, so one written for another database refuses nobody.
                    names_host = true;
                    break;
                }
                if (!internal__ip_matches(address,
                                          reinterpret_cast<const struct sockaddr *>(&rule->addr),
                                          reinterpret_cast<const struct sockaddr *>(&rule->mask)))
                    continue;
                break;
            case ipCmpAll: break;
            case ipCmpSameHost:
            case ipCmpSameNet:
                if (!internal__same_host_or_net(address, rule->ip_cmp_method))
                    continue;
                break;
            }
        }
        if (!internal__database_matches(database, user, user_id, rule->databases))
            continue;
        if (!internal__role_matches(user, user_id, rule->roles))
            continue;
        if (names_host) {
            // A name would need DNS look-ups on the system thread, which
            // every client's host steps share: refuse the client instead.
            ereport(LOG, errmsg("wendrel: HBA rule at %s line %d names a host; the pooler cannot "
                                "check host names",
                                rule->sourcefile, rule->linenumber));
            // Ends the walk, because skipping the rule could let a later, looser one decide for
            // this client.
            return -1;
        }
        // A reject rule is returned like any other, so placed before a broader rule it wins.
        return rule->auth_method;
    }
    // Also the answer while no rules have been loaded, as the list is then empty.
    return uaImplicitReject;
}
