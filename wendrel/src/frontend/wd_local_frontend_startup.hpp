// What a client session does with its startup packets before it
// authenticates: the parameters of a protocol 3.0 packet, the key of a
// CancelRequest, the session's fake process id, and the welcome that follows
// a successful authentication.  Each failure is logged in the session's
// words; the session then ends.
#pragma once

#include <stdint.h>

#include "frontend/wd_base_frontend.hpp"
#include "collections/wd_buffer.hpp"
#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"

// "proxy to leader", "proxy to follower", "local" or "<unknown>".
const char *wd_session_mode_name(uint32_t mode);

// The key and value pairs of a protocol 3.0 packet: user and database
// (pooler-allocated copies; the database defaults to the user), options
// and every other parameter into the client's varcache.  A replication
// connection is refused.  On failure nothing is left in *user/*database.
bool wd_local_frontend_read_params(const wd_postgres_startup_packet *startup, wd_varcache *client,
                                   char **user, char **database);

// The first parameter the client asked to pass through (as "-c name=value"
// or a parameter of its own) that a server's startup packet takes as its own
// (user, database, options, replication, protocol options, the pooler
// secret); NULL when there is none.  The server refuses these as settings.
const char *wd_local_frontend_reserved_parameter(const wd_varcache *client);

// A startup parameter the server refuses to take from a client: the
// values it reports and never lets a session set (server_version,
// is_superuser, ...).  True with the server's SQLSTATE index and text.
bool wd_local_frontend_fixed_parameter(const wd_varcache *client, int *code, char *message,
                                       size_t size);

// The first word of the "options" parameter that is no "-c name=value",
// "-cname=value" or "--name=value" (the only switches the pooler takes), as
// the server names it refusing such a login; false when there is none.
bool wd_local_frontend_stray_option(const wd_postgres_startup_packet *startup, char *word,
                                    size_t size);

// The settings a startup packet gives that the pooler replays itself (the
// cache's slots), in the order the server takes them at login: those of
// "options" first, then the packet's own, each value as the client wrote it.
// Any other setting travels in the server session's own startup packet,
// where the server checks it in the client's database as the client's role.
// False (nothing left in *out) when out of memory.
bool wd_local_frontend_startup_settings(const wd_postgres_startup_packet *startup,
                                        wd_variables *out);

// 0 when a "replication" value asks for an ordinary session (false, off,
// no, 0), else 1.
int wd_local_frontend_replication_value(const char *value);
// The packet asks for a replication connection, which the pooler refuses.
bool wd_local_frontend_asks_replication(const wd_postgres_startup_packet *startup);
// Appends NegotiateProtocolVersion when the client asked for a newer 3.x
// minor version or sent protocol options ("_pq_." names, listed back as not
// recognised); nothing otherwise.  False when out of memory.
bool wd_local_frontend_write_negotiation(wd_buffer *out, const wd_postgres_startup_packet *startup,
                                         uint32_t code);

// The process id and secret key of a CancelRequest.
bool wd_local_frontend_cancel_request(const wd_postgres_startup_packet *startup, uint32_t *pid,
                                      uint32_t *key);

// A random id in 1073741824..2147483647 that the client sees as the server
// process id.
bool wd_local_frontend_create_fake_pid(uint32_t *pid);

// Appends a ParameterStatus for every parameter of the client's varcache
// that has a value, then BackendKeyData and ReadyForQuery 'I'.
bool wd_local_frontend_write_welcome(wd_buffer *out, const wd_varcache *client, uint32_t pid,
                                     uint32_t key);
