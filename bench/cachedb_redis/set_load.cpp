// A SET load for the Redis protocol, in the way of redis-benchmark (one
// thread, every connection with one request in flight), except that the
// key and the body name the same random row: CacheDB refuses a SET whose
// body names another row than its key, and redis-benchmark draws a new
// number for each __rand_int__ of a command.
//
//   set_load PORT CLIENTS SECONDS KEYSPACE KEY_TEMPLATE BODY_TEMPLATE
//
// Every "__key__" in both templates becomes one number in [1, KEYSPACE].
// Prints the SETs answered "+OK" per second; exits 1 on any other answer
// or a connection failure (the first one on standard error).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct connection {
    int fd = -1;
    std::string out;    // the request being sent
    size_t sent = 0;    // bytes of `out` already written
    std::string reply;  // bytes of the answer read so far
};

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string fill(const std::string &text, const std::string &key) {
    static const std::string mark = "__key__";
    std::string out;
    size_t at = 0;
    for (size_t found; (found = text.find(mark, at)) != std::string::npos; at = found + mark.size())
        out.append(text, at, found - at).append(key);
    return out.append(text, at, std::string::npos);
}

void append_bulk(std::string *out, const std::string &part) {
    *out += "$" + std::to_string(part.size()) + "\r\n" + part + "\r\n";
}

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "set_load: %s%s\n", what, detail.c_str());
    exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7)
        fail("usage: set_load PORT CLIENTS SECONDS KEYSPACE KEY_TEMPLATE BODY_TEMPLATE", "");
    int port = atoi(argv[1]);
    int clients = atoi(argv[2]);
    double seconds = atof(argv[3]);
    long keyspace = atol(argv[4]);
    std::string key_template = argv[5], body_template = argv[6];
    if (port <= 0 || clients <= 0 || seconds <= 0 || keyspace <= 0)
        fail("bad arguments", "");
    std::mt19937_64 random(static_cast<uint64_t>(now() * 1e9));
    std::uniform_int_distribution<long> pick(1, keyspace);
    auto next_request = [&](connection *c) {
        std::string k = std::to_string(pick(random));
        c->out = "*3\r\n$3\r\nSET\r\n";
        append_bulk(&c->out, fill(key_template, k));
        append_bulk(&c->out, fill(body_template, k));
        c->sent = 0;
        c->reply.clear();
    };

    int poll = epoll_create1(0);
    if (poll < 0)
        fail("epoll_create1: ", strerror(errno));
    std::vector<connection> all(static_cast<size_t>(clients));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < all.size(); ++i) {
        connection &c = all[i];
        c.fd = socket(AF_INET, SOCK_STREAM, 0);
        if (c.fd < 0 || connect(c.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            fail("connect: ", strerror(errno));
        int one = 1;
        (void)setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        (void)fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        if (epoll_ctl(poll, EPOLL_CTL_ADD, c.fd, &event) != 0)
            fail("epoll_ctl: ", strerror(errno));
    }

    // Writes as much of the request as the socket takes; only a request
    // left half-sent waits for the socket to be writable (a waiter on
    // writability alone would spin).
    auto send_more = [&](size_t i) {
        connection &c = all[i];
        ssize_t n = write(c.fd, c.out.data() + c.sent, c.out.size() - c.sent);
        if (n < 0 && errno != EAGAIN)
            fail("write: ", strerror(errno));
        if (n > 0)
            c.sent += static_cast<size_t>(n);
        epoll_event event{};
        event.events = c.sent < c.out.size() ? EPOLLIN | EPOLLOUT : EPOLLIN;
        event.data.u64 = i;
        if (epoll_ctl(poll, EPOLL_CTL_MOD, c.fd, &event) != 0)
            fail("epoll_ctl: ", strerror(errno));
    };
    for (size_t i = 0; i < all.size(); ++i) {
        next_request(&all[i]);
        send_more(i);
    }

    long answered = 0;
    double began = now(), stop = began + seconds;
    std::vector<epoll_event> events(all.size());
    char buffer[4096];
    while (now() < stop) {
        int ready = epoll_wait(poll, events.data(), static_cast<int>(events.size()), 100);
        if (ready < 0 && errno != EINTR)
            fail("epoll_wait: ", strerror(errno));
        for (int e = 0; e < ready; ++e) {
            size_t i = events[static_cast<size_t>(e)].data.u64;
            connection &c = all[i];
            if (c.sent < c.out.size()) {
                send_more(i);
                continue;
            }
            ssize_t n = read(c.fd, buffer, sizeof buffer);
            if (n == 0)
                fail("the server closed a connection", "");
            if (n < 0) {
                if (errno == EAGAIN)
                    continue;
                fail("read: ", strerror(errno));
            }
            c.reply.append(buffer, static_cast<size_t>(n));
            size_t end = c.reply.find("\r\n");
            if (end == std::string::npos)
                continue;
            if (c.reply.compare(0, end + 2, "+OK\r\n") != 0)
                fail("unexpected answer: ", c.reply.substr(0, end));
            ++answered;
            next_request(&c);
            ssize_t w = write(c.fd, c.out.data(), c.out.size());
            if (w < 0 && errno != EAGAIN)
                fail("write: ", strerror(errno));
            if (w > 0)
                c.sent = static_cast<size_t>(w);
            if (c.sent < c.out.size())
                send_more(i);
        }
    }
    printf("%.1f\n", static_cast<double>(answered) / (now() - began));
    for (connection &c : all)
        close(c.fd);
    close(poll);
    return 0;
}
