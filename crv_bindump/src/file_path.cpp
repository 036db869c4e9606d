// Parsing the path of a data-directory file (see file_path.hpp).
#include "file_path.hpp"

#include <cstring>

namespace {

// Paths under global/ and base/ carry no tablespace number, so these two stand in: PostgreSQL's
// fixed OIDs of pg_global and pg_default.
constexpr uint32_t kGlobalTablespace = 1664;
constexpr uint32_t kDefaultTablespace = 1663;

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Reads decimal digits at *cur (at most 10, as an unsigned 32-bit value).
bool read_number(const char *&cur, uint32_t *out) {
    uint64_t v = 0;
    int digits = 0;
    // The ten-digit cap keeps v far inside 64 bits, so one range test after the loop is enough. An
    // eleventh digit stays at *cur, where a following take of '/' fails.
    while (*cur >= '0' && *cur <= '9' && digits < 10) {
        v = v * 10 + static_cast<uint64_t>(*cur - '0');
        cur++;
        digits++;
    }
    // Ten digits can still be too large: 4294967296 is refused here. By then cur has moved past
    // the digits, and *out is untouched.
    if (digits == 0 || v > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Moves on only when the character matches; the terminating NUL matches no separator, so the
// cursor cannot run past the end.
bool take(const char *&cur, char c) {
    if (*cur != c)
        return false;
    cur++;
    return true;
}

}  // namespace

int crvbk_fork_number(const crvbk_file_desc &desc) {
    if (strcmp(desc.fork, "main") == 0)
        return 0;
    if (strcmp(desc.fork, "fsm") == 0)
        return 1;
    if (strcmp(desc.fork, "vm") == 0)
        return 2;
    return -1;
}

void crvbk_parse_file_path_into(const char *path, bool is_external, const char *version_dir,
                                crvbk_file_desc *desc) {
    *desc = crvbk_file_desc{};
    // Both path and name point into the caller's string, which must outlive the description.
    desc->path = path;
    const char *slash = strrchr(path, '/');
    desc->name = slash ? slash + 1 : path;
    desc->fork = "";

    if (slash == nullptr || slash[1] == '\0' || strstr(path, "backup_label") ||
        strstr(path, "pg_compression"))
        return;
    const char *rest = starts_with(path, "./") ? path + 2 : path;
    if (!(starts_with(rest, "base/") || starts_with(rest, "global/") ||
          starts_with(rest, "pg_tblspc/")) ||
        strstr(rest, ".cfm"))
        return;

    // The marker is looked for anywhere in the path, not only at its end, because a segment suffix
    // may follow it, as in 16385_fsm.1.
    if (strstr(rest, "_vm"))
        desc->fork = "vm";
    else if (strstr(rest, "_fsm"))
        desc->fork = "fsm";
    else if (strstr(rest, "_init"))
        desc->fork = "init";
    else if (strstr(rest, "_dirtmap"))
        desc->fork = "dirtmap";
    else
        desc->fork = "main";

    const char *cur = rest;
    bool global = starts_with(rest, "global/");
    if (global) {
        cur += strlen("global/");
        desc->tablespace = kGlobalTablespace;
        desc->relation_parsed = read_number(cur, &desc->relation);
    } else if (starts_with(rest, "base/")) {
        cur += strlen("base/");
        desc->tablespace = kDefaultTablespace;
        // Each part is stored as soon as it is read: base/16384/t3_16390 keeps database 16384 but
        // leaves relation_parsed false, since 't' is no digit.
        if (read_number(cur, &desc->database) && take(cur, '/'))
            desc->relation_parsed = read_number(cur, &desc->relation);
    } else {
        cur += strlen("pg_tblspc/");
        // The slash after the version directory is tested too, so a longer name with the same
        // beginning does not match. On a mismatch only the tablespace is filled in.
        if (read_number(cur, &desc->tablespace) && take(cur, '/') &&
            starts_with(cur, version_dir) && cur[strlen(version_dir)] == '/') {
            cur += strlen(version_dir) + 1;
            if (read_number(cur, &desc->database) && take(cur, '/'))
                desc->relation_parsed = read_number(cur, &desc->relation);
        }
    }

    if (!desc->relation_parsed || crvbk_fork_number(*desc) < 0)
        return;
    // Zero is the normal database for global/ files, which belong to no single database; elsewhere
    // it disqualifies the file.
    if (desc->database == 0 && !global)
        return;
    // The relation number came from a fixed place in the path, which need not be the last
    // component: base/5/16385/x parses relation 16385 but is named x.
    if (!(desc->name[0] >= '0' && desc->name[0] <= '9'))
        return;
    const char *dot = strrchr(desc->name, '.');
    if (dot != nullptr) {
        const char *seg = dot + 1;
        uint32_t segment = 0;
        // The suffix must be digits to the very end: 16385.2 gives segment 2, 16385.x is no data
        // file, and a name without a dot keeps segment 0.
        if (!read_number(seg, &segment) || *seg != '\0')
            return;
        desc->segment = static_cast<int>(segment);
    }
    desc->data_file = !is_external;
}
