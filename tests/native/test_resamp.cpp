// Polyphase resampler: the built-in bank against an independent Kaiser-sinc
// computation, output counts and timing of every mode, split invariance,
// pull-mode bookkeeping, the controlled path's countdown, the "RSMP" blob and
// the refusals.
#include <gtest/gtest.h>

#include "test_util.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "ov/ov_status.h"
#include "resamp/resamp_core.h"
#include "resamp_ref_data.h"

namespace resamp_detail {
int force_kernel_level(int level); // test hook: 0 baseline, 1 AVX2, -1 best
}

namespace {

using ovtest::same_bits;

using ovtest::cvec;
using ovtest::random_cf32;
using cd = std::complex<double>;

struct Deleter {
    void operator()(resamp_t* r) const { resamp_destroy(r); }
};
using RPtr = std::unique_ptr<resamp_t, Deleter>;



std::vector<uint8_t> blob_of(const resamp_t* r) { return ovtest::state_of(r, resamp_state_bytes, resamp_get_state); }

// Block execution of x in pieces of the given lengths (cycled), with ample room.
cvec run_blocks(resamp_t* r, const cvec& x, const std::vector<size_t>& pieces) {
    cvec y;
    size_t i = 0, p = 0;
    while (i < x.size()) {
        const size_t n = std::min(pieces[p++ % pieces.size()], x.size() - i);
        cvec out(8 * n + 8);
        const uint64_t m = resamp_execute(r, x.data() + i, n, out.data(), out.size());
        y.insert(y.end(), out.begin(), out.begin() + static_cast<long>(m));
        i += n;
    }
    return y;
}

// Taps of one arm of a resampler's bank, read through the public interface:
// at rate 1 the phase never moves, so after restoring a blob whose phase
// selects the arm, the response to an impulse is that arm's taps.
std::vector<float> arm_taps(resamp_t* r, uint32_t acc) {
    resamp_reset(r);
    std::vector<uint8_t> b = blob_of(r);
    std::memcpy(b.data() + 16, &acc, 4);
    EXPECT_EQ(OV_OK, resamp_set_state(r, b.data()));
    const uint64_t T = resamp_get_num_taps(r);
    cvec x(T + 1, ov_cf32{0.0f, 0.0f}), y(T + 1);
    x[0] = {1.0f, 0.0f};
    EXPECT_EQ(T + 1, resamp_execute(r, x.data(), x.size(), y.data(), y.size()));
    std::vector<float> h(T);
    for (uint64_t k = 0; k < T; ++k)
        h[k] = y[k + 1].re; // output k+1 sees the impulse as its k-th newest input
    return h;
}

// The prototype point of the built-in bank, from the C++ library's Bessel
// function rather than the core's series.
double builtin_proto(int64_t j) {
    const double c = 38912.0, beta = 5.65326;
    const double d = static_cast<double>(j) - c;
    if (d == 0.0)
        return 1.0;
    const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - (d / c) * (d / c))) / std::cyl_bessel_i(0.0, beta);
    const double th = d * M_PI / 4096.0;
    return w * std::sin(th) / th;
}

// The whole bank of a resampler, arm-major, read through arm_taps.
std::vector<float> read_bank(resamp_t* r) {
    const uint64_t P = resamp_get_num_phases(r);
    const double rate = resamp_get_rate(r);
    resamp_set_rate(r, 1.0);
    uint32_t L = 0;
    while ((uint64_t{1} << L) < P)
        ++L;
    std::vector<float> bank;
    for (uint64_t p = 0; p < P; ++p) {
        const std::vector<float> h = arm_taps(r, L ? static_cast<uint32_t>(p << (32 - L)) : 0);
        bank.insert(bank.end(), h.begin(), h.end());
    }
    resamp_set_rate(r, rate);
    resamp_reset(r);
    return bank;
}

// Block execution written out literally from its definition, one sample at
// a time, in single precision: the gather for rate >= 1, the scatter below.
struct Literal {
    std::vector<float> bank;
    uint64_t P, T, L = 0, cap = 1, pos = 0;
    uint32_t acc = 0, step;
    double rate;
    cvec ring, hist, hist2;

    Literal(std::vector<float> b, uint64_t P_, uint64_t T_, double rate_)
        : bank(std::move(b)), P(P_), T(T_), rate(rate_) {
        while ((uint64_t{1} << L) < P)
            ++L;
        while (cap < T)
            cap <<= 1;
        ring.assign(2 * cap, {0, 0});
        hist.assign(T, {0, 0});
        hist2.assign(std::max<uint64_t>(T, 2) - 1, {0, 0});
        const double q = rate >= 1 ? 4294967296.0 / rate : 4294967296.0 * rate;
        step = q > 0 && q < 4294967296.0 ? static_cast<uint32_t>(q) : 0;
    }
    const float* arm(uint32_t a) const { return bank.data() + (L ? a >> (32 - L) : 0) * T; }
    void push(ov_cf32 x) {
        pos = (pos - 1) & (cap - 1);
        ring[pos] = ring[pos + cap] = x;
    }
    cvec run(const cvec& x) {
        cvec y;
        size_t taken = 0;
        if (rate >= 1) {
            for (;;) {
                const float* h = arm(acc);
                float re = 0, im = 0;
                for (uint64_t k = 0; k < T; ++k) {
                    re += h[k] * ring[pos + k].re;
                    im += h[k] * ring[pos + k].im;
                }
                y.push_back({re, im});
                const uint32_t next = acc + step;
                if (acc >= next)
                    push(x[taken++]);
                acc = next;
                if (taken == x.size())
                    return y;
            }
        }
        const float sc = static_cast<float>(rate);
        for (const auto& s : x) {
            const float* h = arm(acc);
            const uint32_t next = acc + step;
            const float xr = s.re * sc, xi = s.im * sc;
            for (uint64_t q = 0; q < T; ++q) {
                hist[q].re += xr * h[T - 1 - q];
                hist[q].im += xi * h[T - 1 - q];
            }
            if (acc >= next) {
                ov_cf32 o = hist[0];
                if (T > 1) {
                    o = {hist[0].re + hist2[0].re, hist[0].im + hist2[0].im};
                    for (uint64_t k = 0; k + 2 < T; ++k)
                        hist2[k] = {hist2[k + 1].re + hist[k + 1].re, hist2[k + 1].im + hist[k + 1].im};
                    hist2[T - 2] = hist[T - 1];
                }
                std::fill(hist.begin(), hist.end(), ov_cf32{0, 0});
                y.push_back(o);
            }
            acc = next;
        }
        return y;
    }
};

} // namespace

