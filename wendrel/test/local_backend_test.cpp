// The local backend against a scripted server on a UNIX socket: the token
// exchange byte for byte with every size and code error, the secret form used
// on servers without token functions, and the relay operations.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pool/wd_backend_pool_bucket.hpp"
#include "backend/wd_local_backend.hpp"
#include "backend/wd_wendrel_token.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "logger/wd_log.hpp"
#include "wd_test_support.hpp"
#include "wd_test_wire.hpp"

namespace {

// Takes names and values in turn and keeps their order, which matters because the scripted server
// compares the packet byte for byte. The extra zero ends the list, and the length word counts its
// own four bytes.
std::string startup(const std::vector<std::string> &pairs) {
    std::string body = be32(196608);
    for (const std::string &s : pairs)
        body += cstr(s);
    body += '\0';
    return be32(static_cast<uint32_t>(body.size() + 4)) + body;
}

// An ErrorResponse with severity, code and message, each led by its field letter, and a final
// zero. error("53300") carries "SFATAL", "C53300" and "Mno".
std::string error(const char *sqlstate) {
    return msg('E', cstr("SFATAL") + cstr(std::string("C") + sqlstate) + cstr("Mno") +
                        std::string(1, '\0'));
}

// Each token repeats a letter of its own, so one sent in place of another shows up in the
// comparison.
const std::string k_client_token(WD_TOKEN_PACKET_SIZE, 'A');
const std::string k_server_token(WD_TOKEN_PACKET_SIZE, 'S');
const std::string k_second_token(WD_TOKEN_PACKET_SIZE, 'B');
// What the server sends once it has let the session in: authentication OK, one parameter, process
// number 4242 with key 7, and ready. The tests look for 4242 and "UTC" in the opened backend.
const std::string k_ready = msg('R', be32(0)) + msg('S', cstr("TimeZone") + cstr("UTC")) +
                            msg('K', be32(4242) + be32(7)) + msg('Z', "I");

// One step of the scripted server: read exactly `expect` (compared byte for
// byte), then send `reply`; `close_after` hangs up.
struct Step {
    // An empty expect reads nothing and matches at once; an empty reply sends nothing.
    std::string expect;
    std::string reply;
    bool close_after;
    Step(std::string e, std::string r, bool close = false)
        : expect(std::move(e)), reply(std::move(r)), close_after(close) {}
};

// A server on a fresh UNIX socket that plays its script to one connection.
class ScriptedServer {
public:
    // The socket is already listening when the constructor returns, so a backend may connect at
    // once, even before the thread has reached its accept.
    explicit ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/wd_lbXXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/.s.PGSQL.5432";
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure starts zeroed and the copy stops one byte short, so the path always keeps
        // its terminator.
        strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        thread_ = std::thread([this] { play(); });
    }
    ~ScriptedServer() {
        // Wakes a thread that is still waiting in accept, so the join returns even when nobody
        // connected. The socket file has to go before its directory, as rmdir removes only an
        // empty one.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }
    // What the server received that differed from its script ("" when all matched).
    std::string mismatch() {
        // Waits for the script to end, so call it only after the backend has connected. The join
        // also makes mismatch_ readable here without a lock.
        thread_.join();
        // The destructor joins once more, and joining a thread that was already joined throws; an
        // empty thread takes its place.
        thread_ = std::thread([] {});
        return mismatch_;
    }

private:
    // Plays the steps in order and stops at the first difference, failed write or close_after.
    // Each of these ways out, and the plain end of the script, closes the connection.
    void play() {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        // If the backend sends too little, the read gives up after 30 seconds, and the short data
        // is recorded as a mismatch where the test would otherwise hang.
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (const Step &step : script_) {
            std::string got(step.expect.size(), '\0');
            size_t have = 0;
            while (have < got.size()) {
                // Asks only for what this step still lacks: a message may arrive in pieces, and
                // bytes meant for the next step must stay in the socket.
                ssize_t n = ::read(fd, got.data() + have, got.size() - have);
                if (n <= 0)
                    break;
                have += static_cast<size_t>(n);
            }
            got.resize(have);
            if (got != step.expect) {
                // PrintToString escapes the zeros and other binary bytes, so the two packets can
                // be compared in the test output.
                mismatch_ = "expected " + testing::PrintToString(step.expect) + " got " +
                            testing::PrintToString(got);
                break;
            }
            // A failed write ends the script but records no mismatch, since nothing wrong was
            // received.
            if (!step.reply.empty() && ::write(fd, step.reply.data(), step.reply.size()) < 0)
                break;
            if (step.close_after)
                break;
        }
        close(fd);
    }

    std::vector<Step> script_;
    std::string dir_, path_, mismatch_;
    int listener_ = -1;
    std::thread thread_;
};

// The host's token functions, scripted.
struct FakeHost {
    int fail_at = 0;  // 1 init, 2 first, 3 accept, 4 proof, 5 second
    std::string accepted;
    // Names of the steps in the order they were called, failed ones included.
    std::vector<std::string> calls;
    // The scheduler on which the proof step ran; with the next field it shows whether both steps
    // stayed on one thread.
    wd_scheduler *proof_scheduler = nullptr;
    wd_scheduler *second_scheduler = nullptr;
};
// The functions in the table capture nothing, so they reach the running test's FakeHost through
// this pointer. The fixture sets it before a test and clears it afterwards.
FakeHost *g_host;

// Records the call first, so a step that fails is in the list too. Steps are numbered from 1, so a
// fail_at of 0 lets them all succeed.
int fake_step(int at, const char *name) {
    g_host->calls.push_back(name);
    return g_host->fail_at == at ? -1 : 0;
}

// The entries are matched by position: init, first packet, accept, proof, second packet, deinit.
// The context has one packet area for both directions: the packet steps fill it for sending, and
// accept finds the server's token there.
const wd_wendrel_token_host k_fake_host = {
    [](wd_token_context *, int mode) {
        EXPECT_EQ(mode, 1);
        return fake_step(1, "init");
    },
    [](wd_token_context *c) {
        memcpy(wd_token_packet(c), k_client_token.data(), WD_TOKEN_PACKET_SIZE);
        return fake_step(2, "first");
    },
    [](wd_token_context *c) {
        // Copied at once, because the second packet is later written over the same area.
        g_host->accepted.assign(reinterpret_cast<char *>(wd_token_packet(c)), WD_TOKEN_PACKET_SIZE);
        return fake_step(3, "accept");
    },
    [](wd_token_context *) {
        g_host->proof_scheduler = wd_scheduler_current();
        return fake_step(4, "proof");
    },
    [](wd_token_context *c) {
        g_host->second_scheduler = wd_scheduler_current();
        memcpy(wd_token_packet(c), k_second_token.data(), WD_TOKEN_PACKET_SIZE);
        return fake_step(5, "second");
    },
    [](wd_token_context *) { g_host->calls.push_back("deinit"); },
};

// The least a bucket needs for opening a backend. The two names are the ones that k_startup
// expects on the wire.
struct Bucket {
    wd_backend_pool_bucket b{};
    Bucket() {
        b.request.user = "alice";
        b.request.database = "shop";
    }
    // The first backend's start-up fills the initial parameters, so they are released along with
    // the bucket.
    ~Bucket() { wd_varcache_deinit(&b.initial_varcache); }
};

void set_target(const std::string &path, const char *secret_hex) {
    wd_local_backend_target target{};
    target.family = AF_UNIX;
    snprintf(target.address, sizeof target.address, "%s", path.c_str());
    // Without a secret, has_secret stays false from the zeroed structure.
    if (secret_hex) {
        target.has_secret = true;
        snprintf(target.secret_hex, sizeof target.secret_hex, "%s", secret_hex);
    }
    wd_local_backend_set_target(&target);
}

// This and the three strings below are built from the tokens above. Globals in one file are
// initialized in the order they are written, so they must stay after those tokens.
const std::string k_startup =
    startup({"user", "alice", "database", "shop", "application_name", "wendrel"});
// The server expects both packets before it replies, so the backend has to send the startup packet
// without waiting for an answer to its token. This first token packet has a length word but no
// type letter; the second goes out as a 'p' message.
const std::string k_first_write = be32(72) + k_client_token + k_startup;
const std::string k_token_reply = msg('R', be32(80877111) + k_server_token);
const std::string k_second_write = msg('p', k_second_token);

// Copies of what a test wants to check, because the backend, the bucket and the log capture are
// gone when open_backend returns. The status starts at -1, so a start-up that never ran is not
// taken for one with a result.
struct Outcome {
    int status = -1;
    std::vector<std::string> log;
    int32_t pid = 0;
    std::string timezone;
    std::string refusal;  // the server's error kept for the client
};

// What a refused start-up keeps for its client: the script's ErrorResponse,
// whole, when it ended the start-up (one that means "full" is waited out).
std::string expected_refusal(const std::vector<Step> &script, int status) {
    // The script for error 53300 also holds an ErrorResponse, but its status is the creation
    // limit, so nothing is expected to be kept for the client.
    if (status != WD_OBJECT_BACKEND_CREATION_FAILED)
        return "";
    // The first reply of type 'E' is taken with its header. A script that only hangs up has none,
    // and the result is empty.
    for (const Step &step : script)
        if (!step.reply.empty() && step.reply[0] == 'E')
            return step.reply;
    return "";
}

// Opens a local backend on a pooler thread (with another pooler thread as
// the system thread when asked) and closes it again.
Outcome open_backend(bool with_system_thread) {
    // Brings up the optional second thread, runs the start-up in a spawned coroutine, copies the
    // results out, closes the backend and then stops the second thread. The log is captured for
    // the whole time, so it includes the closing line.
    Outcome out;
    wd_captured_log log;
    std::atomic<bool> system_done{false};
    wd_thread *system = nullptr;
    if (with_system_thread) {
        system = wd_test_thread_start(
            [&] {
                while (!system_done.load())
                    wd_coroutine_sleep(0.005);
            },
            "system");
        EXPECT_NE(system, nullptr);
        while (system->start_state.load() == WD_THREAD_STARTING)
            usleep(1000);
        // Installs the current table again, this time with the system thread's scheduler, so the
        // host steps move there. The wait above makes sure that thread has left its starting
        // state.
        wd_wendrel_token_host_install(wd_wendrel_token_host_get(), system->scheduler);
    }
    // A coroutine of its own: the thread's main coroutine stays home while
    // the start-up moves to the system thread and back.
    static Outcome *current;
    // The spawned function captures nothing and reaches its results through these statics. They
    // keep their values between calls, so both are set again below, and only one open_backend may
    // run at a time.
    static std::atomic<bool> done;
    current = &out;
    done = false;
    wd_test_run([&] {
        wd_test_spawn(
            [](void *) {
                Bucket bucket;
                wd_buffer refusal{};
                wd_local_backend *backend =
                    wd_local_backend_new(&bucket.b, &current->status, &refusal);
                // The buffer has no memory when the server refused nothing, so an empty string
                // replaces the null pointer.
                current->refusal.assign(refusal.ptr ? refusal.ptr : "", refusal.size);
                wd_buffer_deinit(&refusal);
                if (backend) {
                    // Everything is read before the reference is dropped below, since that closes
                    // the backend.
                    current->pid = backend->pid;
                    // The tests find TimeZone in slot 8. The text is copied into the outcome
                    // because the cache belongs to the bucket, which ends with this function.
                    const char *tz = wd_varcache_get(&bucket.b.initial_varcache, 8);
                    current->timezone = tz ? tz : "";
                    wd_base_backend_unref(backend);
                }
                done = true;
            },
            nullptr);
        // The main coroutine gives way until the spawned one reports back, which keeps the thread
        // and its scheduler running meanwhile.
        EXPECT_TRUE(wd_test_yield_until([] { return done.load(); }, 120));
    });
    if (system) {
        // Stopped only now, because the start-up needed its scheduler for the host steps.
        system_done = true;
        EXPECT_EQ(wd_thread_join(system), 0);
    }
    out.log = log.lines();
    return out;
}

bool has_line(const Outcome &o, const std::string &needle) {
    for (const std::string &line : o.log)
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

class LocalBackend : public ::testing::Test {
protected:
    FakeHost host;
    void SetUp() override {
        g_host = &host;
        // There is no scheduler here; open_backend adds one for the test that wants the steps on
        // another thread.
        wd_wendrel_token_host_install(&k_fake_host, nullptr);
    }
    void TearDown() override {
        // The table goes before g_host is cleared, because the fake functions use that pointer
        // without checking it.
        wd_wendrel_token_host_install(nullptr, nullptr);
        wd_local_backend_clear_target();
        g_host = nullptr;
    }
};

TEST_F(LocalBackend, TokenExchangeByteForByteWithHostStepsOnTheSystemThread) {
    // The token reply is sent only after the first write has arrived in full, and the ready
    // messages only after the second, so a backend that changes the order or leaves something out
    // causes a mismatch.
    ScriptedServer server({{k_first_write, k_token_reply}, {k_second_write, k_ready}, {"", ""}});
    set_target(server.path(), nullptr);
    Outcome o = open_backend(true);
    // Checked first because it waits for the script to end and, when the bytes differ, explains
    // the status that follows.
    EXPECT_EQ(server.mismatch(), "");
    ASSERT_EQ(o.status, WD_OBJECT_OK) << testing::PrintToString(o.log);
    EXPECT_EQ(o.pid, 4242);
    EXPECT_EQ(o.timezone, "UTC");  // the bucket's initial parameters come from its first backend
    EXPECT_EQ(host.accepted, k_server_token);
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"init", "first", "accept", "proof", "second", "deinit"}));
    ASSERT_NE(host.proof_scheduler, nullptr);
    // Proof and second packet must run on the same scheduler.
    EXPECT_EQ(host.proof_scheduler, host.second_scheduler);
    EXPECT_TRUE(has_line(o, "local backend: closed (db = 'shop', user = 'alice')"));
}

