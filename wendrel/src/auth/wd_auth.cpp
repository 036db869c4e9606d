// wd_auth and its methods: the HBA rule's method decides the exchange; the
// host steps run on the system thread, the exchanges on the client's own
// coroutine, under one deadline for the whole authentication.
#include "auth/wd_auth.hpp"
#include "auth/wd_login_slots.hpp"

#include <stdio.h>
#include <string.h>

#include "auth/wd_auth_deadline.hpp"
#include "auth/wd_auth_host.hpp"
#include "auth/wd_auth_sasl.hpp"
#include "auth/wd_scram.hpp"
#include "stream/wd_i_stream.hpp"
#include "stream/wd_ssl_stream.hpp"
#include "coroutines/wd_io.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "protocol/wd_postgres.hpp"
#include "utils/wd_random.hpp"
#include "utils/wd_string.hpp"

namespace {

// Authentication request codes of the PostgreSQL protocol, sent by wd_auth_send_request: 3 asks
// for the password as it is, 5 asks for an MD5 response and carries the salt with it.
constexpr int32_t k_request_cleartext = 3;
constexpr int32_t k_request_md5 = 5;
// Size of the buffers for client messages. They are filled by snprintf, so a long role or database
// name cuts the text short and still leaves it terminated.
constexpr size_t k_message_size = 256;

// Indexed directly by wd_auth_method in wd_auth_method_name, so the order must stay that of the
// enum, with the unknown method at 0 and the token method last.
constexpr const char *k_method_names[] = {
    "WD_AUTH_METHOD_UNKNOWN",
    "WD_AUTH_METHOD_REJECT",
    "WD_AUTH_METHOD_IMPLICIT_REJECT",
    "WD_AUTH_METHOD_TRUST",
    "WD_AUTH_METHOD_IDENT",
    "WD_AUTH_METHOD_CLEAR_PASSWORD",
    "WD_AUTH_METHOD_MD5_PASSWORD",
    "WD_AUTH_METHOD_SCRAM_SHA256_PASSWORD",
    "WD_AUTH_METHOD_GSS",
    "WD_AUTH_METHOD_SSPI",
    "WD_AUTH_METHOD_PAM",
    "WD_AUTH_METHOD_BSD",
    "WD_AUTH_METHOD_LDAP",
    "WD_AUTH_METHOD_CERTIFICATE",
    "WD_AUTH_METHOD_RADIUS",
    "WD_AUTH_METHOD_PEER",
    "WD_AUTH_METHOD_CRV_WENDREL_TOKEN",
};

// Host HBA method value -> pooler method.
constexpr wd_auth_method k_from_host[16] = {
    WD_AUTH_METHOD_REJECT,
    WD_AUTH_METHOD_IMPLICIT_REJECT,
    WD_AUTH_METHOD_TRUST,
    WD_AUTH_METHOD_IDENT,
    WD_AUTH_METHOD_CLEAR_PASSWORD,
    WD_AUTH_METHOD_MD5_PASSWORD,
    WD_AUTH_METHOD_SCRAM_SHA256_PASSWORD,
    WD_AUTH_METHOD_GSS,
    WD_AUTH_METHOD_SSPI,
    WD_AUTH_METHOD_PAM,
    WD_AUTH_METHOD_BSD,
    WD_AUTH_METHOD_LDAP,
    WD_AUTH_METHOD_CERTIFICATE,
    WD_AUTH_METHOD_RADIUS,
    WD_AUTH_METHOD_PEER,
    WD_AUTH_METHOD_CRV_WENDREL_TOKEN,
};

// The host steps stop the client's clock while its coroutine is away.
template <typename Step>
void internal__host_step(wd_auth_context *context, Step step) {
    wd_auth_deadline *deadline = context->deadline;
    // An expired deadline skips the step, so nothing it would have filled in can be relied on.
    // Clearing done makes callers take the same path as for a failed step, even if an earlier step
    // had left it set.
    if (deadline && deadline->expired) {
        context->done = 0;  // out of time: the coroutine is cancelled, stay here
        return;
    }
    if (deadline)
        wd_auth_deadline_pause(deadline);
    // The pause and the resume must enclose the step on both sides: time spent in the host's work
    // is not charged to the client, while time spent waiting for the client's next message is.
    step(context);
    if (deadline)
        wd_auth_deadline_resume(deadline);
}

// The format must hold exactly one %s, filled by argument. The line and routine come from the
// caller, so the error names the place that decided the refusal and not this helper.
void internal__forbid(wd_auth_context *context, const char *format, const char *argument, int line,
                      const char *routine) {
    char message[k_message_size];
    snprintf(message, sizeof message, format, argument);
    wd_auth_frontend_send_forbidden(context->stream, message, __FILE__, line, routine);
}

// Reports the missing database to the log and to the client. The result is false in every case, so
// that callers can return it directly as their own failure.
bool internal__database_missing(wd_auth_context *context, int line, const char *routine) {
    wd_log_info("connection from '%s@%s' to '%s' forbidden, database does not exist",
                context->connection.user, context->address, context->connection.database);
    internal__forbid(context, "database \"%s\" does not exist", context->connection.database, line,
                     routine);
    return false;
}

// PasswordMessage: 'p' and one NUL-terminated text filling the payload.
bool internal__read_password(wd_auth_context *context, wd_postgres_packet *packet) {
    if (!wd_postgres_read_packet(context->stream, packet, WD_POSTGRES_PASSWORD_MAX_LENGTH))
        return false;
    // Any other message type ends the login without a verdict: verify is not run and
    // internal__recv_response returns false.
    if (wd_postgres_packet_type(packet) != 'p')
        return false;
    wd_memref payload = wd_postgres_packet_payload(packet);
    const char *text = static_cast<const char *>(payload.ptr);
    // The last byte is tested before strlen runs, which keeps strlen inside the payload. The
    // length test then refuses an embedded NUL: "abc" plus NUL has size 4 and 3 + 1 = 4, so it
    // passes; "ab", NUL, "c", NUL has size 5 but gives 2 + 1 = 3. An empty password, a single NUL,
    // passes here and is left to verify.
    if (payload.size == 0 || text[payload.size - 1] != '\0' || strlen(text) + 1 != payload.size)
        return false;
    // This points into the packet's buffer and is no copy, so it is valid only until
    // internal__recv_response wipes and releases the packet.
    context->client_password = text;
    return true;
}

// Steps 5 and 6 of the password methods.  The client learns only that the
// password was refused; why (no such role, no password, a wrong one) goes
// to the pooler's log alone.
bool internal__password_verdict(wd_auth_context *context, int line, const char *routine,
                                const char *fallback) {
    const char *user = context->connection.user;
    const char *database = context->connection.database;
    // Here done holds the outcome of the verify step that internal__recv_response has just run; a
    // step skipped because the deadline had expired leaves it 0 and counts as a refusal.
    if (context->done) {
        wd_log_info("connection to '%s' for user '%s' has been authorized", database, user);
        if (!wd_auth_frontend_send_accept(context->stream))
            return false;
        // The database is looked at only after the password has been accepted, so a client with a
        // wrong password gets the password error and does not learn whether the database exists.
        // The accept message has already gone out when this error follows it.
        if (!context->database_exists)
            return internal__database_missing(context, line, routine);
        wd_log_info("connection from '%s@%s' to '%s' authorized", user, context->address, database);
        return true;
    }
    // The detail can be NULL even after a failed check, since wd_auth_set_log_detail may find no
    // memory for its text; the method's fallback then goes to the log.
    const char *detail = context->log_detail ? context->log_detail : fallback;
    wd_log_info("connection to '%s' for user '%s' is forbidden (detail: %s)", database, user,
                detail);
    internal__forbid(context, "password authentication failed for user \"%s\"", user, line,
                     "internal__recv_response");
    return false;
}

// The client's PasswordMessage, checked on the system thread by `verify`.
bool internal__recv_response(wd_auth_context *context, void (*verify)(wd_auth_context *), int line,
                             const char *routine, const char *fallback) {
    wd_postgres_packet packet;
    // The early return needs no cleanup, but after this point every path must reach the wipe and
    // the deinit below, which is why the result is gathered in ok.
    if (!wd_postgres_packet_init(&packet))
        return false;
    bool ok = false;
    if (internal__read_password(context, &packet)) {
        internal__host_step(context, verify);
        ok = internal__password_verdict(context, line, routine, fallback);
    }
    // The message held the password (in the clear, for that method).
    explicit_bzero(packet.data->ptr, packet.data->capacity);
    // Cleared before the packet is released, so that the context does not keep a pointer into a
    // freed buffer.
    context->client_password = NULL;
    wd_postgres_packet_deinit(&packet);
    return ok;
}

bool internal__init_salt(wd_auth_context *context) {
    // The context owns the salt from here on. If the random bytes cannot be had, the buffer is
    // left in place and internal__free_context releases it.
    context->salt = static_cast<uint8_t *>(wd_malloc(WD_AUTH_MD5_SALT_LENGTH));
    if (!context->salt) {
        wd_log_error("internal__init_salt(): failed to create salt");
        return false;
    }
    context->salt_length = WD_AUTH_MD5_SALT_LENGTH;
    // The salt must be unpredictable and new for each login: a response computed for one salt is
    // then of no use with another. Without strong random bytes the login fails rather than going
    // on with a weak salt.
    if (!wd_strong_random(context->salt, WD_AUTH_MD5_SALT_LENGTH)) {
        wd_log_error("internal__init_salt(): failed to initialize salt");
        return false;
    }
    return true;
}

// Releases what the steps and exchanges have left in the context. wd_auth zeroes the context at
// the start, so members that the chosen method never used are NULL here. The pointers are cleared
// afterwards so that none is left dangling.
void internal__free_context(wd_auth_context *context) {
    wd_free(context->log_detail);
    if (context->stored_secret) {
        // The secret is wiped before its memory goes back to the allocator. strlen sets the
        // length, so the secret must still be a NUL-terminated string at this point.
        explicit_bzero(context->stored_secret, strlen(context->stored_secret));
        wd_free(context->stored_secret);
    }
    wd_free(context->salt);
    wd_auth_sasl_context_destroy(context->sasl);
    context->log_detail = NULL;
    context->stored_secret = NULL;
    context->salt = NULL;
    context->sasl = NULL;
}

// A method the pooler cannot carry out fails as the server words a failure
// of that method, so the client learns which rule stopped it.
bool internal__unsupported_method(wd_auth_context *context) {
    // Stays NULL for a method without an entry in the switch, such as the unknown method or the
    // token method; the message then speaks of an invalid authentication method.
    const char *name = NULL;
    switch (context->method) {
    case WD_AUTH_METHOD_IDENT: name = "Ident"; break;
    case WD_AUTH_METHOD_PEER: name = "Peer"; break;
    case WD_AUTH_METHOD_GSS: name = "GSSAPI"; break;
    case WD_AUTH_METHOD_SSPI: name = "SSPI"; break;
    case WD_AUTH_METHOD_PAM: name = "PAM"; break;
    case WD_AUTH_METHOD_BSD: name = "BSD"; break;
    case WD_AUTH_METHOD_LDAP: name = "LDAP"; break;
    case WD_AUTH_METHOD_CERTIFICATE: name = "certificate"; break;
    case WD_AUTH_METHOD_RADIUS: name = "RADIUS"; break;
    default: break;
    }
    char message[k_message_size];
    if (name)
        snprintf(message, sizeof message, "%s authentication failed for user \"%s\"", name,
                 context->connection.user);
    else
        snprintf(message, sizeof message,
                 "authentication failed for user \"%s\": invalid authentication method",
                 context->connection.user);
    (void)wd_auth_frontend_send_error(context->stream, WD_POSTGRES_ERRCODE_INVALID_AUTHORIZATION,
                                      message, NULL, __FILE__, __LINE__,
                                      "internal__unsupported_method");
    return false;
}

bool internal__run_method(wd_auth_context *context) {
    // The rule lookup comes first because it fills in context->method, on which all that follows
    // depends. If it did not complete, the method cannot be relied on and the login fails, with a
    // log line only.
    internal__host_step(context, wd_auth_lookup_method);
    if (!context->done) {
        wd_log_error("connection from '%s@%s' to '%s': the HBA rules could not be checked",
                     context->connection.user, context->address, context->connection.database);
        return false;
    }
    context->method_name = wd_auth_method_name(context->method);
    switch (context->method) {
    case WD_AUTH_METHOD_REJECT:
    case WD_AUTH_METHOD_IMPLICIT_REJECT: return wd_auth_reject(context);
    case WD_AUTH_METHOD_TRUST: return wd_auth_trust(context);
    case WD_AUTH_METHOD_CLEAR_PASSWORD: return wd_auth_clear_password(context);
    case WD_AUTH_METHOD_MD5_PASSWORD:
    case WD_AUTH_METHOD_SCRAM_SHA256_PASSWORD:
        // Both password methods need the stored secret before the exchange can be chosen, since
        // its type decides between MD5 and SCRAM below.
        internal__host_step(context, wd_auth_lookup_role_password);
        if (!context->done)
            return false;
        // An md5 rule uses the MD5 exchange only if the stored secret is an MD5 hash. With any
        // other type, for example a SCRAM secret under an md5 rule, the client is asked for SCRAM.
        // A scram-sha-256 rule goes to SCRAM whatever the type and never falls back to MD5.
        if (context->method == WD_AUTH_METHOD_MD5_PASSWORD &&
            context->stored_secret_type == WD_AUTH_SECRET_MD5)
            return wd_auth_md5_password(context);
        return wd_auth_sha256_scram(context);
    default:
        wd_log_error("authentication method '%s' not supported", context->method_name);
        return internal__unsupported_method(context);
    }
}

// After AuthenticationOk, as the server does for its own clients: a login
// it would refuse is refused here too, though a pooled server session of
// the same role and database could serve it.
// The connection limits count pooled clients: the slot taken here is given
// back when the session ends (the frontend remembers it).  The server checks
// the role's limit right after LOGIN and the database's after CONNECT.
bool internal__login_allowed(wd_auth_context *context, wd_base_frontend *frontend) {
    const char *user = context->connection.user;
    const char *database = context->connection.database;
    char message[k_message_size];
    int code = 0;
    const char *detail = NULL;
    // Starts as taken so that a role without LOGIN, for which no slot is requested, passes the
    // slot checks below and gets its own message from the switch.
    wd_login_slot_result slot = wd_login_slot_result::taken;
    if (context->login_refusal != WD_AUTH_LOGIN_ROLE_CANNOT_LOGIN) {
        slot = wd_login_slot_take(user, context->role_connection_limit, database,
                                  context->database_connection_limit, context->superuser);
        // A slot was obtained but the login is refused for another reason, so it is given back at
        // once. The frontend has not recorded it, and the end of the session would not return it.
        if (slot == wd_login_slot_result::taken && context->login_refusal != WD_AUTH_LOGIN_ALLOWED)
            wd_login_slot_give(user, database);
    }
    // The order of these tests decides which error wins when several apply. A full role outranks a
    // closed database or a missing CONNECT privilege; a full database is reported only if nothing
    // else refuses the login. A role at its limit without CONNECT is told "too many connections
    // for role", while a full database without CONNECT gives "permission denied".
    if (slot == wd_login_slot_result::role_full) {
        code = WD_POSTGRES_ERRCODE_TOO_MANY_CONNECTIONS;
        snprintf(message, sizeof message, "too many connections for role \"%s\"", user);
    } else if (slot == wd_login_slot_result::no_memory) {
        code = WD_POSTGRES_ERRCODE_OUT_OF_MEMORY;
        snprintf(message, sizeof message, "out of memory");
    } else if (context->login_refusal == WD_AUTH_LOGIN_ALLOWED &&
               slot == wd_login_slot_result::database_full) {
        code = WD_POSTGRES_ERRCODE_TOO_MANY_CONNECTIONS;
        snprintf(message, sizeof message, "too many connections for database \"%s\"", database);
    }
    // A code of 0 means that the slot did not stop the login; the refusal found by the host steps,
    // if there is one, is still to be reported by the switch.
    if (code != 0) {
        wd_log_info("connection from '%s@%s' to '%s' refused: %s", user, context->address, database,
                    message);
        (void)wd_auth_frontend_send_error(context->stream, code, message, NULL, __FILE__, __LINE__,
                                          "internal__login_allowed");
        return false;
    }
    switch (context->login_refusal) {
    case WD_AUTH_LOGIN_ALLOWED:
        // The only path that keeps the slot. Setting login_slot passes the duty of returning it to
        // the frontend, so it must be set whenever this function returns true.
        frontend->login_slot = 1;
        frontend->superuser_login = context->superuser ? 1 : 0;
        frontend->defaults_version = context->defaults_version;
        // A limit of -1 means none. Zero is a real limit, so the comparison is >= 0: limits of -1
        // and 0 mark the frontend as limited, -1 and -1 do not.
        frontend->connection_limited =
            context->role_connection_limit >= 0 || context->database_connection_limit >= 0;
        return true;
    case WD_AUTH_LOGIN_ROLE_CANNOT_LOGIN:
        code = WD_POSTGRES_ERRCODE_INVALID_AUTHORIZATION;
        snprintf(message, sizeof message, "role \"%s\" is not permitted to log in", user);
        break;
    case WD_AUTH_LOGIN_DATABASE_CLOSED:
        code = WD_POSTGRES_ERRCODE_NOT_IN_PREREQUISITE_STATE;
        snprintf(message, sizeof message, "database \"%s\" is not currently accepting connections",
                 database);
        break;
    case WD_AUTH_LOGIN_NO_CONNECT_PRIVILEGE:
        code = WD_POSTGRES_ERRCODE_INSUFFICIENT_PRIVILEGE;
        snprintf(message, sizeof message, "permission denied for database \"%s\"", database);
        detail = "User does not have CONNECT privilege.";
        break;
    }
    wd_log_info("connection from '%s@%s' to '%s' refused: %s", user, context->address, database,
                message);
    (void)wd_auth_frontend_send_error(context->stream, code, message, detail, __FILE__, __LINE__,
                                      "internal__login_allowed");
    return false;
}

}  // namespace

