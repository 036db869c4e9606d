// Whether a session is another group's remote part, proven rather than
// claimed.  A remote part runs the hooks without broadcasting, shipping or
// checking again, so whoever could pose as one could change one group alone.
// SHOW quillet.remote_part_challenge hands out a one-time random challenge
// (empty once the session is proven); the coordinator answers with SET
// quillet.remote_part_proof = '<rgid>:<hex>', an HMAC-SHA-256 keyed with
// quillet.cluster_uuid, which only the servers know, over the challenge and
// its own group.  Settings rather than functions: any role reaches them.  A client may name
// itself as it likes (application_name "pgfdw:7" or "postgres_fdw"): without
// the answer its session stays a coordinator.  A node without
// quillet.cluster_uuid has nothing to prove or check with: it takes no
// session for a remote part and refuses to open one on another group.  A proven session holds a
// session lock no SQL can take or release (an advisory lock with objsubid 3
// naming the group, of the regular lock method, which the advisory
// functions do not reach) for as long as it stays proven:
// quillet.lock_graph, read by other backends, tells the cluster's own
// sessions by it.
#include "quillet.hpp"
#include "pgfdw/pgfdw.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "common/cryptohash.h"
#include "common/hmac.h"
#include "common/sha2.h"
#include "access/parallel.h"
#include "access/xlog.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lock.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/resowner.h"
CRV_PG_END

