// A resource plan's weights: the record, the options object they are parsed
// from, its normalised form and the score that ranks plans.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "utils/jsonb.h"
CRV_PG_END

namespace crv::rp {

inline constexpr int kWeightCount = 3;

// count = number of weights set; a weight of 0 is not set.
struct crv_rp_weights {
    int32 count;
    int32 cpu_weight;
    int32 ioread_weight;
    int32 iowrite_weight;
};
static_assert(sizeof(crv_rp_weights) == 16);

// The option keys, in weight order.
extern const char *const kOptionKeys[kWeightCount];

int32 *weight_slot(crv_rp_weights *weights, int index);
int32 weight_at(const crv_rp_weights &weights, int index);

// Whether text (len bytes) is one of "1", "2", "4", "8"; its value in *value.
bool supported_weight_text(const char *text, int len, int32 *value);

// Parses an options object (NOTICEs for unknown keys and unsupported values,
// ERRORs for no key, no valid weight, or a value of the wrong kind).
crv_rp_weights parse_options(Jsonb *options);

// The normalised object: one number per set weight, in key order.
Jsonb *crv_rp_weights_to_jsonb(const crv_rp_weights &weights);

// Sum of the weights, an unset one counting as 4.
int plan_score(const crv_rp_weights &weights);

}  // namespace crv::rp