// Values outside 0 to 15 become the unknown method, which internal__run_method later refuses as
// unsupported. Inside the range the value is the table index: 2 gives trust and 6 gives
// SCRAM-SHA-256.
wd_auth_method wd_auth_method_from_host(int host_method) {
    if (host_method < 0 || host_method > 15)
        return WD_AUTH_METHOD_UNKNOWN;
    return k_from_host[host_method];
}

const char *wd_auth_method_name(wd_auth_method method) {
    // Out-of-range values share the name of the unknown method, so the result is never NULL and
    // can go straight into a log line.
    if (method < 0 || method > WD_AUTH_METHOD_CRV_WENDREL_TOKEN)
        return k_method_names[0];
    return k_method_names[method];
}

// An MD5 secret is "md5" and 32 lowercase hex digits, 35 characters in all. NULL is answered with
// false.
bool wd_auth_is_md5_secret(const char *text) {
    if (!text || strncmp(text, "md5", 3) != 0 || strlen(text) != 35)
        return false;
    // strspn counts the leading hex digits after the prefix, so 32 means that all the rest are
    // digits. One uppercase letter makes the count fall short, and the text is not taken as a
    // hash.
    return strspn(text + 3, "0123456789abcdef") == 32;
}

// The two recognised formats are tried first and plain text is what remains, so a string that
// merely resembles a hash, such as "md5" with 31 digits, is classed as plain unless it is a valid
// SCRAM secret.
int wd_auth_secret_type_of(const char *secret) {
    if (wd_auth_is_md5_secret(secret))
        return WD_AUTH_SECRET_MD5;
    if (wd_scram_is_valid_secret(secret))
        return WD_AUTH_SECRET_SCRAM_SHA256;
    return WD_AUTH_SECRET_PLAIN;
}

