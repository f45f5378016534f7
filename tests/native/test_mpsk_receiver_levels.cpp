// M-PSK receivers at any input level. With the AGC on: a start from -50 dB
// to +90 dB of the design level, a step in level either way mid-stream, and
// a burst after exact zeros of any length, each reaching within kAcquire
// symbols the symbol errors the same samples give at the design level. With
// the AGC off: the level range the loops are designed for. Every case runs
// M 2, 4 and 8, rectangular and RRC pulses, complex and real input, at a
// clock 300 ppm fast and a random carrier phase; the levels lie between and
// around those that failed (a loud start, x30 and x100 steps, 2000 symbols of
// silence before a burst). Also the hold's state in the blob, and the same
// promises where the down-converter starts with a CIC, through its range gain.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ddc/ddc_core.h"
#include "mpskrx/mpsk_receiver_core.h"
#include "ov/ov_status.h"
#include "resamp/resamp_core.h"
#include "test_util.h"
#include "wfm/wfm_pulse.h"

namespace {

using ovtest::bytes;
using ovtest::cvec;

// Symbols within which every event below reaches the design level's errors
// (the receivers' docstrings state 2500 at the default bandwidths).
constexpr size_t kAcquire = 2500;
// Symbols scored after that.
constexpr size_t kWindow = 5000;

struct Front {
    int m;
    int pulse; // 0 rectangular (integrate and dump), 1 RRC
    bool real;
    int sps = 0; // 0: 8 for complex input, 16 for real
};

int sps_of(const Front& f) { return f.sps ? f.sps : f.real ? 16 : 8; }

std::string name_of(const Front& f) {
    return std::string(f.real ? "Real" : "Complex") + (f.pulse ? "Rrc" : "Rect") + "M" + std::to_string(f.m) +
           (f.sps ? "Sps" + std::to_string(f.sps) : "");
}
std::string front_name(const ::testing::TestParamInfo<Front>& info) { return name_of(info.param); }
void PrintTo(const Front& f, std::ostream* os) { *os << name_of(f); }

// One stretch of input with the symbols it carries: complex samples, or for
// real input the real passband with the carrier at fs/4.
struct Burst {
    cvec c;
    std::vector<float> r;
    std::vector<int> sent;
    size_t samples() const { return c.empty() ? r.size() : c.size(); }
};

// What make() adds to a burst: a carrier offset (cycles per sample) and a
// tone `tone_rs` symbol rates from the carrier, `tone_db` above the signal.
struct Extra {
    double freq = 0.0;
    double tone_rs = 0.0;
    double tone_db = -INFINITY;
};

// Unit-power M-PSK at the front's samples per symbol on a clock 300 ppm fast,
// delayed by `delay` samples, turned by `phase`, in white noise at Eb/N0 8 dB
// (12 dB for 8-PSK, whose carrier loop acquires slowly below that whatever
// the level); with `extra` besides.
Burst make(const Front& f, size_t nsym, uint32_t seed, int delay, double phase, const Extra& extra = {}) {
    Burst b;
    b.sent = ovtest::random_symbols(nsym, f.m, seed);
    const int sps = sps_of(f);
    cvec x(nsym * static_cast<size_t>(sps), ov_cf32{0.0f, 0.0f});
    if (f.pulse == 1) {
        const int span = 8;
        std::vector<float> h(static_cast<size_t>(2 * sps * span + 1));
        wfm_rrc_taps(sps, span, h.data(), 0.35);
        double e = 0.0; // taps of unit energy: scale to unit power
        for (float v : h)
            e += static_cast<double>(v) * v;
        const float g = static_cast<float>(std::sqrt(sps / e));
        for (size_t k = 0; k < nsym; ++k) {
            const double a = ovtest::psk_angle(b.sent[k], f.m) + phase;
            const float c = g * static_cast<float>(std::cos(a)), d = g * static_cast<float>(std::sin(a));
            for (size_t j = 0; j < h.size() && k * sps + j < x.size(); ++j) {
                x[k * sps + j].re += c * h[j];
                x[k * sps + j].im += d * h[j];
            }
        }
    } else {
        for (size_t i = 0; i < x.size(); ++i) {
            const double a = ovtest::psk_angle(b.sent[i / static_cast<size_t>(sps)], f.m) + phase;
            x[i] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
        }
    }
    resamp_t* rs = resamp_create(1.0 + 300e-6);
    cvec y(x.size() + x.size() / 1000 + 16);
    y.resize(resamp_execute(rs, x.data(), x.size(), y.data(), y.size()));
    resamp_destroy(rs);
    y.insert(y.begin(), static_cast<size_t>(delay), ov_cf32{0.0f, 0.0f});
    const double tone = std::isfinite(extra.tone_db) ? std::pow(10.0, extra.tone_db / 20.0) : 0.0;
    if (extra.freq != 0.0 || tone != 0.0)
        for (size_t i = 0; i < y.size(); ++i) {
            const double n = static_cast<double>(i), a = 2 * M_PI * extra.freq * n;
            const double t = 2 * M_PI * (extra.freq + extra.tone_rs / sps) * n + 0.3;
            const float c = static_cast<float>(std::cos(a)), d = static_cast<float>(std::sin(a));
            y[i] = {y[i].re * c - y[i].im * d + static_cast<float>(tone * std::cos(t)),
                    y[i].re * d + y[i].im * c + static_cast<float>(tone * std::sin(t))};
        }
    const double esn0 = std::pow(10.0, (f.m == 8 ? 12.0 : 8.0) / 10.0) * std::log2(f.m);
    std::mt19937 g(seed + 7);
    if (!f.real) {
        ovtest::add_noise(y, static_cast<float>(std::sqrt(sps / (2.0 * esn0))), g);
        b.c = std::move(y);
        return b;
    }
    // The half-band ahead keeps the positive frequency and doubles it, so
    // Re(x e^{j pi n / 2}) comes back as x, and real noise of variance
    // sps / (4 Es/N0) as complex noise of Es/N0 at the matched filter.
    std::normal_distribution<float> nd(0.0f, static_cast<float>(std::sqrt(sps / (4.0 * esn0))));
    b.r.resize(y.size());
    static const float kCos[4] = {1, 0, -1, 0}, kSin[4] = {0, 1, 0, -1};
    for (size_t i = 0; i < y.size(); ++i)
        b.r[i] = y[i].re * kCos[i & 3] - y[i].im * kSin[i & 3] + nd(g);
    return b;
}

mpsk_receiver_t* receiver(const Front& f, int agc, double bn = 0.01, double bn_timing = 0.0) {
    const double sps = sps_of(f), bt = bn_timing > 0.0 ? bn_timing : bn;
    return f.real ? mpsk_receiver_create_real(f.m, 0, f.pulse, 8, 0, 0, sps, 0.35, bn, 0.0, bt, 0.0, 0.25, 0.0, agc)
                  : mpsk_receiver_create(f.m, 0, f.pulse, 8, 0, 0, sps, 0.35, bn, 0.0, bt, 0.0, 0.0, 0.0, agc);
}

struct RxDeleter {
    void operator()(mpsk_receiver_t* r) const { mpsk_receiver_destroy(r); }
};
using Rx = std::unique_ptr<mpsk_receiver_t, RxDeleter>;

bytes state(const mpsk_receiver_t* r) {
    return ovtest::state_of(r, mpsk_receiver_state_bytes, mpsk_receiver_get_state);
}

// A run's symbols as bytes, for the restore checks' bit-for-bit comparison.
bytes bytes_of(const cvec& v) {
    bytes rec;
    ovtest::put_bytes(rec, v.data(), v.size());
    return rec;
}

// The symbols samples [from, to) of `b` give at amplitude gain `gain`.
cvec feed(mpsk_receiver_t* r, const Burst& b, size_t from, size_t to, float gain) {
    cvec out(to - from);
    if (b.c.empty()) {
        std::vector<float> x(b.r.begin() + static_cast<long>(from), b.r.begin() + static_cast<long>(to));
        for (float& v : x)
            v *= gain;
        out.resize(mpsk_receiver_steps_real(r, x.data(), x.size(), out.data(), out.size()));
    } else {
        cvec x(b.c.begin() + static_cast<long>(from), b.c.begin() + static_cast<long>(to));
        for (ov_cf32& v : x)
            v = {v.re * gain, v.im * gain};
        out.resize(mpsk_receiver_steps(r, x.data(), x.size(), out.data(), out.size()));
    }
    return out;
}

// n samples of exact zeros.
cvec zeros_of(const Front& f, mpsk_receiver_t* r, size_t n) {
    Burst z;
    if (f.real)
        z.r.assign(n, 0.0f);
    else
        z.c.assign(n, ov_cf32{0.0f, 0.0f});
    return feed(r, z, 0, n, 1.0f);
}

// n samples of white noise alone, of the density make() puts under its
// signal, times `gain`, fed in blocks.
void noise_of(const Front& f, mpsk_receiver_t* r, size_t n, float gain, uint32_t seed) {
    const double esn0 = std::pow(10.0, (f.m == 8 ? 12.0 : 8.0) / 10.0) * std::log2(f.m);
    const float sigma = gain * static_cast<float>(std::sqrt(sps_of(f) / ((f.real ? 4.0 : 2.0) * esn0)));
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, sigma);
    Burst z;
    for (size_t done = 0; done < n;) {
        const size_t len = std::min<size_t>(n - done, 65536);
        if (f.real) {
            z.r.resize(len);
            for (float& v : z.r)
                v = nd(g);
        } else {
            z.c.resize(len);
            for (ov_cf32& v : z.c)
                v = {nd(g), nd(g)};
        }
        feed(r, z, 0, len, 1.0f);
        done += len;
    }
}

