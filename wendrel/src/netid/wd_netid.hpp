// Network identities: a host's name split into short name and domain, and
// every IPv4 and IPv6 address it resolves to, each with its text and class.
// Each node of the cluster configuration carries one; the start-up steps
// resolve the pooler's listen address with it.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct wd_netid_ipv4 {
    uint32_t address;  // network byte order
    char *text;
    bool loopback;
    bool link_local;
    bool regular;
    bool multicast;
    bool broadcast;
};

struct wd_netid_ipv6 {
    uint8_t address[16];
    char *scope;  // decimal scope id, link-local addresses only
    char *text;
    bool unspecified;
    bool loopback;
    bool link_local;
    bool regular;
    bool anycast;
    bool multicast;
};

struct wd_netid {
    char *host_name;
    char *domain;
    char *short_name;
    uint64_t ipv4_count;
    wd_netid_ipv4 *ipv4;
    uint64_t ipv6_count;
    wd_netid_ipv6 *ipv6;
};

wd_netid *wd_netid_resolve(const char *text);
wd_netid *wd_netid_getaddr(const char *text);
wd_netid *wd_netid_copy(const wd_netid *netid);
void wd_netid_destroy(wd_netid *netid);
const char *wd_netid_get_hostname(const wd_netid *netid);
const char *wd_netid_get_ipv4_address(const wd_netid *netid);
const char *wd_netid_get_ipv6_address(const wd_netid *netid);
const char *wd_netid_get_address(const wd_netid *netid);
bool wd_netid_is_ipv4_literal(const char *text);
bool wd_netid_is_ipv6_literal(const char *text);
bool wd_netid_compare(const wd_netid *a, const wd_netid *b);

// The shared empty text that unset names point to.
const char *wd_netid_empty();
