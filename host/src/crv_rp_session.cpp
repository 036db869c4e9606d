// Session weights and the backend configuration mailbox (see
// host/crv_rp_session.hpp).
//
// The mailbox has one slot per backend, indexed by process number.  A sender
// writes the target's pid, the setting lines and a new sequence number under
// the slot's spin lock; the target compares the sequence number with the last
// one it applied when a statement starts (executor start or utility
// statement), copies the lines under the lock and applies them with no lock
// held.
//
// A weight, set at login or from the mailbox, is the session's own default
// (PGC_S_OVERRIDE): RESET ALL and DISCARD ALL (a pooler's, between clients)
// leave it, a reload of the configuration file does not replace it, a
// superuser's SET of it lasts until RESET, and the abort of the statement
// that applied it does not take it back.
#include "host/crv_rp_session.hpp"
#include "host/utility_chain.hpp"

CRV_PG_BEGIN
#include "executor/executor.h"
#include "miscadmin.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "storage/shmem.h"
#include "storage/spin.h"
#include "tcop/utility.h"
#include "utils/guc.h"
CRV_PG_END

#include <cstring>

namespace crv::host {

int session_cpu_weight = 4;
int session_ioread_weight = 4;
int session_iowrite_weight = 4;

namespace {

constexpr const char *kPrefix = "crv_rp";
// Three "name=value\n" lines fit with room to spare.
constexpr int kMailboxText = 256;

struct MailboxSlot {
    slock_t mutex;    // guards the fields below
    int pid;          // the backend the lines are for
    uint64 sequence;  // bumped by every sender
    char lines[kMailboxText];
};

MailboxSlot *mailbox = nullptr;
uint64 applied_sequence = 0;  // 0: none (a sender's first number is 1)

ExecutorStart_hook_type prev_executor_start = nullptr;
ProcessUtility_hook_type prev_process_utility = nullptr;

const char *const kNames[kSessionWeightCount] = {"session_cpu_weight", "session_ioread_weight",
                                                 "session_iowrite_weight"};

bool check_weight(int *newval, void **, GucSource) {
    if (*newval == 1 || *newval == 2 || *newval == 4 || *newval == 8)
        return true;
    GUC_check_errdetail("A session weight is 1, 2, 4 or 8.");
    return false;
}

char *qualified_name(const char *name) { return psprintf("%s.%s", kPrefix, name); }

void set_weight_setting(const char *name, const char *value) {
    SetConfigOption(qualified_name(name), value, PGC_SUSET, PGC_S_OVERRIDE);
}

void apply_lines(char *lines) {
    for (char *line = strtok(lines, "\n"); line != nullptr; line = strtok(nullptr, "\n")) {
        char *eq = strchr(line, '=');
        if (eq == nullptr)
            continue;
        *eq = '\0';
        for (int i = 0; i < kSessionWeightCount; i++) {
            // Only the weights: another session may not change anything else.
            if (strcmp(line, kNames[i]) == 0)
                set_weight_setting(kNames[i], eq + 1);
        }
    }
}

void apply_mailbox() {
    if (mailbox == nullptr || MyProcNumber < 0 || MyProcNumber >= MaxBackends)
        return;
    MailboxSlot *slot = &mailbox[MyProcNumber];
    char lines[kMailboxText];
    bool fresh = false;
    SpinLockAcquire(&slot->mutex);
    if (slot->pid == MyProcPid && slot->sequence != applied_sequence) {
        applied_sequence = slot->sequence;
        memcpy(lines, slot->lines, sizeof(lines));
        fresh = true;
    }
    SpinLockRelease(&slot->mutex);
    if (fresh)
        apply_lines(lines);
}

void executor_start(QueryDesc *query, int eflags) {
    apply_mailbox();
    if (prev_executor_start != nullptr)
        prev_executor_start(query, eflags);
    else
        standard_ExecutorStart(query, eflags);
}

void process_utility(PlannedStmt *pstmt, const char *query, bool read_only,
                     ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *env,
                     DestReceiver *dest, QueryCompletion *qc) {
    apply_mailbox();
    run_previous_utility(prev_process_utility, pstmt, query, read_only, context, params, env, dest,
                         qc);
}

}  // namespace

const char *session_weight_name(SessionWeight weight) { return kNames[static_cast<int>(weight)]; }

// Nothing in stock PostgreSQL schedules CPU or IO by weight: the value is
// recorded in the setting, which is all the assign functions have to do.
void assign_session_cpu_weight(int, void *) {}
void assign_session_ioread_weight(int, void *) {}
void assign_session_iowrite_weight(int, void *) {}

void set_session_weight(SessionWeight weight, int value) {
    set_weight_setting(session_weight_name(weight), psprintf("%d", value));
}

void session_weights_init() {
    int *vars[kSessionWeightCount] = {&session_cpu_weight, &session_ioread_weight,
                                      &session_iowrite_weight};
    GucIntAssignHook assigns[kSessionWeightCount] = {
        assign_session_cpu_weight, assign_session_ioread_weight, assign_session_iowrite_weight};
    const char *descriptions[kSessionWeightCount] = {
        "CPU weight of the session (1, 2, 4 or 8).",
        "IO read weight of the session (1, 2, 4 or 8).",
        "IO write weight of the session (1, 2, 4 or 8)."};
    for (int i = 0; i < kSessionWeightCount; i++)
        DefineCustomIntVariable(qualified_name(kNames[i]), descriptions[i],
                                "Recorded only: stock PostgreSQL does not schedule by weight.",
                                vars[i], 4, 1, 8, PGC_SUSET, 0, check_weight, assigns[i], nullptr);
    MarkGUCPrefixReserved(kPrefix);

    prev_executor_start = ExecutorStart_hook;
    ExecutorStart_hook = executor_start;
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = process_utility;
}

Size backend_config_shmem_size() { return mul_size(sizeof(MailboxSlot), MaxBackends); }

void backend_config_shmem_init() {
    bool found;
    mailbox = static_cast<MailboxSlot *>(
        ShmemInitStruct("crv_rp backend config", backend_config_shmem_size(), &found));
    if (!found) {
        memset(mailbox, 0, backend_config_shmem_size());
        for (int i = 0; i < MaxBackends; i++)
            SpinLockInit(&mailbox[i].mutex);
    }
}

bool pg_backend_set_config(int pid, const char *lines, bool) {
    PGPROC *proc = BackendPidGetProc(pid);
    if (proc == nullptr) {
        ereport(WARNING, (errmsg("PID %d is not a PostgreSQL backend process", pid)));
        return false;
    }
    int number = GetNumberFromPGProc(proc);
    if (strlen(lines) >= kMailboxText)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("backend configuration text is too long")));
    MailboxSlot *slot = &mailbox[number];
    SpinLockAcquire(&slot->mutex);
    slot->pid = pid;
    slot->sequence++;
    strlcpy(slot->lines, lines, sizeof(slot->lines));
    SpinLockRelease(&slot->mutex);
    return true;
}

}  // namespace crv::host