// Replaces the reason kept for the log; NULL just clears it. The old text is freed before the new
// one is copied, so text must not point into the current log_detail.
void wd_auth_set_log_detail(wd_auth_context *context, const char *text) {
    wd_free(context->log_detail);
    context->log_detail = NULL;
    if (!text)
        return;
    context->log_detail = wd_strdup(text);
    // A much shorter text may still fit when the copy failed. If this fails too, log_detail stays
    // NULL and internal__password_verdict uses its fallback.
    if (!context->log_detail)
        context->log_detail = wd_strdup("Out of memory.");
}

// Returns 0 when the client may go on and 1 otherwise. The early returns come before anything is
// allocated or the deadline is started, so they have nothing to undo.
int wd_auth(wd_base_frontend *frontend, wd_i_stream *stream) {
    wd_auth_context context;
    // Zeroing matters beyond tidiness: internal__free_context relies on NULL for what was never
    // allocated, and internal__host_step on a NULL deadline until one is set.
    memset(&context, 0, sizeof context);
    // No limit until the server's catalog says otherwise.
    context.role_connection_limit = -1;
    context.database_connection_limit = -1;
    context.tls = frontend->client_tls();
    if (frontend->get_connection_info(&context.connection) != WD_OBJECT_OK ||
        !context.connection.user || !context.connection.database) {
        wd_log_error("wd_auth(): no connection information");
        return 1;
    }
    context.stream = stream;
    if (context.connection.address)
        wd_sockaddr_to_text(
            context.address, sizeof context.address,
            reinterpret_cast<const sockaddr *>(&context.connection.address->address), true);
    else
        snprintf(context.address, sizeof context.address, "%s", "[unknown]");
    const wd_auth_host *host = wd_auth_host_get();
    if (!host) {
        wd_log_error("wd_auth(): the server's authentication steps are not installed");
        return 1;
    }

    wd_auth_deadline deadline;
    wd_auth_deadline_start(&deadline, host->deadline_seconds);
    context.deadline = &deadline;
    // The login checks run only if the method succeeded, that is, after the client has been sent
    // its accept message. A login refused by the method therefore takes no connection slot.
    bool ok = internal__run_method(&context) && internal__login_allowed(&context, frontend);
    // The deadline lives on this stack frame, so it must be stopped before the function returns,
    // on success and on failure alike.
    wd_auth_deadline_stop(&deadline);
    // Expiry overrides the result: even if both stages returned true, the login counts as failed
    // once the time has run out.
    if (deadline.expired) {
        wd_log_info("connection from '%s@%s' to '%s' dropped, authentication took too long",
                    context.connection.user, context.address, context.connection.database);
        ok = false;
    }
    internal__free_context(&context);
    return ok ? 0 : 1;
}

