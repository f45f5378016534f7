// Doppler channel: time dilation through the resampler's rate port and the
// excess carrier rotation.
#include "doppler/doppler_channel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "resamp/resamp_core.h"

struct doppler_channel_t {
    double fs;
    double carrier_hz;
    double doppler_ppm;
    double doppler_rate_ppm_s;
    resamp_t* resamp;
    uint64_t n_in;
    uint64_t n_out;
    double* ctrl_buf;
    uint64_t ctrl_cap;
};

namespace {

constexpr char kTag[4] = {'O', 'V', 'C', 'H'};
constexpr uint64_t kHeadBytes = 32;
constexpr uint64_t kBlock = DOPPLER_CHANNEL_MAX_BLOCK;

double nominal_rate(const doppler_channel_t* ch) {
    return 1.0 / ((ch->doppler_rate_ppm_s * 0 + ch->doppler_ppm) * 1e-6 + 1);
}

// 1 + d(t) at input index k, t = k / fs: the dilation the resampler runs
// that input at (its rate is the inverse).
double dilation(const doppler_channel_t* ch, uint64_t k) {
    const double t = static_cast<double>(k) / ch->fs;
    return (t * ch->doppler_rate_ppm_s + ch->doppler_ppm) * 1e-6 + 1;
}

bool runs(double g) { return g >= DOPPLER_CHANNEL_MIN_DILATION; } // false for NaN

// Chunks whose dilation falls below this (rates above 1000 outputs per input)
// have their room counted from the inputs' own rates.
constexpr double kOwnRatesBelow = 1e-3;

// The smaller dilation at the two ends of the chunk of 65536 inputs from
// input index a: d being linear in time, it bounds the rate over the chunk.
double chunk_min_dilation(const doppler_channel_t* ch, uint64_t a) {
    const double ad = static_cast<double>(a);
    const double g0 = ((ad / ch->fs) * ch->doppler_rate_ppm_s + ch->doppler_ppm) * 1e-6 + 1;
    const double g1 = (((ad + 65536) / ch->fs) * ch->doppler_rate_ppm_s + ch->doppler_ppm) * 1e-6 + 1;
    return g0 < g1 ? g0 : g1;
}

// Room one chunk starting at input index a can need.
uint64_t chunk_room(const doppler_channel_t* ch, uint64_t a) {
    double g = chunk_min_dilation(ch, a);
    if (!(g >= 1e-6)) // NaN from an input clock beyond double range reads as the slowest rate
        g = 1e-6;
    return ov::saturate_cast<uint64_t>(std::floor(65536 / g)) + 2;
}

// The first input at or after a (and before a + len) whose dilation the
// channel cannot run, or a + len. d is linear in time and every step of its
// rounded evaluation keeps the order, so the inputs that run come first and
// the first one that does not is found by bisection.
uint64_t stop_index(const doppler_channel_t* ch, uint64_t a, uint64_t len) {
    if (!runs(dilation(ch, a)))
        return a;
    const uint64_t end = a + len;
    if (runs(dilation(ch, end - 1)))
        return end;
    // Between a (runs) and end - 1 (does not): bisect.
    uint64_t lo = a, hi = end - 1;
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (runs(dilation(ch, mid)) ? lo : hi) = mid;
    }
    return hi;
}

// Room for the inputs a .. a + len - 1, every one of which the channel runs.
// The chunk rule above, over these inputs only; and, where the dilation
// comes close to its floor, the sum of the rates 1 / g over the inputs,
// bounded through the integral of 1 / g along the linear ramp (plus the
// larger end term, one output per input and 0.1 % for the resampler's
// truncated periods), which keeps a ramp that ends near zero within memory.
uint64_t span_room(const doppler_channel_t* ch, uint64_t a, uint64_t len) {
    if (len == 0)
        return 0;
    const double g0 = dilation(ch, a), g1 = dilation(ch, a + len - 1);
    const double gmin = std::fmax(std::fmin(g0, g1), 1e-6);
    const double lend = static_cast<double>(len);
    const double by_min = std::floor(lend / gmin) + 2;
    const double step = ch->doppler_rate_ppm_s * 1e-6 / ch->fs; // dilation per input
    const double ends = 1 / gmin;
    const double integral = g0 == g1 || step == 0 ? (lend - 1) / gmin : std::fabs(std::log(g1 / g0) / step);
    const double by_sum = std::ceil(1.001 * (ends + integral) + lend) + 2;
    return ov::saturate_cast<uint64_t>(std::fmin(by_min, by_sum));
}