// The offset (cycles per symbol) the carrier loop pulls in at the default
// bandwidth, as the receivers' docstrings give it.
double pull_in(const Front& f) {
    const int i = f.m == 2 ? 0 : f.m == 4 ? 1 : 2;
    return f.pulse ? std::array<double, 3>{0.013, 0.0065, 0.0032}[i] : std::array<double, 3>{0.045, 0.022, 0.010}[i];
}

float amplitude(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

int index_of(ov_cf32 v, int m) {
    const double a = std::atan2(v.im, v.re) - ovtest::psk_rotation(m);
    return static_cast<int>(((std::lround(m * a / (2 * M_PI)) % m) + m) % m);
}

// Symbol errors of out[from, from + kWindow) against `sent`, under the lag
// and M-fold rotation that fit its first 256 symbols best; kWindow when
// nothing fits (no alignment, or the symbols run out).
size_t window_errors(const cvec& out, const std::vector<int>& sent, int m, size_t from) {
    if (out.size() < from + kWindow)
        return kWindow;
    size_t best = ~size_t{0};
    long lag = 0;
    int rot = 0;
    for (long l = -100; l <= 100; ++l)
        for (int q = 0; q < m; ++q) {
            size_t e = 0;
            for (size_t j = from; j < from + 256 && e < best; ++j) {
                const long k = static_cast<long>(j) + l;
                e += k < 0 || static_cast<size_t>(k) >= sent.size() ||
                     index_of(out[j], m) != (sent[static_cast<size_t>(k)] + q) % m;
            }
            if (e < best) {
                best = e;
                lag = l;
                rot = q;
            }
        }
    if (best > 64)
        return kWindow;
    size_t errors = 0;
    for (size_t j = from; j < from + kWindow; ++j) {
        const long k = static_cast<long>(j) + lag;
        errors += k < 0 || static_cast<size_t>(k) >= sent.size() ||
                  index_of(out[j], m) != (sent[static_cast<size_t>(k)] + rot) % m;
    }
    return errors;
}

// Symbol errors over the window from kAcquire symbols after a step in level:
// b's samples [0, at) at before_db, the rest at after_db, into a receiver with
// the AGC on at loop bandwidth bn.
size_t errors_after_step(const Front& f, const Burst& b, size_t at, double before_db, double after_db,
                         double bn = 0.01) {
    Rx r(receiver(f, 1, bn));
    const size_t n_before = feed(r.get(), b, 0, at, amplitude(before_db)).size();
    cvec out(n_before); // placeholders: only the symbols after the step are scored
    const cvec after = feed(r.get(), b, at, b.samples(), amplitude(after_db));
    out.insert(out.end(), after.begin(), after.end());
    return window_errors(out, b.sent, f.m, n_before + kAcquire);
}

// As good as the design level: a lost receiver errs on most of the window,
// noise alone moves the count by a few.
void expect_as_good(size_t errors, size_t design, const std::string& what) {
    EXPECT_LE(static_cast<double>(errors), 1.5 * static_cast<double>(design) + 12.0)
        << what << ": " << errors << " symbol errors against " << design << " at the design level";
}

class Levels : public ::testing::TestWithParam<Front> {};

// Loud and quiet starts: unit level times 10^(dB/20) from the first sample.
TEST_P(Levels, StartAtAnyLevel) {
    const Front f = GetParam();
    const Burst b = make(f, kAcquire + kWindow + 300, 100 + static_cast<uint32_t>(f.m), 3, 1.0);
    Rx ref(receiver(f, 1));
    const size_t design = window_errors(feed(ref.get(), b, 0, b.samples(), 1.0f), b.sent, f.m, kAcquire);
    ASSERT_LT(design, kWindow / 50) << "the design level itself fails";
    for (double db : {-50.0, -40.0, -26.0, 8.0, 10.0, 14.0, 26.4, 28.0, 33.0, 40.0, 46.0, 60.0, 69.5, 80.0, 90.0}) {
        Rx r(receiver(f, 1));
        const cvec out = feed(r.get(), b, 0, b.samples(), amplitude(db));
        expect_as_good(window_errors(out, b.sent, f.m, kAcquire), design, "start at " + std::to_string(db) + " dB");
        // And the flag says so (from 40 dB up it stayed 0 in about half the
        // runs: the false-lock check read the loudest first symbols' turn).
        EXPECT_EQ(mpsk_receiver_get_locked(r.get()), mpsk_receiver_get_locked(ref.get()))
            << "start at " << db << " dB";
    }
}

// A step in level at symbol 4000, either way, from the design level and from
// far off it.
TEST_P(Levels, StepEitherWay) {
    const Front f = GetParam();
    const size_t at_sym = 4000;
    const Burst b = make(f, at_sym + kAcquire + kWindow + 300, 200 + static_cast<uint32_t>(f.m), 5, 2.0);
    const size_t at = at_sym * static_cast<size_t>(sps_of(f));
    auto run = [&](double before_db, double after_db) { return errors_after_step(f, b, at, before_db, after_db); };
    const size_t design = run(0.0, 0.0);
    ASSERT_LT(design, kWindow / 50) << "the design level itself fails";
    for (const auto& [from, to] : std::vector<std::pair<double, double>>{
             {0, 29.5}, {0, 40}, {0, 15}, {0, 22}, {0, 60}, {0, -30}, {0, -80}, {40, -40}, {-40, 40}}) {
        expect_as_good(run(from, to), design,
                       "step from " + std::to_string(from) + " dB to " + std::to_string(to) + " dB");
    }
}

// A burst at the design level, exact zeros, then another burst (other
// symbols, timing and carrier phase) at 0, +26 or -30 dB: the second reaches
// what it gives alone into a fresh receiver.
TEST_P(Levels, BurstAfterSilence) {
    const Front f = GetParam();
    const Burst first = make(f, 2000, 300 + static_cast<uint32_t>(f.m), 0, 0.0);
    const Burst second = make(f, kAcquire + kWindow + 300, 400 + static_cast<uint32_t>(f.m), 6, 2.5);
    Rx ref(receiver(f, 1));
    const size_t design =
        window_errors(feed(ref.get(), second, 0, second.samples(), 1.0f), second.sent, f.m, kAcquire);
    ASSERT_LT(design, kWindow / 50) << "the design level itself fails";
    for (const auto& [gap, db] : std::vector<std::pair<size_t, double>>{
             {1, 0}, {300, 0}, {2000, 0}, {8000, 0}, {40000, 0}, {1, 26}, {2000, 26}, {40000, 26}, {2000, -30}}) {
        Rx r(receiver(f, 1));
        feed(r.get(), first, 0, first.samples(), 1.0f);
        const double gain_before = mpsk_receiver_get_agc_gain_db(r.get());
        zeros_of(f, r.get(), gap * static_cast<size_t>(sps_of(f)));
        // The gain holds through silence: it moves while the detector falls
        // 10 dB and no further.
        EXPECT_NEAR(mpsk_receiver_get_agc_gain_db(r.get()), gain_before, 1.0) << gap << " symbols of zeros";
        const cvec out = feed(r.get(), second, 0, second.samples(), amplitude(db));
        expect_as_good(window_errors(out, second.sent, f.m, kAcquire), design,
                       std::to_string(gap) + " symbols of zeros, then " + std::to_string(db) + " dB");
    }
}

// The AGC off: the loops are designed for unit power and keep its errors from
// -10 dB to +3 dB of it.
TEST_P(Levels, DesignRangeWithoutAgc) {
    const Front f = GetParam();
    const Burst b = make(f, kAcquire + kWindow + 300, 500 + static_cast<uint32_t>(f.m), 2, 0.5);
    Rx ref(receiver(f, 0));
    const size_t design = window_errors(feed(ref.get(), b, 0, b.samples(), 1.0f), b.sent, f.m, kAcquire);
    ASSERT_LT(design, kWindow / 50);
    for (double db : {-10.0, 3.0}) {
        Rx r(receiver(f, 0));
        const cvec out = feed(r.get(), b, 0, b.samples(), amplitude(db));
        expect_as_good(window_errors(out, b.sent, f.m, kAcquire), design,
                       "no AGC at " + std::to_string(db) + " dB");
    }
}

// A signal the matched filter rejects, far stronger than the wanted one (a
// tone 2 symbol rates off at +30 dB, one 1 symbol rate off at +40 dB; nulls of
// the rectangular pulse's filter and deep in the RRC's stop band), holds the
// AGC, which brings everything in its band to the design level: the wanted
// signal reached the timing loop 30 to 40 dB down, its gain a thousandth, and
// the receiver never locked (QPSK RRC: 0.74 of the symbols wrong). Now it errs
// as with the AGC off at unit level, the capture taken at unit level, 40 dB
// below and 50 dB above.
TEST_P(Levels, NeighbourTheMatchedFilterRejects) {
    const Front f = GetParam();
    for (const auto& [rs, db] : std::vector<std::pair<double, double>>{{2.0, 30.0}, {-1.0, 40.0}}) {
        const Burst b = make(f, kAcquire + kWindow + 300, 600 + static_cast<uint32_t>(f.m), 3, 1.0,
                             Extra{0.0, rs, db});
        Rx off(receiver(f, 0));
        const size_t design = window_errors(feed(off.get(), b, 0, b.samples(), 1.0f), b.sent, f.m, kAcquire);
        ASSERT_LT(design, kWindow / 20) << "the AGC off fails at unit level";
        for (double scale_db : {0.0, -40.0, 50.0}) {
            Rx r(receiver(f, 1));
            const cvec out = feed(r.get(), b, 0, b.samples(), amplitude(scale_db));
            expect_as_good(window_errors(out, b.sent, f.m, kAcquire), design,
                           "a tone " + std::to_string(rs) + " symbol rates off at +" + std::to_string(db) +
                               " dB, the capture at " + std::to_string(scale_db) + " dB");
        }
    }
}

// Noise alone, 50,000 symbols of it: the loops' integrators random-walked
// without bound (QPSK RRC: 0.01 cycle per symbol off after 200,000 symbols,
// beyond its pull-in of 0.0065, the clock a few per cent). Now they rest
// near where they started, and a burst a quarter of the pull-in off the seed
// frequency errs as it does into a fresh receiver.
TEST_P(Levels, BurstAfterNoiseAlone) {
    const Front f = GetParam();
    const double off = 0.25 * pull_in(f) / sps_of(f);
    const Burst b = make(f, kAcquire + kWindow + 300, 700 + static_cast<uint32_t>(f.m), 5, 2.0, Extra{off});
    Rx fresh(receiver(f, 1));
    const size_t design = window_errors(feed(fresh.get(), b, 0, b.samples(), 1.0f), b.sent, f.m, kAcquire);
    ASSERT_LT(design, kWindow / 50) << "a fresh receiver fails";
    for (float gain : {1.0f, amplitude(-60.0)}) {
        Rx r(receiver(f, 1));
        noise_of(f, r.get(), 50000 * static_cast<size_t>(sps_of(f)), gain, 70 + static_cast<uint32_t>(f.m));
        const double centre = f.real ? 0.25 : 0.0;
        EXPECT_LT(std::fabs(mpsk_receiver_get_norm_freq(r.get()) - centre) * sps_of(f), 0.1 * pull_in(f));
        EXPECT_NEAR(mpsk_receiver_get_timing_rate(r.get()), sps_of(f), 2e-3 * sps_of(f));
        const cvec out = feed(r.get(), b, 0, b.samples(), 1.0f);
        expect_as_good(window_errors(out, b.sent, f.m, kAcquire), design,
                       "after noise alone at " + std::to_string(gain));
    }
}

// QPSK RRC, 200,000 symbols of noise, then a burst on the receiver's own
// carrier (at Es/N0 12 dB it was never acquired in 2 of 8 seeds, the carrier
// integrator 0.019 and 0.009 cycle per symbol off; here at make()'s 11 dB).
// Now every seed acquires it as a fresh receiver does, with the integrator
// and the clock where they started.
TEST(MpskReceiverLevels, LongNoiseThenBurst) {
    const Front f{4, 1, false};
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const Burst b = make(f, kAcquire + kWindow + 300, 760 + seed, 1, 0.2 * seed);
        Rx fresh(receiver(f, 1));
        const size_t design = window_errors(feed(fresh.get(), b, 0, b.samples(), 1.0f), b.sent, f.m, kAcquire);
        Rx r(receiver(f, 1));
        noise_of(f, r.get(), 200000 * 8, 1.0f, 500 + seed);
        EXPECT_LT(std::fabs(mpsk_receiver_get_norm_freq(r.get())) * 8, 0.1 * pull_in(f));
        EXPECT_NEAR(mpsk_receiver_get_timing_rate(r.get()), 8.0, 8e-3);
        const cvec out = feed(r.get(), b, 0, b.samples(), 1.0f);
        expect_as_good(window_errors(out, b.sent, f.m, kAcquire), design, "after 200,000 symbols of noise");
    }
}