// The client gets the server's own words for a rule that rejects it and for
// no matching rule at all.
bool wd_auth_reject(wd_auth_context *context) {
    const char *user = context->connection.user;
    const char *database = context->connection.database;
    wd_log_info("connection from '%s@%s' to '%s' rejected by HBA rule", user, context->address,
                database);
    char host[WD_AUTH_ADDRESS_TEXT_SIZE] = "[unknown]";
    if (context->connection.address)
        wd_sockaddr_to_text(
            host, sizeof host,
            reinterpret_cast<const sockaddr *>(&context->connection.address->address), false);
    // The type of the stream tells whether the client's connection is encrypted. The wording
    // matters to the user because a pg_hba.conf rule may apply only to encrypted or only to
    // unencrypted connections.
    const char *encryption = wd_i_object_dynamic_cast(context->stream, &wd_ssl_stream__vtable)
                                 ? "SSL encryption"
                                 : "no encryption";
    const char *format =
        context->method == WD_AUTH_METHOD_REJECT
            ? "pg_hba.conf rejects connection for host \"%s\", user \"%s\", database \"%s\", %s"
            : "no pg_hba.conf entry for host \"%s\", user \"%s\", database \"%s\", %s";
    char message[k_message_size];
    snprintf(message, sizeof message, format, host, user, database, encryption);
    (void)wd_auth_frontend_send_error(context->stream, WD_POSTGRES_ERRCODE_INVALID_AUTHORIZATION,
                                      message, NULL, __FILE__, __LINE__, "wd_auth_reject");
    return false;
}

