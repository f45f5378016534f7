// Trace accumulator: a vector of doubles folded frame by frame by one of four
// averaging rules. Double precision so that long averages keep resolution.
#include <cstdlib>
#include <cstring>
#include <new>

#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "psd/psd_core.h"

// ---- state ------------------------------------------------------------------

struct acc_trace_t {
    // The array of n doubles is allocated with calloc in create and freed in destroy.
    double* trace;
    uint64_t n;
    // Range-checked at create, so the switch default can only be reached by ACC_TRACE_MINHOLD.
    uint32_t mode;
    double alpha;
    uint64_t count; // frames folded since creation or reset
};

namespace {

// The tag and version are written into the state blob and checked on restore.
constexpr char kTag[4] = {'A', 'T', 'R', 'C'};
constexpr uint16_t kVersion = 1;

} // namespace

extern "C" {

// ---- lifecycle --------------------------------------------------------------

acc_trace_t* acc_trace_create(uint64_t n, acc_trace_mode_t mode, double alpha) {
    const auto m = static_cast<uint32_t>(mode);
    uint64_t bytes;
    // Refuses n = 0, a mode past ACC_TRACE_MINHOLD, and an n whose byte size overflows uint64_t.
    if (n == 0 || m > ACC_TRACE_MINHOLD || !ov::checked_mul<uint64_t>(n, sizeof(double), &bytes))
        return nullptr;
    // The blob size 24 + 8n must also be representable.
    uint64_t blob;
    if (!ov::checked_add<uint64_t>(bytes, 24, &blob))
        return nullptr;
    // Value-initialisation zeroes count, so the first frame is copied in.
    auto* acc = new (std::nothrow) acc_trace_t{};
    if (!acc)
        return nullptr;
    // When this allocation fails, the struct is deleted before returning null, so nothing leaks.
    acc->trace = static_cast<double*>(std::calloc(n, sizeof(double)));
    if (!acc->trace) {
        delete acc;
        return nullptr;
    }
    acc->n = n;
    acc->mode = m;
    acc->alpha = alpha;
    return acc;
}

void acc_trace_destroy(acc_trace_t* acc) {
    if (!acc)
        return;
    std::free(acc->trace);
    delete acc;
}

void acc_trace_reset(acc_trace_t* acc) {
    if (!acc)
        return;
    // With count back at 0, the next frame replaces the trace rather than blending with the zeros.
    std::memset(acc->trace, 0, acc->n * sizeof(double));
    acc->count = 0;
}

// ---- state blob ---------------------------------------------------------------

uint64_t acc_trace_state_bytes(const acc_trace_t* acc) { return acc ? 24 + 8 * acc->n : 0; }

// The blob holds the header, count and n doubles, so n = 4 needs 56 bytes. Mode and alpha are not
// stored.
void acc_trace_get_state(const acc_trace_t* acc, void* out) {
    if (!acc || !out)
        return;
    ov::StateWriter w(out, acc_trace_state_bytes(acc), kTag, kVersion);
    w.put<uint64_t>(acc->count);
    w.put_bytes(acc->trace, acc->n * sizeof(double));
}

int acc_trace_set_state(acc_trace_t* acc, const void* blob) {
    if (!acc)
        return OV_ERR_INVALID;
    // The expected size comes from this object's n, so a blob from a trace of another length is
    // refused. Mode and alpha keep their current values.
    const uint64_t total = acc_trace_state_bytes(acc);
    if (!ov::state_header_ok(blob, total, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, total);
    acc->count = r.get<uint64_t>();
    r.get_bytes(acc->trace, acc->n * sizeof(double));
    return OV_OK;
}

// ---- processing -----------------------------------------------------------------

void acc_trace_accumulate(acc_trace_t* acc, const float* x, uint64_t len) {
    // A frame shorter than n is ignored entirely; samples past n are ignored.
    if (!acc || !x || len < acc->n)
        return;
    double* t = acc->trace;
    const uint64_t n = acc->n;
    // In every mode the first frame is taken as is.
    if (acc->count == 0) {
        for (uint64_t j = 0; j < n; ++j)
            t[j] = x[j];
        acc->count = 1;
        return;
    }
    acc->count += 1;
    switch (acc->mode) {
    // Running mean: t += (x - t) / count. For example, with count now 2, t = 1 and x = 3 give 1 +
    // 2 × 0.5 = 2.
    case ACC_TRACE_MEAN: {
        const double inv = 1.0 / static_cast<double>(acc->count);
        for (uint64_t j = 0; j < n; ++j)
            t[j] = t[j] + (static_cast<double>(x[j]) - t[j]) * inv;
        break;
    }
    // An alpha of 1 or more tracks the latest frame; otherwise t moves the fraction alpha toward
    // x. With alpha = 0.25, t = 0 and x = 4 give 1.
    case ACC_TRACE_EXP: {
        const double a = acc->alpha;
        if (a >= 1.0) {
            for (uint64_t j = 0; j < n; ++j)
                t[j] = x[j];
        } else {
            for (uint64_t j = 0; j < n; ++j)
                t[j] = t[j] + (static_cast<double>(x[j]) - t[j]) * a;
        }
        break;
    }
    case ACC_TRACE_MAXHOLD:
        for (uint64_t j = 0; j < n; ++j)
            if (t[j] < x[j]) // a NaN in x is never taken
                t[j] = x[j];
        break;
    // A NaN in x fails this compare too, so it is never taken.
    default: // ACC_TRACE_MINHOLD
        for (uint64_t j = 0; j < n; ++j)
            if (t[j] > x[j])
                t[j] = x[j];
        break;
    }
}

uint64_t acc_trace_value(acc_trace_t* acc, uint64_t /*count*/, float* out, uint64_t cap) {
    // Returns 0 until a frame has been folded in.
    if (!acc || !out || acc->count == 0)
        return 0;
    // Copies min(cap, n) values; cap = 3 with n = 5 gives 3.
    const uint64_t m = cap < acc->n ? cap : acc->n;
    for (uint64_t j = 0; j < m; ++j)
        out[j] = static_cast<float>(acc->trace[j]);
    return m;
}

uint64_t acc_trace_value_max_out(const acc_trace_t* acc) { return acc ? acc->n : 0; }
uint64_t acc_trace_count(const acc_trace_t* acc) { return acc ? acc->count : 0; }
acc_trace_mode_t acc_trace_get_mode(const acc_trace_t* acc) {
    // A null accumulator reports ACC_TRACE_MEAN.
    return acc ? static_cast<acc_trace_mode_t>(acc->mode) : ACC_TRACE_MEAN;
}

} // extern "C"