void rotate(const doppler_channel_t* ch, ov_cf32* y, uint64_t m) {
    const double dt = 1 / ch->fs;
    const double cs = ch->carrier_hz * 1e-6;
    const double half_rate = 0.5 * ch->doppler_rate_ppm_s;
    for (uint64_t j = 0; j < m; ++j) {
        const double t = static_cast<double>(ch->n_out + j) * dt;
        const double phi = (half_rate * t + ch->doppler_ppm) * (t * cs);
        const float theta = static_cast<float>((phi - std::floor(phi)) * 6.283185307179586);
        float s, c;
        ::sincosf(theta, &s, &c);
        const float re = y[j].re, im = y[j].im;
        y[j].re = re * c - im * s;
        y[j].im = im * c + re * s;
    }
}

} // namespace

// ---- lifecycle -------------------------------------------------------------

extern "C" doppler_channel_t* doppler_channel_create(double fs, double carrier_hz, double doppler_ppm,
                                                     double doppler_rate_ppm_s) {
    // Non-finite parameters would reach integer conversions through the room
    // and clock arithmetic.
    if (!(fs > 0) || !std::isfinite(fs))
        return ov::refuse("fs must be finite and > 0");
    if (!std::isfinite(carrier_hz))
        return ov::refuse("carrier_hz must be finite");
    if (!std::isfinite(doppler_ppm))
        return ov::refuse("doppler_ppm must be finite");
    if (!std::isfinite(doppler_rate_ppm_s))
        return ov::refuse("doppler_rate_ppm_s must be finite");
    if (!((doppler_ppm + doppler_rate_ppm_s * 0) * 1e-6 + 1 > 0))
        return ov::refuse("doppler_ppm must be > -1e6 (a time axis that runs forward)");
    auto* ch = static_cast<doppler_channel_t*>(std::calloc(1, sizeof(doppler_channel_t)));
    if (!ch)
        return nullptr;
    ch->fs = fs;
    ch->carrier_hz = carrier_hz;
    ch->doppler_ppm = doppler_ppm;
    ch->doppler_rate_ppm_s = doppler_rate_ppm_s;
    ch->resamp = resamp_create(nominal_rate(ch));
    ch->ctrl_buf = static_cast<double*>(std::malloc(kBlock * sizeof(double)));
    ch->ctrl_cap = kBlock;
    if (!ch->resamp || !ch->ctrl_buf) {
        doppler_channel_destroy(ch);
        return nullptr;
    }
    return ch;
}

extern "C" void doppler_channel_destroy(doppler_channel_t* ch) {
    if (!ch)
        return;
    resamp_destroy(ch->resamp);
    std::free(ch->ctrl_buf);
    std::free(ch);
}

extern "C" void doppler_channel_reset(doppler_channel_t* ch) {
    resamp_reset(ch->resamp);
    ch->n_in = 0;
    ch->n_out = 0;
}

// ---- processing ------------------------------------------------------------

extern "C" int doppler_channel_execute_ex(doppler_channel_t* ch, const ov_cf32* x, uint64_t n, ov_cf32* y,
                                          uint64_t cap, uint64_t* written_out) {
    uint64_t written = 0;
    int status = OV_OK;
    if (n != 0 && cap != 0) {
        const double base = nominal_rate(ch);
        uint64_t done = 0;
        while (done < n && written < cap) {
            const uint64_t L = n - done < kBlock ? n - done : kBlock;
            // Where 1 + d falls to the floor, time stands still (and then runs
            // backwards): no rate exists for that input, so the call stops
            // before it, leaving it and everything after it untaken.
            uint64_t usable = L;
            for (uint64_t k = 0; k < L; ++k) {
                const double g = dilation(ch, ch->n_in + k);
                if (!runs(g)) {
                    usable = k;
                    break;
                }
                ch->ctrl_buf[k] = 1 / g - base;
            }
            // The resampler's controlled loop, pushing one input at a time, so
            // that only the inputs it actually took are counted on the clock.
            uint64_t k = 0;
            for (; k < usable && written < cap; ++k)
                written +=
                    resamp_execute_ctrl_push(ch->resamp, y + written, cap - written, x[done + k], ch->ctrl_buf[k]);
            ch->n_in += k;
            done += k;
            if (k < usable)
                break;
            if (usable < L) {
                status = OV_ERR_INVALID;
                break;
            }
        }
        if (ch->carrier_hz != 0 && !(ch->doppler_ppm == 0 && ch->doppler_rate_ppm_s == 0))
            rotate(ch, y, written);
        ch->n_out += written;
    }
    if (written_out)
        *written_out = written;
    return status;
}

