// The keel.* settings, defined once at load time.
#pragma once

#include "host/pg.hpp"

namespace keel {

extern char *keel_host;
extern int keel_id;
extern int keel_port;
extern int keel_nquorum;
extern int keel_minnodes;
extern int keel_heartbeat_send_period;
extern int keel_heartbeat_max_lost;
extern int keel_no_wal_on_follower;
extern int keel_sync_standbys_min;
extern int keel_wendrel_status;
extern bool keel_use_ssl;
extern char *keel_ssl_certificate;
extern char *keel_ssl_private_key;
extern bool keel_autorewind;
extern int keel_node_priority;
extern bool keel_can_be_leader;
extern bool keel_can_vote;
extern bool keel_flw_ro;
extern int keel_callbacks_timeout;

void keel_define_settings();
// keel.id, keel.host and keel.port are all set.
bool keel_node_configured();

}  // namespace keel