// Near-silence that is not exact zeros: the gain rose to meet it (+140 dB on
// noise of rms 1e-7, +600 dB on 1e-30) and a burst after it came right only
// after 2,500 to 4,000 symbols. The gain now stops 130 dB above the
// reference and an overload falls fast: a burst at unit level, +60 and +90 dB
// after it is right within kAcquire symbols.
TEST_P(Levels, BurstAfterNearSilence) {
    const Front f = GetParam();
    const Burst b = make(f, kAcquire + kWindow + 300, 800 + static_cast<uint32_t>(f.m), 2, 0.7);
    Rx fresh(receiver(f, 1));
    const size_t design = window_errors(feed(fresh.get(), b, 0, b.samples(), 1.0f), b.sent, f.m, kAcquire);
    ASSERT_LT(design, kWindow / 50);
    const double ref = RateConverter_agc_ref_db(f.real ? static_cast<ddcr_t*>(fresh->cascade)->rc
                                                       : static_cast<ddc_t*>(fresh->cascade)->rc);
    for (float rms : {1e-7f, 1e-30f})
        for (double db : {0.0, 60.0, 90.0}) {
            Rx r(receiver(f, 1));
            noise_of(f, r.get(), 6000 * static_cast<size_t>(sps_of(f)), rms, 90);
            EXPECT_LE(mpsk_receiver_get_agc_gain_db(r.get()), ref + 130.0 + 1e-9);
            EXPECT_GT(mpsk_receiver_get_agc_gain_db(r.get()), ref + 100.0);
            const cvec out = feed(r.get(), b, 0, b.samples(), amplitude(db));
            expect_as_good(window_errors(out, b.sent, f.m, kAcquire), design,
                           "after near-silence of " + std::to_string(rms) + ", then " + std::to_string(db) + " dB");
        }
}