TEST(Resamp, BuiltinBankIsTheKaiserSinc) {
    RPtr r(resamp_create(1.0));
    ASSERT_TRUE(r);
    ASSERT_EQ(4096u, resamp_get_num_phases(r.get()));
    ASSERT_EQ(19u, resamp_get_num_taps(r.get()));
    double lo = 2.0, hi = 0.0, worst = 0.0;
    for (uint32_t p = 0; p < 4096; ++p) {
        const std::vector<float> h = arm_taps(r.get(), p << 20);
        double dc = 0.0;
        for (int k = 0; k < 19; ++k) {
            dc += h[k];
            worst = std::max(worst, std::fabs(h[k] - builtin_proto(4096 * k + p)));
        }
        lo = std::min(lo, dc);
        hi = std::max(hi, dc);
        if (p == 2048) {
            EXPECT_EQ(1.0f, h[9]); // the identity arm
            for (int k = 0; k < 19; ++k) {
                if (k != 9) {
                    EXPECT_LT(std::fabs(h[k]), 1e-15) << k;
                }
            }
        }
        if (p == 0) {
            EXPECT_DOUBLE_EQ(dc, resamp_dc_gain(r.get()));
        }
    }
    // [0.99999998, 1.000586] to the printed digits: the extremes are
    // 0.9999999808 and 1.0005861958 (arm 0).
    EXPECT_GE(lo, 0.99999998);
    EXPECT_LT(hi, 1.0005865) << std::setprecision(12) << hi;
    EXPECT_GE(hi, 1.0005855) << std::setprecision(12) << hi;
    EXPECT_LT(worst, 1.2e-7); // float rounding of values below 1
}

// Output counts over long runs, block and controlled, against N x rate.
TEST(Resamp, LongRunOutputCounts) {
    const double rates[] = {2.0, 0.5, 0.25, 1.0 / (1.0 + 20e-6), 1.0, 4.0, 0.77, 3.3};
    const size_t n = 200000;
    const cvec x(n, ov_cf32{0.5f, -0.25f});
    for (double rate : rates) {
        RPtr r(resamp_create(rate));
        ASSERT_TRUE(r);
        const cvec y = run_blocks(r.get(), x, {4096, 1, 777});
        EXPECT_LE(std::fabs(static_cast<double>(y.size()) - n * rate), 2.0) << "block, rate " << rate;
        // Exactly integer ratios come out exact.
        if (rate == 2.0 || rate == 0.5 || rate == 0.25 || rate == 1.0 || rate == 4.0) {
            EXPECT_EQ(static_cast<double>(y.size()), n * rate) << rate;
        }

        RPtr c(resamp_create(rate));
        const std::vector<double> ctrl(n, 0.0);
        cvec out(static_cast<size_t>(n * rate) + 16);
        const uint64_t m = resamp_execute_ctrl(c.get(), x.data(), ctrl.data(), n, out.data(), out.size());
        EXPECT_LE(std::fabs(static_cast<double>(m) - n * rate), 2.0) << "controlled, rate " << rate;
    }
}

// Which inputs produce controlled outputs: one per 1/rate inputs, the first on
// the first input.
TEST(Resamp, ControlledOutputsFallEveryPeriod) {
    struct Case {
        double rate, dev;
        std::vector<int> pattern; // outputs per push, repeating
    } cases[] = {
        {0.25, 0.0, {1, 0, 0, 0}},
        {1.0, 0.0, {1}},
        {2.0, 0.0, {2}},
        {0.5, 0.0, {1, 0}},
        {1.0, -0.5, {1, 0}},   // deviation halves the rate
        {0.25, 0.25, {1, 0}},  // and doubles it
        {1.0, 1.0, {2}},
    };
    for (const auto& c : cases) {
        RPtr r(resamp_create(c.rate));
        ov_cf32 out[8];
        for (size_t i = 0; i < 40; ++i)
            ASSERT_EQ(c.pattern[i % c.pattern.size()],
                      static_cast<int>(resamp_execute_ctrl_push(r.get(), out, 8, {1.0f, 0.0f}, c.dev)))
                << "rate " << c.rate << " + " << c.dev << ", push " << i;
    }
    // rate + d <= 1e-6 waits a million inputs between outputs.
    RPtr r(resamp_create(0.5));
    ov_cf32 out[4];
    EXPECT_EQ(1u, resamp_execute_ctrl_push(r.get(), out, 4, {1.0f, 0.0f}, -0.5));
    uint64_t total = 0;
    for (int i = 0; i < 999999; ++i)
        total += resamp_execute_ctrl_push(r.get(), out, 4, {1.0f, 0.0f}, -0.5);
    EXPECT_EQ(0u, total);
    EXPECT_EQ(1u, resamp_execute_ctrl_push(r.get(), out, 4, {1.0f, 0.0f}, -0.5));
}

