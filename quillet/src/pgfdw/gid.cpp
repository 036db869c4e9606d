// The global identifier of a prepared part: how it is made and read.
//
// "pgfdw:<start>:<coordinator rgid>:<pid>:<full xid>:<participant rgid>:
// <mapping>:<proc>/<db>:" and, after those eight fields, where the id was
// handed out: "<system identifier>:<timeline>:<hi>/<lo>:<waits>:", the end of
// the WAL record that made the id durable and whether the commit waits for
// synchronous standbys.  A transaction id alone names nothing for sure: a
// standby promoted without that record hands the same id out again.  Readers
// of the eight fields ignore what follows them.
#include "quillet.hpp"
#include "pgfdw/pgfdw.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "access/xlog.h"
#include "miscadmin.h"
#include "storage/proc.h"
CRV_PG_END

#include <cinttypes>
#include <cstdio>

namespace quillet {

namespace {

constexpr const char *kGidFormat = "pgfdw:%" PRId64 ":%d:%d:%" PRIu64 ":%d:%d:%d/%u:";
constexpr const char *kOriginFormat = "%" PRIu64 ":%u:%X/%X:%d:";

}  // namespace

GidOrigin CurrentGidOrigin(XLogRecPtr id_record_end, bool commit_waits_for_standbys) {
    GidOrigin origin;
    origin.system_identifier = GetSystemIdentifier();
    origin.timeline = GetWALInsertionTimeLine();
    origin.id_record_end = id_record_end;
    origin.commit_waits_for_standbys = commit_waits_for_standbys;
    return origin;
}

char *pgfdw_make_twophase_gid(FullTransactionId xid, const GidOrigin &origin, int participant_rgid,
                              Oid umid) {
    char *fields =
        psprintf(kGidFormat, static_cast<int64_t>(GetCurrentTransactionStartTimestamp()), MyRgid,
                 MyProcPid, static_cast<uint64_t>(U64FromFullTransactionId(xid)), participant_rgid,
                 static_cast<int>(umid), static_cast<int>(MyProcNumber), MyDatabaseId);
    char *where = psprintf(kOriginFormat, static_cast<uint64_t>(origin.system_identifier),
                           origin.timeline, static_cast<uint32>(origin.id_record_end >> 32),
                           static_cast<uint32>(origin.id_record_end),
                           origin.commit_waits_for_standbys ? 1 : 0);
    return psprintf("%s%s", fields, where);
}

namespace {

// The length of the eight fields, or -1 when they do not parse.
int parse_fields(const char *gid, int *coordinator_rgid, uint64 *xid) {
    long long start;
    int rgid, pid, participant, mapping, proc;
    unsigned long long id;
    unsigned int db;
    int length = -1;
    if (gid == nullptr ||
        sscanf(gid, "pgfdw:%lld:%d:%d:%llu:%d:%d:%d/%u:%n", &start, &rgid, &pid, &id, &participant,
               &mapping, &proc, &db, &length) != 8 ||
        length < 0)
        return -1;
    *coordinator_rgid = rgid;
    *xid = id;
    return length;
}

}  // namespace

bool ParseTwophaseGid(const char *gid, int *coordinator_rgid, uint64 *xid) {
    return parse_fields(gid, coordinator_rgid, xid) >= 0;
}

bool ParseTwophaseGidOrigin(const char *gid, GidOrigin *origin) {
    int rgid;
    uint64 xid;
    int length = parse_fields(gid, &rgid, &xid);
    if (length < 0)
        return false;
    unsigned long long sysid;
    unsigned int timeline, hi, lo;
    int waits, end = -1;
    if (sscanf(gid + length, "%llu:%u:%X/%X:%d:%n", &sysid, &timeline, &hi, &lo, &waits, &end) !=
            5 ||
        end < 0 || timeline == 0 || (waits != 0 && waits != 1))
        return false;
    origin->system_identifier = sysid;
    origin->timeline = timeline;
    origin->id_record_end = (static_cast<uint64>(hi) << 32) | lo;
    origin->commit_waits_for_standbys = waits == 1;
    return true;
}

}  // namespace quillet
