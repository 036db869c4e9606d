// Client authentication: the pooler authenticates each client with the HBA
// rules, roles and passwords of its own server before the client gets a
// session.  Host look-ups run on the system thread (wd_auth_host.hpp); the
// exchanges with the client run on the client's own coroutine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frontend/wd_base_frontend.hpp"

class wd_i_stream;
struct wd_auth_deadline;
struct wd_auth_sasl_context;

enum wd_auth_method : int {
    WD_AUTH_METHOD_UNKNOWN = 0,
    WD_AUTH_METHOD_REJECT = 1,
    WD_AUTH_METHOD_IMPLICIT_REJECT = 2,
    WD_AUTH_METHOD_TRUST = 3,
    WD_AUTH_METHOD_IDENT = 4,
    WD_AUTH_METHOD_CLEAR_PASSWORD = 5,
    WD_AUTH_METHOD_MD5_PASSWORD = 6,
    WD_AUTH_METHOD_SCRAM_SHA256_PASSWORD = 7,
    WD_AUTH_METHOD_GSS = 8,
    WD_AUTH_METHOD_SSPI = 9,
    WD_AUTH_METHOD_PAM = 10,
    WD_AUTH_METHOD_BSD = 11,
    WD_AUTH_METHOD_LDAP = 12,
    WD_AUTH_METHOD_CERTIFICATE = 13,
    WD_AUTH_METHOD_RADIUS = 14,
    WD_AUTH_METHOD_PEER = 15,
    WD_AUTH_METHOD_CRV_WENDREL_TOKEN = 16,
};

// The host's HBA method value (0..15 in the host's order) to the pooler's.
wd_auth_method wd_auth_method_from_host(int host_method);
const char *wd_auth_method_name(wd_auth_method method);

// How the host keeps a role's password.
enum wd_auth_secret_type : int {
    WD_AUTH_SECRET_PLAIN = 0,
    WD_AUTH_SECRET_MD5 = 1,
    WD_AUTH_SECRET_SCRAM_SHA256 = 2,
};

constexpr size_t WD_AUTH_MD5_SALT_LENGTH = 4;
constexpr size_t WD_AUTH_ADDRESS_TEXT_SIZE = 64;

// One per wd_auth call, on the client coroutine's stack.
// Why the server would refuse a login that authenticated, checked as the
// server checks its own clients' logins.
enum wd_auth_login_refusal {
    WD_AUTH_LOGIN_ALLOWED = 0,
    WD_AUTH_LOGIN_ROLE_CANNOT_LOGIN,     // the role has no LOGIN
    WD_AUTH_LOGIN_DATABASE_CLOSED,       // the database does not allow connections
    WD_AUTH_LOGIN_NO_CONNECT_PRIVILEGE,  // the role lacks CONNECT on the database
};

struct wd_auth_context {
    wd_frontend_connection_info connection;
    bool tls;  // the client speaks TLS (pg_hba's hostssl and hostnossl lines)
    wd_i_stream *stream;
    bool role_exists;
    bool database_exists;
    wd_auth_login_refusal login_refusal;  // set with role_exists and database_exists
    // The role's and the database's CONNECTION LIMIT (-1: none) and whether
    // the role is a superuser, set with login_refusal.
    int32_t role_connection_limit;
    int32_t database_connection_limit;
    bool superuser;
    // The version of the login's defaults in this node's catalog, set with
    // login_refusal (pool/wd_defaults_version.hpp).
    uint64_t defaults_version;
    wd_auth_method method;
    const char *method_name;
    char *log_detail;             // owned
    const char *client_password;  // points into the client's message
    int stored_secret_type;
    char *stored_secret;  // owned
    uint8_t *salt;        // owned
    size_t salt_length;
    uint8_t done;                // set by the host steps; the verdict of the password checks
    wd_auth_sasl_context *sasl;  // owned
    char address[WD_AUTH_ADDRESS_TEXT_SIZE];  // the client address as text, for log lines
    wd_auth_deadline *deadline;               // the time the client has left
};

// 0 when the client is authenticated and AuthenticationOk has been sent.
int wd_auth(wd_base_frontend *frontend, wd_i_stream *stream);

bool wd_auth_trust(wd_auth_context *context);
bool wd_auth_clear_password(wd_auth_context *context);
bool wd_auth_md5_password(wd_auth_context *context);
bool wd_auth_sha256_scram(wd_auth_context *context);
bool wd_auth_reject(wd_auth_context *context);

// Replies to the client; each builds one message and writes it at once.
bool wd_auth_frontend_send_accept(wd_i_stream *stream);
bool wd_auth_frontend_send_forbidden(wd_i_stream *stream, const char *message, const char *file,
                                     int line, const char *routine);
// A FATAL error with the given SQLSTATE index and optional detail.
bool wd_auth_frontend_send_error(wd_i_stream *stream, int code, const char *message,
                                 const char *detail, const char *file, int line,
                                 const char *routine);
bool wd_auth_send_request(wd_i_stream *stream, int32_t code, const void *data, size_t length);

// Steps that run on the system thread (wd_auth_host.hpp).
void wd_auth_lookup_method(wd_auth_context *context);
void wd_auth_lookup_role_password(wd_auth_context *context);
void wd_auth_verify_clear_password(wd_auth_context *context);
void wd_auth_verify_md5_password(wd_auth_context *context);

// "md5" followed by exactly 32 lower-case hex digits.
bool wd_auth_is_md5_secret(const char *text);
// The type of a stored secret as the host keeps it.
int wd_auth_secret_type_of(const char *secret);
// Sets the log detail to a copy of `text` ("Out of memory." when it cannot
// be copied).
void wd_auth_set_log_detail(wd_auth_context *context, const char *text);