// Pushes with no room (or too little) store the input and owe its accounting;
// later pushes with room catch up, so the long-run count is the same.
TEST(Resamp, ControlledCatchUpLosesNothing) {
    const cvec x = random_cf32(4000, 3);
    for (double rate : {0.25, 1.0, 2.0, 1.0 / (1.0 + 20e-6), 3.7}) {
        RPtr a(resamp_create(rate)), b(resamp_create(rate));
        uint64_t na = 0, nb = 0;
        ov_cf32 out[16];
        for (size_t i = 0; i < x.size(); ++i) {
            na += resamp_execute_ctrl_push(a.get(), out, 16, x[i], 0.0);
            // b: every 10th push gets no room, every 7th only one slot.
            const uint64_t cap = i % 10 == 3 ? 0 : (i % 7 == 2 ? 1 : 16);
            nb += resamp_execute_ctrl_push(b.get(), out, cap, x[i], 0.0);
        }
        for (int i = 0; i < 8; ++i) // a few pushes with room settle what is owed
            nb += resamp_execute_ctrl_push(b.get(), out, 16, {0.0f, 0.0f}, 0.0),
                na += resamp_execute_ctrl_push(a.get(), out, 16, {0.0f, 0.0f}, 0.0);
        EXPECT_EQ(na, nb) << rate;
        EXPECT_EQ(resamp_get_ctrl_acc(a.get()), resamp_get_ctrl_acc(b.get())) << rate;
    }
}

// One block and any split of it give identical bits, in every mode.
TEST(Resamp, SplitsGiveTheSameBits) {
    const cvec x = random_cf32(5000, 4);
    const std::vector<std::vector<size_t>> splits = {{1}, {2, 3}, {64}, {63, 65, 1}, {1000, 17}};
    for (double rate : {1.0, 2.0, 4.0, 1.37, 0.5, 0.77, 0.25, 1.0 / (1.0 + 20e-6)}) {
        RPtr r(resamp_create(rate));
        const cvec whole = run_blocks(r.get(), x, {x.size()});
        for (const auto& s : splits) {
            resamp_reset(r.get());
            EXPECT_TRUE(same_bits(run_blocks(r.get(), x, s), whole)) << "rate " << rate << ", piece " << s[0];
        }
    }
    // Controlled: one call against single pushes, with a varying deviation.
    std::vector<double> ctrl(x.size());
    for (size_t i = 0; i < ctrl.size(); ++i)
        ctrl[i] = 0.3 * std::sin(i * 0.01);
    RPtr a(resamp_create(0.9)), b(resamp_create(0.9));
    cvec ya(2 * x.size()), yb(2 * x.size());
    const uint64_t na = resamp_execute_ctrl(a.get(), x.data(), ctrl.data(), x.size(), ya.data(), ya.size());
    uint64_t nb = 0;
    for (size_t i = 0; i < x.size(); ++i)
        nb += resamp_execute_ctrl(b.get(), &x[i], &ctrl[i], 1, yb.data() + nb, yb.size() - nb);
    ya.resize(na);
    yb.resize(nb);
    EXPECT_TRUE(same_bits(ya, yb));
}

// Pull mode: the announced input count is what the fill consumes, and the
// outputs are those of block execution over the same inputs.
TEST(Resamp, PullModeMatchesItsAnnouncementAndBlockExecution) {
    const cvec x = random_cf32(3000, 5);
    const float arms8[8 * 3] = {0.1f, 1.0f, 0.1f, 0.2f, 0.9f, 0.0f, 0.3f, 0.8f, -0.1f, 0.4f, 0.7f, -0.1f,
                                0.5f, 0.6f, -0.1f, 0.6f, 0.5f, -0.1f, 0.7f, 0.4f, 0.0f, 0.8f, 0.3f, 0.1f};
    for (double rate : {1.0, 2.0, 3.3, 4.0, 8.0}) {
        RPtr pull(resamp_create(rate)), blk(resamp_create(rate));
        RPtr cpull(resamp_create_custom(8, 3, arms8, rate)), cblk(resamp_create_custom(8, 3, arms8, rate));
        for (auto [p, b] : {std::pair{pull.get(), blk.get()}, std::pair{cpull.get(), cblk.get()}}) {
            const cvec want = run_blocks(b, x, {x.size()});
            cvec got;
            size_t used = 0;
            const uint64_t pieces[] = {1, 64, 7, 33, 64, 2};
            for (size_t k = 0; got.size() < want.size(); ++k) {
                const uint64_t n = std::min<uint64_t>(pieces[k % 6], want.size() - got.size());
                const uint64_t need = resamp_interp_inputs_needed(p, n);
                ASSERT_LE(used + need, x.size());
                cvec out(n);
                ASSERT_EQ(need, resamp_interp_fill(p, x.data() + used, out.data(), n)) << rate;
                used += need;
                got.insert(got.end(), out.begin(), out.end());
            }
            EXPECT_EQ(x.size(), used) << rate;
            EXPECT_TRUE(same_bits(got, want)) << rate;
        }
    }
}

// At rate 1 the step is 0: one input per output through arm 0, the half-sample
// interpolator, and the newest input of a call is used only from the next
// output on. At rate 2 the first two outputs come from the empty ring.
TEST(Resamp, RateOneAndRateTwoTiming) {
    RPtr r(resamp_create(1.0));
    const std::vector<float> h0 = arm_taps(r.get(), 0);
    EXPECT_EQ(h0[9], h0[10]); // symmetric about the half-sample point
    resamp_reset(r.get());
    const cvec x = random_cf32(50, 6);
    cvec y(50);
    ASSERT_EQ(50u, resamp_execute(r.get(), x.data(), 50, y.data(), 50));
    for (size_t i = 0; i < 50; ++i) {
        float re = 0.0f, im = 0.0f;
        for (size_t k = 0; k < 19; ++k)
            if (i >= k + 1) {
                re += h0[k] * x[i - 1 - k].re;
                im += h0[k] * x[i - 1 - k].im;
            }
        EXPECT_EQ(re, y[i].re) << i;
        EXPECT_EQ(im, y[i].im) << i;
    }

    RPtr r2(resamp_create(2.0));
    cvec y2(100);
    ASSERT_EQ(100u, resamp_execute(r2.get(), x.data(), 50, y2.data(), 100));
    EXPECT_EQ(0.0f, y2[0].re);
    EXPECT_EQ(0.0f, y2[1].re);
    EXPECT_NE(0.0f, y2[2].re);
}