namespace quillet {

namespace {

constexpr int kChallengeBytes = 32;
constexpr int kProofHexLength = PG_SHA256_DIGEST_LENGTH * 2;

// The challenge handed out and not yet answered ("" when none).
char challenge[kChallengeBytes * 2 + 1];
// The group whose remote part this session proved to be; 0: none.
int proven_rgid = 0;

// Hex of the HMAC of "quillet remote part", the challenge and the group.
bool make_proof(const char *nonce, int rgid, char *out) {
    if (cluster_uuid == nullptr || cluster_uuid[0] == '\0')
        return false;
    char *message = psprintf("quillet remote part\n%s\n%d", nonce, rgid);
    uint8 digest[PG_SHA256_DIGEST_LENGTH];
    pg_hmac_ctx *ctx = pg_hmac_create(PG_SHA256);
    bool ok = ctx != nullptr &&
              pg_hmac_init(ctx, reinterpret_cast<const uint8 *>(cluster_uuid),
                           strlen(cluster_uuid)) == 0 &&
              pg_hmac_update(ctx, reinterpret_cast<const uint8 *>(message), strlen(message)) == 0 &&
              pg_hmac_final(ctx, digest, sizeof(digest)) == 0;
    pg_hmac_free(ctx);
    pfree(message);
    if (!ok)
        return false;
    out[hex_encode(reinterpret_cast<const char *>(digest), sizeof(digest), out)] = '\0';
    return true;
}

// The advisory functions take objsubid 1 or 2 only, and hold their locks
// under the user lock method, which pg_advisory_unlock_all() empties: this
// lock is the server's word alone, under the regular lock method.
constexpr uint16 kProvenMarkSubid = 3;

LOCKTAG proven_mark(int rgid) {
    LOCKTAG tag;
    SET_LOCKTAG_ADVISORY(tag, MyDatabaseId, static_cast<uint32>(rgid), 0, kProvenMarkSubid);
    tag.locktag_lockmethodid = DEFAULT_LOCKMETHOD;
    return tag;
}

// Set once the backend is leaving: a transaction aborted on the way out
// must not take the mark again.
bool exiting = false;

// The regular lock method's session locks are released at a transaction's
// abort and not at all at exit (only the user lock method's are).
void release_at_exit(int, Datum);
void take_again_after_abort(ResourceReleasePhase phase, bool isCommit, bool isTopLevel, void *);

// Taken where no error may be raised (the setting's assign hook, after an
// abort): a full lock table only leaves the session out of the lock graph.
// Once per session: a second take would need a second release.
void take_proven_mark(int rgid) {
    static bool callbacks_registered = false;
    if (exiting || MyDatabaseId == InvalidOid)
        return;
    if (!callbacks_registered) {
        before_shmem_exit(release_at_exit, 0);
        RegisterResourceReleaseCallback(take_again_after_abort, nullptr);
        callbacks_registered = true;
    }
    LOCKTAG tag = proven_mark(rgid);
    if (!LockHeldByMe(&tag, ShareLock, false))
        (void)LockAcquireExtended(&tag, ShareLock, true, true, false, nullptr);
}

void release_proven_mark(int rgid) {
    LOCKTAG tag = proven_mark(rgid);
    if (LockHeldByMe(&tag, ShareLock, false))
        (void)LockRelease(&tag, ShareLock, true);
}

void release_at_exit(int, Datum) {
    exiting = true;
    if (proven_rgid > 0)
        release_proven_mark(proven_rgid);
}

// The abort released the mark with the transaction's own locks (its
// coordinator mark among them, so the lock graph had nothing to miss).
void take_again_after_abort(ResourceReleasePhase phase, bool isCommit, bool isTopLevel, void *) {
    if (phase == RESOURCE_RELEASE_AFTER_LOCKS && isTopLevel && !isCommit && proven_rgid > 0)
        take_proven_mark(proven_rgid);
}

bool same_in_constant_time(const char *a, const char *b, size_t length) {
    unsigned char diff = 0;
    for (size_t i = 0; i < length; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

bool ProofConfigured() { return cluster_uuid != nullptr && cluster_uuid[0] != '\0'; }

// Only a proof counts, never a session's name.
int RemotePartRgid() { return proven_rgid; }

namespace {

[[noreturn]] void refuse_unconfigured() {
    ereport(ERROR,
            (errcode(ERRCODE_CONFIG_FILE_ERROR),
             errmsg("cannot act as a replication group: \"quillet.cluster_uuid\" is not set"),
             errdetail("Without it this node can neither prove its sessions to another group "
                       "nor tell another group's sessions from its own clients."),
             errhint("Set \"quillet.cluster_uuid\" to the cluster's identity on every node.")));
    pg_unreachable();
}

}  // namespace

void ForgetRemotePart() {
    if (proven_rgid > 0)
        release_proven_mark(proven_rgid);
    proven_rgid = 0;
    challenge[0] = '\0';
}

void ProveRemotePart(PGconn *conn, const char *before) {
    if (!ProofConfigured())
        refuse_unconfigured();
    // A pooler in transaction mode serves each request made outside a
    // transaction on whichever server session is free: the challenge and its
    // answer share one transaction, which keeps them on the session that
    // handed the challenge out.
    bool own_block = before == nullptr && PQtransactionStatus(conn) == PQTRANS_IDLE;
    if (own_block)
        before = "START TRANSACTION";
    char *challenge_sql = psprintf("%s%sSHOW quillet.remote_part_challenge",
                                   before != nullptr ? before : "", before != nullptr ? "; " : "");
    PGresult *res = ExSendQuery(conn, challenge_sql, true, false);
    // A server without the extension asks for nothing.
    const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    PGTransactionStatusType after_refusal = own_block ? PQTRANS_INERROR : PQTRANS_IDLE;
    if (PQresultStatus(res) == PGRES_FATAL_ERROR && PQtransactionStatus(conn) == after_refusal &&
        state != nullptr && strcmp(state, "42704") == 0) {
        PQclear(res);
        if (own_block)
            (void)ExSendQuery(conn, "ROLLBACK", false, false);
        return;
    }
    if (PQresultStatus(res) != PGRES_TUPLES_OK)
        pgfdw_report_error(ERROR, res, conn, true, challenge_sql);
    char *nonce = PQntuples(res) == 1 ? pstrdup(PQgetvalue(res, 0, 0)) : pstrdup("");
    PQclear(res);
    const char *end = own_block ? "; COMMIT" : "";
    char *sql;
    if (nonce[0] == '\0') {
        if (!own_block)
            return;  // proven before
        sql = pstrdup("COMMIT");
    } else {
        char proof[kProofHexLength + 1];
        if (!make_proof(nonce, MyRgid, proof))
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("cannot prove this node to another replication group")));
        sql = psprintf("SET quillet.remote_part_proof = '%d:%s'%s", MyRgid, proof, end);
    }
    (void)ExSendQuery(conn, sql, false, false);
    pfree(sql);
}

namespace {

char *challenge_setting = nullptr;
char *proof_setting = nullptr;

const char *show_challenge() {
    if (proven_rgid != 0)
        return "";
    uint8 bytes[kChallengeBytes];
    if (!pg_strong_random(bytes, sizeof(bytes)))
        return "";
    challenge[hex_encode(reinterpret_cast<const char *>(bytes), sizeof(bytes), challenge)] = '\0';
    return challenge;
}

// The proof is checked once, when set; a parallel worker takes its
// leader's, which was.
bool check_proof(char **newval, void **extra, GucSource) {
    if (*newval == nullptr || (*newval)[0] == '\0')
        return true;
    int rgid = 0;
    char given[kProofHexLength + 2] = "";
    bool parsed = sscanf(*newval, "%d:%65s", &rgid, given) == 2;
    bool ok;
    if (IsParallelWorker()) {
        ok = parsed && rgid > 0;
    } else {
        // One answer per challenge: a wrong one cannot be followed by another.
        char nonce[sizeof(challenge)];
        strlcpy(nonce, challenge, sizeof(nonce));
        challenge[0] = '\0';
        char expected[kProofHexLength + 1];
        ok = parsed && nonce[0] != '\0' && rgid > 0 && (proven_rgid == 0 || proven_rgid == rgid) &&
             strlen(given) == kProofHexLength && make_proof(nonce, rgid, expected) &&
             same_in_constant_time(given, expected, kProofHexLength);
    }
    // A standby is no group's leader: a part run there reads what the
    // leader may have moved past (a multi-host server whose list reached it).
    bool standby = ok && RecoveryInProgress();
    if (!ok || standby) {
        GUC_check_errmsg("could not prove this session to be a part of replication group %d", rgid);
        if (standby)
            GUC_check_errdetail(
                "This node is a standby; a group's remote parts run on its leader.");
        if (!ProofConfigured())
            GUC_check_errhint("\"quillet.cluster_uuid\" is not set on this node.");
        return false;
    }
    int *proven = static_cast<int *>(guc_malloc(LOG, sizeof(int)));
    if (proven == nullptr)
        return false;
    *proven = rgid;
    *extra = proven;
    return true;
}

// Once proven, for good: a rolled-back SET does not take it back.
void assign_proof(const char *, void *extra) {
    if (extra == nullptr)
        return;
    int rgid = *static_cast<int *>(extra);
    if (rgid != proven_rgid)
        take_proven_mark(rgid);
    proven_rgid = rgid;
}

const char *show_proof() { return proven_rgid != 0 ? "proven" : ""; }

}  // namespace

void DefineRemotePartSettings() {
    constexpr int kHidden = GUC_NO_SHOW_ALL | GUC_NOT_IN_SAMPLE | GUC_DISALLOW_IN_FILE;
    DefineCustomStringVariable(
        "quillet.remote_part_challenge", "A one-time challenge a group's connection must answer",
        nullptr, &challenge_setting, "", PGC_INTERNAL, kHidden, nullptr, nullptr, show_challenge);
    DefineCustomStringVariable("quillet.remote_part_proof",
                               "The answer that makes this session a group's remote part", nullptr,
                               &proof_setting, "", PGC_USERSET, kHidden | GUC_NO_RESET_ALL,
                               check_proof, assign_proof, show_proof);
}

}  // namespace quillet