TEST_F(LocalBackend, EverySizeAndCodeErrorOfTheExchangeIsRefused) {
    // The script makes the server misbehave at one point, and fail_at does the same for a host
    // step. With fail_at 1 or 2 the backend stops before it writes anything, so the script is
    // empty; from 3 on the server's token has already arrived. The sizes 71 and 73 come from
    // taking one byte off the token or adding one.
    struct Case {
        const char *name;
        std::vector<Step> script;
        int fail_at;
        int status;
        const char *line;
    } cases[] = {
        {"payload of 71",
         {{k_first_write, msg('R', be32(80877111) + k_server_token.substr(1))}},
         0,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "unexpected wendrel token packet size (expected 72, received 71)."},
        {"payload of 73",
         {{k_first_write, msg('R', be32(80877111) + k_server_token + "x")}},
         0,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "unexpected wendrel token packet size (expected 72, received 73)."},
        {"wrong code",
         {{k_first_write, msg('R', be32(80877112) + k_server_token)}},
         0,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: unexpected auth request type."},
        {"server full",
         {{k_first_write, error("53300")}},
         0,
         WD_OBJECT_BACKEND_CREATION_LIMIT,
         "local backend startup: too many backend connections"},
        {"other error",
         {{k_first_write, error("28000")}},
         0,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: the server refused the session."},
        {"other type",
         {{k_first_write, msg('Z', "I")}},
         0,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "unexpected packet type received (expected 'R', received 'Z')."},
        {"hang-up before the reply",
         {{k_first_write, "", true}},
         0,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: failed to read first server wendrel token packet."},
        {"error after the exchange, then hang-up",
         {{k_first_write, k_token_reply}, {k_second_write, error("XX000"), true}},
         0,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: the server refused the session."},
        {"context init",
         {},
         1,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: failed to initialize wendrel token context."},
        {"first packet",
         {},
         2,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: failed to create first client wendrel token packet."},
        {"server packet",
         {{k_first_write, k_token_reply}},
         3,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: failed to process first server wendrel token packet."},
        {"server proof",
         {{k_first_write, k_token_reply}},
         4,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: server proof is incorrect."},
        {"second packet",
         {{k_first_write, k_token_reply}},
         5,
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: failed to create second clinet wendrel token packet."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place, so g_host still points at it, and the calls of the previous case are
        // gone.
        host = FakeHost{};
        host.fail_at = c.fail_at;
        ScriptedServer server(c.script);
        set_target(server.path(), nullptr);
        Outcome o = open_backend(false);
        EXPECT_EQ(server.mismatch(), "");
        EXPECT_EQ(o.status, c.status);
        EXPECT_TRUE(has_line(o, c.line)) << c.line;
        EXPECT_EQ(o.refusal, expected_refusal(c.script, c.status));
        // The server-full case ends with the limit status and is not held to this line.
        if (c.status == WD_OBJECT_BACKEND_CREATION_FAILED) {
            EXPECT_TRUE(has_line(o, "local backend: startup and auth failed"));
        }
        // No session was opened, so none may be reported as closed.
        EXPECT_FALSE(has_line(o, "local backend: closed"));
        // The host's context is always given back, except when it never opened.
        bool deinit = !host.calls.empty() && host.calls.back() == "deinit";
        // With fail_at 1 the list is just "init", so the last entry is not "deinit". With fail_at
        // 2 it is "init", "first", "deinit".
        EXPECT_EQ(deinit, c.fail_at != 1);
    }
}

TEST_F(LocalBackend, WithoutTokenFunctionsTheSecretTravelsInTheStartupPacket) {
    // Removing the table the fixture installed is what makes the backend use the secret.
    wd_wendrel_token_host_install(nullptr, nullptr);
    const std::string secret(64, 'a');
    // The secret comes last in the packet, and no token packet precedes it, so this is the first
    // thing the server reads.
    const std::string with_secret =
        startup({"user", "alice", "database", "shop", "application_name", "wendrel",
                 "wendrel.pooler_secret", secret});
    // The request for a SASL password must end the start-up: in this form the backend either is
    // admitted on its secret or gives up.
    struct Case {
        const char *name;
        bool has_secret;
        std::vector<Step> script;
        int status;
        const char *line;
    } cases[] = {
        {"admitted",
         true,
         {{with_secret, k_ready}, {"", ""}},
         WD_OBJECT_OK,
         "local backend: closed"},
        {"password asked",
         true,
         {{with_secret, msg('R', be32(10) + cstr("SCRAM-SHA-256") + std::string(1, '\0'))}},
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: unexpected auth request type."},
        {"refused",
         true,
         {{with_secret, error("28000"), true}},
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: the server refused the session."},
        {"server full",
         true,
         {{with_secret, error("53300"), true}},
         WD_OBJECT_BACKEND_CREATION_LIMIT,
         "local backend startup: too many backend connections"},
        {"no secret: nothing is sent",
         false,
         {{"", ""}},
         WD_OBJECT_BACKEND_CREATION_FAILED,
         "local backend startup: no pooler secret to open a session with."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        set_target(server.path(), c.has_secret ? secret.c_str() : nullptr);
        Outcome o = open_backend(false);
        EXPECT_EQ(server.mismatch(), "");
        EXPECT_EQ(o.status, c.status);
        EXPECT_TRUE(has_line(o, c.line)) << c.line;
        EXPECT_EQ(o.refusal, expected_refusal(c.script, c.status));
        // Checks each log line in both the admitted and the refused cases, since an error message
        // could quote the packet that carries the secret.
        for (const std::string &line : o.log)
            EXPECT_EQ(line.find(secret), std::string::npos) << "secret logged: " << line;
    }
}

// A bucket's pass-through variables (the client's startup parameters) reach
// the server whatever wendrel.protect_startup_params says.
TEST_F(LocalBackend, PassThroughVariablesJoinTheStartupPacket) {
    // The expected bytes are the same for both settings, so a variable that is dropped or moved
    // when protection is on shows as a mismatch.
    for (bool protect : {false, true}) {
        SCOPED_TRACE(protect);
        std::vector<std::string> pairs = {
            "user",    "alice",       "database", "shop", "application_name",
            "wendrel", "search_path", "app"};
        // The token packet is unchanged; only the startup packet after it grows by the extra pair,
        // which must follow application_name.
        ScriptedServer server({{be32(72) + k_client_token + startup(pairs), k_token_reply},
                               {k_second_write, k_ready},
                               {"", ""}});
        set_target(server.path(), nullptr);
        wd_varcache_set_protect_startup_params(protect);
        Outcome out;
        // open_backend makes its own bucket with a fixed request, so the start-up is done here
        // with one that carries variables.
        wd_test_run([&] {
            Bucket bucket;
            wd_variables vars = {};
            ASSERT_TRUE(wd_variables_push(&vars, wd_variable_create("search_path", "app")));
            // The request only points at this local list, so the list is cleared after the backend
            // has been released.
            bucket.b.request.vars = &vars;
            wd_local_backend *backend = wd_local_backend_new(&bucket.b, &out.status);
            if (backend)
                wd_base_backend_unref(backend);
            wd_variables_clear(&vars);
        });
        // The setting lasts beyond this test, so it is put back for those that follow.
        wd_varcache_set_protect_startup_params(false);
        EXPECT_EQ(server.mismatch(), "");
        EXPECT_EQ(out.status, WD_OBJECT_OK);
    }
}

// A connected backend over a scripted server that then plays `after`.
template <typename Body>
void with_backend(std::vector<Step> after, Body body) {
    // The successful token exchange comes first, so a test lists only what happens after login.
    std::vector<Step> script = {{k_first_write, k_token_reply}, {k_second_write, k_ready}};
    script.insert(script.end(), after.begin(), after.end());
    ScriptedServer server(script);
    set_target(server.path(), nullptr);
    wd_test_run([&] {
        Bucket bucket;
        int status;
        wd_local_backend *backend = wd_local_backend_new(&bucket.b, &status);
        // A failed assertion leaves just this lambda: the body is skipped, and the script is still
        // checked below.
        ASSERT_NE(backend, nullptr);
        body(backend);
        wd_base_backend_unref(backend);
    });
    EXPECT_EQ(server.mismatch(), "");
}

TEST_F(LocalBackend, BufferedWritesGoOutWhenTheBufferFillsOrOnFlush) {
    // Exactly the size of the output buffer, so the first write meets the limit without going over
    // it.
    std::string full(WD_LOCAL_BACKEND_OUTPUT_SIZE, 'q');
    // The server sees one stream and cannot tell how the bytes were split into sends, so the
    // checks of output.size show when a flush happened. The second full buffer goes out by itself,
    // and "x" waits for the explicit flush.
    with_backend({{full, ""}, {full + "x", ""}, {"", ""}}, [&](wd_local_backend *backend) {
        EXPECT_EQ(backend->buffered_write(full.data(), full.size()), WD_OBJECT_OK);
        EXPECT_EQ(backend->output.size, 0u);  // exactly full: flushed once
        EXPECT_EQ(backend->buffered_write(full.data(), full.size()), WD_OBJECT_OK);
        EXPECT_EQ(backend->buffered_write("x", 1), WD_OBJECT_OK);
        EXPECT_EQ(backend->output.size, 1u);
        EXPECT_EQ(backend->flush(), WD_OBJECT_OK);
        EXPECT_EQ(backend->output.size, 0u);
        EXPECT_EQ(backend->flush(), WD_OBJECT_OK);  // nothing to send
    });
}

// The sync query waits in the output buffer for the client's message that
// follows it, so both reach the server in one send and in that order.
TEST_F(LocalBackend, SyncSendsNothingForEqualParametersAndOneQueryOtherwise) {
    std::string set = msg('Q', cstr("SET TimeZone='Europe/Paris';"));
    std::string query = msg('Q', cstr("SELECT 1"));
    with_backend({{set + query, ""}, {"", ""}}, [&](wd_local_backend *backend) {
        // The backend learned TimeZone "UTC" from k_ready. A client with the same value needs no
        // query, so nothing is put in the buffer and the state stays at relay.
        wd_varcache client = {};
        ASSERT_TRUE(wd_varcache_update(&client, "TimeZone", "UTC"));
        EXPECT_EQ(backend->sync(&client), WD_OBJECT_OK);
        EXPECT_EQ(backend->sync_state, WD_BACKEND_SYNC_RELAY);
        EXPECT_EQ(backend->output.size, 0u);
        // Now the values differ: "Europe/Paris" against "UTC" gives one SET query, and the state
        // records that its answer is still to come.
        ASSERT_TRUE(wd_varcache_update(&client, "TimeZone", "Europe/Paris"));
        EXPECT_EQ(backend->sync(&client), WD_OBJECT_OK);
        EXPECT_EQ(backend->sync_state, WD_BACKEND_SYNC_SENT);
        EXPECT_EQ(backend->output.size, set.size());  // not sent on its own
        // Added behind the SET query in the same buffer, so one flush sends both in the order the
        // script expects.
        ASSERT_EQ(backend->buffered_write(query.data(), query.size()), WD_OBJECT_OK);
        ASSERT_EQ(backend->flush(), WD_OBJECT_OK);
        wd_varcache_deinit(&client);
    });
}

TEST_F(LocalBackend, ReadsChunksUntilTheServerGoesAway) {
    std::string reply = msg('C', cstr("SELECT 1")) + msg('Z', "I");
    // The server hangs up right after its reply, so the reads must deliver both messages before
    // they report the end.
    with_backend({{msg('Q', cstr("SELECT 1")), reply, true}}, [&](wd_local_backend *backend) {
        std::string query = msg('Q', cstr("SELECT 1"));
        ASSERT_EQ(backend->buffered_write(query.data(), query.size()), WD_OBJECT_OK);
        ASSERT_EQ(backend->flush(), WD_OBJECT_OK);
        std::string got;
        int status = WD_OBJECT_OK;
        // How the reply is split into chunks depends on the socket, so the pieces are joined and
        // compared as a whole. Each chunk that was read belongs to the caller, who destroys it.
        while (status == WD_OBJECT_OK) {
            wd_postgres_packet *chunk = nullptr;
            status = backend->read(&chunk);
            if (status == WD_OBJECT_OK) {
                got.append(chunk->data->ptr, chunk->data->size);
                wd_postgres_packet_destroy(chunk);
            }
        }
        EXPECT_EQ(got, reply);
        EXPECT_NE(status, WD_OBJECT_OK);
    });
}

TEST_F(LocalBackend, CancelSignalsTheServerProcessAndOtherEventsAreRefused) {
    with_backend({{"", ""}}, [&](wd_local_backend *backend) {
        // Event number 0 is not a cancel, so it has to be turned down without any signal being
        // sent.
        wd_object_event other{0, nullptr};
        EXPECT_EQ(backend->notify(&other), WD_OBJECT_NOT_SUPPORTED);
        wd_captured_log log;
        wd_object_event cancel{WD_BACKEND_EVENT_CANCEL, nullptr};
        // A signal sent to process 0 would go to the whole process group, the test included, so a
        // backend without a real process number must refuse.
        backend->pid = 0;
        EXPECT_EQ(backend->notify(&cancel), WD_OBJECT_NESTED_CALL_FAILED);
        EXPECT_TRUE(log.contains("local backend: received cancel request, but has an invalid PID"));
        // A child that waits for SIGINT stands in for the server process.
        pid_t child = fork();
        if (child == 0) {
            // Pooler threads block signals; the child must hear SIGINT.
            sigset_t none;
            // The child inherits the signal mask of the thread that forked it.
            sigemptyset(&none);
            // The default action is set before the mask is opened. A SIGINT that arrives early
            // stays pending and ends the child once it is unblocked, so the parent need not wait
            // for it to be ready.
            signal(SIGINT, SIG_DFL);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            alarm(60);  // never outlives a broken test
            pause();
            // Leaves without running the exit handlers the child inherited from the test program.
            _exit(0);
        }
        // Replaces the scripted process number, which could belong to an unrelated process on this
        // machine.
        backend->pid = child;
        EXPECT_EQ(backend->notify(&cancel), WD_OBJECT_OK);
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        // The child must have died from SIGINT itself; the alarm or a normal exit would fail here.
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT);
    });
}

}  // namespace