// The decimating scatter against a direct double-precision sum: input i with
// arm a_i adds x_i * rate * arm[T-1-q] to the output q periods after its own.
TEST(Resamp, DecimationMatchesTheDirectSum) {
    const float bank[4 * 3] = {0.2f, 0.5f, 0.3f, 0.1f, 0.6f, 0.3f, 0.25f, 0.5f, 0.25f, 0.3f, 0.6f, 0.1f};
    const cvec x = random_cf32(400, 7);
    for (double rate : {0.77, 0.5, 0.3}) {
        RPtr r(resamp_create_custom(4, 3, bank, rate));
        cvec y(400);
        const uint64_t m = resamp_execute(r.get(), x.data(), x.size(), y.data(), y.size());
        std::vector<cd> want(m + 3);
        const uint32_t step = static_cast<uint32_t>(4294967296.0 * rate);
        uint32_t acc = 0;
        uint64_t period = 0;
        for (const auto& s : x) {
            const float* arm = bank + 3 * (acc >> 30);
            const cd xs = cd(s.re, s.im) * static_cast<double>(static_cast<float>(rate));
            for (int q = 0; q < 3; ++q)
                if (period + q < want.size())
                    want[period + q] += xs * static_cast<double>(arm[2 - q]);
            const uint32_t next = acc + step;
            period += next <= acc;
            acc = next;
        }
        ASSERT_EQ(period, m);
        for (uint64_t i = 0; i < m; ++i) {
            EXPECT_NEAR(y[i].re, want[i].real(), 1e-5) << rate << " " << i;
            EXPECT_NEAR(y[i].im, want[i].imag(), 1e-5) << rate << " " << i;
        }
    }
}

// A full output buffer stops block execution; the inputs left over are not
// taken (the next call starts from the resampler's state, not from them).
TEST(Resamp, CapStopsBlockExecution) {
    const cvec x = random_cf32(10, 8);
    // Decimating by 0.5: outputs on inputs 2 and 4; the call stops after input 4.
    RPtr d(resamp_create(0.5)), ref(resamp_create(0.5));
    cvec y(10);
    EXPECT_EQ(2u, resamp_execute(d.get(), x.data(), 10, y.data(), 2));
    EXPECT_EQ(2u, resamp_execute(ref.get(), x.data(), 4, y.data(), 10));
    EXPECT_EQ(blob_of(d.get()), blob_of(ref.get()));
    // Interpolating by 2: three outputs take one input (each output is formed
    // before the input that completes its interval).
    RPtr i2(resamp_create(2.0)), ref2(resamp_create(2.0));
    EXPECT_EQ(3u, resamp_execute(i2.get(), x.data(), 10, y.data(), 3));
    EXPECT_EQ(1u, resamp_interp_fill(ref2.get(), x.data(), y.data(), 3));
    EXPECT_EQ(blob_of(i2.get()), blob_of(ref2.get()));
}

TEST(Resamp, BlobRestoresEveryMode) {
    const cvec x = random_cf32(600, 9);
    std::vector<double> ctrl(600, 0.01);
    struct Mode {
        double rate;
        bool controlled;
    } modes[] = {{2.5, false}, {0.6, false}, {0.8, true}};
    for (const auto& mode : modes) {
        RPtr a(resamp_create(mode.rate)), b(resamp_create(mode.rate));
        cvec ya(2000), yb(2000);
        auto run = [&](resamp_t* r, size_t from, size_t n, cvec& y) -> uint64_t {
            return mode.controlled ? resamp_execute_ctrl(r, x.data() + from, ctrl.data() + from, n, y.data(), y.size())
                                   : resamp_execute(r, x.data() + from, n, y.data(), y.size());
        };
        run(a.get(), 0, 300, ya);
        const std::vector<uint8_t> blob = blob_of(a.get());
        ASSERT_EQ(848u, blob.size());
        EXPECT_EQ(0, std::memcmp(blob.data(), "RSMP\x02\x00\x01\x00\x50\x03\x00\x00", 12));
        ASSERT_EQ(OV_OK, resamp_set_state(b.get(), blob.data()));
        const uint64_t na = run(a.get(), 300, 300, ya), nb = run(b.get(), 300, 300, yb);
        ASSERT_EQ(na, nb);
        EXPECT_EQ(0, std::memcmp(ya.data(), yb.data(), na * sizeof(ov_cf32))) << mode.rate;
    }
    // Another rate accepts the blob and keeps its own rate.
    RPtr a(resamp_create(2.0)), c(resamp_create(0.3));
    EXPECT_EQ(OV_OK, resamp_set_state(c.get(), blob_of(a.get()).data()));
    EXPECT_EQ(0.3, resamp_get_rate(c.get()));
    // A one-tap bank has no hist2 in its blob.
    const float one[2] = {1.0f, 0.5f};
    RPtr t1(resamp_create_custom(2, 1, one, 1.0));
    EXPECT_EQ(64u, resamp_state_bytes(t1.get()));
    EXPECT_EQ(OV_OK, resamp_set_state(t1.get(), blob_of(t1.get()).data()));
}

TEST(Resamp, BadBlobsAreRefusedAndChangeNothing) {
    RPtr r(resamp_create(1.5)), other(resamp_create_custom(2, 3, std::vector<float>(6, 0.5f).data(), 1.5));
    const cvec x = random_cf32(40, 10);
    cvec y(100);
    resamp_execute(r.get(), x.data(), 40, y.data(), 100);
    const std::vector<uint8_t> good = blob_of(r.get());
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    } cases[] = {{"tag", 1, 'X'},  {"version", 4, 1}, {"format byte", 6, 2},
                 {"size", 9, 0},   {"ring position", 20, 32}, {"ring position high", 27, 1}};
    for (const auto& c : cases) {
        std::vector<uint8_t> bad = good;
        bad[c.at] = c.value;
        std::fill(bad.begin() + 40, bad.end(), 0x55);
        EXPECT_EQ(OV_ERR_INVALID, resamp_set_state(r.get(), bad.data())) << c.what;
    }
    EXPECT_EQ(OV_ERR_INVALID, resamp_set_state(r.get(), blob_of(other.get()).data()));
    EXPECT_EQ(OV_ERR_INVALID, resamp_set_state(r.get(), nullptr));
    EXPECT_EQ(good, blob_of(r.get()));
    // Bytes 7 and 12..15 are not examined.
    std::vector<uint8_t> loose = good;
    loose[7] = 9;
    loose[15] = 9;
    EXPECT_EQ(OV_OK, resamp_set_state(r.get(), loose.data()));
}