extern "C" uint64_t doppler_channel_execute(doppler_channel_t* ch, const ov_cf32* x, uint64_t n, ov_cf32* y,
                                            uint64_t cap) {
    uint64_t written = 0;
    doppler_channel_execute_ex(ch, x, n, y, cap, &written);
    return written;
}

extern "C" uint64_t doppler_channel_execute_max_out(const doppler_channel_t* ch) {
    return chunk_room(ch, ch->n_in);
}

extern "C" uint64_t doppler_channel_execute_room(const doppler_channel_t* ch, uint64_t n) {
    uint64_t room = 0;
    for (uint64_t done = 0; done < n; done += kBlock) {
        uint64_t a, end;
        const uint64_t len = n - done < kBlock ? n - done : kBlock;
        if (!ov::checked_add(ch->n_in, done, &a) || !ov::checked_add(a, len, &end))
            return UINT64_MAX;
        // The chunk rule gives every input of the chunk the rate of its
        // slowest end (at most 1e6), which no memory holds once the ramp nears
        // the floor (6.6e10 outputs when it reaches it) while the rates rise
        // only towards the stop. There the inputs this call takes, up to the
        // stop, are counted at their own rates instead.
        const double gmin = chunk_min_dilation(ch, a);
        const uint64_t stop = runs(gmin) ? end : stop_index(ch, a, len);
        uint64_t part = chunk_room(ch, a);
        if (!(gmin >= kOwnRatesBelow))
            part = std::min(part, span_room(ch, a, stop - a));
        if (!ov::checked_add(room, part, &room))
            return UINT64_MAX;
        if (stop < end || n - done <= kBlock)
            break;
    }
    return room > n ? room : n;
}

extern "C" double doppler_channel_get_dilation(const doppler_channel_t* ch) { return dilation(ch, ch->n_in); }

// ---- readouts --------------------------------------------------------------

extern "C" uint64_t doppler_channel_get_n_in(const doppler_channel_t* ch) { return ch->n_in; }
extern "C" double doppler_channel_get_elapsed_s(const doppler_channel_t* ch) {
    return static_cast<double>(ch->n_out) / ch->fs;
}
extern "C" double doppler_channel_get_offset_hz(const doppler_channel_t* ch) {
    const double t = doppler_channel_get_elapsed_s(ch);
    return (t * ch->doppler_rate_ppm_s + ch->doppler_ppm) * (1e-6 * ch->carrier_hz);
}
extern "C" double doppler_channel_get_fs(const doppler_channel_t* ch) { return ch->fs; }
extern "C" double doppler_channel_get_carrier_hz(const doppler_channel_t* ch) { return ch->carrier_hz; }
extern "C" double doppler_channel_get_doppler_ppm(const doppler_channel_t* ch) { return ch->doppler_ppm; }
extern "C" double doppler_channel_get_doppler_rate_ppm_s(const doppler_channel_t* ch) {
    return ch->doppler_rate_ppm_s;
}

// ---- state -----------------------------------------------------------------

extern "C" uint64_t doppler_channel_state_bytes(const doppler_channel_t* ch) {
    return kHeadBytes + resamp_state_bytes(ch->resamp);
}

extern "C" void doppler_channel_get_state(const doppler_channel_t* ch, void* out) {
    ov::StateWriter w(out, doppler_channel_state_bytes(ch), kTag, 1);
    w.put(ch->n_in);
    w.put(ch->n_out);
    w.put_child(ch->resamp, resamp_get_state, resamp_state_bytes);
}

extern "C" int doppler_channel_set_state(doppler_channel_t* ch, const void* blob) {
    const uint64_t total = doppler_channel_state_bytes(ch);
    if (!ov::state_header_ok(blob, total, kTag, 1))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, total);
    const uint64_t n_in = r.get<uint64_t>();
    const uint64_t n_out = r.get<uint64_t>();
    // The resampler checks its whole blob (header, size, ring position)
    // before taking any of it, so the counters are stored only once the
    // nested blob has been accepted: a refused blob changes nothing.
    if (resamp_set_state(ch->resamp, static_cast<const uint8_t*>(blob) + kHeadBytes) != OV_OK)
        return OV_ERR_INVALID;
    ch->n_in = n_in;
    ch->n_out = n_out;
    return OV_OK;
}