// A wider timing loop with the AGC on (bn_timing 0.03 to 0.05, where the
// hold sits at its floor): loud and quiet starts and steps either way err as
// the same loop at unit level. BPSK with RRC pulses slips its clock now and
// then from 0.04 even there (with the AGC off from 0.03): it is taken at 0.03.
TEST_P(Levels, WiderTimingLoop) {
    const Front f = GetParam();
    const Burst b = make(f, 4000 + kAcquire + kWindow + 300, 950 + static_cast<uint32_t>(f.m), 4, 1.3);
    const size_t at = 4000 * static_cast<size_t>(sps_of(f));
    for (double bt : f.m == 2 && f.pulse ? std::vector<double>{0.03} : std::vector<double>{0.03, 0.05}) {
        auto run = [&](double before_db, double after_db) {
            Rx r(receiver(f, 1, 0.01, bt));
            const size_t n_before = feed(r.get(), b, 0, at, amplitude(before_db)).size();
            cvec out(n_before);
            const cvec after = feed(r.get(), b, at, b.samples(), amplitude(after_db));
            out.insert(out.end(), after.begin(), after.end());
            return window_errors(out, b.sent, f.m, n_before + kAcquire);
        };
        const size_t design = run(0.0, 0.0);
        ASSERT_LT(design, kWindow / 50) << "bn_timing " << bt << " at the design level";
        for (const auto& [from, to] : std::vector<std::pair<double, double>>{
                 {10, 10}, {60, 60}, {-40, -40}, {0, 20}, {0, -30}})
            expect_as_good(run(from, to), design,
                           "bn_timing " + std::to_string(bt) + ", " + std::to_string(from) + " dB then " +
                               std::to_string(to) + " dB");
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, Levels,
                         ::testing::Values(Front{2, 0, false}, Front{2, 1, false}, Front{4, 0, false},
                                           Front{4, 1, false}, Front{8, 0, false}, Front{8, 1, false},
                                           Front{2, 0, true}, Front{2, 1, true}, Front{4, 0, true},
                                           Front{4, 1, true}, Front{8, 0, true}, Front{8, 1, true}),
                         front_name);

// A wider timing loop takes less level: at bandwidth 0.02 BPSK with RRC
// pulses slips from 2 dB above the design level with no AGC, and the hold
// there lets go at 3 dB. Loud starts and a step up, as above.
TEST(MpskReceiverLevels, WiderLoopHeldSooner) {
    for (bool real : {false, true}) {
        const Front f{2, 1, real};
        const Burst b = make(f, 4000 + kAcquire + kWindow + 300, 800, 4, 1.5);
        const size_t at = 4000 * static_cast<size_t>(sps_of(f));
        auto run = [&](double before_db, double after_db) {
            return errors_after_step(f, b, at, before_db, after_db, 0.02);
        };
        const size_t design = run(0.0, 0.0);
        ASSERT_LT(design, kWindow / 50) << name_of(f);
        for (const auto& [from, to] : std::vector<std::pair<double, double>>{{10, 10}, {14, 14}, {30, 30}, {0, 10}, {0, 15}})
            expect_as_good(run(from, to), design,
                           name_of(f) + " at bandwidth 0.02, " + std::to_string(from) + " dB then " +
                               std::to_string(to) + " dB");
    }
}

// The hold's average is state: a blob saved while a loud start is held (and
// before, and after it lets go) restores into a run that continues exactly.
TEST(MpskReceiverLevels, HoldSurvivesRestore) {
    for (bool real : {false, true}) {
        const Front f{4, 1, real};
        const Burst b = make(f, 2500, 600, 1, 0.3);
        const float gain = amplitude(40.0);
        const size_t sps = static_cast<size_t>(sps_of(f));
        auto make_rx = [&] { return Rx(receiver(f, 1)); };
        auto run = [&](mpsk_receiver_t* r, size_t from, size_t to) {
            return bytes_of(feed(r, b, from, to, gain));
        };
        ovtest::check_restore_at_cuts(make_rx, run, state, mpsk_receiver_set_state, b.samples(),
                                      {20 * sps, 300 * sps, 1200 * sps, 2000 * sps});
        // The run held its loop on the way: at the first cut the average is
        // far above the hold (each strobe counts at most four times the
        // hold's level), at the end below it.
        Rx r(receiver(f, 1));
        feed(r.get(), b, 0, 60 * sps, gain);
        EXPECT_GT(r->loops.sync.strobe_power, 12.0f);
        EXPECT_LE(r->loops.sync.strobe_power, 16.0f);
        feed(r.get(), b, 60 * sps, b.samples(), gain);
        EXPECT_LT(r->loops.sync.strobe_power, 4.0f);
    }
}

// One wild sample in a locked stream (an impulse, a glitch, a value of any
// size, NaN or infinite) at every sps, complex and real: QPSK with RRC pulses
// at Es/N0 11 dB, from the blob of 2000 symbols, the sample at three places
// (and places within a symbol). Over the next 2500 symbols locked reads 0 on
// no more symbols than without it, the AGC's gain 100 symbols on is within
// 1 dB of the run without it, and from 40 symbols after the sample on the
// decisions are those of that run but for a few. Before, a decimating filter
// ahead of the AGC handed it the sample as several clipped ones, the gain
// dipped 30 dB and more, and the timing loop, held for the hundreds of
// symbols its power average took to fall from the sample's response, slipped:
// locked read 0 for 300 to 6,500 symbols at sps 16 and up (sps 8: up to 300).
TEST(MpskReceiverLevels, OneWildSampleCostsTheFlagNothing) {
    const float inf = INFINITY, nan = std::nanf("");
    struct Hit {
        float value;
        bool i, q;
    };
    const std::vector<Hit> hits = {{3e4f, true, false}, {1e6f, false, true}, {1e20f, true, false},
                                   {-1e20f, true, true}, {inf, false, true},  {nan, true, false}};
    const size_t warm_sym = 2000, after = 2500;
    for (const Front& f : {Front{4, 1, false, 8}, Front{4, 1, false, 16}, Front{4, 1, false, 32},
                           Front{4, 1, false, 64}, Front{4, 1, false, 128}, Front{4, 1, true, 16},
                           Front{4, 1, true, 32}, Front{4, 1, true, 128}}) {
        SCOPED_TRACE(name_of(f));
        const size_t sps = static_cast<size_t>(sps_of(f)), warm = warm_sym * sps;
        const Burst b = make(f, warm_sym + after + 300, 940 + static_cast<uint32_t>(sps), 2, 0.7);
        Rx w(receiver(f, 1));
        feed(w.get(), b, 0, warm, 1.0f);
        ASSERT_EQ(1, mpsk_receiver_get_locked(w.get()));
        const bytes blob = state(w.get());
        struct Run {
            size_t unlocked = 0;
            double gain = 0.0;
            cvec out;
        };
        // From the blob over `after` symbols, symbol by symbol, `hit` on
        // sample `at` (none: the plain run).
        auto run = [&](const Hit* hit, size_t at) {
            Rx r(receiver(f, 1));
            EXPECT_EQ(mpsk_receiver_set_state(r.get(), blob.data()), OV_OK);
            Burst t;
            if (f.real)
                t.r.assign(b.r.begin() + static_cast<long>(warm), b.r.begin() + static_cast<long>(warm + after * sps));
            else
                t.c.assign(b.c.begin() + static_cast<long>(warm), b.c.begin() + static_cast<long>(warm + after * sps));
            if (hit && f.real)
                t.r[at] = hit->value;
            else if (hit)
                t.c[at] = {hit->i ? hit->value : t.c[at].re, hit->q ? hit->value : t.c[at].im};
            Run got;
            for (size_t k = 0; k < after; ++k) {
                const cvec o = feed(r.get(), t, k * sps, (k + 1) * sps, 1.0f);
                got.out.insert(got.out.end(), o.begin(), o.end());
                got.unlocked += mpsk_receiver_get_locked(r.get()) == 0;
                if (k == at / sps + 100)
                    got.gain = mpsk_receiver_get_agc_gain_db(r.get());
            }
            return got;
        };
        for (size_t at : {50 * sps, 400 * sps + sps / 3, 900 * sps + sps / 2 + 1}) {
            const Run plain = run(nullptr, at);
            for (const Hit& h : hits) {
                if (f.real && !h.i)
                    continue; // one number per sample
                SCOPED_TRACE(testing::Message() << h.value << (h.i ? " in I" : "") << (h.q ? " in Q" : "")
                                                << " at symbol " << at / sps);
                const Run hit = run(&h, at);
                EXPECT_LE(hit.unlocked, plain.unlocked);
                EXPECT_NEAR(hit.gain, plain.gain, 1.0);
                ASSERT_EQ(hit.out.size(), plain.out.size());
                size_t differ = 0;
                for (size_t j = at / sps + 40; j < plain.out.size(); ++j)
                    differ += index_of(hit.out[j], f.m) != index_of(plain.out[j], f.m);
                EXPECT_LE(differ, 5u);
            }
        }
    }
}

// The symbols a wild sample still marks, and what its event may still leave
// out of the AGC's detector, are state: blobs saved within its response
// restore into runs that continue exactly, and any split of the input gives
// the same symbols. They ride in bits 8-23 and 24-31 of the low half of the
// loops' prev_k word: a blob with none there (as written before) restores
// with none, one beyond the filter's length or the event's budget is
// refused.
TEST(MpskReceiverLevels, WildMarkSurvivesRestoreAndSplits) {
    for (const Front& f : {Front{4, 1, false}, Front{2, 0, true}, Front{4, 1, false, 64}}) {
        SCOPED_TRACE(name_of(f));
        const Burst b0 = make(f, 800, 960, 1, 0.2);
        const size_t sps = static_cast<size_t>(sps_of(f)), at = 500 * sps + 3;
        Burst b = b0;
        if (f.real)
            b.r[at] = 1e20f;
        else
            b.c[at] = {1e20f, -3e4f};
        auto make_rx = [&] { return Rx(receiver(f, 1)); };
        auto run = [&](mpsk_receiver_t* r, size_t from, size_t to) { return bytes_of(feed(r, b, from, to, 1.0f)); };
        const std::vector<size_t> cuts = {at + 1, at + 2 * sps + 1, at + 4 * sps + 7, at + 12 * sps + 5};
        for (size_t c : cuts) {
            Rx r(receiver(f, 1));
            feed(r.get(), b, 0, c, 1.0f);
            // Marked from the symbol after the sample to the end of the
            // filter's response (5 symbols for integrate and dump, 20 for RRC).
            const size_t since = (c - at) / sps;
            if (since >= 1 && since + 2 <= r->loops.wild_span) {
                EXPECT_GT(r->loops.sync.wild, 0u) << "marked at " << c;
            }
            EXPECT_LE(r->loops.sync.wild, r->loops.wild_span);
        }
        ovtest::check_restore_at_cuts(make_rx, run, state, mpsk_receiver_set_state, b.samples(), cuts);
        const Rx whole(receiver(f, 1));
        const cvec want = feed(whole.get(), b, 0, b.samples(), 1.0f);
        for (size_t len : {size_t{1}, size_t{97}, size_t{4097}}) {
            Rx r(receiver(f, 1));
            cvec got;
            for (size_t a = 0; a < b.samples(); a += len) {
                const cvec o = feed(r.get(), b, a, std::min(b.samples(), a + len), 1.0f);
                got.insert(got.end(), o.begin(), o.end());
            }
            EXPECT_TRUE(ovtest::same_bits(want, got)) << "blocks of " << len;
        }
        ovtest::check_reset_like_fresh(
            make_rx, [&](mpsk_receiver_t* r) { feed(r, b, 0, at + 5 * sps, 1.0f); }, mpsk_receiver_reset,
            [&](mpsk_receiver_t* r) { return run(r, 0, 600 * sps); });

        Rx r(receiver(f, 1));
        feed(r.get(), b, 0, at + 2 * sps, 1.0f);
        const bytes good = state(r.get());
        const size_t word = good.size() - 360 + 56;
        uint32_t low;
        std::memcpy(&low, good.data() + word, 4);
        EXPECT_EQ((low >> 8) & 0xFFFFu, r->loops.sync.wild);
        EXPECT_EQ(low >> 24, r->loops.event_left);
        EXPECT_LT(r->loops.event_left, 32u); // it left some out
        EXPECT_EQ(low & 0xFFu, r->loops.prev_k);
        for (uint32_t v : {(low & 0xFF0000FFu) | ((r->loops.wild_span + 1) << 8), (low & 0xFFFFFFu) | (33u << 24)}) {
            bytes bad = good;
            std::memcpy(bad.data() + word, &v, 4);
            EXPECT_EQ(mpsk_receiver_set_state(r.get(), bad.data()), OV_ERR_INVALID) << std::hex << v;
            EXPECT_EQ(state(r.get()), good);
        }
        bytes old = good;
        const uint32_t k = low & 0xFFu;
        std::memcpy(old.data() + word, &k, 4);
        ASSERT_EQ(mpsk_receiver_set_state(r.get(), old.data()), OV_OK);
        EXPECT_EQ(0u, r->loops.sync.wild);
        EXPECT_EQ(0u, r->loops.event_left);
    }
}

// The average rides in the high half of the timing loop's "primed" word: a
// blob with none there (as written before it existed) restores with an
// empty average; one that is no power is refused, with nothing changed.
TEST(MpskReceiverLevels, HoldAverageInTheBlob) {
    const Front f{2, 0, false};
    const Burst b = make(f, 300, 700, 0, 0.0);
    Rx r(receiver(f, 1));
    feed(r.get(), b, 0, b.samples() / 3, amplitude(40.0));
    bytes good(mpsk_receiver_state_bytes(r.get()));
    mpsk_receiver_get_state(r.get(), good.data());
    const size_t word = good.size() - 360 + 80 + 56 + 4; // MRXL, its RSLP, the primed word's high half
    float saved;
    std::memcpy(&saved, good.data() + word, 4);
    EXPECT_EQ(saved, r->loops.sync.strobe_power);
    EXPECT_GT(saved, 4.0f);
    for (float bad : {-1.0f, std::nanf(""), INFINITY}) {
        bytes b2 = good;
        std::memcpy(b2.data() + word, &bad, 4);
        EXPECT_EQ(mpsk_receiver_set_state(r.get(), b2.data()), OV_ERR_INVALID) << bad;
        bytes now(good.size());
        mpsk_receiver_get_state(r.get(), now.data());
        EXPECT_EQ(now, good);
    }
    bytes old = good;
    std::memset(old.data() + word, 0, 4);
    ASSERT_EQ(mpsk_receiver_set_state(r.get(), old.data()), OV_OK);
    EXPECT_EQ(r->loops.sync.strobe_power, 0.0f);
    EXPECT_EQ(r->loops.sync.primed, 1);
}

// The envelope spread that rests the integrators on noise rides in the high
// half of the timing loop's ring-fill word: a run through a burst, noise
// alone and another burst restores at cuts in each (the spread rising past
// the noise line, resting, falling again) into runs that continue exactly; a
// blob with none there (as written before it existed) restores with an empty
// spread, read as a signal; one that is no spread is refused unchanged.
TEST(MpskReceiverLevels, SpreadInTheBlob) {
    for (bool real : {false, true}) {
        const Front f{4, 1, real};
        SCOPED_TRACE(name_of(f));
        const size_t sps = static_cast<size_t>(sps_of(f));
        const Burst a = make(f, 600, 730, 2, 0.4), c = make(f, 600, 731, 5, 1.9);
        Burst all = a;
        { // noise of make()'s density between them
            const double esn0 = std::pow(10.0, 0.8) * 2.0;
            std::mt19937 g(77);
            std::normal_distribution<float> nd(0.0f, static_cast<float>(std::sqrt(sps / ((real ? 4.0 : 2.0) * esn0))));
            for (size_t i = 0; i < 1500 * sps; ++i)
                if (real)
                    all.r.push_back(nd(g));
                else
                    all.c.push_back({nd(g), nd(g)});
        }
        if (real)
            all.r.insert(all.r.end(), c.r.begin(), c.r.end());
        else
            all.c.insert(all.c.end(), c.c.begin(), c.c.end());
        auto make_rx = [&] { return Rx(receiver(f, 1)); };
        auto run = [&](mpsk_receiver_t* r, size_t from, size_t to) { return bytes_of(feed(r, all, from, to, 1.0f)); };
        const std::vector<size_t> cuts = {300 * sps + 1, 900 * sps + 3, 1500 * sps + 5, 2500 * sps + 7};
        std::vector<float> spreads;
        {
            Rx r(make_rx());
            size_t done = 0;
            for (size_t cut : cuts) {
                feed(r.get(), all, done, cut, 1.0f);
                done = cut;
                spreads.push_back(r->loops.sync.strobe_spread);
            }
        }
        EXPECT_LT(spreads[0], 0.2f);
        EXPECT_GT(spreads[2], 0.31f); // resting
        EXPECT_LT(spreads[3], 0.31f); // no longer
        ovtest::check_restore_at_cuts(make_rx, run, state, mpsk_receiver_set_state, all.samples(), cuts);

        Rx r(make_rx());
        feed(r.get(), all, 0, cuts[2], 1.0f);
        const bytes good = state(r.get());
        const size_t word = good.size() - 360 + 80 + 80 + 4; // MRXL, its RSLP, the ring-fill word's high half
        float saved;
        std::memcpy(&saved, good.data() + word, 4);
        EXPECT_EQ(saved, r->loops.sync.strobe_spread);
        for (float bad : {-1.0f, std::nanf(""), INFINITY}) {
            bytes b2 = good;
            std::memcpy(b2.data() + word, &bad, 4);
            EXPECT_EQ(mpsk_receiver_set_state(r.get(), b2.data()), OV_ERR_INVALID) << bad;
            EXPECT_EQ(state(r.get()), good);
        }
        bytes old = good;
        std::memset(old.data() + word, 0, 4);
        ASSERT_EQ(mpsk_receiver_set_state(r.get(), old.data()), OV_OK);
        EXPECT_EQ(r->loops.sync.strobe_spread, 0.0f);
        EXPECT_EQ(state(r.get()), old);
    }
}

// Where the down-converter starts with a CIC (complex input at sps 64, real
// at 128 behind its half-band, both decimated by 8 first), whose 16-bit range would clip the
// noise of the whole input band ahead of the AGC even at unit level: its
// range gain keeps the promises above. QPSK with RRC pulses: the design level
// errs no more than the same symbols at sps 8 (16 real), and a start at -50,
// +40 and +90 dB, a step up by 40 dB and down by 80 dB, and bursts after
// 2000 symbols of zeros reach the design level's errors within kAcquire
// symbols. Without the gain, +40 and +90 dB gave 4 to 6 times the design
// level's errors.
TEST(MpskReceiverLevels, CicPlans) {
    for (bool real : {false, true}) {
        const Front f{4, 1, real, real ? 128 : 64};
        SCOPED_TRACE(name_of(f));
        const Burst b = make(f, 4000 + kAcquire + kWindow + 300, 900, 3, 1.0);
        const size_t at = 4000 * static_cast<size_t>(sps_of(f));
        auto run = [&](double before_db, double after_db) { return errors_after_step(f, b, at, before_db, after_db); };
        const size_t design = run(0.0, 0.0);
        ASSERT_LT(design, kWindow / 50) << "the design level itself fails";
        const Front low{4, 1, real};
        const Burst b_low = make(low, 4000 + kAcquire + kWindow + 300, 900, 3, 1.0);
        Rx r_low(receiver(low, 1));
        const cvec out_low = feed(r_low.get(), b_low, 0, b_low.samples(), 1.0f);
        const size_t from_low = 4000 + kAcquire;
        expect_as_good(design, window_errors(out_low, b_low.sent, f.m, from_low), "the design level against sps 8");
        for (const auto& [from, to] : std::vector<std::pair<double, double>>{
                 {-50, -50}, {40, 40}, {90, 90}, {0, 40}, {40, -40}})
            expect_as_good(run(from, to), design,
                           std::to_string(from) + " dB, then " + std::to_string(to) + " dB");
        const Burst first = make(f, 1000, 910, 0, 0.0);
        for (double db : {0.0, 40.0}) {
            Rx r(receiver(f, 1));
            feed(r.get(), first, 0, first.samples(), amplitude(40.0));
            zeros_of(f, r.get(), 2000 * static_cast<size_t>(sps_of(f)));
            const cvec out = feed(r.get(), b, 0, b.samples(), amplitude(db));
            expect_as_good(window_errors(out, b.sent, f.m, kAcquire), design,
                           "a burst at " + std::to_string(db) + " dB after +40 dB and zeros");
            EXPECT_EQ(0, mpsk_receiver_get_clipped(r.get()));
        }
    }
}

RateConverter* converter_of(mpsk_receiver_t* r) {
    return r->is_real ? static_cast<ddcr_t*>(r->cascade)->rc : static_cast<ddc_t*>(r->cascade)->rc;
}

// The range gain's signed shift, from its state word.
int shift_of(uint32_t g) { return (g >> 22) & 1 ? -static_cast<int>(g & 127) : static_cast<int>(g & 127); }

// The range gain is state: blobs saved just after it first rises, part way
// through a window at +40 dB, just after the step down to -20 dB and once
// that has lowered it, and in exact zeros restore into runs that continue exactly; any split of
// the input into blocks gives the same symbols; reset runs like a fresh
// receiver. It rides in bits 1-27 of the loops' previous-symbol word: a blob
// with none there (as written before it existed) restores with the gain at 0; one whose
// fields are out of range, or that gives a gain to a plan without a CIC, is
// refused with nothing changed.
TEST(MpskReceiverLevels, CicGainSurvivesRestoreAndSplits) {
    for (bool real : {false, true}) {
        const Front f{4, 1, real, real ? 128 : 64};
        SCOPED_TRACE(name_of(f));
        const Burst b = make(f, 1200, 620, 1, 0.3);
        const size_t sps = static_cast<size_t>(sps_of(f)), step = 500 * sps, quiet = 900 * sps;
        // +40 dB, -20 dB from `step`, zeros from `quiet`.
        auto gain_at = [&](size_t i) { return i < step ? amplitude(40.0) : i < quiet ? amplitude(-20.0) : 0.0f; };
        auto feed_span = [&](mpsk_receiver_t* r, size_t from, size_t to) {
            cvec out;
            for (size_t a = from; a < to;) {
                const size_t e = std::min(to, a < step ? step : a < quiet ? quiet : to);
                const cvec o = feed(r, b, a, e, gain_at(a));
                out.insert(out.end(), o.begin(), o.end());
                a = e;
            }
            return out;
        };
        auto make_rx = [&] { return Rx(receiver(f, 1)); };
        auto run = [&](mpsk_receiver_t* r, size_t from, size_t to) {
            return bytes_of(feed_span(r, from, to));
        };
        const std::vector<size_t> cuts = {20 * sps + 3, 300 * sps + 17, step + 10 * sps + 1, step + 200 * sps + 5,
                                          quiet + 150 * sps};
        // Each cut finds a window mid-way (of 256 outputs, 32 symbols): after
        // the loud start, later on, just after the step (the window's peak
        // then is the loud part's alone), lowered after the step, and in
        // zeros, where the shift is down to its least.
        std::vector<int> shifts;
        {
            Rx r(receiver(f, 1));
            size_t done = 0;
            for (size_t c : cuts) {
                feed_span(r.get(), done, c);
                done = c;
                const uint32_t g = RateConverter_cic_gain_state(converter_of(r.get()));
                EXPECT_NE(0u, (g >> 7) & 255) << "the window is mid-way at " << c;
                shifts.push_back(shift_of(g));
            }
        }
        EXPECT_GT(shifts[0], 5);
        EXPECT_GT(shifts[1], 5);
        EXPECT_GT(shifts[2], 5);
        EXPECT_LT(shifts[3] + 4, shifts[1]);
        EXPECT_EQ(shifts[4], RC_CIC_MIN_SHIFT);
        ovtest::check_restore_at_cuts(make_rx, run, state, mpsk_receiver_set_state, b.samples(), cuts);

        // Blocks of any size: only the loud stretch, where the gain moves.
        const Rx whole(receiver(f, 1));
        const cvec want = feed_span(whole.get(), 0, step);
        for (size_t len : {size_t{1}, size_t{97}, size_t{4097}}) {
            Rx r(receiver(f, 1));
            cvec got;
            for (size_t a = 0; a < step; a += len) {
                const cvec o = feed_span(r.get(), a, std::min(step, a + len));
                got.insert(got.end(), o.begin(), o.end());
            }
            EXPECT_TRUE(ovtest::same_bits(want, got)) << "blocks of " << len;
        }

        ovtest::check_reset_like_fresh(
            make_rx, [&](mpsk_receiver_t* r) { feed_span(r, 0, 300 * sps); }, mpsk_receiver_reset,
            [&](mpsk_receiver_t* r) { return run(r, step, step + 200 * sps); });

        // The gain's bits in the blob.
        Rx r(receiver(f, 1));
        feed_span(r.get(), 0, 300 * sps + 17);
        const bytes good = state(r.get());
        const size_t word = good.size() - 360 + 48;
        uint32_t low;
        std::memcpy(&low, good.data() + word, 4);
        EXPECT_EQ(low >> 1, RateConverter_cic_gain_state(converter_of(r.get())));
        for (uint32_t bad : {127u, 127u << 15, 1u << 22, 1u << 25, 1u << 26, 1u << 27}) {
            bytes b2 = good;
            const uint32_t v = (low & 1) | (bad << 1);
            std::memcpy(b2.data() + word, &v, 4);
            EXPECT_EQ(mpsk_receiver_set_state(r.get(), b2.data()), OV_ERR_INVALID) << bad;
            EXPECT_EQ(state(r.get()), good);
        }
        bytes old = good;
        const uint32_t bit = low & 1;
        std::memcpy(old.data() + word, &bit, 4);
        ASSERT_EQ(mpsk_receiver_set_state(r.get(), old.data()), OV_OK);
        EXPECT_EQ(0u, RateConverter_cic_gain_state(converter_of(r.get())));
        EXPECT_EQ(state(r.get()), old);
    }
    // A plan without a CIC takes no gain.
    Rx r(receiver(Front{4, 1, false}, 1));
    bytes good(mpsk_receiver_state_bytes(r.get()));
    mpsk_receiver_get_state(r.get(), good.data());
    const uint32_t v = 5u << 1;
    std::memcpy(good.data() + good.size() - 360 + 48, &v, 4);
    EXPECT_EQ(mpsk_receiver_set_state(r.get(), good.data()), OV_ERR_INVALID);
}

} // namespace