TEST(Resamp, RefusalsAndAccessors) {
    const float bank[8] = {1, 0, 0, 1, 0.5f, 0.5f, 0.25f, 0.75f};
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        uint64_t P, T;
        const float* bank;
        double rate;
    } refused[] = {{0, 2, bank, 1.0},   {4, 0, bank, 1.0},   {4, 2, nullptr, 1.0}, {4, 2, bank, 0.0},
                   {4, 2, bank, -1.0},  {4, 2, bank, nan},   {4, 2, bank, inf},    {3, 2, bank, 1.0},
                   {uint64_t{1} << 40, uint64_t{1} << 40, bank, 1.0}, {1, uint64_t{1} << 62, bank, 1.0}};
    for (const auto& c : refused)
        EXPECT_EQ(nullptr, resamp_create_custom(c.P, c.T, c.bank, c.rate)) << c.P << " " << c.T << " " << c.rate;
    EXPECT_EQ(nullptr, resamp_create(0.0));
    EXPECT_EQ(nullptr, resamp_create(nan));
    // The builder owns the bank it was given, also when it refuses (the leak
    // checker of the sanitizer build watches this).
    EXPECT_EQ(nullptr, resamp_create_from_bank(3, 2, static_cast<float*>(std::malloc(24)), 1.0));
    EXPECT_EQ(nullptr, resamp_create_from_bank(1, uint64_t{1} << 62, static_cast<float*>(std::malloc(4)), 1.0));
    resamp_destroy(nullptr);

    RPtr r(resamp_create_custom(4, 2, bank, 0.5));
    ASSERT_TRUE(r);
    EXPECT_EQ(4u, resamp_get_num_phases(r.get()));
    EXPECT_EQ(2u, resamp_get_num_taps(r.get()));
    EXPECT_DOUBLE_EQ(1.0, resamp_dc_gain(r.get()));
    EXPECT_EQ(0.5, resamp_get_rate(r.get()));
    resamp_set_rate(r.get(), 3.0);
    EXPECT_EQ(3.0, resamp_get_rate(r.get()));
    EXPECT_EQ(0.0, resamp_get_ctrl_acc(r.get()));
    ov_cf32 o[4];
    // rate 3 - 2.6 = 0.4: a period of 2.5 inputs, so half a cycle per output.
    EXPECT_EQ(1u, resamp_execute_ctrl_push(r.get(), o, 4, {1, 0}, -2.6));
    EXPECT_EQ(0.5, resamp_get_ctrl_acc(r.get()));

    ov_cf32 in[4] = {};
    double ctrl[4] = {};
    EXPECT_EQ(0u, resamp_execute(r.get(), in, 0, o, 4));
    EXPECT_EQ(0u, resamp_execute(r.get(), in, 4, o, 0));
    EXPECT_EQ(0u, resamp_execute(nullptr, in, 4, o, 4));
    EXPECT_EQ(0u, resamp_execute(r.get(), nullptr, 4, o, 4));
    EXPECT_EQ(0u, resamp_execute_ctrl(r.get(), in, ctrl, 0, o, 4));
    EXPECT_EQ(0u, resamp_execute_ctrl(r.get(), in, ctrl, 4, o, 0));
    EXPECT_EQ(0u, resamp_execute_ctrl(r.get(), in, nullptr, 4, o, 4));
    EXPECT_EQ(0u, resamp_interp_fill(r.get(), in, o, 0));
    EXPECT_EQ(0u, resamp_interp_fill(r.get(), nullptr, o, 4));
}

// Block execution against the literal definition, bit for bit: the built-in
// bank (which has its own fast paths) and a custom one, both directions, run
// in uneven pieces; the decimator's partial sums must also be the blob's.
TEST(Resamp, BlockExecutionIsTheLiteralDefinitionBitForBit) {
    const cvec x = random_cf32(3000, 12);
    RPtr builtin(resamp_create(1.0));
    const std::vector<float> bank = read_bank(builtin.get());
    std::vector<float> small(8 * 5);
    std::mt19937 g(13);
    std::uniform_real_distribution<float> u(-0.5f, 1.0f);
    for (auto& v : small)
        v = u(g);
    struct Case {
        const std::vector<float>* bank;
        uint64_t P, T;
        double rate;
    } cases[] = {{&bank, 4096, 19, 4.0},  {&bank, 4096, 19, 1.37}, {&bank, 4096, 19, 0.77},
                 {&bank, 4096, 19, 0.3},  {&bank, 4096, 19, 1.0 / (1.0 + 20e-6)},
                 {&small, 8, 5, 2.5},     {&small, 8, 5, 0.45}};
    struct LevelGuard {
        ~LevelGuard() { resamp_detail::force_kernel_level(-1); }
    } guard;
    const int best = resamp_detail::force_kernel_level(-1);
    for (const auto& c : cases) {
        Literal lit(*c.bank, c.P, c.T, c.rate);
        const cvec want = lit.run(x);
        RPtr r(resamp_create_custom(c.P, c.T, c.bank->data(), c.rate));
        // Every level: the baseline loops and (where the processor has them) the AVX2 ones.
        for (int level = 0; level <= best; ++level) {
            resamp_detail::force_kernel_level(level);
            if (level > 0)
                resamp_reset(r.get());
            EXPECT_TRUE(same_bits(run_blocks(r.get(), x, {1, 700, 3, 64}), want))
                << "level " << level << ", taps " << c.T << ", rate " << c.rate;
        }
        if (c.rate < 1) {
            const std::vector<uint8_t> blob = blob_of(r.get());
            const size_t at = 40 + 16 * lit.cap;
            EXPECT_EQ(0, std::memcmp(blob.data() + at, lit.hist.data(), 8 * c.T)) << c.rate;
            EXPECT_EQ(0, std::memcmp(blob.data() + at + 8 * c.T, lit.hist2.data(), 8 * (c.T - 1))) << c.rate;
        }
    }
}

