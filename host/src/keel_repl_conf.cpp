// The managed replication settings on stock PostgreSQL: the host would ask
// keel for primary_conninfo, primary_slot_name and synchronous_standby_names
// through hooks; here keel's values are written to an include file and the
// postmaster is asked to reload, which reaches the start-up process, the WAL
// receiver and the WAL senders.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/guc.h"
CRV_PG_END

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "host/keel_ha.hpp"

namespace crv::host {

namespace {

constexpr const char *kReplConf = "pg_keel/keel.replication.conf";
constexpr const char *kReplConfTmp = "pg_keel/keel.replication.conf.tmp";

void append_setting(StringInfo buf, const char *name, const char *value) {
    appendStringInfo(buf, "%s = '", name);
    for (const char *p = value ? value : ""; *p; p++) {
        // The configuration-file scanner reads a backslash as the start of an
        // escape and a doubled quote as one quote: both are written doubled so
        // the server reads back exactly the value keel holds.  Line breaks
        // cannot occur in a setting line.
        if (*p == '\'' || *p == '\\')
            appendStringInfoChar(buf, *p);
        if (*p == '\n' || *p == '\r')
            continue;
        appendStringInfoChar(buf, *p);
    }
    appendStringInfoString(buf, "'\n");
}

bool file_holds(const char *path, const StringInfo text) {
    int fd = OpenTransientFile(path, O_RDONLY | PG_BINARY);
    if (fd < 0)
        return false;
    char *old = static_cast<char *>(palloc(text->len + 1));
    ssize_t n = read(fd, old, text->len + 1);
    CloseTransientFile(fd);
    bool same = n == text->len && memcmp(old, text->data, text->len) == 0;
    pfree(old);
    return same;
}

}  // namespace

char *keel_stock_sync_standby_names(const char *text) {
    StringInfoData out;
    initStringInfo(&out);
    const char *paren = strchr(text, '(');
    const char *prefix_end = paren ? paren : text + strlen(text);
    const char *min = nullptr;
    for (const char *p = text; p + 3 <= prefix_end; p++)
        if (pg_strncasecmp(p, "MIN", 3) == 0)
            min = p;
    if (min == nullptr) {
        appendStringInfoString(&out, text);
        return out.data;
    }
    appendBinaryStringInfo(&out, text, static_cast<int>(min - text));
    const char *rest = min + 3;
    while (*rest == ' ' || *rest == '\t')
        rest++;
    while (*rest >= '0' && *rest <= '9')
        rest++;
    while (*rest == ' ' || *rest == '\t')
        rest++;
    appendStringInfoString(&out, rest);
    return out.data;
}

namespace {

// Writes text to the include file (temporary file, fsync, rename); false after
// a WARNING.
bool write_replication_conf(const StringInfo text) {
    (void)MakePGDirectory("pg_keel");
    int fd = OpenTransientFile(kReplConfTmp, O_WRONLY | O_CREAT | O_TRUNC | PG_BINARY);
    if (fd < 0) {
        ereport(WARNING, (errcode_for_file_access(),
                          errmsg("could not create file \"%s\": %m", kReplConfTmp)));
        return false;
    }
    bool ok = write(fd, text->data, text->len) == text->len && pg_fsync(fd) == 0;
    if (CloseTransientFile(fd) != 0)
        ok = false;
    if (!ok) {
        ereport(WARNING, (errcode_for_file_access(),
                          errmsg("could not write file \"%s\": %m", kReplConfTmp)));
        return false;
    }
    return durable_rename(kReplConfTmp, kReplConf, WARNING) == 0;
}

}  // namespace

bool keel_publish_replication_settings(const char *primary_conninfo, const char *slot_name,
                                       const char *sync_standby_names) {
    // The keel worker calls this in its long-lived context: nothing is kept.
    char *ssn = keel_stock_sync_standby_names(sync_standby_names ? sync_standby_names : "");
    StringInfoData text;
    initStringInfo(&text);
    appendStringInfoString(&text, "# Written by keel: the replication settings it manages.\n");
    append_setting(&text, "primary_conninfo", primary_conninfo);
    append_setting(&text, "primary_slot_name",
                   primary_conninfo && *primary_conninfo ? slot_name : "");
    append_setting(&text, "synchronous_standby_names", ssn);
    pfree(ssn);
    bool ok = true;
    if (!file_holds(kReplConf, &text)) {
        ok = write_replication_conf(&text);
        if (ok && PostmasterPid > 0)
            kill(PostmasterPid, SIGHUP);
    }
    pfree(text.data);
    return ok;
}

namespace {

// True when line sets name (a line edited by hand may be spaced otherwise
// than append_setting writes it).
bool sets(const char *line, const char *name) {
    line += strspn(line, " \t");
    size_t n = strlen(name);
    if (pg_strncasecmp(line, name, n) != 0)
        return false;
    line += n;
    line += strspn(line, " \t");
    return *line == '=';
}

// The file as it would stand with both source lines emptied.
bool without_source(const char *text, StringInfo out) {
    bool changed = false;
    for (const char *line = text; *line != '\0';) {
        const char *nl = strchr(line, '\n');
        size_t len = nl ? static_cast<size_t>(nl - line) + 1 : strlen(line);
        const char *name = nullptr;
        static constexpr const char *kSourceLines[] = {"primary_conninfo", "primary_slot_name"};
        for (const char *n : kSourceLines)
            if (sets(line, n))
                name = n;
        if (name == nullptr) {
            appendBinaryStringInfo(out, line, static_cast<int>(len));
        } else {
            int before = out->len;
            appendStringInfo(out, "%s = ''\n", name);
            size_t written = static_cast<size_t>(out->len - before);
            changed = changed || written != len || memcmp(line, out->data + before, len) != 0;
        }
        line += len;
    }
    return changed;
}

}  // namespace

void keel_clear_replication_source() {
    SetConfigOption("primary_conninfo", "", PGC_POSTMASTER, PGC_S_FILE);
    SetConfigOption("primary_slot_name", "", PGC_POSTMASTER, PGC_S_FILE);
    FILE *f = AllocateFile(kReplConf, "r");
    if (f == nullptr) {
        if (errno == ENOENT)
            return;
        ereport(ERROR,
                (errcode_for_file_access(), errmsg("could not open file \"%s\": %m", kReplConf)));
    }
    StringInfoData text;
    initStringInfo(&text);
    char chunk[1024];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        appendBinaryStringInfo(&text, chunk, static_cast<int>(n));
    bool failed = ferror(f) != 0;
    FreeFile(f);
    if (failed)
        ereport(ERROR,
                (errcode_for_file_access(), errmsg("could not read file \"%s\": %m", kReplConf)));
    StringInfoData cleared;
    initStringInfo(&cleared);
    if (without_source(text.data, &cleared) && !write_replication_conf(&cleared))
        ereport(ERROR, (errmsg("could not empty primary_conninfo in \"%s\"", kReplConf)));
    pfree(cleared.data);
    pfree(text.data);
}

void keel_include_replication_settings() {
    const char *conf = ConfigFileName;
    if (conf == nullptr)
        return;
    FILE *f = AllocateFile(conf, "r");
    if (f == nullptr)
        return;
    // Only this data directory's line counts: a copy made by a base backup
    // carries the line of the node it was copied from.
    char own[MAXPGPATH + 64];
    snprintf(own, sizeof own, "'%s/%s'", DataDir, kReplConf);
    char line[MAXPGPATH + 128];
    bool present = false;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "include_if_exists", 17) == 0 && strstr(line, own) != nullptr)
            present = true;
    FreeFile(f);
    if (present)
        return;
    f = AllocateFile(conf, "a");
    if (f == nullptr) {
        ereport(WARNING,
                (errcode_for_file_access(), errmsg("could not open file \"%s\": %m", conf)));
        return;
    }
    // An absolute path: postgresql.conf need not live in the data directory.
    fprintf(f, "\ninclude_if_exists = '%s/%s'\n", DataDir, kReplConf);
    FreeFile(f);
}

}  // namespace crv::host
