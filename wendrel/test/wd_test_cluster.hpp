// A cluster manager whose configurations the test hands in, and the
// configurations of loopback nodes, for tests that run the interconnector.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>

#include "cluster/wd_epoch_cluster_manager.hpp"
#include "netid/wd_netid.hpp"

namespace {

const wd_typeid k_parents[] = {&wd_i_cluster_manager__vtable, &wd_i_object__vtable, nullptr};
const wd_class_record k_record = {k_parents, "scripted_t", "scripted"};

class scripted_manager : public wd_epoch_cluster_manager {
public:
    scripted_manager() : wd_epoch_cluster_manager("[cluster manager][test]") {}
    const wd_class_record *wd_class() const override { return &k_record; }
    wd_cluster_config *next = nullptr;

protected:
    wd_cluster_config *build_config() override {
        wd_cluster_config *config = next;
        next = nullptr;
        return config;
    }
};

struct node_spec {
    uint32_t id;
    const char *address;
    uint16_t port;
    bool me;
};

inline wd_cluster_config *config_of(std::initializer_list<node_spec> nodes) {
    wd_cluster_config *config = wd_cluster_config_create((uint32_t)nodes.size());
    uint32_t i = 0;
    for (const node_spec &n : nodes) {
        config->nodes[i].id = n.id;
        config->nodes[i].netid = wd_netid_getaddr(n.address);
        config->nodes[i].port = n.port;
        config->nodes[i].role = n.id == 1 ? WD_NODE_ROLE_RW : WD_NODE_ROLE_RO;
        config->nodes[i].is_me = n.me;
        ++i;
    }
    wd_cluster_config_fill_derived(config);
    wd_cluster_config_stamp_epoch(config);
    return config;
}

// A port the interconnect can listen on at `address`, bound there as its
// listener binds (SO_REUSEADDR): a port free on another loopback address
// may be held at this one, for a minute by the TIME_WAIT of a connection
// another process made from it, which a listener cannot bind over.
inline uint16_t free_port(const char *address = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof in);
    socklen_t length = sizeof in;
    getsockname(fd, reinterpret_cast<sockaddr *>(&in), &length);
    close(fd);
    return ntohs(in.sin_port);
}

}  // namespace
