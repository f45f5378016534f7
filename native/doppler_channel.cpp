// Doppler channel: time dilation through the resampler's rate port and the
// excess carrier rotation.
#include "doppler/doppler_channel.h"

#include <cmath>
#include <cstdlib>

#include "ov/ov_checked.h"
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

// Room one chunk starting at input index a can need: the smaller dilation at
// the chunk's two ends bounds the rate over it, d being linear in time.
uint64_t chunk_room(const doppler_channel_t* ch, uint64_t a) {
    const double ad = static_cast<double>(a);
    const double g0 = ((ad / ch->fs) * ch->doppler_rate_ppm_s + ch->doppler_ppm) * 1e-6 + 1;
    const double g1 = (((ad + 65536) / ch->fs) * ch->doppler_rate_ppm_s + ch->doppler_ppm) * 1e-6 + 1;
    double g = g0 < g1 ? g0 : g1;
    if (!(g >= 1e-6)) // NaN from an input clock beyond double range reads as the slowest rate
        g = 1e-6;
    return ov::saturate_cast<uint64_t>(std::floor(65536 / g)) + 2;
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
    if (!(fs > 0) || !std::isfinite(fs) || !std::isfinite(carrier_hz) || !std::isfinite(doppler_ppm) ||
        !std::isfinite(doppler_rate_ppm_s))
        return nullptr;
    if (!((doppler_ppm + doppler_rate_ppm_s * 0) * 1e-6 + 1 > 0))
        return nullptr;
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

extern "C" uint64_t doppler_channel_execute(doppler_channel_t* ch, const ov_cf32* x, uint64_t n, ov_cf32* y,
                                            uint64_t cap) {
    if (n == 0 || cap == 0)
        return 0;
    const double base = nominal_rate(ch);
    uint64_t done = 0, written = 0;
    while (done < n && written < cap) {
        const uint64_t L = n - done < kBlock ? n - done : kBlock;
        for (uint64_t k = 0; k < L; ++k) {
            const double t = static_cast<double>(ch->n_in + k) / ch->fs;
            ch->ctrl_buf[k] = 1 / ((t * ch->doppler_rate_ppm_s + ch->doppler_ppm) * 1e-6 + 1) - base;
        }
        // The resampler's controlled loop, pushing one input at a time, so
        // that only the inputs it actually took are counted on the clock.
        uint64_t k = 0;
        for (; k < L && written < cap; ++k)
            written += resamp_execute_ctrl_push(ch->resamp, y + written, cap - written, x[done + k], ch->ctrl_buf[k]);
        ch->n_in += k;
        done += k;
        if (k < L)
            break;
    }
    if (ch->carrier_hz != 0 && !(ch->doppler_ppm == 0 && ch->doppler_rate_ppm_s == 0))
        rotate(ch, y, written);
    ch->n_out += written;
    return written;
}

extern "C" uint64_t doppler_channel_execute_max_out(const doppler_channel_t* ch) {
    return chunk_room(ch, ch->n_in);
}

extern "C" uint64_t doppler_channel_execute_room(const doppler_channel_t* ch, uint64_t n) {
    uint64_t room = 0;
    for (uint64_t done = 0; done < n; done += kBlock) {
        uint64_t a;
        if (!ov::checked_add(ch->n_in, done, &a) || !ov::checked_add(room, chunk_room(ch, a), &room))
            return UINT64_MAX;
        if (n - done <= kBlock)
            break;
    }
    return room > n ? room : n;
}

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