bool wd_auth_trust(wd_auth_context *context) {
    const char *user = context->connection.user;
    const char *database = context->connection.database;
    // No exchange takes place under trust, so a missing role or database is reported before any
    // accept message. The role is checked first: if both are missing, the client hears of the
    // role.
    if (!context->role_exists) {
        wd_log_info("connection from '%s@%s' to '%s' forbidden, role does not exist", user,
                    context->address, database);
        internal__forbid(context, "role \"%s\" does not exist", user, __LINE__, "wd_auth_trust");
        return false;
    }
    if (!context->database_exists) {
        wd_log_info("connection from '%s@%s' to '%s' forbidden, database does not exist", user,
                    context->address, database);
        internal__forbid(context, "database \"%s\" does not exist", database, __LINE__,
                         "wd_auth_trust");
        return false;
    }
    wd_log_info("connection from '%s@%s' to '%s' trusted by HBA rule", user, context->address,
                database);
    // The result is that of the send, so a client whose connection broke at this point does not
    // count as logged in.
    return wd_auth_frontend_send_accept(context->stream);
}

bool wd_auth_clear_password(wd_auth_context *context) {
    wd_log_info("connection from '%s@%s' to '%s' requires clear password authentication",
                context->connection.user, context->address, context->connection.database);
    if (!wd_auth_send_request(context->stream, k_request_cleartext, NULL, 0))
        return false;
    return internal__recv_response(
        context, wd_auth_verify_clear_password, __LINE__, "wd_auth_clear_password",
        "Something went wrong during clear password verification. There was not "
        "enough memory to output the original message.");
}

