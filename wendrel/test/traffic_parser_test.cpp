// The message-stream parser and the backend events it drives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/wd_base_backend.hpp"
#include "backend/wd_be_events.hpp"
#include "logger/wd_log.hpp"
#include "metrics/wd_clients_metric.hpp"
#include "protocol/wd_pg_traffic_parser.hpp"
#include "wd_test_support.hpp"

namespace {

// Builds streams of PostgreSQL wire messages and checks what the message-stream parser, and then
// the backend event handlers, make of them. A message is framed as a type byte and a big-endian
// length that counts its own four bytes but not the type, so a 7-byte payload gives length 11 and
// 12 bytes in all. The parser tests tie a parser to a recorder of callbacks and redirected bytes.
// The backend tests tie one to a fake backend and frontend, where the sync state chooses the sync
// or relay handlers and the frontend's output shows what a client would receive.
std::string msg(char type, const std::string &payload) {
    std::string out(1, type);
    uint32_t length = static_cast<uint32_t>(payload.size() + 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((length >> shift) & 0xff);
    return out + payload;
}

// Records every callback as one line: "<who>:<kind>:<head type>:<data>".
struct Recorder {
    std::vector<std::string> calls;
    std::string output;  // what the redirect passed on, concatenated
    // Counts from 0; the default -1 matches no call, so all of them succeed.
    int fail_on = -1;    // the call index that returns an error

    // The kind is printed as its number, so the expected strings hold 2 for a header event and 4
    // for a completion. A null pointer is printed as "-", which keeps a missing payload apart from
    // an empty one.
    static int record(Recorder *r, const char *who, const wd_pg_traffic_event *e) {
        std::string line = std::string(who) + ":" + std::to_string(e->kind) + ":";
        line += e->head.ptr ? std::string(1, static_cast<const char *>(e->head.ptr)[0]) : "-";
        line +=
            ":" +
            (e->data.ptr ? std::string(static_cast<const char *>(e->data.ptr), e->data.size) : "-");
        r->calls.push_back(line);
        // The line is pushed before this test, so the call that fails is recorded too.
        return static_cast<int>(r->calls.size()) - 1 == r->fail_on ? WD_OBJECT_FAILED
                                                                   : WD_OBJECT_OK;
    }
    static int handler(void *arg, const wd_pg_traffic_event *e) {
        return record(static_cast<Recorder *>(arg), "h", e);
    }
    static int head(void *arg, const wd_pg_traffic_event *e) {
        return record(static_cast<Recorder *>(arg), "head", e);
    }
    // Redirected bytes may come in several pieces, so they are joined here and the tests compare
    // the total.
    static int redirect(void *arg, const wd_pg_traffic_event *e) {
        auto *r = static_cast<Recorder *>(arg);
        r->output.append(static_cast<const char *>(e->data.ptr), e->data.size);
        EXPECT_EQ(e->kind, WD_PGTP_EVENT_DATA);
        EXPECT_EQ(e->head.ptr, nullptr);
        return WD_OBJECT_OK;
    }
};

// The parser keeps pointers to rec, as redirect argument and in handler_args, so an object of this
// type must stay where it was built: a copy would go on recording into the first one.
struct Parser {
    wd_pg_traffic_parser p;
    Recorder rec;
    explicit Parser(bool with_redirect = true) {
        EXPECT_TRUE(
            wd_pg_traffic_parser_init(&p, with_redirect ? Recorder::redirect : nullptr, &rec));
    }
    ~Parser() { wd_pg_traffic_parser_deinit(&p); }
    // The tables are indexed by the type byte; the cast keeps a type above 127 from becoming a
    // negative index where char is signed.
    void on(char type, uint16_t flags) {
        p.flags[static_cast<uint8_t>(type)] = flags;
        p.handlers[static_cast<uint8_t>(type)] = Recorder::handler;
        p.handler_args[static_cast<uint8_t>(type)] = &rec;
    }
    // slice must be above 0, or the offset would not move. The last piece is cut to what is left,
    // and the first refused piece ends the feed.
    bool feed(const std::string &bytes, size_t slice) {
        for (size_t off = 0; off < bytes.size(); off += slice)
            if (!wd_pg_traffic_parser_process(&p, bytes.data() + off,
                                              std::min(slice, bytes.size() - off)))
                return false;
        return true;
    }
};

TEST(TrafficParser, HandlerCallsAndOutputDoNotDependOnHowTheBytesAreSliced) {
    // Without BUFFER a completion has neither head nor data, as the payload was streamed past;
    // with it the handler gets the type and the whole payload in one event. CONSUME keeps the
    // message out of the output but does not suppress the calls.
    struct Case {
        const char *name;
        uint16_t flags;
        std::vector<std::string> calls;
        bool passed_on;
    } cases[] = {
        {"plain", 0, {}, true},
        {"header", WD_PGTP_ON_HEADER, {"h:2:D:-"}, true},
        {"complete, streamed", WD_PGTP_ON_COMPLETE, {"h:4:-:-"}, true},
        {"complete, buffered", WD_PGTP_ON_COMPLETE | WD_PGTP_BUFFER, {"h:4:D:payload"}, true},
        {"both, consumed",
         WD_PGTP_ON_HEADER | WD_PGTP_ON_COMPLETE | WD_PGTP_CONSUME,
         {"h:2:D:-", "h:4:-:-"},
         false},
        {"buffered, consumed",
         WD_PGTP_ON_COMPLETE | WD_PGTP_BUFFER | WD_PGTP_CONSUME,
         {"h:4:D:payload"},
         false},
    };
    const std::string message = msg('D', "payload");  // 12 bytes
    const std::string other = msg('N', "note");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The two messages make 12 + 9 = 21 bytes. Pieces of 3 split the 5-byte head over two
        // feeds and the payload over three.
        for (size_t slice : {size_t(1), size_t(3), message.size() + other.size()}) {
            SCOPED_TRACE(slice);
            Parser parser;
            // The handler is installed even when the flags are 0, so the plain case also shows
            // that flags, not the handler's presence, cause the calls.
            parser.on('D', c.flags);
            parser.p.head_callback = Recorder::head;
            parser.p.head_callback_arg = &parser.rec;
            ASSERT_TRUE(parser.feed(message + other, slice));
            // The head callback comes before the message's own handler, and also runs for 'N',
            // which has no handler.
            std::vector<std::string> expected = {"head:2:D:-"};
            expected.insert(expected.end(), c.calls.begin(), c.calls.end());
            expected.push_back("head:2:N:-");
            EXPECT_EQ(parser.rec.calls, expected);
            EXPECT_EQ(parser.rec.output, (c.passed_on ? message : "") + other);
            // At a message boundary the parser waits for the next 5 bytes, a type and a length.
            EXPECT_EQ(parser.p.state, WD_PGTP_STATE_HEADER);
            EXPECT_EQ(parser.p.need, 5u);
        }
    }
}

TEST(TrafficParser, EmptyPayloadCompletesAtTheHead) {
    Parser parser;
    // Length 4 leaves no payload to wait for, so the completion comes from the same 5-byte feed as
    // the head. Even with BUFFER the data pointer is then null.
    parser.on('Z', WD_PGTP_ON_COMPLETE | WD_PGTP_BUFFER);
    const std::string empty = msg('Z', "");
    ASSERT_TRUE(parser.feed(empty, 5));
    EXPECT_EQ(parser.rec.calls, (std::vector<std::string>{"h:4:Z:-"}));
    EXPECT_EQ(parser.p.state, WD_PGTP_STATE_HEADER);
    EXPECT_EQ(parser.rec.output, empty);
}

TEST(TrafficParser, ASliceEndingInsideAThirdMessageLeavesItsPayloadPending) {
    for (uint16_t flags : {uint16_t(0), WD_PGTP_BUFFER}) {
        Parser parser;
        parser.on('T', flags | WD_PGTP_ON_COMPLETE);
        // Only the head of 'T' is included. Its length is 14, so 14 - 4 = 10 payload bytes are
        // still needed. The 'C' messages have no handler and leave no calls.
        std::string bytes =
            msg('C', "SELECT 1") + msg('C', "SELECT 2") + msg('T', "0123456789").substr(0, 5);
        ASSERT_TRUE(parser.feed(bytes, bytes.size()));
        // flags is the loop value without ON_COMPLETE: 0 streams the payload, BUFFER collects it.
        EXPECT_EQ(parser.p.state, flags ? WD_PGTP_STATE_BUFFERING : WD_PGTP_STATE_REDIRECTING);
        EXPECT_EQ(parser.p.need, 10u);
        EXPECT_TRUE(parser.rec.calls.empty());
        // Arrives as 4, 4 and 2 bytes, yet the completion is reported once.
        ASSERT_TRUE(parser.feed("0123456789", 4));
        EXPECT_EQ(parser.rec.calls.size(), 1u);
    }
}

TEST(TrafficParser, FailuresAreFinal) {
    // The first length is 3, less than the four bytes it has to count for itself; the second is
    // 0x40000000, or 1 GiB. Both literals contain zero bytes and so need an explicit size. In the
    // last case the bytes are valid and the handler's first call returns the error.
    struct Case {
        const char *name;
        std::string bytes;
        int fail_on;
        uint32_t state;
    } cases[] = {
        {"length below 4", std::string("D\0\0\0\3", 5), -1, WD_PGTP_STATE_FAILED},
        {"length beyond the server's limit", std::string("D\x40\0\0\0", 5), -1,
         WD_PGTP_STATE_FAILED},
        {"handler refuses", msg('D', "x"), 0, WD_PGTP_STATE_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parser parser;
        parser.on('D', WD_PGTP_ON_HEADER);
        parser.rec.fail_on = c.fail_on;
        EXPECT_FALSE(parser.feed(c.bytes, c.bytes.size()));
        EXPECT_EQ(parser.p.state, c.state);
        size_t calls = parser.rec.calls.size();
        EXPECT_FALSE(parser.feed(msg('N', "more"), 9));  // nothing more happens
        EXPECT_EQ(parser.rec.calls.size(), calls);
        // Empty for the refused 'x' message as well: the header handler runs before any byte of
        // its message is redirected.
        EXPECT_EQ(parser.rec.output, "");
    }
}

TEST(TrafficParser, AFullSizedFeedIsTakenAndLargerOnesAreRefused) {
    Parser parser(false);  // no redirect: nothing is passed on
    // The 5-byte head and this payload add up to exactly the limit. One byte more breaks the
    // precondition and ends the process; EXPECT_DEATH makes that call in a child process, so the
    // parser here is not affected.
    std::string big = msg('d', std::string(WD_PGTP_MAX_FEED - 5, 'x'));
    ASSERT_EQ(big.size(), WD_PGTP_MAX_FEED);
    EXPECT_TRUE(wd_pg_traffic_parser_process(&parser.p, big.data(), big.size()));
    EXPECT_EQ(parser.p.state, WD_PGTP_STATE_HEADER);
    big += "y";
    EXPECT_DEATH(wd_pg_traffic_parser_process(&parser.p, big.data(), big.size()),
                 "size <= WD_PGTP_MAX_FEED");
}

// ---- backend events ----------------------------------------------------------

struct FakeFrontend final : wd_base_frontend {
    std::string output;
    std::vector<std::string> notices;
    int flushes = 0;
    int setups = 0;
    bool refuse_writes = false;
    // The base's server_refusal receives the server's error message when a sync fails.
    ~FakeFrontend() override { wd_buffer_deinit(&server_refusal); }
    const wd_class_record *wd_class() const override { return &wd_i_object__vtable; }
    // Reads the data of every event as a parameter packet, so it fits only events that report a
    // parameter.
    int notify(const wd_object_event *event) override {
        auto *p = static_cast<wd_postgres_parameter_packet *>(event->data);
        notices.push_back(std::string(p->name) + "=" + p->value);
        return WD_OBJECT_OK;
    }
    int buffered_write(const void *bytes, size_t size) override {
        if (refuse_writes)
            return WD_OBJECT_CLOSED;
        output.append(static_cast<const char *>(bytes), size);
        return WD_OBJECT_OK;
    }
    int flush() override {
        ++flushes;
        return WD_OBJECT_OK;
    }
    int get_connection_state() override { return WD_OBJECT_OK; }
    // As a client-facing frontend does: sync first when asked, else relay.
    int setup_backend_parser(wd_pg_traffic_parser *parser, wd_base_backend *backend) override {
        ++setups;
        // The argument is the backend, not this frontend: the redirect gets to the frontend
        // through backend->frontend.
        parser->redirect = wd_be_event_redirect_to_frontend;
        parser->redirect_arg = backend;
        // SENT becomes RUNNING here, so the next call, made when the sync ends, takes the other
        // branch and installs the relay handlers. Another sync needs SENT to be set again first.
        if (backend->sync_state == WD_BACKEND_SYNC_SENT) {
            wd_be_event_set_sync_handlers(backend, parser);
            backend->sync_state = WD_BACKEND_SYNC_RUNNING;
        } else {
            wd_be_event_set_relay_handlers(backend, parser);
        }
        return WD_OBJECT_OK;
    }
};

// The events are driven through the parser, so the backend's own operations just refuse. The last
// string of k_record, "test backend", is the prefix of the expected log lines.
struct FakeBackend final : wd_base_backend {
    const wd_class_record *wd_class() const override { return &k_record; }
    int read(wd_postgres_packet **) override { return WD_OBJECT_NOT_SUPPORTED; }
    int notify(const wd_object_event *) override { return WD_OBJECT_NOT_SUPPORTED; }
    int sync(const wd_varcache *) override { return WD_OBJECT_NOT_SUPPORTED; }
    int buffered_write(const void *, size_t) override { return WD_OBJECT_NOT_SUPPORTED; }
    int flush() override { return WD_OBJECT_NOT_SUPPORTED; }
    int get_connection_state() override { return WD_OBJECT_OK; }
    static const wd_class_record k_record;
};
const wd_typeid k_fake_parents[] = {&wd_base_backend__vtable, &wd_i_object__vtable, nullptr};
const wd_class_record FakeBackend::k_record = {k_fake_parents, "wd_fake_backend_t", "test backend"};

struct Session {
    FakeFrontend frontend;
    FakeBackend backend;
    wd_pg_traffic_parser parser;
    explicit Session(uint32_t sync_state) {
        EXPECT_EQ(wd_base_backend__ctor(&backend, nullptr), WD_OBJECT_OK);
        // The frontend and the state must be set before setup_backend_parser, which reads the
        // state to choose the handlers. The parser starts with a null redirect, and that call
        // fills it in.
        backend.frontend = &frontend;
        backend.sync_state = sync_state;
        EXPECT_TRUE(wd_pg_traffic_parser_init(&parser, nullptr, nullptr));
        frontend.setup_backend_parser(&parser, &backend);
    }
    ~Session() {
        // The parser goes first, while the backend that its redirect argument points to is still
        // alive.
        wd_pg_traffic_parser_deinit(&parser);
        wd_base_backend__dtor(&backend);
    }
    bool feed(const std::string &bytes) {
        return wd_pg_traffic_parser_process(&parser, bytes.data(), bytes.size());
    }
};

// 13 counts both zero bytes, 8 + 1 + 3 + 1; without it the string would end after TimeZone.
const std::string k_param = msg('S', std::string("TimeZone\0UTC\0", 13));
const std::string k_notice = msg('N', "SNOTICE");

TEST(BackendEvents, TheSyncSwallowsItsOwnRepliesAndThenRelays) {
    Session s(WD_BACKEND_SYNC_SENT);
    EXPECT_EQ(s.backend.sync_state, WD_BACKEND_SYNC_RUNNING);
    // The 'Z' ends the sync, and the handlers are exchanged while this same parser is being fed.
    ASSERT_TRUE(s.feed(k_param + k_notice + msg('C', std::string("SET\0", 4)) + msg('Z', "I")));
    EXPECT_EQ(s.frontend.output, k_notice);  // only the notice reaches the client
    // Slot 8 is TimeZone: the value is cached although the message is held back from the client.
    EXPECT_STREQ(wd_varcache_get(s.backend.varcache, 8), "UTC");
    EXPECT_TRUE(s.frontend.notices.empty());  // the client is not told during a sync
    EXPECT_EQ(s.backend.sync_state, WD_BACKEND_SYNC_RELAY);
    // Once from the constructor and once at the end of the sync.
    EXPECT_EQ(s.frontend.setups, 2);
    EXPECT_EQ(s.backend.rfq_pending_count, 0u);

    // Relay: everything reaches the client, parameters are reported.
    s.frontend.output.clear();
    // One for each 'Z' in the reply below; in relay, a 'Z' that arrives at count 0 ends the
    // process.
    s.backend.rfq_pending_count = 2;
    std::string reply =
        k_param + msg('C', std::string("SELECT 1\0", 9)) + msg('Z', "T") + msg('Z', "I");
    ASSERT_TRUE(s.feed(reply));
    EXPECT_EQ(s.frontend.output, reply);
    EXPECT_EQ(s.frontend.notices, (std::vector<std::string>{"TimeZone=UTC"}));
    EXPECT_EQ(s.backend.rfq_pending_count, 0u);  // 'T' counts like 'I'
    EXPECT_EQ(s.frontend.flushes, 2);
}

// A server session marks or unmarks itself before the ReadyForQuery of the
// pooler's own SET query as before any other: the marker is followed, and
// reaches the client only when that is another node.
TEST(BackendEvents, MarkersDuringTheSyncAreFollowed) {
    // Both rounds go through the same state changes and differ in the output. The remote handlers
    // replace those that the constructor had installed.
    for (bool remote : {false, true}) {
        SCOPED_TRACE(remote);
        Session s(WD_BACKEND_SYNC_SENT);
        if (remote)
            wd_be_event_set_remote_sync_handlers(&s.backend, &s.parser);
        std::string enter = msg('[', ""), leave = msg(']', "");
        std::string set_done = msg('C', std::string("SET\0", 4));
        // The marker comes before the 'Z', so the sync handlers are still in place when it is
        // read.
        ASSERT_TRUE(s.feed(set_done + enter + msg('Z', "I")));
        EXPECT_EQ(s.backend.dedicated, 1);
        EXPECT_EQ(s.frontend.output, remote ? enter : "");
        // In relay, the next marker is the one that undoes it.
        s.frontend.output.clear();
        s.backend.rfq_pending_count = 1;
        ASSERT_TRUE(s.feed(leave + msg('Z', "I")));
        EXPECT_EQ(s.backend.dedicated, 0);
        EXPECT_EQ(s.backend.rfq_pending_count, 0u);

        // And a session unmarked during the next sync is released.
        s.backend.dedicated = 1;
        // With SENT the fake frontend installs the sync handlers on the same parser again. Setting
        // dedicated by hand stands for an earlier enter marker.
        s.backend.sync_state = WD_BACKEND_SYNC_SENT;
        s.frontend.setup_backend_parser(&s.parser, &s.backend);
        if (remote)
            wd_be_event_set_remote_sync_handlers(&s.backend, &s.parser);
        s.frontend.output.clear();
        ASSERT_TRUE(s.feed(set_done + leave + msg('Z', "I")));
        EXPECT_EQ(s.backend.dedicated, 0);
        EXPECT_EQ(s.backend.sync_state, WD_BACKEND_SYNC_RELAY);
        EXPECT_EQ(s.frontend.output, remote ? leave : "");
    }
}

TEST(BackendEvents, AnErrorDuringTheSyncFailsItAndStaysHidden) {
    wd_captured_log log;
    Session s(WD_BACKEND_SYNC_SENT);
    // The feed itself succeeds: a failed sync shows in sync_state and not as a parser failure.
    ASSERT_TRUE(s.feed(msg('E', "SERROR") + msg('Z', "I")));
    EXPECT_EQ(s.backend.sync_state, WD_BACKEND_SYNC_FAILED);
    EXPECT_EQ(s.frontend.output, "");
    // Kept for the client, which the session's end tells why.
    wd_buffer *refusal = &s.frontend.server_refusal;
    // The message is kept with its type and length, not just its payload.
    EXPECT_EQ(std::string(refusal->ptr, refusal->size), msg('E', "SERROR"));
    EXPECT_EQ(s.frontend.flushes, 1);
    EXPECT_TRUE(log.contains("test backend: received error response in varcache sync"));
}

TEST(BackendEvents, DedicatedMarkersAreSwallowedOnlyTowardsTheClient) {
    for (bool remote : {false, true}) {
        SCOPED_TRACE(remote);
        wd_clients_metric metric;
        // The global pointer refers to a local object, so it is set back to null before the round
        // ends.
        wd_clients_metric_instance.store(&metric);
        Session s(WD_BACKEND_SYNC_RELAY);
        if (remote)
            wd_be_event_set_remote_relay_handlers(&s.backend, &s.parser);
        std::string enter = msg('[', ""), leave = msg(']', "");
        ASSERT_TRUE(s.feed(enter));
        EXPECT_EQ(s.backend.dedicated, 1);
        EXPECT_EQ(metric.dedicated.load(), 1u);
        ASSERT_TRUE(s.feed(leave));
        EXPECT_EQ(s.backend.dedicated, 0);
        // The gauge returns to 0 on leave, while both transition counters still stand at 1.
        EXPECT_EQ(metric.dedicated.load(), 0u);
        EXPECT_EQ(metric.transitions_to_dedicated.load(), 1u);
        EXPECT_EQ(metric.transitions_from_dedicated.load(), 1u);
        EXPECT_EQ(s.frontend.output, remote ? enter + leave : "");
        // A second LEAVE in a row fails the parser.
        wd_captured_log log;
        EXPECT_FALSE(s.feed(leave));
        EXPECT_TRUE(
            log.contains("test backend: got LEAVE_DEDICATED but backend is already non-dedicated"));
        wd_clients_metric_instance.store(nullptr);
    }
    // No metric is installed here, so the first enter also shows that the handlers work with a
    // null instance.
    Session s(WD_BACKEND_SYNC_RELAY);
    wd_captured_log log;
    ASSERT_TRUE(s.feed(msg('[', "")));
    EXPECT_FALSE(s.feed(msg('[', "")));
    EXPECT_TRUE(log.contains("test backend: got ENTER_DEDICATED but backend is already dedicated"));
}

// The replies of a server backend to BEGIN and COMMIT in a pooler session,
// as the server sends them: the marker right before ReadyForQuery, in the
// same write.  Fed whole and one byte at a time.
TEST(BackendEvents, TheServersMarkersBeforeReadyForQueryAreRead) {
    // The parts are 11 + 5 + 6 = 22 bytes. The literal is split after \x0a because a hex escape
    // takes in all hex digits that follow, and the B and E of BEGIN are such digits.
    const std::string begin(
        "C\0\0\0\x0a"
        "BEGIN\0"
        "[\0\0\0\x04"
        "Z\0\0\0\x05T",
        22);
    // Here 12 + 5 + 6 = 23 bytes, split after \x0b because of the C in COMMIT.
    const std::string commit(
        "C\0\0\0\x0b"
        "COMMIT\0"
        "]\0\0\0\x04"
        "Z\0\0\0\x05I",
        23);
    const std::string marker_free_begin = msg('C', std::string("BEGIN\0", 6)) + msg('Z', "T");
    const std::string marker_free_commit = msg('C', std::string("COMMIT\0", 7)) + msg('Z', "I");
    for (size_t slice : {begin.size(), size_t{1}}) {
        SCOPED_TRACE(slice);
        Session s(WD_BACKEND_SYNC_RELAY);
        auto feed = [&](const std::string &bytes) {
            // In the first round the pieces have 22 bytes, so begin goes in at once and commit as
            // 22 + 1.
            for (size_t at = 0; at < bytes.size(); at += slice)
                if (!s.feed(bytes.substr(at, slice)))
                    return false;
            return true;
        };
        s.backend.rfq_pending_count = 1;
        ASSERT_TRUE(feed(begin));
        EXPECT_EQ(s.backend.dedicated, 1);
        EXPECT_EQ(s.backend.rfq_pending_count, 0u);
        EXPECT_EQ(s.frontend.output, marker_free_begin);  // the client never sees a marker
        s.frontend.output.clear();
        s.backend.rfq_pending_count = 1;
        ASSERT_TRUE(feed(commit));
        EXPECT_EQ(s.backend.dedicated, 0);
        EXPECT_EQ(s.backend.rfq_pending_count, 0u);
        EXPECT_EQ(s.frontend.output, marker_free_commit);
    }
}

TEST(BackendEvents, CopyModesFollowTheResponsesAndEndOnErrorOrCompletion) {
    struct Case {
        char type;
        uint32_t mode;
        const char *name;
    } cases[] = {{'G', WD_BACKEND_COPY_IN, "COPY IN"},
                 {'H', WD_BACKEND_COPY_OUT, "COPY OUT"},
                 {'W', WD_BACKEND_COPY_BOTH, "COPY BOTH"}};
    // The level is global, so it is saved here and put back after the loop.
    int level = wd_log_level();
    wd_log_set_level(WD_LOG_VERBOSE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (char end : {'E', 'C'}) {
            wd_captured_log log;
            Session s(WD_BACKEND_SYNC_RELAY);
            // A minimal copy response: format byte 0 and a two-byte column count of 0.
            ASSERT_TRUE(s.feed(msg(c.type, std::string("\0\0\0", 3))));
            EXPECT_EQ(s.backend.copy_mode, c.mode);
            // No 'Z' has arrived, so this flush comes from the copy response itself.
            EXPECT_EQ(s.frontend.flushes, 1);  // the client sees the response at once
            ASSERT_TRUE(s.feed(msg(end, "x")));
            EXPECT_EQ(s.backend.copy_mode, WD_BACKEND_COPY_NONE);
            std::string line = std::string("test backend: received ") +
                               (end == 'E' ? "error response in " : "command complete in ") +
                               c.name;
            EXPECT_TRUE(log.contains(line)) << line;
            EXPECT_TRUE(log.contains(std::string("test backend: ") + c.name + " response"));
        }
    }
    wd_log_set_level(level);
}

TEST(BackendEvents, RedirectFailureMarksTheFrontendFailed) {
    wd_captured_log log;
    Session s(WD_BACKEND_SYNC_RELAY);
    s.frontend.refuse_writes = true;
    // The refused write comes back as the redirect's error, which fails the parser as well as the
    // frontend.
    EXPECT_FALSE(s.feed(k_notice));
    EXPECT_EQ(s.frontend.failed, 1);
    EXPECT_TRUE(log.contains("test backend: redirect backend packet failed"));
}

TEST(BackendEventsDeathTest, AReadyForQueryNobodyWaitsForStopsTheWorker) {
    Session s(WD_BACKEND_SYNC_RELAY);
    EXPECT_DEATH(s.feed(msg('Z', "I")), "rfq_pending_count == 0, but received RFQ message");
}

}  // namespace
