// A CacheDB client connection: one accepted socket on a worker thread, served
// by two coroutines that share a bounded reply pipe.  The request coroutine
// reads and parses requests, runs each command and writes its reply into the
// pipe; the response coroutine copies the pipe to the socket.  A client that
// stops reading fills the pipe and the socket and then only stalls its own
// request coroutine: nothing it does grows memory or blocks other clients.
#pragma once

#include <stdint.h>

#include "cachedb/wd_redis_req_parser.hpp"
#include "stream/wd_bufio.hpp"
#include "stream/wd_coroutine_stream.hpp"

struct wd_io;

constexpr size_t WD_REDIS_CLIENT_READ_BUFFER = 8192;
constexpr size_t WD_REDIS_CLIENT_REPLY_PIPE = 16384;

struct wd_redis_client {
    wd_io *io;
    wd_coroutine_stream *stream;
    alignas(wd_coroutine_stream) unsigned char stream_place[sizeof(wd_coroutine_stream)];
    bool request_alive;
    wd_bufreader *reader;
    wd_bufwriter *reply_writer;
    bool response_alive;
    wd_bufreader *reply_reader;
};

// On a worker thread, for every accepted socket; takes ownership of io.
// False: the connection was refused and the socket closed.
bool wd_redis_accept_connection(wd_io *io);
// The same, in the worker pool's connection-handler form.
bool wd_redis_accept_handler(void *connection, void *value);

void wd_redis_request_entry(void *client);
void wd_redis_response_entry(void *client);

// Runs one parsed request and writes its reply.  The writer's status (0 when
// the reply was queued); *quit is set when the connection must close after it.
int32_t wd_redis_run_command(const wd_redis_req_parser *parser, wd_bufwriter *writer, bool *quit);
