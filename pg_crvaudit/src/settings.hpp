// The extension's settings, all under the reserved prefix "pg_crvaudit".
#pragma once

namespace crvaudit {

extern bool audit_log_catalog_access;
extern bool audit_log_command_text;
extern char *audit_log_destination;
extern char *audit_log_directory;
extern char *audit_log_filename;
extern int audit_log_rotation_age;
extern int audit_log_rotation_size;
extern bool audit_log_truncate_on_rotation;
extern int audit_max_rules_count;

// Destination bits (csvlog 8, syslog 2) of this process, kept by the
// assign hook of pg_crvaudit.log_destination.
extern int audit_log_dest_bits;

void define_settings();

}  // namespace crvaudit