// Interpolating by 2 uses arms 0 and 2048, which together form one filter
// g[2k] = arm0[k], g[2k + 1] = arm2048[k] at the output rate. A complex tone
// at f (input cycles per sample) must come out with the gain |G(f/2)| / 2 and
// its image at (f - 1)/2 with |G((f - 1)/2)| / 2, as the bank promises; the
// same measurement of scipy.signal.resample_poly with the bank's Kaiser beta
// gives a design of the same class (passband flat to a few thousandths of a
// dB, images 60 dB down or more).
TEST(Resamp, InterpolationSpectrumIsWhatTheBankPromises) {
    RPtr r(resamp_create(1.0)); // arms are read at rate 1
    const std::vector<float> a0 = arm_taps(r.get(), 0), a1 = arm_taps(r.get(), 2048u << 20);
    resamp_set_rate(r.get(), 2.0);
    std::vector<double> g;
    for (int k = 0; k < 19; ++k) {
        g.push_back(a0[k]);
        g.push_back(a1[k]);
    }
    auto G = [&](double nu) {
        cd sum = 0;
        for (size_t n = 0; n < g.size(); ++n)
            sum += g[n] * std::polar(1.0, -2 * M_PI * nu * static_cast<double>(n));
        return std::abs(sum);
    };
    const int N = 4096, skip = 200;
    double worst = -400, scipy_worst = -400;
    for (size_t t = 0; t < std::size(kSpecBins); ++t) {
        const double f = kSpecBins[t] / 1024.0;
        resamp_reset(r.get());
        cvec x(N / 2 + skip);
        for (size_t n = 0; n < x.size(); ++n) {
            const cd v = std::polar(1.0, 2 * M_PI * f * static_cast<double>(n));
            x[n] = {static_cast<float>(v.real()), static_cast<float>(v.imag())};
        }
        cvec y(2 * x.size());
        ASSERT_EQ(y.size(), resamp_execute(r.get(), x.data(), x.size(), y.data(), y.size()));
        cd tone = 0, image = 0;
        for (int m = 0; m < N; ++m) {
            const cd s(y[skip + m].re, y[skip + m].im);
            tone += s * std::polar(1.0, -2 * M_PI * (f / 2) * m);
            image += s * std::polar(1.0, -2 * M_PI * ((f - 1) / 2) * m);
        }
        const double tone_db = 20 * std::log10(std::abs(tone) / N);
        const double image_db = 20 * std::log10(std::abs(image) / std::abs(tone));
        const double want_tone_db = 20 * std::log10(G(f / 2) / 2);
        const double want_image_db = 20 * std::log10(G((f - 1) / 2) / G(f / 2));
        EXPECT_NEAR(tone_db, want_tone_db, 1e-4) << f;
        EXPECT_NEAR(image_db, want_image_db, 1.0) << f;
        EXPECT_NEAR(tone_db, kScipyGainDb[t], 0.02) << f;
        EXPECT_LT(image_db, -60.0) << f;
        worst = std::max(worst, image_db);
        scipy_worst = std::max(scipy_worst, kScipyImageDb[t]);
    }
    // Over the band the worst image is no worse than SciPy's design's (-61 dB).
    EXPECT_LT(worst, scipy_worst + 1.0);
}

// With an integer period the controlled phase stays at arm 0, so controlled
// outputs are the rate-1 block outputs (formed before each input is pushed)
// at every period-th input.
TEST(Resamp, ControlledOutputsUseTheBlockKernel) {
    const cvec x = random_cf32(400, 14);
    RPtr one(resamp_create(1.0));
    cvec want(400);
    ASSERT_EQ(400u, resamp_execute(one.get(), x.data(), 400, want.data(), 400));
    for (int period : {1, 4}) {
        RPtr c(resamp_create(1.0 / period));
        cvec got;
        for (size_t i = 0; i < x.size(); ++i) {
            ov_cf32 o[2];
            const uint64_t m = resamp_execute_ctrl_push(c.get(), o, 2, x[i], 0.0);
            ASSERT_EQ(i % period == 0 ? 1u : 0u, m) << i;
            if (m) {
                EXPECT_EQ(0, std::memcmp(&o[0], &want[i], sizeof(ov_cf32))) << "period " << period << ", input " << i;
            }
        }
    }
}

// Controlled execution written out literally, one input at a time: the
// period worked out afresh from rate + ctrl on every push and each output
// summed tap by tap in single precision from zero, re and im apart.
struct LiteralCtrl {
    std::vector<float> bank;
    uint64_t T, L = 0, cap = 1, pos = 0;
    uint32_t acc = 0, countdown = 0, pending = 0;
    double rate;
    cvec ring;

