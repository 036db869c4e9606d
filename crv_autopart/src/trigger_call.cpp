// Checks on the way a trigger function was called, in the order the messages
// promise: as a trigger, on the right event, INSTEAD OF, FOR EACH ROW, with
// exactly five arguments.
#include "trigger_call.hpp"

// Each failed check raises an error and so ends the call, which lets later steps rely on the
// earlier ones. A call that passes gets its TriggerData back, and trigger_args then reads the
// argument strings from it. That second step checks nothing itself, so check_trigger_call has to
// run first.
CRV_PG_BEGIN
#include "utils/elog.h"
CRV_PG_END

namespace crv::autopart {

namespace {

[[noreturn]] void protocol_violation(const char *funcname, const char *what) {
    ereport(ERROR,
            (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED), errmsg("%s: %s", funcname, what)));
    // ereport at ERROR level does not return; this keeps the [[noreturn]] promise visible to the
    // compiler.
    pg_unreachable();
}

}  // namespace

TriggerData *check_trigger_call(FunctionCallInfo fcinfo, WriteEvent event, const char *funcname) {
    // This comes first because context can be cast to TriggerData only once the call is known to
    // come from the trigger manager.
    if (!CALLED_AS_TRIGGER(fcinfo))
        protocol_violation(funcname, "must be called as trigger");
    auto *trigdata = reinterpret_cast<TriggerData *>(fcinfo->context);

    if (event == WriteEvent::Insert && !TRIGGER_FIRED_BY_INSERT(trigdata->tg_event))
        protocol_violation(funcname, "must be called on insert");
    if (event == WriteEvent::Update && !TRIGGER_FIRED_BY_UPDATE(trigdata->tg_event))
        protocol_violation(funcname, "must be called on update");

    if (!TRIGGER_FIRED_INSTEAD(trigdata->tg_event))
        protocol_violation(funcname, event == WriteEvent::Insert ? "must be called instead insert"
                                                                 : "must be called instead update");
    if (!TRIGGER_FIRED_FOR_ROW(trigdata->tg_event))
        protocol_violation(funcname, "must be called for each row");

    // trigger_args indexes tgargs up to 4 without looking at the count, so this test keeps those
    // reads in bounds.
    if (trigdata->tg_trigger->tgnargs != kTriggerArgCount)
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("%s: must be %d arguments", funcname, kTriggerArgCount)));
    return trigdata;
}

TriggerArgs trigger_args(const TriggerData *trigdata) {
    char **args = trigdata->tg_trigger->tgargs;
    // The strings are not copied: the struct points into the trigger's own argument array and must
    // not outlive it.
    return TriggerArgs{args[0], args[1], args[2], args[3], args[4]};
}

}  // namespace crv::autopart
