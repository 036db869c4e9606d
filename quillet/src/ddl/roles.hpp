// Role statements and grants: the classification helpers and the ways a
// global user's password reaches the other groups without statement text.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/parsenodes.h"
CRV_PG_END

namespace quillet {

// True when a global object is involved; `check` also raises the refusals.
bool global_role_involved(List *roles, bool check, const char *verb);
bool global_role_involved_in_drop(List *roles, bool check);
bool global_role_involved_in_alter(RoleSpec *role, bool check);
bool global_object_involved(GrantStmt *stmt, bool check);

// The text broadcast for a CREATE or ALTER ROLE carries PASSWORD NULL in
// place of the password it was given.
void RedactBroadcastPassword(Node *stmt);
// The text broadcast for a CREATE or ALTER ROLE carries a plain-text
// password hashed as this server would store it.
void HashBroadcastPassword(Node *stmt);
// The statement text with the value that follows the PASSWORD option at
// `location` (an offset into `text`) replaced by `value` (NULL: NULL).
char *RedactPasswordAt(const char *text, int location, const char *value = nullptr);
// Registers a global user on every other group and gives it the password
// there (NULL: none) as COPY data, which no log or activity view shows.
void SendGlobalUserPassword(const char *name, const char *password);

// The receiving side: the COPY into quillet.global_user_passwords runs as
// the owner of quillet's schema (a global user that is no superuser cannot
// reach it), and the password is set with the rights of the role that sent
// it.
struct PasswordCopyState {
    Oid saved_user;
    int saved_context;
};
bool IsGlobalUserPasswordCopy(const Node *stmt);
void BeginGlobalUserPasswordCopy(PasswordCopyState *state);
void EndGlobalUserPasswordCopy(const PasswordCopyState *state);
// GRANT/REVOKE on tables as text, every identifier quoted.
char *DeparseGrantStmt(GrantStmt *stmt);

}  // namespace quillet
