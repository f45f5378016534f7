// Lock detector: lifecycle, configuration, state blob and the block form of
// the one-look rule (the rule itself is inline in the header).
#include <cstdlib>

#include "lockdet/lockdet_core.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {
constexpr char kTag[4] = {'L', 'K', 'D', 'T'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kBlobBytes = 48;
} // namespace

// A count of 0 is stored as 1. cnt and locked are left alone, so lockdet_create relies on calloc
// to zero them.
void lockdet_init(lockdet_t* det, double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down) {
    det->up_thresh = up_thresh;
    det->down_thresh = down_thresh;
    det->n_up = n_up ? n_up : 1;
    det->n_down = n_down ? n_down : 1;
}

lockdet_t* lockdet_create(double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down) {
    auto* det = static_cast<lockdet_t*>(std::calloc(1, sizeof(lockdet_t)));
    if (det)
        lockdet_init(det, up_thresh, down_thresh, n_up, n_down);
    return det;
}

void lockdet_destroy(lockdet_t* det) { std::free(det); }

// Clears the running count so a new run of n_up or n_down looks starts from zero, but keeps the
// current locked flag.
void lockdet_configure(lockdet_t* det, double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down) {
    lockdet_init(det, up_thresh, down_thresh, n_up, n_down);
    det->cnt = 0;
}

// Clears the count and the lock flag and keeps thresholds and counts, so a reset detector starts
// unlocked under the same rule.
void lockdet_reset(lockdet_t* det) {
    det->cnt = 0;
    det->locked = 0;
}

uint64_t lockdet_state_bytes(const lockdet_t*) { return kBlobBytes; }

// This field order is the blob layout; lockdet_set_state reads the fields back in the same order.
void lockdet_get_state(const lockdet_t* det, void* out) {
    ov::StateWriter w(out, kBlobBytes, kTag, kVersion);
    w.put(det->up_thresh);
    w.put(det->down_thresh);
    w.put(det->n_up);
    w.put(det->n_down);
    w.put(det->cnt);
    w.put(det->locked);
}

int lockdet_set_state(lockdet_t* det, const void* blob) {
    if (!det || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, kBlobBytes);
    // Fields go into a local copy and det is overwritten in one assignment, after the header
    // check, so a refused blob leaves det unchanged.
    lockdet_t s;
    s.up_thresh = r.get<double>();
    s.down_thresh = r.get<double>();
    s.n_up = r.get<uint32_t>();
    s.n_down = r.get<uint32_t>();
    s.cnt = r.get<uint32_t>();
    s.locked = r.get<uint32_t>();
    *det = s;
    return OV_OK;
}

// Looks are processed in order, each updating cnt and locked before the next one; always returns
// n.
size_t lockdet_steps(lockdet_t* det, const double* x, int32_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = lockdet_step(det, x[i]);
    return n;
}
