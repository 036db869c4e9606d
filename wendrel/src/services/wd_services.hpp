// The services endpoint: a small TCP server inside the pooler for tools.  A
// client connects to wendrel.address:wendrel.services_port, sends framed
// requests to numbered services (0 control, 1 debug, 2 metrics), receives
// framed responses and may subscribe to a service's notifications.  All of
// it runs as coroutines on the system thread; notifications may be sent
// from any thread.
//
// Frame, both ways: u32 length L (machine byte order), then L payload
// bytes.  A request needs 2 <= L <= 1024: service id, command, arguments.
// Responses and notifications begin with service id, command, status (0
// success, 1 error; an error carries u32 text length and the text).
#pragma once

#include <stdint.h>

class wd_base_service;
class wd_i_stream;
struct wd_buffer;

constexpr uint32_t WD_SERVICES_REQUEST_MIN = 2;
constexpr uint32_t WD_SERVICES_REQUEST_MAX = 1024;

// Subscribes the three enabling flags to their settings and creates the
// debug and metrics services; false (logged, undone) on failure.
bool wd_services_init();
void wd_services_deinit();
// Listens when the services are enabled; true and nothing done otherwise.
bool wd_services_start();
void wd_services_stop();

// The service under an id, or NULL (ids above 2, not initialised, id 0).
wd_base_service *wd_services_get(uint32_t id);
// Queues a notification of a service for its subscribers; takes the
// payload in every case (dropped when the endpoint is not running).
void wd_services_send_notification(uint32_t service, wd_buffer *payload);

// Whether test points are to be sent: services and debug both enabled.
bool wd_services_debug_on();

// One request frame: its payload, or NULL (logged) when the stream fails,
// the length is out of bounds or memory runs out.
wd_buffer *wd_services_protocol_read_message(wd_i_stream *stream);
// One frame around the payload (at least 1 byte), in one vectored write.
bool wd_services_protocol_write_message(wd_i_stream *stream, const wd_buffer *payload);
