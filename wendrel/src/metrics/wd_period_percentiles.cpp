// Percentiles of a period metric from a logarithmic histogram: each bucket
// spans a factor of r = 10^0.003 (333 1/3 buckets per decade), and a
// percentile is interpolated linearly inside the bucket where it falls, so
// the answer is within one bucket's width of the exact value whatever the
// sample count, and the cost is one pass over the samples.
#include <math.h>
#include <string.h>

#include "memory/wd_allocator.hpp"
#include "metrics/wd_period_metric.hpp"

namespace {

constexpr double k_ratio = 1.0069316688518042;        // 10^0.003
constexpr double k_log_ratio = 0.006907755278982151;  // ln r

}  // namespace

bool wd_period_percentiles(const double *values, size_t count, int32_t min_exponent,
                           int32_t max_exponent, double out[101]) {
    memset(out, 0, 101 * sizeof(double));
    int64_t bucket_count = ((int64_t)(max_exponent - min_exponent) * 1000) / 3;
    if (bucket_count < 1)
        bucket_count = 1;
    auto *buckets = static_cast<uint32_t *>(wd_calloc((size_t)bucket_count * sizeof(uint32_t)));
    if (!buckets)
        return false;
    double base = pow(10.0, min_exponent);
    for (size_t i = 0; i < count; ++i) {
        double x = values[i];
        int64_t q = 0;
        // NaN lands in bucket 0 as well: the comparison below is false.
        if (x > base) {
            double position = log(x / base) / k_log_ratio;
            q = position >= (double)(bucket_count - 1) ? bucket_count - 1 : (int64_t)position;
        }
        ++buckets[q < 0 ? 0 : q];
    }
    int64_t first = -1, last = -1;
    for (int64_t q = 0; q < bucket_count; ++q) {
        if (buckets[q]) {
            if (first < 0)
                first = q;
            last = q;
        }
    }
    if (first >= 0) {
        double step = 100.0 / (double)count;
        uint64_t counted = 0;
        int j = 0;
        for (int64_t q = first; q <= last; ++q) {
            uint32_t k = buckets[q];
            if (!k)
                continue;
            double lower = pow(k_ratio, (double)q), upper = k_ratio * lower;
            while (j <= 100 && (double)(counted + k) * step > j) {
                out[j] =
                    lower + (j - (double)counted * step) / ((double)k * step) * (upper - lower);
                ++j;
            }
            if (j == 100)
                out[100] = upper;
            counted += k;
        }
    }
    wd_free(buckets);
    return true;
}