bool wd_auth_md5_password(wd_auth_context *context) {
    wd_log_info("connection from '%s@%s' to '%s' requires MD5 password authentication",
                context->connection.user, context->address, context->connection.database);
    if (!internal__init_salt(context))
        return false;
    // The client hashes its answer with this salt, and the same bytes must still be in the context
    // when wd_auth_verify_md5_password checks it.
    if (!wd_auth_send_request(context->stream, k_request_md5, context->salt, context->salt_length))
        return false;
    return internal__recv_response(
        context, wd_auth_verify_md5_password, __LINE__, "wd_auth_md5_password",
        "Something went wrong during MD5 password verification. There was not "
        "enough memory to output the original message.");
}

bool wd_auth_sha256_scram(wd_auth_context *context) {
    const char *user = context->connection.user;
    const char *database = context->connection.database;
    wd_log_info("connection from '%s@%s' to '%s' requires SCRAM-SHA-256 password authentication",
                user, context->address, database);
    wd_auth_sasl_context *sasl = wd_auth_sasl_context_create(&wd_scram_sha256_mechanism);
    if (!sasl)
        return false;
    // Handed to the context before the exchange starts, so that internal__free_context destroys it
    // on every way out and no return below has to.
    context->sasl = sasl;
    sasl->user = user;
    sasl->stream = context->stream;
    sasl->stored_secret = context->stored_secret;
    sasl->stored_secret_type = context->stored_secret_type;
    // Client connections are never bound to TLS for SCRAM.
    sasl->channel_binding_available = 0;
    // The host pointer needs no test here, as wd_auth has already stopped if no host steps are
    // installed.
    sasl->mock_nonce = wd_auth_host_get()->mock_nonce;
    if (!wd_auth_sasl(sasl)) {
        wd_log_info("connection to '%s' for user '%s' is forbidden", database, user);
        return false;
    }
    // As with the other password methods, the missing database is reported only to a client that
    // has proved its password. Here the check comes before the accept message, so such a client is
    // refused without having received one.
    if (!context->database_exists)
        return internal__database_missing(context, __LINE__, "wd_auth_sha256_scram");
    wd_log_info("connection to '%s' for user '%s' has been authorized", database, user);
    return wd_auth_frontend_send_accept(context->stream);
}
