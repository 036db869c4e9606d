// Client authentication and the SCRAM-SHA-256 exchange against scripted
// clients: the proof arithmetic on RFC 7677's example, every way a client
// message can be malformed, and each HBA method's exchange with its replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "auth/wd_auth.hpp"
#include "auth/wd_auth_host.hpp"
#include "auth/wd_auth_sasl.hpp"
#include "auth/wd_base64.hpp"
#include "auth/wd_scram.hpp"
#include "stream/wd_i_stream.hpp"
#include "memory/wd_allocator.hpp"
#include "protocol/wd_postgres.hpp"
#include "scram_client.hpp"
#include "utils/wd_string.hpp"
#include "auth_test_frontend.hpp"
#include "wd_test_support.hpp"
#include "wd_test_wire.hpp"

namespace {

namespace sc = scram_client;

// Builds a SASLInitialResponse: the mechanism name with its closing zero byte, the length of the
// data in 32 bits, then the data without a terminator. A length of -1 would mean that no data
// follows; the test for that case builds its message by hand.
std::string initial_response(const std::string &mechanism, const std::string &data) {
    return msg('p', cstr(mechanism) + be32(static_cast<uint32_t>(data.size())) + data);
}

// One message from the server with its length word already removed. In an authentication request
// the first four payload bytes are the request code, and the rest is what data() returns.
struct server_message {
    char type;
    std::string payload;
    // Gives -1 for anything that is not an authentication request, so an error can never be taken
    // for code 0, the acceptance.
    int32_t code() const {
        return type == 'R' && payload.size() >= 4 ? (int32_t)wd_postgres_get_u32(payload.data())
                                                  : -1;
    }
    // Needs at least four payload bytes, since substr throws when its start lies past the end.
    std::string data() const { return payload.substr(4); }
    // An ErrorResponse field.
    std::string field(char name) const {
        // The payload is a list of fields, each a letter and a zero-terminated text, closed by one
        // more zero byte. For "S", "FATAL", 0, "C", "28P01", 0, 0 a search for 'C' steps over the
        // first field and returns 28P01.
        for (size_t at = 0; at < payload.size() && payload[at];) {
            char f = payload[at];
            size_t end = payload.find('\0', at + 1);
            if (f == name)
                return payload.substr(at + 1, end - at - 1);
            at = end + 1;
        }
        // A missing field reads as empty, the same as a field with an empty text.
        return "";
    }
};

// A client driven by the server's messages: each authentication request is
// answered by `respond`, whose bytes the next reads serve.  With nothing left
// to read the client has gone away.
class scripted_client : public wd_i_stream {
public:
    // Called from inside write(), so the answer is ready before the server's next read. When
    // unset, nothing is ever queued and that read reports the end of the stream.
    std::function<std::string(const server_message &)> respond;
    // Every complete message in order of arrival, acceptances and errors included; types(),
    // accepted() and last_error() are all drawn from it.
    std::vector<server_message> received;

    const wd_class_record *wd_class() const override { return &wd_i_object__vtable; }
    // Never waits: it hands over what is queued, up to size, and leaves the wait hook unused. With
    // 5 bytes queued, a size of 8 and a minimum of 4, it returns 5 bytes and OK.
    int read(void *destination, size_t size, size_t minimum, const wd_stream_wait_hook *,
             size_t *count) override {
        size_t n = std::min(size, input_.size() - pos_);
        memcpy(destination, input_.data() + pos_, n);
        pos_ += n;
        *count = n;
        // Too few bytes is the end of the stream, since no answer can arrive while the server is
        // reading. An empty read counts as the end even when the minimum is 0.
        return n >= minimum && n > 0 ? WD_OBJECT_OK : WD_OBJECT_EOF;
    }
    // Collects bytes until a whole message is there, so the server may split or join its writes as
    // it likes. Each complete message is recorded and, if it asks for something, answered at once.
    int write(const void *data, size_t size) override {
        pending_.append(static_cast<const char *>(data), size);
        while (pending_.size() >= 5) {
            // The length word counts itself but not the type byte. A length of 8 therefore means 9
            // bytes in all, of which 4 are payload.
            size_t length = wd_postgres_get_u32(pending_.data() + 1);
            if (pending_.size() < length + 1)
                break;
            server_message m{pending_[0], pending_.substr(5, length - 4)};
            // Removed before the answer is made, so the loop goes on with the next message in the
            // buffer.
            pending_.erase(0, length + 1);
            received.push_back(m);
            // Code 0 accepts the login and code 12 carries the server's last SASL message. Neither
            // expects a reply, and answering them would leave stray bytes in the input.
            if (respond && m.type == 'R' && m.code() != 0 && m.code() != 12)
                input_ += respond(m);
        }
        return WD_OBJECT_OK;
    }
    // Goes through write() piece by piece, so a message spread over several pieces is put together
    // in pending_.
    int writev(const wd_stream_piece *pieces, size_t count) override {
        for (size_t i = 0; i < count; ++i)
            write(pieces[i].ptr, pieces[i].size);
        return WD_OBJECT_OK;
    }
    // Nothing is held back for a flush, as write() has already handled each complete message.
    int flush() override { return WD_OBJECT_OK; }