    LiteralCtrl(std::vector<float> b, uint64_t P, uint64_t T_, double rate_) : bank(std::move(b)), T(T_), rate(rate_) {
        while ((uint64_t{1} << L) < P)
            ++L;
        while (cap < T)
            cap <<= 1;
        ring.assign(2 * cap, {0, 0});
    }
    void store(ov_cf32 x) {
        pos = (pos - 1) & (cap - 1);
        ring[pos] = ring[pos + cap] = x;
    }
    ov_cf32 output() const {
        const float* h = bank.data() + (L ? acc >> (32 - L) : 0) * T;
        float re = 0, im = 0;
        for (uint64_t k = 0; k < T; ++k) {
            re += h[k] * ring[pos + k].re;
            im += h[k] * ring[pos + k].im;
        }
        return {re, im};
    }
    uint64_t push(ov_cf32* out, uint64_t room, ov_cf32 x, double ctrl) {
        const double s = rate + ctrl;
        uint32_t whole = 1000000, frac = 0;
        if (s > 1e-6) {
            const double p = 1.0 / s, t = std::trunc(p), f = p - t, g = f * 4294967296.0;
            if (g > 0.0) {
                frac = f >= 1.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(g);
                whole = static_cast<uint32_t>(static_cast<uint64_t>(t));
            } else {
                whole = t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
            }
        }
        if (room == 0) {
            store(x);
            ++pending;
            return 0;
        }
        uint64_t w = 0;
        for (;;) {
            while (countdown == 0) {
                out[w++] = output();
                const uint32_t old = acc;
                acc += frac;
                countdown = whole + (acc < old ? 1u : 0u);
                if (countdown == 0 && w == room) {
                    store(x);
                    ++pending;
                    return w;
                }
            }
            --countdown;
            if (pending == 0) {
                store(x);
                return w;
            }
            --pending;
            if (w == room) {
                store(x);
                ++pending;
                return w;
            }
        }
    }
};

// The controlled path against its literal definition, bit for bit, over arms
// of every length from 1 to 40 taps (each remainder of the vector kernel),
// awkward samples (NaN, infinities, signed zeros, huge values), controls that
// repeat, change, vanish below the rate or are not numbers, and little or no
// room; the ring and phases must end as the literal's.
TEST(Resamp, ControlledExecutionIsTheLiteralDefinitionBitForBit) {
    cvec x = random_cf32(1500, 21);
    const float inf = std::numeric_limits<float>::infinity();
    x[300] = {std::nanf(""), 1.0f};
    x[420] = {inf, -inf};
    x[421] = {-0.0f, -0.0f};
    x[700] = {3e38f, -3e38f};
    x[701] = {3e38f, 3e38f};
    x[900] = {1e-42f, -1e-42f};
    std::vector<double> ctrl(x.size());
    for (size_t i = 0; i < ctrl.size(); ++i)
        ctrl[i] = (i / 40) % 3 == 0 ? 0.0 : 0.05 * std::sin(0.37 * static_cast<double>(i / 2));
    ctrl[500] = std::nan("");
    ctrl[600] = -0.0;
    ctrl[602] = 1e300;
    for (size_t i = 1450; i < 1460; ++i)
        ctrl[i] = -50.0; // rate + ctrl below 1e-6: a long wait
    const int best = resamp_detail::force_kernel_level(-1);
    std::mt19937 g(22);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (uint64_t T = 1; T <= 40; ++T) {
        for (uint64_t P : {1, 32}) {
            std::vector<float> bank(P * T);
            for (auto& v : bank)
                v = u(g);
            bank[T / 2] = -0.0f;
            for (const double rate : {0.3, 1.0 / (1.0 + 20e-6), 1.0, 2.6})
                for (int level = 0; level <= best; ++level) {
                resamp_detail::force_kernel_level(level);
                LiteralCtrl lit(bank, P, T, rate);
                RPtr r(resamp_create_custom(P, T, bank.data(), rate));
                cvec want, got;
                for (size_t i = 0; i < x.size(); ++i) {
                    const uint64_t room = i % 13 == 5 ? 0 : (i % 11 == 3 ? 1 : 8);
                    ov_cf32 a[8], b[8];
                    const uint64_t na = lit.push(a, room, x[i], ctrl[i]);
                    const uint64_t nb = resamp_execute_ctrl_push(r.get(), b, room, x[i], ctrl[i]);
                    want.insert(want.end(), a, a + na);
                    got.insert(got.end(), b, b + nb);
                }
                ASSERT_TRUE(same_bits(want, got))
                    << "taps " << T << ", arms " << P << ", rate " << rate << ", level " << level;
                const std::vector<uint8_t> blob = blob_of(r.get());
                uint32_t acc, countdown, pending;
                uint64_t pos;
                std::memcpy(&pos, blob.data() + 20, 8);
                std::memcpy(&acc, blob.data() + 28, 4);
                std::memcpy(&countdown, blob.data() + 32, 4);
                std::memcpy(&pending, blob.data() + 36, 4);
                EXPECT_EQ(lit.pos, pos);
                EXPECT_EQ(lit.acc, acc);
                EXPECT_EQ(lit.countdown, countdown);
                EXPECT_EQ(lit.pending, pending);
                EXPECT_EQ(0, std::memcmp(blob.data() + 40, lit.ring.data(), 16 * lit.cap));
            }
        }
    }
    resamp_detail::force_kernel_level(-1);
}

