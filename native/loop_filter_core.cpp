// Loop filter: gain mapping, lifecycle, the block form and the "LPFL" blob.
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "loop_filter/loop_filter_core.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {
constexpr char kTag[4] = {'L', 'P', 'F', 'L'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kBlobBytes = 64;
} // namespace

// For example, bn 0.01 and zeta 0.707 give 8*0.707*0.01/(4*0.5 + 1), about 0.01886.
double loop_filter_wn(double bn, double zeta) { return 8.0 * zeta * bn / (4.0 * zeta * zeta + 1.0); }

// Gains come from theta = wn*t. With the example above and t = 1, d is about 4.0537, kp about
// 0.02631 and ki about 0.000351. integ is not touched, so create relies on calloc to zero it.
void loop_filter_init(loop_filter_t* f, double bn, double zeta, double t) {
    const double theta = loop_filter_wn(bn, zeta) * t;
    const double d = 4.0 + 4.0 * zeta * theta + theta * theta;
    f->kp = 8.0 * zeta * theta / d;
    f->ki = 4.0 * theta * theta / d;
    f->bn = bn;
    f->zeta = zeta;
    f->t = t;
}

loop_filter_t* loop_filter_create(double bn, double zeta, double t) {
    // Only creation checks arguments; loop_filter_configure passes bn, zeta and t straight to the
    // gain mapping.
    if (!(bn >= 0.0) || !std::isfinite(bn))
        return ov::refuse("bn must be finite and >= 0");
    if (!(zeta > 0.0) || !std::isfinite(zeta))
        return ov::refuse("zeta must be finite and > 0");
    if (!(t > 0.0) || !std::isfinite(t))
        return ov::refuse("t must be finite and > 0");
    auto* f = static_cast<loop_filter_t*>(std::calloc(1, sizeof(loop_filter_t)));
    if (f)
        loop_filter_init(f, bn, zeta, t);
    return f;
}

void loop_filter_destroy(loop_filter_t* f) { std::free(f); }

// Keeps the integrator, so changing the bandwidth mid-run changes the gains without dropping the
// accumulated value.
void loop_filter_configure(loop_filter_t* f, double bn, double zeta, double t) { loop_filter_init(f, bn, zeta, t); }

void loop_filter_reset(loop_filter_t* f) { f->integ = 0.0; }

uint64_t loop_filter_state_bytes(const loop_filter_t*) { return kBlobBytes; }

// Six doubles follow the header in the order kp, ki, integ, bn, zeta, t, and loop_filter_set_state
// reads them back in that order.
uint64_t loop_filter_get_state(const loop_filter_t* f, void* out) {
    ov::StateWriter w(out, kBlobBytes, kTag, kVersion);
    for (double v : {f->kp, f->ki, f->integ, f->bn, f->zeta, f->t})
        w.put(v);
    return kBlobBytes;
}

int loop_filter_set_state(loop_filter_t* f, const void* blob) {
    if (!f || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, kBlobBytes);
    // kp and ki are restored as stored, not recomputed from bn, zeta and t. f is overwritten only
    // after the whole blob is read.
    loop_filter_t s;
    s.kp = r.get<double>();
    s.ki = r.get<double>();
    s.integ = r.get<double>();
    s.bn = r.get<double>();
    s.zeta = r.get<double>();
    s.t = r.get<double>();
    *f = s;
    return OV_OK;
}

void loop_filter_steps(loop_filter_t* f, const double* e, double* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = loop_filter_step(f, e[i]);
}