    // Runs the request codes and the letters of other messages together without separators:
    // "1011120" is 10, 11, 12, 0, and "3E" is a password request followed by an error.
    std::string types() const {
        std::string out;
        for (const server_message &m : received)
            out += m.type == 'R' ? std::to_string(m.code()) : std::string(1, m.type);
        return out;
    }
    // True once code 0 was sent, even if an error came after it, as happens when the password is
    // right but the database is missing.
    bool accepted() const {
        for (const server_message &m : received)
            if (m.type == 'R' && m.code() == 0)
                return true;
        return false;
    }
    // The pointer leads into received, so it is good only until another message arrives or the
    // client is replaced.
    const server_message *last_error() const {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (it->type == 'E')
                return &*it;
        return nullptr;
    }

private:
    // Answers are appended here and never removed; pos_ marks the first byte not read yet.
    std::string input_;
    size_t pos_ = 0;
    // The start of a message whose remaining bytes the server has not written yet.
    std::string pending_;
};

// What the fake server knows.
struct fake_server {
    int host_method = 2;                           // trust
    std::map<std::string, std::string> passwords;  // role -> stored secret (as the host keeps it)
    // Separate from passwords: the method lookup asks this list, the password callbacks ask the
    // map. A test that adds a role with a secret must fill both.
    std::vector<std::string> roles;
    std::vector<std::string> databases = {"db"};
    // Used only for a role without an entry in passwords, where there is no stored secret to take
    // the type from.
    int password_encryption_type = WD_AUTH_SECRET_SCRAM_SHA256;
    int steps = 0;
};

// The host callbacks are plain functions that receive only the authentication context, so they
// reach the current test's server through this pointer. The fixture sets it before a test and
// clears it afterwards.
fake_server *g_server = nullptr;

bool has(const std::vector<std::string> &list, const char *name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Answers for unknown roles and databases too: done means that the lookup was carried out, and the
// two exists flags carry what it found.
void fake_lookup_method(wd_auth_context *c) {
    ++g_server->steps;
    c->role_exists = has(g_server->roles, c->connection.user);
    c->database_exists = has(g_server->databases, c->connection.database);
    c->method = wd_auth_method_from_host(g_server->host_method);
    c->done = 1;
}

// An unknown role is no failure here. It leaves a log detail and a secret type but no secret, and
// done is still 1, so the exchange goes on and the client learns nothing at this point.
void fake_lookup_role_password(wd_auth_context *c) {
    ++g_server->steps;
    auto it = g_server->passwords.find(c->connection.user);
    if (it == g_server->passwords.end()) {
        wd_auth_set_log_detail(c, "Role does not exist.");
        c->stored_secret_type = g_server->password_encryption_type;
    } else {
        // The context gets a copy of its own, so the map's text is not shared with it.
        c->stored_secret = wd_strdup(it->second.c_str());
        c->stored_secret_type = wd_auth_secret_type_of(c->stored_secret);
    }
    c->done = 1;
}

// Compares the texts as they are, so a test of this method must store the password itself and not
// a secret derived from it. Unlike in the lookups, done here carries the verdict.
void fake_verify_clear(wd_auth_context *c) {
    auto it = g_server->passwords.find(c->connection.user);
    bool ok = it != g_server->passwords.end() && it->second == c->client_password;
    if (!ok)
        wd_auth_set_log_detail(c, "Password does not match.");
    c->done = ok;
}

// Works out the answer that the stored MD5 secret and this salt call for, and compares it with the
// client's. Without a stored secret the check fails before anything is computed.
void fake_verify_md5(wd_auth_context *c) {
    // Built with an explicit length, because a salt is raw bytes and may hold a zero.
    std::string salt(reinterpret_cast<const char *>(c->salt), c->salt_length);
    bool ok = c->stored_secret && sc::md5_response(c->stored_secret, salt) == c->client_password;
    if (!ok)
        wd_auth_set_log_detail(c, "Password does not match.");
    c->done = ok;
}

// A host whose callbacks all read g_server. The mock nonce is a fixed pattern starting 1, 8, 15,
// so nothing derived from it changes from one run to the next.
wd_auth_host make_host() {
    wd_auth_host host = {};
    host.lookup_method = fake_lookup_method;
    host.lookup_role_password = fake_lookup_role_password;
    host.verify_clear_password = fake_verify_clear;
    host.verify_md5_password = fake_verify_md5;
    for (size_t i = 0; i < WD_AUTH_MOCK_NONCE_LENGTH; ++i)
        host.mock_nonce[i] = (uint8_t)(i * 7 + 1);
    host.deadline_seconds = 0;
    return host;
}

// Base64 of 16 bytes, the salt of the example in RFC 7677. Sharing it lets the proof test check
// against the published values.
const std::string k_salt = "W22ZaJ0SNY7soEsUEjb6gQ==";

// Installs the fake host for the length of one test and joins it to a frontend and a scripted
// client. A test picks the method in server.host_method, sets client.respond and calls run().
class Auth : public ::testing::Test {
protected:
    void SetUp() override {
        g_server = &server;
        server.roles = {"alice", "bob"};
        // The two roles hold different kinds of secret, so one method can be seen to treat them
        // differently. The MD5 secret takes the role name as well as the password.
        server.passwords["alice"] = sc::secret("pencil", k_salt, 4096);
        server.passwords["bob"] = sc::md5_secret("hunter2", "bob");
        host = make_host();
        wd_auth_host_install(&host, nullptr);
    }
    void TearDown() override {
        // The installed pointer leads to a member of this fixture, so it must be withdrawn before
        // the fixture is destroyed.
        wd_auth_host_install(nullptr, nullptr);
        g_server = nullptr;
    }
    // Returns 0 for a completed login. The client keeps what it received, so a test that calls
    // this in a loop assigns a fresh client first.
    int run(const char *user, const char *database = "db") {
        frontend.user = user;
        frontend.database = database;
        return wd_auth(&frontend, &client);
    }

    fake_server server;
    wd_auth_host host;
    auth_test_frontend frontend;
    scripted_client client;
};

// A SCRAM client for `password`; `mutate_first`/`mutate_final` may break the
// messages it sends.
struct scram_script {
    // The default first message has the header "n,,", meaning no channel binding and no
    // authorization identity, then an empty user name and a nonce of 20 characters.
    explicit scram_script(std::string password_,
                          std::string first_ = "n,,n=,r=rOprNGfwEbeRWgbNEkqO")
        : password(std::move(password_)), first(std::move(first_)) {}
    std::string password;
    std::string first;
    std::string mechanism = "SCRAM-SHA-256";
    // Receives the finished final message, proof included, and returns what is sent in its place.
    std::function<std::string(std::string)> mutate_final;
    // Filled in when the server's first message arrives, for the test to compare with after the
    // run.
    std::string server_first, server_final, expected_signature;

    // Code 10 offers the mechanisms and gets the client's first message; code 11 carries the
    // server's half and gets the final one. Any other request gets no bytes, so the server's next
    // read finds the end of the stream.
    std::string operator()(const server_message &m) {
        if (m.code() == 10)
            return initial_response(mechanism, first);
        if (m.code() != 11)
            return "";
        server_first = m.data();
        // The proof covers the first message without its header. In "n,,n=,r=abc" the text ",n="
        // is found at 2, so the bare part starts at 3 and is "n=,r=abc".
        std::string bare = first.substr(first.find(",n=") + 1);
        // "biws" is base64 of the header "n,,". The nonce is the server's full one, the client's
        // part followed by the server's.
        std::string without_proof = "c=biws,r=" + sc::attribute(server_first, 'r');
        std::string final_message =
            without_proof + ",p=" + sc::proof(password, bare, server_first, without_proof);
        // Computed before any mutation, from the same texts as the proof, so it is what an honest
        // exchange must yield.
        expected_signature =
            "v=" + sc::server_signature(password, bare, server_first, without_proof);
        if (mutate_final)
            final_message = mutate_final(final_message);
        return msg('p', final_message);
    }
};

}  // namespace

// A text that decodes must encode back to itself, which can hold only if each value has a single
// accepted spelling. In "Zh==" the 'h' is 100001 in binary and its last four bits belong to no
// byte; "Zg==" has zeros there and passes.
TEST(Base64, StrictRoundTrip) {
    struct {
        const char *text;
        long bytes;  // -1: refused
    } cases[] = {
        {"", 0},          {"Zg==", 1}, {"Zm8=", 2}, {"Zm9v", 3}, {"W22ZaJ0SNY7soEsUEjb6gQ==", 16},
        {"Zg=", -1},       // not a multiple of four
        {"Zh==", -1},      // bits below the last byte set
        {"Zm9=", -1},      // the same with one '='
        {"Z===", -1},      // too much padding
        {"Zg==Zg==", -1},  // padding inside
        {"Zm9v!A==", -1},  // outside the alphabet
        {"Zm 9", -1},
    };
    for (const auto &c : cases) {
        uint8_t out[32];
        long n = wd_b64_decode(c.text, strlen(c.text), out, sizeof out);
        EXPECT_EQ(n, c.bytes) << c.text;
        if (n < 0)
            continue;
        char again[64];
        long m = wd_b64_encode(out, (size_t)n, again, sizeof again);
        EXPECT_EQ(std::string(again, (size_t)m), c.text);
    }
    // A buffer that is too small is refused rather than filled in part: three bytes do not fit in
    // two.
    uint8_t small[2];
    EXPECT_EQ(wd_b64_decode("Zm9v", 4, small, sizeof small), -1);
    // Even one byte encodes to four characters with its padding, so three are not enough.
    char tiny[3];
    EXPECT_EQ(wd_b64_encode(reinterpret_cast<const uint8_t *>("f"), 1, tiny, sizeof tiny), -1);
}

TEST(Scram, ProofArithmeticOfRfc7677) {
    // RFC 7677, section 3: user "user", password "pencil".
    std::string secret = sc::secret("pencil", k_salt, 4096);
    wd_scram_state state = {};
    ASSERT_TRUE(wd_scram_parse_secret(secret.c_str(), &state.iterations, &state.salt,
                                      state.stored_key, state.server_key));
    EXPECT_EQ(state.iterations, 4096);
    EXPECT_STREQ(state.salt, k_salt.c_str());
    std::string bare = "n=user,r=rOprNGfwEbeRWgbNEkqO";
    std::string server_first =
        "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
    std::string without_proof = "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
    // The state only borrows these three strings, which must outlive its use. The salt alone was
    // allocated by the parser, and the test frees it at the end.
    state.client_first_message_bare = const_cast<char *>(bare.c_str());
    state.server_first_message = const_cast<char *>(server_first.c_str());
    state.client_final_message_without_proof = const_cast<char *>(without_proof.c_str());
    // The client proof printed in the RFC, so the check does not lean on the helper client's own
    // arithmetic.
    sc::bytes proof = sc::unb64("dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
    memcpy(state.client_proof, proof.data(), 32);
    EXPECT_TRUE(wd_scram_verify_client_proof(&state));
    uint8_t signature[32];
    // The other direction: the signature by which the server shows that it knows the secret,
    // compared with the RFC's value.
    ASSERT_TRUE(wd_scram_server_signature(&state, signature));
    EXPECT_EQ(sc::b64(sc::bytes(signature, signature + 32)),
              "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
    // One flipped bit anywhere in the proof fails it.
    for (int bit : {0, 100, 255}) {
        // Bit 100 is bit 4 of byte 12. The second XOR after the check restores the proof, so each
        // round tests one wrong bit and not a growing number.
        state.client_proof[bit / 8] ^= (uint8_t)(1 << (bit % 8));
        EXPECT_FALSE(wd_scram_verify_client_proof(&state)) << bit;
        state.client_proof[bit / 8] ^= (uint8_t)(1 << (bit % 8));
    }
    wd_free(state.salt);
}

TEST(Scram, SecretsTheParserRefuses) {
    sc::bytes key(32, 'k');
    std::string k = sc::b64(key);
    // The layout is the mechanism, '$', the iterations, ':', the salt, '$', the stored key, ':'
    // and the server key. The SCRAM entries below depart from it in one place each.
    std::string good = "SCRAM-SHA-256$4096:" + k_salt + "$" + k + ":" + k;
    EXPECT_TRUE(wd_scram_is_valid_secret(good.c_str()));
    const std::string bad[] = {
        "",
        "md5" + std::string(32, 'a'),
        "SCRAM-SHA-1$4096:" + k_salt + "$" + k + ":" + k,
        "SCRAM-SHA-256$:" + k_salt + "$" + k + ":" + k,
        "SCRAM-SHA-256$40x6:" + k_salt + "$" + k + ":" + k,
        "SCRAM-SHA-256$99999999999999999999:" + k_salt + "$" + k + ":" + k,
        "SCRAM-SHA-256$4096:" + k_salt + "$" + k,      // no ServerKey
        "SCRAM-SHA-256$4096:" + k_salt + k + ":" + k,  // no second '$'
        "SCRAM-SHA-256$4096:not*base64$" + k + ":" + k,
        "SCRAM-SHA-256$4096:" + k_salt + "$" + sc::b64(sc::bytes(31, 'k')) + ":" + k,
        "SCRAM-SHA-256$4096:" + k_salt + "$" + k + ":" + sc::b64(sc::bytes(33, 'k')),
        "SCRAM-SHA-256$4096:" + k_salt + "$" + k + ":" + k + "x",
    };
    // Both keys must decode to exactly 32 bytes, so 31 and 33 fail although their base64 is sound.
    // The twenty-digit iteration count fits in no 64-bit integer, and a trailing "x" makes 45
    // characters, which is no multiple of four.
    for (const std::string &s : bad)
        EXPECT_FALSE(wd_scram_is_valid_secret(s.c_str())) << s;
}

TEST(Scram, AttributeReaders) {
    std::string text = "n=user,r=abc,x=";
    wd_memref view{text.data(), text.size()};
    wd_memref value;
    // A successful read moves the view past the value and its comma, leaving "r=abc,x=".
    ASSERT_TRUE(wd_scram_read_attribute(&view, 'n', &value));
    EXPECT_EQ(std::string(static_cast<const char *>(value.ptr), value.size), "user");
    // A wrong name must leave the view where it was, as the next read still finds 'r'.
    EXPECT_FALSE(wd_scram_read_attribute(&view, 'n', &value));  // 'r' comes next
    char name = 0;
    ASSERT_TRUE(wd_scram_read_any_attribute(&view, &name, &value));
    EXPECT_EQ(name, 'r');
    // The last attribute has no comma after it and an empty value. Both are accepted, and the view
    // ends up empty.
    ASSERT_TRUE(wd_scram_read_any_attribute(&view, &name, &value));
    EXPECT_EQ(name, 'x');
    EXPECT_EQ(value.size, 0u);
    EXPECT_EQ(view.size, 0u);
    std::string shorter = "n";
    wd_memref one{shorter.data(), 1};
    // A single character cannot hold both a name and '='. The next case is long enough but has
    // another character where '=' belongs.
    EXPECT_FALSE(wd_scram_read_any_attribute(&one, &name, &value));
    std::string no_equals = "nx";
    wd_memref two{no_equals.data(), 2};
    EXPECT_FALSE(wd_scram_read_any_attribute(&two, &name, &value));
}

TEST_F(Auth, ScramExchangeSucceedsByteForByte) {
    server.host_method = 6;  // scram-sha-256
    scram_script script{"pencil"};
    // Passed by reference because std::function would otherwise keep a copy, and the texts
    // recorded during the run would not reach this script.
    client.respond = std::ref(script);
    ASSERT_EQ(run("alice"), 0);
    // AuthenticationSASL, Continue, Final, Ok.
    EXPECT_EQ(client.types(), "1011120");
    // The mechanism list is a series of zero-terminated names closed by an empty one. Only the
    // variant without channel binding is offered.
    EXPECT_EQ(client.received[0].data(), cstr("SCRAM-SHA-256") + std::string(1, '\0'));
    // r=<client nonce><24 base64 characters>,s=<salt>,i=4096
    std::string nonce = sc::attribute(script.server_first, 'r');
    // The server appends its own part to the client's nonce: 20 + 24 = 44 characters, the last 24
    // being base64 of 18 bytes.
    ASSERT_EQ(nonce.size(), strlen("rOprNGfwEbeRWgbNEkqO") + 24);
    EXPECT_EQ(nonce.rfind("rOprNGfwEbeRWgbNEkqO", 0), 0u);
    EXPECT_EQ(sc::unb64(nonce.substr(20)).size(), 18u);
    // Skips "r=", the nonce and the comma, which is the nonce's length plus 3. The salt and
    // iterations must be those of alice's stored secret.
    EXPECT_EQ(script.server_first.substr(nonce.size() + 3), "s=" + k_salt + ",i=4096");
    // The third message is the server's signature, which must equal the one the client worked out
    // for itself.
    EXPECT_EQ(client.received[2].data(), script.expected_signature);
}

TEST_F(Auth, MalformedScramMessagesAreRefused) {
    server.host_method = 6;
    using mutation = std::function<std::string(std::string)>;
    // Changes the first occurrence only. If the text is absent the message stays whole, the login
    // succeeds and the case fails, so a stale pattern does not go unnoticed.
    auto replace = [](std::string from, std::string to) -> mutation {
        return [from, to](std::string s) {
            size_t at = s.find(from);
            return at == std::string::npos ? s : s.replace(at, from.size(), to);
        };
    };
    struct scram_case {
        const char *name;
        std::string first;
        mutation final_mutation;
        // The client message at which the exchange breaks: 1 for the first, 2 for the final one.
        // The report is expected to carry this number.
        int iteration;
        std::string report;  // empty: dropped without a report
    };
    const std::string nonce = "rOprNGfwEbeRWgbNEkqO";
    // Cases of iteration 1 break the first message and need no mutation. "binding biws after y"
    // needs none either: the script always sends "biws", the encoding of "n,,", which contradicts
    // a header that began with "y". The case after next does the reverse and sends "eSws", the
    // encoding of "y,,", after an "n" header.
    std::vector<scram_case> cases = {
        {"binding data without PLUS", "p=tls-server-end-point,,n=,r=" + nonce, nullptr, 1,
         "(p) The client selected SCRAM-SHA-256 without channel binding, but the SCRAM message "
         "includes "
         "channel binding data."},
        {"unknown gs2 flag", "x,,n=,r=" + nonce, nullptr, 1, "Unexpected channel-binding flag."},
        {"flag alone", "n", nullptr, 1, "(n) Failed to read separator."},
        {"flag without comma", "nn,n=,r=" + nonce, nullptr, 1,
         "(n) Unexpected character, ',' is expected."},
        {"y flag without comma", "y;,n=,r=" + nonce, nullptr, 1,
         "(y) Unexpected character, ',' is expected."},
        {"authorization identity", "n,a=admin,n=,r=" + nonce, nullptr, 1,
         "Client uses authorization identity, but it is not supported."},
        {"no authzid separator", "n,", nullptr, 1, "Failed to read separator."},
        {"bad authzid", "n,b,n=,r=" + nonce, nullptr, 1, "Unexpected character, ',' is expected."},
        {"extension", "n,,m=ext,n=,r=" + nonce, nullptr, 1,
         "Client requires an unsupported SCRAM extension."},
        {"no user", "n,,r=" + nonce, nullptr, 1, "Failed to read user name attribute."},
        {"no nonce", "n,,n=,x=" + nonce, nullptr, 1, "Failed to read nonce attribute."},
        {"nonce with a space", "n,,n=,r=abc def", nullptr, 1,
         "Non-printable characters in SCRAM nonce."},
        {"nonce with a control byte", "n,,n=,r=abc\x01", nullptr, 1,
         "Non-printable characters in SCRAM nonce."},
        {"binding biws after y", "y,,n=,r=" + nonce, nullptr, 2,
         "Unexpected SCRAM channel-binding attribute in client-final-message."},
        {"binding attribute missing", "n,,n=,r=" + nonce, replace("c=biws,", ""), 2,
         "Failed to read channel binding."},
        {"binding of another header", "n,,n=,r=" + nonce, replace("c=biws", "c=eSws"), 2,
         "Unexpected SCRAM channel-binding attribute in client-final-message."},
        {"final nonce missing", "n,,n=,r=" + nonce,
         [](std::string s) { return "c=biws,x" + s.substr(7); }, 2,
         "Failed to read final client nonce."},
        {"final nonce is the client's alone", "n,,n=,r=" + nonce,
         [nonce](std::string s) {
             // Cuts the joint nonce back to the client's own part, as if the client had ignored
             // what the server added.
             size_t r = s.find("r=") + 2;
             return s.replace(r, s.find(',', r) - r, nonce);
         },
         2, "Nonce does not match."},
        {"final nonce one byte off", "n,,n=,r=" + nonce,
         [](std::string s) {
             // The byte before ",p=" is the last of the nonce. Swapping it for 'A' or 'B' keeps
             // the length and is sure to change it, so only a full comparison notices.
             size_t at = s.find(",p=") - 1;
             s[at] = s[at] == 'A' ? 'B' : 'A';
             return s;
         },
         2, "Nonce does not match."},
        {"no proof", "n,,n=,r=" + nonce, [](std::string s) { return s.substr(0, s.find(",p=")); },
         2, "Failed to read attribute."},
        {"proof not base64", "n,,n=,r=" + nonce,
         [](std::string s) { return s.substr(0, s.find(",p=")) + ",p=***"; }, 2,
         "Failed to decode client proof."},
        {"proof of 31 bytes", "n,,n=,r=" + nonce,
         [](std::string s) {
             // Sound base64 of the wrong size, so the decoding works and the length check must
             // refuse it.
             return s.substr(0, s.find(",p=")) + ",p=" + sc::b64(sc::bytes(31, 1));
         },
         2, "Failed to decode client proof."},
        {"oversized proof", "n,,n=,r=" + nonce,
         [](std::string s) {
             // 5000 bytes make 6668 base64 characters, far more than a 32-byte proof needs, so the
             // decoder's limit on its output is put to use.
             return s.substr(0, s.find(",p=")) + ",p=" + sc::b64(sc::bytes(5000, 1));
         },
         2, "Failed to decode client proof."},
        {"garbage after the proof", "n,,n=,r=" + nonce, [](std::string s) { return s + ",x=1"; }, 2,
         "Garbage found at the end of client-final-message."},
        {"trailing comma after the proof", "n,,n=,r=" + nonce,
         [](std::string s) { return s + ","; }, 2,
         "Garbage found at the end of client-final-message."},
        {"wrong proof", "n,,n=,r=" + nonce,
         [](std::string s) {
             // Changes the first character of the proof. It still decodes to 32 bytes, so the
             // message is well formed and fails only when the proof is verified.
             size_t at = s.find(",p=") + 3;
             s[at] = s[at] == 'A' ? 'B' : 'A';
             return s;
         },
         2, "password authentication failed for user \"alice\""},
        {"oversized nonce", "n,,n=,r=" + std::string(70000, 'a'), nullptr, 1, ""},
        {"PLUS selected", "", nullptr, 1, ""},
    };
    for (const scram_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client per case, or the messages and unread bytes of the previous case would
        // count for this one.
        client = scripted_client();
        scram_script script{"pencil", c.first};
        // Selects a mechanism that the server did not offer, with a first message to match, so the
        // choice itself is what gets refused.
        if (std::string(c.name) == "PLUS selected")
            script.mechanism = "SCRAM-SHA-256-PLUS",
            script.first = "p=tls-server-end-point,,n=,r=" + nonce;
        script.mutate_final = c.final_mutation;
        client.respond = std::ref(script);
        wd_captured_log log;
        // The role and the script's password are right in every case, so the broken message is the
        // only reason for the refusal.
        EXPECT_NE(run("alice"), 0);
        const server_message *error = client.last_error();
        if (c.report.empty()) {
            // These cases end the connection without an error message to the client.
            EXPECT_EQ(error, nullptr);
        } else {
            ASSERT_NE(error, nullptr);
            // A wrong proof gets the server's own refusal; a malformed
            // exchange a protocol violation.
            bool refused = c.report.rfind("password authentication failed", 0) == 0;
            EXPECT_EQ(error->field('S'), "FATAL");
            EXPECT_EQ(error->field('C'), refused ? "28P01" : "08P01");
            // A protocol violation names the iteration before its text; a wrong proof gives the
            // plain sentence without one.
            EXPECT_EQ(error->field('M'),
                      refused ? c.report
                              : "(iteration: " + std::to_string(c.iteration) + ") " + c.report);
            EXPECT_TRUE(log.contains("connection to 'db' for user 'alice' is forbidden"));
        }
        // Whatever was reported, code 0 must not have been sent at any point.
        EXPECT_FALSE(client.accepted());
    }
}

// A client may name the mechanism and hold back its first message. The server then sends an empty
// request of code 11, and the exchange continues one round later than usual.
TEST_F(Auth, InitialResponseWithoutDataIsAskedForIt) {
    server.host_method = 6;
    scram_script script{"pencil"};
    int step = 0;
    client.respond = [&](const server_message &m) -> std::string {
        ++step;
        if (step == 1)
            return msg('p', cstr("SCRAM-SHA-256") + be32(0xffffffff));  // length -1: no data
        if (step == 2) {
            EXPECT_EQ(m.code(), 11);
            EXPECT_EQ(m.data(), "");
            // Sent bare: the mechanism name and the length word belong to the initial response
            // only.
            return msg('p', script.first);  // the client-first-message as a SASLResponse
        }
        return script(m);
    };
    EXPECT_EQ(run("alice"), 0);
    // Read as 10, 11, 11, 12, 0, where the first 11 is the empty request and the second the
    // server's real first message.
    EXPECT_EQ(client.types(), "101111120");
}

TEST_F(Auth, UnknownRoleAndWrongPasswordLookTheSame) {
    server.host_method = 6;
    std::vector<std::string> reports;
    std::vector<std::string> salts;
    // "nobody" is tried twice so that the salts of two separate attempts can be compared.
    for (const char *user : {"alice", "nobody", "nobody"}) {
        client = scripted_client();
        scram_script script{"wrong"};
        client.respond = std::ref(script);
        EXPECT_NE(run(user), 0);
        ASSERT_NE(client.last_error(), nullptr);
        reports.push_back(client.last_error()->field('M'));
        // The unknown role goes through the same messages as the wrong password and fails only at
        // the proof, so the sequence does not tell whether a role exists.
        EXPECT_EQ(client.types(), "1011E");
        if (std::string(user) == "nobody") {
            // The invented secret shows the same iteration count as alice's real one.
            EXPECT_EQ(sc::attribute(script.server_first, 'i'), "4096");
            salts.push_back(sc::attribute(script.server_first, 's'));
        }
    }
    EXPECT_EQ(reports[1], reports[2]);
    EXPECT_EQ(reports[0], "password authentication failed for user \"alice\"");
    EXPECT_EQ(reports[1], "password authentication failed for user \"nobody\"");
    // The mock salt depends on the name alone, and it is 16 bytes as a real one.
    EXPECT_EQ(salts[0], salts[1]);
    EXPECT_EQ(sc::unb64(salts[0]).size(), 16u);
}

TEST_F(Auth, MockSecretEvenForTheRightPasswordOfAnUnusableSecret) {
    struct {
        const char *secret;
        const char *log;
    } cases[] = {
        // A text the parser refuses is not a SCRAM secret at all.
        {"SCRAM-SHA-256$4096:bad$bad:bad", "user \"carol\" does not have a valid SCRAM secret"},
        {"plain-text-password", "user \"carol\" does not have a valid SCRAM secret"},
    };
    server.host_method = 6;
    // The role exists and has an entry in passwords, so the only thing wrong is the form of that
    // entry.
    server.roles.push_back("carol");
    for (const auto &c : cases) {
        server.passwords["carol"] = c.secret;
        client = scripted_client();
        // In the second case the client's password equals the stored text to the letter and must
        // still fail, because a text that is no SCRAM secret is not compared with anything.
        scram_script script{"plain-text-password"};
        client.respond = std::ref(script);
        wd_captured_log log;
        EXPECT_NE(run("carol"), 0);
        EXPECT_EQ(client.last_error()->field('M'),
                  "password authentication failed for user \"carol\"");
        // The true reason goes to the log alone; the client was told the same as for a wrong
        // password.
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
}

TEST_F(Auth, Md5RuleFollowsTheStoredSecret) {
    server.host_method = 5;  // md5
    // alice has a SCRAM secret: SCRAM runs.
    scram_script script{"pencil"};
    // Under the md5 rule the kind of the stored secret decides, so the sequence is the one from
    // the scram-sha-256 test.
    client.respond = std::ref(script);
    EXPECT_EQ(run("alice"), 0);
    EXPECT_EQ(client.types(), "1011120");

    // bob has an MD5 secret: MD5 with a fresh 4-byte salt.
    for (const char *password : {"hunter2", "wrong"}) {
        // The client is replaced for each password, so salt and types() describe one attempt.
        client = scripted_client();
        std::string salt;
        client.respond = [&](const server_message &m) {
            EXPECT_EQ(m.code(), 5);
            // The four bytes after the request code. The answer depends on them, so it can be
            // built only here and not in advance.
            salt = m.data();
            // Two steps as in a real client: the password and role name give the secret, then the
            // secret and salt give the answer.
            return msg('p', cstr(sc::md5_response(sc::md5_secret(password, "bob"), salt)));
        };
        bool right = std::string(password) == "hunter2";
        EXPECT_EQ(run("bob") == 0, right);
        EXPECT_EQ(salt.size(), 4u);
        EXPECT_EQ(client.types(), right ? "50" : "5E");
        if (!right) {
            EXPECT_EQ(client.last_error()->field('M'),
                      "password authentication failed for user \"bob\"");
        }
    }

    // A role scram-sha-256 cannot serve with an MD5 secret: mock secret, refused at the proof.
    server.host_method = 6;
    client = scripted_client();
    // The password is the right one for bob, but an MD5 secret holds no keys that a SCRAM proof
    // could be checked against.
    scram_script bob{"hunter2"};
    client.respond = std::ref(bob);
    wd_captured_log log;
    EXPECT_NE(run("bob"), 0);
    EXPECT_EQ(client.last_error()->field('M'), "password authentication failed for user \"bob\"");
    EXPECT_TRUE(log.contains("user \"bob\" does not have a valid SCRAM secret"));
}

// With no stored secret to go by, the type set by fake_lookup_role_password picks the exchange,
// and either one ends in a refusal.
TEST_F(Auth, Md5RuleForAnUnknownRoleFollowsTheEncryptionSetting) {
    server.host_method = 5;
    struct {
        int encryption;
        std::string types;
    } cases[] = {{WD_AUTH_SECRET_MD5, "5E"}, {WD_AUTH_SECRET_SCRAM_SHA256, "1011E"}};
    for (const auto &c : cases) {
        server.password_encryption_type = c.encryption;
        client = scripted_client();
        scram_script script{"x"};
        client.respond = [&](const server_message &m) {
            // The MD5 answer has the right form, so it is refused by the check and not as a
            // malformed message.
            return m.code() == 5 ? msg('p', cstr("md5" + std::string(32, '0'))) : script(m);
        };
        EXPECT_NE(run("nobody"), 0);
        EXPECT_EQ(client.types(), c.types);
    }
}

TEST_F(Auth, TrustRejectAndRefusedMethods) {
    // An empty message marks the one case that is let in. Apart from that, each expects an error
    // as the very first reply, since none of these methods asks the client for anything.
    struct {
        int host_method;
        const char *user;
        const char *database;
        int result;
        std::string types;
        std::string message;
        std::string log;
    } cases[] = {
        {2, "alice", "db", 0, "0", "",
         "connection from 'alice@[unknown]' to 'db' trusted by HBA rule"},
        {2, "nobody", "db", 1, "E", "role \"nobody\" does not exist",
         "forbidden, role does not exist"},
        {2, "alice", "nodb", 1, "E", "database \"nodb\" does not exist",
         "forbidden, database does not exist"},
        {0, "alice", "db", 1, "E",
         "pg_hba.conf rejects connection for host \"[unknown]\", user \"alice\", database \"db\", "
         "no encryption",
         "connection from 'alice@[unknown]' to 'db' rejected by HBA rule"},
        {1, "alice", "db", 1, "E",
         "no pg_hba.conf entry for host \"[unknown]\", user \"alice\", database \"db\", no "
         "encryption",
         "rejected by HBA rule"},
        {3, "alice", "db", 1, "E", "Ident authentication failed for user \"alice\"",
         "authentication method 'WD_AUTH_METHOD_IDENT' not supported"},
        {14, "alice", "db", 1, "E", "Peer authentication failed for user \"alice\"",
         "authentication method 'WD_AUTH_METHOD_PEER' not supported"},
        {11, "alice", "db", 1, "E", "LDAP authentication failed for user \"alice\"",
         "authentication method 'WD_AUTH_METHOD_LDAP' not supported"},
        {12, "alice", "db", 1, "E", "certificate authentication failed for user \"alice\"",
         "authentication method 'WD_AUTH_METHOD_CERTIFICATE' not supported"},
        {15, "alice", "db", 1, "E",
         "authentication failed for user \"alice\": invalid authentication method",
         "authentication method 'WD_AUTH_METHOD_CRV_WENDREL_TOKEN' not supported"},
        {16, "alice", "db", 1, "E",
         "authentication failed for user \"alice\": invalid authentication method",
         "authentication method 'WD_AUTH_METHOD_UNKNOWN' not supported"},
        {-1, "alice", "db", 1, "E",
         "authentication failed for user \"alice\": invalid authentication method",
         "authentication method 'WD_AUTH_METHOD_UNKNOWN' not supported"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        // The host's own number, so the translation to the pooler's methods is tested as well.
        // Values such as 16 and -1 lie outside its range and end up as the unknown method.
        server.host_method = c.host_method;
        client = scripted_client();
        wd_captured_log log;
        // Only zero against non-zero is compared, so the table's 1 stands for any failure.
        EXPECT_EQ(run(c.user, c.database) != 0, c.result != 0);
        EXPECT_EQ(client.types(), c.types);
        if (!c.message.empty()) {
            // The server's words: an HBA refusal or a method the pooler
            // cannot carry out is 28000, a missing role or database 28P01.
            bool hba = c.message.find("pg_hba.conf") != std::string::npos;
            // Tells the three kinds of refusal apart by their words. The unsupported methods all
            // say "authentication failed", while a missing role or database has neither phrase.
            bool method = c.message.find("authentication failed") != std::string::npos;
            EXPECT_EQ(client.last_error()->field('S'), "FATAL");
            EXPECT_EQ(client.last_error()->field('C'), hba || method ? "28000" : "28P01");
            EXPECT_EQ(client.last_error()->field('M'), c.message);
            // The 'R' field names the routine that raised the error, so it shows which path
            // refused the login and not merely that one did.
            EXPECT_EQ(client.last_error()->field('R'), method ? "internal__unsupported_method"
                                                       : hba  ? "wd_auth_reject"
                                                              : "wd_auth_trust");
        }
        EXPECT_TRUE(log.contains(c.log));
    }
}

TEST_F(Auth, ClearPassword) {
    server.host_method = 4;
    // Replaces the SCRAM secret set by the fixture, because fake_verify_clear compares the stored
    // text directly with the password.
    server.passwords["alice"] = "pencil";
    // The table ends with the size limit. 65530 characters, their zero byte and the length word
    // make 65535, which is still read and refused as a wrong password; one character more makes
    // 65536 and is dropped. A password must also end in its only zero byte.
    struct {
        const char *user;
        const char *database;
        std::string answer;
        int result;
        std::string types;
        std::string message;
    } cases[] = {
        {"alice", "db", msg('p', cstr("pencil")), 0, "30", ""},
        // The password is right but the database is not there: Ok, then the error.
        {"alice", "nodb", msg('p', cstr("pencil")), 1, "30E", "database \"nodb\" does not exist"},
        {"alice", "db", msg('p', cstr("wrong")), 1, "3E",
         "password authentication failed for user \"alice\""},
        {"nobody", "db", msg('p', cstr("pencil")), 1, "3E",
         "password authentication failed for user \"nobody\""},
        // Malformed answers: dropped without a reply.
        {"alice", "db", msg('p', "pencil"), 1, "3", ""},
        {"alice", "db", msg('p', ""), 1, "3", ""},
        {"alice", "db", msg('p', cstr("pen") + cstr("cil")), 1, "3", ""},
        {"alice", "db", msg('Q', cstr("pencil")), 1, "3", ""},
        {"alice", "db", "p" + be32(65536) + cstr("pencil"), 1, "3", ""},
        {"alice", "db", msg('p', cstr(std::string(65535 - 5, 'x'))), 1, "3E",
         "password authentication failed for user \"alice\""},
        {"alice", "db", msg('p', cstr(std::string(65535 - 4, 'x'))), 1, "3", ""},
        {"alice", "db", "", 1, "3", ""},
    };
    for (const auto &c : cases) {
        // Cut to 20 characters because two of the answers are some 64 KB long.
        SCOPED_TRACE(c.answer.substr(0, 20));
        client = scripted_client();
        client.respond = [&](const server_message &) { return c.answer; };
        EXPECT_EQ(run(c.user, c.database) != 0, c.result != 0);
        EXPECT_EQ(client.types(), c.types);
        if (!c.message.empty()) {
            // Checked only where a report is expected; for dropped answers the sequence "3"
            // already shows that no error was sent.
            EXPECT_EQ(client.last_error()->field('M'), c.message);
        }
    }
}

// Undoes the installation made by SetUp. Without a host the login fails before any message is
// written, so the client sees nothing at all.
TEST_F(Auth, NoHostNoLogin) {
    wd_auth_host_install(nullptr, nullptr);
    EXPECT_NE(run("alice"), 0);
    EXPECT_EQ(client.types(), "");
}

TEST(AuthMethods, HostValuesMapOneUp) {
    // Values 0 to 15 are known to the host. The neighbours on either side, -1 and 16, must give
    // the unknown method.
    EXPECT_EQ(wd_auth_method_from_host(0), WD_AUTH_METHOD_REJECT);
    EXPECT_EQ(wd_auth_method_from_host(6), WD_AUTH_METHOD_SCRAM_SHA256_PASSWORD);
    EXPECT_EQ(wd_auth_method_from_host(15), WD_AUTH_METHOD_CRV_WENDREL_TOKEN);
    EXPECT_EQ(wd_auth_method_from_host(16), WD_AUTH_METHOD_UNKNOWN);
    EXPECT_EQ(wd_auth_method_from_host(-1), WD_AUTH_METHOD_UNKNOWN);
    // An MD5 secret is "md5" and exactly 32 lower-case hex digits. Upper-case digits, an
    // upper-case prefix and one digit more or less are each refused.
    EXPECT_TRUE(wd_auth_is_md5_secret(("md5" + std::string(32, 'a')).c_str()));
    EXPECT_FALSE(wd_auth_is_md5_secret(("md5" + std::string(32, 'A')).c_str()));
    EXPECT_FALSE(wd_auth_is_md5_secret(("md5" + std::string(31, 'a')).c_str()));
    EXPECT_FALSE(wd_auth_is_md5_secret(("md5" + std::string(33, 'a')).c_str()));
    EXPECT_FALSE(wd_auth_is_md5_secret(("MD5" + std::string(32, 'a')).c_str()));
}
