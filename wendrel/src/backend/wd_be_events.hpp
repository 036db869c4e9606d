// The handlers the pooler installs on the parser of a backend's replies:
// they keep the backend's session parameters current, follow COPY modes,
// errors, the end of each request and the dedicated-session markers.
#pragma once

#include "protocol/wd_pg_traffic_parser.hpp"

struct wd_base_backend;

// Handler configurations; each starts from a cleared table and leaves the
// redirect alone.
void wd_be_event_set_sync_handlers(wd_base_backend *backend, wd_pg_traffic_parser *parser);
void wd_be_event_set_remote_sync_handlers(wd_base_backend *backend, wd_pg_traffic_parser *parser);
void wd_be_event_set_relay_handlers(wd_base_backend *backend, wd_pg_traffic_parser *parser);
void wd_be_event_set_remote_relay_handlers(wd_base_backend *backend, wd_pg_traffic_parser *parser);

// The redirect: bytes go to the attached frontend's buffered write.
int wd_be_event_redirect_to_frontend(void *backend, const wd_pg_traffic_event *event);

int wd_be_event_rfq(void *backend, const wd_pg_traffic_event *event);
int wd_be_event_parameter_status(void *backend, const wd_pg_traffic_event *event);
int wd_be_event_error_response(void *backend, const wd_pg_traffic_event *event);
int wd_be_event_command_complete(void *backend, const wd_pg_traffic_event *event);
int wd_be_event_enter_in_copy(void *backend, const wd_pg_traffic_event *event);
// A client's Query (extended false) or Execute (true) may start a COPY FROM
// STDIN: the Syncs it sends from here on may be ignored by the server.
void wd_be_event_open_copy_window(wd_base_backend *backend, bool extended);
int wd_be_event_enter_dedicated(void *backend, const wd_pg_traffic_event *event);
int wd_be_event_leave_dedicated(void *backend, const wd_pg_traffic_event *event);
