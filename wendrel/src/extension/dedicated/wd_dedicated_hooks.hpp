// Dedicated sessions, seen from a server backend that serves the pooler:
// the session state that ties the client to this backend is followed, and
// before each ReadyForQuery the pooler is told with a one-message marker
// when the session must now stay on this backend ('[') or may be shared
// again (']').  Does nothing in any other process.  Stock servers have no
// session hooks of their own: wd_host_session beside this file drives them
// from stock mechanisms.
#pragma once

// In _PG_init: installs the hooks and registers the transaction callbacks.
void wd_dedicated_hooks_init();

// In _PG_init: wendrel.is_dedicated and wendrel.force_dedicated.
void wd_dedicated_define_settings();
