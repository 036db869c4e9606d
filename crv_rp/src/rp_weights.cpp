// Plan options: parsing a JSONB object into weights and writing it back in
// its normalised form.
#include "rp_weights.hpp"

CRV_PG_BEGIN
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/numeric.h"
CRV_PG_END

#include <cstring>

namespace crv::rp {

// The position of a key is the index used by weight_slot and weight_at, so the order here and
// there must change together. The same strings are sent as setting names by
// crv_rp_backend_set_plan.
const char *const kOptionKeys[kWeightCount] = {"session_cpu_weight", "session_ioread_weight",
                                               "session_iowrite_weight"};

// Any index other than 0 or 1 yields the IO write weight, so callers must stay within 0 to
// kWeightCount - 1.
int32 *weight_slot(crv_rp_weights *weights, int index) {
    switch (index) {
    case 0: return &weights->cpu_weight;
    case 1: return &weights->ioread_weight;
    default: return &weights->iowrite_weight;
    }
}

// The const_cast only lets the slot lookup be shared; the weight is read and never written through
// it.
int32 weight_at(const crv_rp_weights &weights, int index) {
    return *weight_slot(const_cast<crv_rp_weights *>(&weights), index);
}

// Exactly one character is accepted, so "02", "4.0" and " 4" are refused. On false, *value is left
// unset and must not be read.
bool supported_weight_text(const char *text, int len, int32 *value) {
    if (len != 1 || (text[0] != '1' && text[0] != '2' && text[0] != '4' && text[0] != '8'))
        return false;
    *value = text[0] - '0';
    return true;
}

namespace {

// Strings in a JsonbValue carry a length and no terminating zero, so lengths are compared before
// the bytes. That also keeps a mere prefix of a key from matching. The result is -1 for an unknown
// key.
int option_index(const JsonbValue &key) {
    for (int i = 0; i < kWeightCount; i++) {
        if (static_cast<size_t>(key.val.string.len) == strlen(kOptionKeys[i]) &&
            memcmp(key.val.string.val, kOptionKeys[i], key.val.string.len) == 0)
            return i;
    }
    return -1;
}

}  // namespace

// Walks the tokens and acts on keys only, so objects inside a top-level array are read as well.
// When a key repeats, the last supported value wins:
// [{"session_cpu_weight":8},{"session_cpu_weight":2}] gives CPU 2 with count 1. A returned record
// has at least one weight set.
crv_rp_weights parse_options(Jsonb *options) {
    crv_rp_weights weights{};
    bool seen_key = false;
    JsonbIterator *it = JsonbIteratorInit(&options->root);
    JsonbValue v;
    JsonbIteratorToken token;
    while ((token = JsonbIteratorNext(&it, &v, false)) != WJB_DONE) {
        if (token != WJB_KEY)
            continue;
        // Noted before the key is recognised, so an object with only unknown keys is reported as
        // having no valid options, not as empty.
        seen_key = true;
        const int index = option_index(v);
        // The key's text and length are saved now because the next iterator call overwrites v with
        // the value.
        const char *key = pnstrdup(v.val.string.val, v.val.string.len);
        const int keylen = v.val.string.len;
        // The value is taken whole: objects nested under a key are not entered.
        JsonbIteratorNext(&it, &v, true);
        if (index < 0) {
            ereport(NOTICE, (errcode(ERRCODE_INVALID_NAME),
                             errmsg("unsupported key \"%.*s\"", keylen, key)));
            continue;
        }
        const char *text;
        // Numbers and strings are both turned into text, so 4 and "4" are equal, while the number
        // 4.0 prints as "4.0" and is refused below. Booleans, nulls, arrays and objects raise the
        // error, but only under a known key.
        if (v.type == jbvString)
            text = pnstrdup(v.val.string.val, v.val.string.len);
        else if (v.type == jbvNumeric)
            text =
                DatumGetCString(DirectFunctionCall1(numeric_out, NumericGetDatum(v.val.numeric)));
        else
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("wrong options type")));
        int32 value;
        if (!supported_weight_text(text, static_cast<int>(strlen(text)), &value)) {
            ereport(NOTICE,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("unsupported value \"%s\" for key \"%s\"", text, kOptionKeys[index])));
            continue;
        }
        // count is the number of weights set: a key met twice (in two objects
        // of an array) sets its weight once.
        int32 *slot = weight_slot(&weights, index);
        // A supported value is never 0, so a slot of 0 reliably means that this weight has not
        // been counted yet.
        if (*slot == 0)
            weights.count++;
        *slot = value;
    }
    if (!seen_key)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("empty resource plan options")));
    if (weights.count == 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("no valid options for resource plan")));
    return weights;
}

// Unset weights are left out, so a weight given as the string "4" comes back as the number 4, and
// a record with nothing set becomes an empty object.
Jsonb *crv_rp_weights_to_jsonb(const crv_rp_weights &weights) {
    JsonbParseState *state = nullptr;
    pushJsonbValue(&state, WJB_BEGIN_OBJECT, nullptr);
    for (int i = 0; i < kWeightCount; i++) {
        const int32 w = weight_at(weights, i);
        if (w == 0)
            continue;
        JsonbValue key;
        key.type = jbvString;
        key.val.string.val = const_cast<char *>(kOptionKeys[i]);
        key.val.string.len = static_cast<int>(strlen(kOptionKeys[i]));
        pushJsonbValue(&state, WJB_KEY, &key);
        JsonbValue value;
        value.type = jbvNumeric;
        value.val.numeric = int64_to_numeric(w);
        pushJsonbValue(&state, WJB_VALUE, &value);
    }
    return JsonbValueToJsonb(pushJsonbValue(&state, WJB_END_OBJECT, nullptr));
}

// Counting an unset weight as 4 places it between the settable values 2 and 8. A plan with 1, 1, 1
// scores 3, one with only CPU 8 scores 16, and a record with nothing set scores 12.
int plan_score(const crv_rp_weights &weights) {
    int score = 0;
    for (int i = 0; i < kWeightCount; i++)
        score += weight_at(weights, i) == 0 ? 4 : weight_at(weights, i);
    return score;
}

}  // namespace crv::rp
