// The node-to-node authentication methods: a process-wide table in
// preference order (token, ssl, trust), enabled from the setting
// wendrel.p2p_auth_methods once at pooler start, and the choice of a method
// from the mask a client offers.
#pragma once

#include <stdint.h>

enum : uint32_t {
    WD_P2P_AUTH_NONE = 0,
    WD_P2P_AUTH_TRUST = 2,
    WD_P2P_AUTH_TOKEN = 4,
    WD_P2P_AUTH_SSL = 8,
};

// Results of wd_p2p_auth_methods_parse.
enum : int {
    WD_P2P_AUTH_PARSE_OK = 0,
    WD_P2P_AUTH_PARSE_UNKNOWN = 1,      // a name that is not in the table
    WD_P2P_AUTH_PARSE_UNAVAILABLE = 2,  // a named method cannot be used here
    WD_P2P_AUTH_PARSE_NO_TEXT = 3,
};

// Enables the methods of a comma-separated list; names are matched in full,
// case-sensitively, untrimmed.  An empty item ends the list.  Flags are only
// ever set.
int wd_p2p_auth_methods_parse(const char *text);
uint16_t wd_p2p_auth_methods_mask();
// The bit of the first enabled method (in table order) that is offered; 0
// when none.
uint32_t wd_p2p_auth_method_choose(uint16_t offered);
// The method's name, "" for an unknown bit.
const char *wd_p2p_auth_method_name(uint32_t method);
// Position i of the table: its bit when enabled, else 0; i from 0 to 2.
uint32_t wd_p2p_auth_method_enabled_at(int position);

// Clears every flag (unit tests only: the pooler parses once).
void wd_p2p_auth_methods_reset_for_tests();
