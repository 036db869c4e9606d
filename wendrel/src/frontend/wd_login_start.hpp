// What the server does at a direct login's start beyond authentication,
// asked of it for a pooled login, whose server session may have started
// long before: whether it takes the client's start-up settings, what its
// role's and database's defaults make of application_name, and whether
// login event triggers run.  The server is asked on the system thread.
#pragma once

#include <stddef.h>

struct wd_scheduler;
struct wd_variables;

struct wd_login_start {
    // In.
    const char *user;
    const char *database;
    // The client's start-up settings in the server's order, each name as
    // the client spelt it (the server's error names it so); in and out: a
    // reported value comes back as the server shows it.
    wd_variables *settings;
    // Out.  read: the server answered.
    bool read;
    // The server refuses a setting: its error (SQLSTATE and texts, owned).
    bool refused;
    char sqlstate[6];
    char *message;
    char *detail;
    char *hint;
    // The database has login event triggers (they run at each login).
    bool login_triggers;
    // What a login without application_name shows (owned; NULL: the
    // server's own default).
    char *default_application_name;
};

using wd_login_start_step = void (*)(wd_login_start *start);

// `step` runs on `system` (NULL: the calling thread); NULL uninstalls.
void wd_login_start_install(wd_login_start_step step, wd_scheduler *system);
// Asks the server; false when it could not answer.  Without a step (no
// server: the unit tests) nothing is refused and nothing is read.
bool wd_login_start_read(wd_login_start *start);
// Frees what the step filled in.
void wd_login_start_deinit(wd_login_start *start);