// A controlled output may be formed one push ahead of its turn; whatever else
// moves the ring or the phase in between (block execution, a reset, a blob)
// must leave the next controlled output the one of the new window. At rate 1
// with no control the phase stays at arm 0, so each controlled output is arm
// 0 over the inputs stored so far, newest first.
TEST(Resamp, ControlledOutputsFollowEveryOtherChangeOfTheRing) {
    const uint64_t T = 6;
    std::vector<float> bank(T);
    for (uint64_t k = 0; k < T; ++k)
        bank[k] = 0.25f + 0.125f * static_cast<float>(k);
    const cvec x = random_cf32(60, 23);
    const int best = resamp_detail::force_kernel_level(-1);
    for (int level = 0; level <= best; ++level) {
        resamp_detail::force_kernel_level(level);
        RPtr r(resamp_create_custom(1, T, bank.data(), 1.0));
        cvec stored; // every input the ring has taken, oldest first
        auto expect_next = [&](size_t i, const char* after) {
            float re = 0, im = 0;
            for (uint64_t k = 0; k < T; ++k) {
                const ov_cf32 v = k < stored.size() ? stored[stored.size() - 1 - k] : ov_cf32{0, 0};
                re += bank[k] * v.re;
                im += bank[k] * v.im;
            }
            ov_cf32 o[2];
            ASSERT_EQ(1u, resamp_execute_ctrl_push(r.get(), o, 2, x[i], 0.0)) << after;
            EXPECT_EQ(0, std::memcmp(&o[0], &re, 4)) << after << ", level " << level;
            EXPECT_EQ(0, std::memcmp(&o[0].im, &im, 4)) << after << ", level " << level;
            stored.push_back(x[i]);
        };
        // Outputs are formed in pairs from the first push on, so each change
        // below comes while the odd push has formed the next output ahead.
        size_t i = 0;
        for (; i < 11; ++i)
            expect_next(i, "controlled pushes");
        const std::vector<uint8_t> early = blob_of(r.get());
        const cvec early_stored = stored;
        ov_cf32 y[8];
        ASSERT_EQ(3u, resamp_execute(r.get(), &x[i], 3, y, 8));
        stored.insert(stored.end(), &x[i], &x[i] + 3);
        i += 3;
        expect_next(i++, "block execution");
        ASSERT_EQ(2u, resamp_interp_fill(r.get(), &x[i], y, 2));
        stored.insert(stored.end(), &x[i], &x[i] + 2);
        i += 2;
        expect_next(i++, "pull mode");
        ASSERT_EQ(OV_OK, resamp_set_state(r.get(), early.data()));
        stored = early_stored;
        expect_next(i++, "a blob");
        resamp_reset(r.get());
        stored.clear();
        expect_next(i++, "a reset");
        expect_next(i++, "a reset");
    }
    resamp_detail::force_kernel_level(-1);
}

// A pulse shaper's interpolator: P arms at rate P. Pull mode forms several
// runs of P outputs side by side; whatever the piece sizes (partial runs at
// either end included) and on either code path, the outputs are the gather's
// bits and the ring ends where the gather leaves it.
TEST(Resamp, IntegerRatePullRunsMatchTheGather) {
    const cvec x = random_cf32(2000, 21);
    struct LevelGuard {
        ~LevelGuard() { resamp_detail::force_kernel_level(-1); }
    } guard;
    const int best = resamp_detail::force_kernel_level(-1);
    for (uint64_t P : {4u, 8u, 16u, 64u}) {
        for (uint64_t T : {3u, 17u}) {
            std::vector<float> bank(P * T);
            std::mt19937 g(uint32_t(P * 100 + T));
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            for (auto& v : bank)
                v = u(g);
            for (int level = 0; level <= best; ++level) {
                resamp_detail::force_kernel_level(level);
                RPtr pull(resamp_create_custom(P, T, bank.data(), double(P)));
                RPtr blk(resamp_create_custom(P, T, bank.data(), double(P)));
                const cvec want = run_blocks(blk.get(), x, {x.size()});
                cvec got;
                size_t used = 0;
                const uint64_t pieces[] = {1, 64, 7, P, 3 * P + 1, 200, 2};
                for (size_t k = 0; got.size() < want.size(); ++k) {
                    const uint64_t n = std::min<uint64_t>(pieces[k % 7], want.size() - got.size());
                    const uint64_t need = resamp_interp_inputs_needed(pull.get(), n);
                    cvec out(n);
                    ASSERT_EQ(need, resamp_interp_fill(pull.get(), x.data() + used, out.data(), n));
                    used += need;
                    got.insert(got.end(), out.begin(), out.end());
                }
                EXPECT_TRUE(same_bits(got, want)) << "P " << P << " T " << T << " level " << level;
                EXPECT_EQ(blob_of(pull.get()), blob_of(blk.get())) << "P " << P << " T " << T;
            }
        }
    }
}

// Real samples (imaginary parts +0, as a BPSK shaper feeds) take a real-only
// path; its bits are still the gather's: the real parts, signed zeros
// included, and +0 imaginary parts. A stream that turns complex part-way, a
// -0 imaginary part and a bank with an infinite tap (whose h * 0 is NaN) must
// leave it for the complex path.
TEST(Resamp, IntegerRatePullRunsOfRealSamplesMatchTheGather) {
    cvec real = random_cf32(1500, 23);
    for (size_t i = 0; i < real.size(); ++i)
        real[i] = {i % 11 == 0 ? -0.0f : real[i].re, 0.0f};
    cvec mixed = real;
    for (size_t i = 700; i < 760; ++i)
        mixed[i].im = i == 700 ? -0.0f : 0.25f;
    for (uint64_t P : {4u, 8u, 64u}) {
        const uint64_t T = 17;
        std::vector<float> bank(P * T);
        std::mt19937 g(uint32_t(P * 7 + T));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (auto& v : bank)
            v = u(g);
        for (int variant = 0; variant < 3; ++variant) {
            const cvec& x = variant == 0 ? real : mixed;
            std::vector<float> b = bank;
            if (variant == 2)
                b[5] = INFINITY;
            RPtr pull(resamp_create_custom(P, T, b.data(), double(P)));
            RPtr blk(resamp_create_custom(P, T, b.data(), double(P)));
            const cvec want = run_blocks(blk.get(), x, {x.size()});
            cvec got;
            size_t used = 0;
            const uint64_t pieces[] = {64, 1, 8 * P, 3 * P + 1, 2 * P, 5};
            for (size_t k = 0; got.size() < want.size(); ++k) {
                const uint64_t n = std::min<uint64_t>(pieces[k % 6], want.size() - got.size());
                const uint64_t need = resamp_interp_inputs_needed(pull.get(), n);
                cvec out(n);
                ASSERT_EQ(need, resamp_interp_fill(pull.get(), x.data() + used, out.data(), n));
                used += need;
                got.insert(got.end(), out.begin(), out.end());
            }
            EXPECT_TRUE(same_bits(got, want)) << "P " << P << " variant " << variant;
        }
    }
}
