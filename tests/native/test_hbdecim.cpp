// Half-band decimators: agreement with the equivalent full-rate filter
// (computed here in double), the fs/4 shift of the real-to-complex form, the
// pairing rules, split invariance, the blobs and the refusals.
#include <gtest/gtest.h>

#include "test_util.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "hbdecim/hbdecim_core.h"
#include "ov/ov_status.h"

namespace hbdecim_detail {
int force_kernel_level(int level); // test hook: 0 baseline, 1 AVX2, -1 best
}

namespace {

using ovtest::cvec;
using ovtest::random_cf32;
using ovtest::same_bits;
using cd = std::complex<double>;

struct HbDel {
    void operator()(hbdecim_t* h) const { hbdecim_destroy(h); }
    void operator()(hbdecim_r2c_t* h) const { hbdecim_r2c_destroy(h); }
};
using HbPtr = std::unique_ptr<hbdecim_t, HbDel>;
using HrPtr = std::unique_ptr<hbdecim_r2c_t, HbDel>;

// The full-rate filter that a table of n values folds into: output k of the
// decimator is sum_L h[L] x[2k + 1 - L]. Odd n: the centre 0.5 at 2c + 1 and
// the folded taps at 2 + 2t and 2(n - 1 - t); even n: the centre at 2c and the
// folded taps at 2t + 1 and 2(n - 1 - t) + 1.
std::vector<double> equivalent_filter(const float* table, uint64_t n) {
    const uint64_t c = n / 2;
    std::vector<double> h(2 * n + 1, 0.0);
    const bool odd = n % 2;
    h[odd ? 2 * c + 1 : 2 * c] += 0.5;
    for (uint64_t t = 0; t < c; ++t) {
        const double v = 0.5f * table[t];
        h[odd ? 2 + 2 * t : 2 * t + 1] += v;
        h[odd ? 2 * (n - 1 - t) : 2 * (n - 1 - t) + 1] += v;
    }
    return h;
}

// scipy.signal.lfilter(h, 1, x)[1::2], in double.
std::vector<cd> decimated_fir(const std::vector<double>& h, const std::vector<cd>& x) {
    std::vector<cd> y;
    for (size_t m = 1; m < x.size(); m += 2) {
        cd s = 0;
        for (size_t L = 0; L < h.size() && L <= m; ++L)
            s += h[L] * x[m - L];
        y.push_back(s);
    }
    return y;
}

std::vector<float> random_real(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    for (auto& s : v)
        s = d(g);
    return v;
}

cvec run_c(hbdecim_t* h, const cvec& x, const std::vector<size_t>& pieces) {
    hbdecim_reset(h);
    cvec y(x.size() / 2 + 1);
    size_t i = 0, w = 0, p = 0;
    while (i < x.size()) {
        const size_t n = std::min(pieces[p++ % pieces.size()], x.size() - i);
        w += hbdecim_execute(h, x.data() + i, n, y.data() + w, y.size() - w);
        i += n;
    }
    y.resize(w);
    return y;
}

cvec run_r(hbdecim_r2c_t* h, const std::vector<float>& x, const std::vector<size_t>& pieces) {
    hbdecim_r2c_reset(h);
    cvec y(x.size() / 2 + 1);
    size_t i = 0, w = 0, p = 0;
    while (i < x.size()) {
        const size_t n = std::min(pieces[p++ % pieces.size()], x.size() - i);
        w += hbdecim_r2c_execute(h, x.data() + i, n, y.data() + w, y.size() - w);
        i += n;
    }
    y.resize(w);
    return y;
}

// Random samples with NaN, infinities, signed zeros, values whose sums
// overflow and subnormals among them.
cvec awkward_cf32() {
    cvec x = random_cf32(1001, 7);
    const float inf = std::numeric_limits<float>::infinity();
    x[100] = {std::nanf(""), -1.0f};
    x[201] = {inf, -inf};
    x[202] = {-0.0f, -0.0f};
    x[203] = {-0.0f, 0.0f};
    x[400] = {3e38f, -3e38f};
    x[402] = {3e38f, 3e38f};
    x[600] = {1e-42f, -1e-44f};
    return x;
}

const std::vector<std::vector<size_t>> kSplits = {{1}, {2}, {3}, {5, 1, 16}, {17}, {31, 2}, {64, 7, 1}, {1000}};

} // namespace

TEST(Hbdecim, TablesAreTheFoldedHalfBand) {
    EXPECT_EQ(0, std::memcmp(OV_HB_FIR, s_hb_fir, sizeof OV_HB_FIR));
    for (int t = 0; t < 9; ++t)
        EXPECT_EQ(OV_HB_FIR[t], OV_HB_FIR[17 - t]);
    EXPECT_EQ(0.0f, OV_HB_FIR[18]);
    EXPECT_EQ(0.6316009f, OV_HB_FIR[8]);
    EXPECT_EQ(0.0015790532f, OV_HB_FIR[0]);
}

TEST(Hbdecim, MatchesTheEquivalentFilter) {
    // n = 19 is the table in use; the other lengths walk the odd and even
    // foldings and the smallest lines.
    for (uint64_t n : {19u, 1u, 2u, 3u, 6u, 7u, 8u, 12u}) {
        SCOPED_TRACE(n);
        HbPtr h(hbdecim_create(n, OV_HB_FIR));
        ASSERT_TRUE(h);
        EXPECT_EQ(n, hbdecim_get_num_taps(h.get()));
        EXPECT_EQ(0.5, hbdecim_get_rate(h.get()));
        const cvec x = random_cf32(999, 7);
        std::vector<cd> xd(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            xd[i] = {x[i].re, x[i].im};
        const std::vector<cd> ref = decimated_fir(equivalent_filter(OV_HB_FIR, n), xd);
        const cvec y = run_c(h.get(), x, {999});
        ASSERT_EQ(ref.size(), y.size());
        for (size_t k = 0; k < y.size(); ++k) {
            ASSERT_NEAR(ref[k].real(), y[k].re, 2e-6) << k;
            ASSERT_NEAR(ref[k].imag(), y[k].im, 2e-6) << k;
        }
    }
}

TEST(Hbdecim, DcGain) {
    HbPtr h(hbdecim_create(19, OV_HB_FIR));
    EXPECT_NEAR(1.000281, hbdecim_dc_gain(h.get()), 5e-7);
    double sum = 0.5;
    for (int t = 0; t < 9; ++t)
        sum += OV_HB_FIR[t];
    EXPECT_DOUBLE_EQ(sum, hbdecim_dc_gain(h.get()));
    HbPtr one(hbdecim_create(1, OV_HB_FIR));
    EXPECT_EQ(0.5, hbdecim_dc_gain(one.get()));

    const cvec x(200, ov_cf32{0.75f, -0.25f});
    const cvec y = run_c(h.get(), x, {200});
    EXPECT_NEAR(0.75 * 1.000281, y.back().re, 1e-6);
    EXPECT_NEAR(-0.25 * 1.000281, y.back().im, 1e-6);
}

TEST(Hbdecim, AnySplitGivesTheSameBits) {
    HbPtr h(hbdecim_create(19, OV_HB_FIR));
    const cvec x = random_cf32(1001, 3);
    const cvec whole = run_c(h.get(), x, {1001});
    ASSERT_EQ(500u, whole.size());
    for (const auto& s : kSplits)
        EXPECT_TRUE(same_bits(whole, run_c(h.get(), x, s))) << s[0];

    HrPtr r(hbdecim_r2c_create(19, s_hb_fir));
    const std::vector<float> xr = random_real(1001, 4);
    const cvec wr = run_r(r.get(), xr, {1001});
    for (const auto& s : kSplits)
        EXPECT_TRUE(same_bits(wr, run_r(r.get(), xr, s))) << s[0];
}

// Outputs formed one at a time (pieces of one and two samples, as a converter
// pushes them) are the batch kernel's bits for tables of either parity and
// for awkward samples: NaN, infinities, signed zeros, values whose sums
// overflow, subnormals.
TEST(Hbdecim, LoneOutputsAreTheBatchBitsOnAwkwardSamples) {
    const cvec x = awkward_cf32();
    std::mt19937 g(8);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (uint64_t n : {1, 2, 3, 4, 7, 8, 19, 20}) {
        std::vector<float> table(n);
        for (auto& v : table)
            v = u(g);
        HbPtr h(n == 19 ? hbdecim_create(19, OV_HB_FIR) : hbdecim_create(n, table.data()));
        const cvec whole = run_c(h.get(), x, {1000});
        EXPECT_TRUE(same_bits(whole, run_c(h.get(), x, {1}))) << n;
        EXPECT_TRUE(same_bits(whole, run_c(h.get(), x, {2}))) << n;
    }
}

// Every build of the decimators (the baseline one and, where the processor has
// it, AVX2) gives the bits of the baseline's lone outputs, for both forms,
// tables of either parity and awkward samples, whatever the split.
TEST(Hbdecim, EveryKernelLevelGivesTheSameBits) {
    struct LevelGuard {
        ~LevelGuard() { hbdecim_detail::force_kernel_level(-1); }
    } guard;
    const int best = hbdecim_detail::force_kernel_level(-1);
    const cvec x = awkward_cf32();
    std::vector<float> xr(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        xr[i] = i % 2 ? x[i].im : x[i].re;
    std::mt19937 g(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (uint64_t n : {1, 2, 3, 8, 19, 20}) {
        std::vector<float> table(n);
        for (auto& v : table)
            v = u(g);
        const float* t = n == 19 ? OV_HB_FIR : table.data();
        HbPtr h(hbdecim_create(n, t));
        HrPtr r(hbdecim_r2c_create(n, n == 19 ? s_hb_fir : table.data()));
        hbdecim_detail::force_kernel_level(0);
        const cvec want = run_c(h.get(), x, {1}), want_r = run_r(r.get(), xr, {1});
        for (int level = 0; level <= best; ++level) {
            hbdecim_detail::force_kernel_level(level);
            for (const auto& split : {std::vector<size_t>{1000}, std::vector<size_t>{5, 1, 16}}) {
                EXPECT_TRUE(same_bits(want, run_c(h.get(), x, split))) << "level " << level << ", n " << n;
                EXPECT_TRUE(same_bits(want_r, run_r(r.get(), xr, split))) << "level " << level << ", n " << n;
            }
        }
    }
}

TEST(Hbdecim, Pairing) {
    HbPtr h(hbdecim_create(19, OV_HB_FIR));
    const cvec x = random_cf32(10, 5);
    cvec y(8);
    // Five inputs: two outputs, the fifth waits; one more input completes it.
    EXPECT_EQ(2u, hbdecim_execute(h.get(), x.data(), 5, y.data(), 8));
    EXPECT_EQ(1u, hbdecim_execute(h.get(), x.data() + 5, 1, y.data() + 2, 6));
    cvec ref(3);
    HbPtr g(hbdecim_create(19, OV_HB_FIR));
    ASSERT_EQ(3u, hbdecim_execute(g.get(), x.data(), 6, ref.data(), 3));
    EXPECT_TRUE(same_bits(ref, cvec(y.begin(), y.begin() + 3)));

    // A single input with nothing pending waits; zero inputs or cap do nothing.
    hbdecim_reset(h.get());
    EXPECT_EQ(0u, hbdecim_execute(h.get(), x.data(), 1, y.data(), 8));
    EXPECT_EQ(0u, hbdecim_execute(h.get(), x.data() + 1, 0, y.data(), 8));
    EXPECT_EQ(0u, hbdecim_execute(h.get(), x.data() + 1, 5, y.data(), 0));
    EXPECT_EQ(1u, hbdecim_execute(h.get(), x.data() + 1, 1, y.data(), 8));
    EXPECT_EQ(ref[0].re, y[0].re);

    // Cap 1 with ten inputs: one output, the third input waits, the rest are
    // not consumed; the stream then continues from the fourth input.
    hbdecim_reset(h.get());
    EXPECT_EQ(1u, hbdecim_execute(h.get(), x.data(), 10, y.data(), 1));
    EXPECT_EQ(4u, hbdecim_execute(h.get(), x.data() + 3, 7, y.data() + 1, 7));
    cvec all(5);
    hbdecim_reset(g.get());
    ASSERT_EQ(5u, hbdecim_execute(g.get(), x.data(), 10, all.data(), 5));
    EXPECT_TRUE(same_bits(all, cvec(y.begin(), y.begin() + 5)));
}

TEST(Hbdecim, RealToComplexIsTheShiftedFilter) {
    for (uint64_t n : {19u, 3u, 5u, 7u, 2u, 4u, 6u, 8u}) {
        SCOPED_TRACE(n);
        HrPtr h(hbdecim_r2c_create(n, s_hb_fir));
        ASSERT_TRUE(h);
        const std::vector<float> x = random_real(801, 11);
        std::vector<cd> xs(x.size());
        const cd mj[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}}; // (-j)^m
        for (size_t m = 0; m < x.size(); ++m)
            xs[m] = static_cast<double>(x[m]) * mj[m % 4];
        // The table with the r2c's alternating signs is the same filter:
        // the sign pattern is the shift itself.
        const std::vector<cd> ref = decimated_fir(equivalent_filter(s_hb_fir, n), xs);
        const cvec y = run_r(h.get(), x, {801});
        ASSERT_EQ(ref.size(), y.size());
        for (size_t k = 0; k < y.size(); ++k) {
            ASSERT_NEAR(2.0 * ref[k].real(), y[k].re, 4e-6) << k;
            ASSERT_NEAR(2.0 * ref[k].imag(), y[k].im, 4e-6) << k;
        }
    }
}

TEST(Hbdecim, QuarterRateTonesSettle) {
    HrPtr h(hbdecim_r2c_create(19, s_hb_fir));
    const float cyc_cos[4] = {1, 0, -1, 0}, cyc_sin[4] = {0, 1, 0, -1};
    std::vector<float> c(400), s(400);
    for (size_t m = 0; m < 400; ++m) {
        c[m] = cyc_cos[m % 4];
        s[m] = cyc_sin[m % 4];
    }
    const cvec yc = run_r(h.get(), c, {400});
    for (size_t k = 40; k < yc.size(); ++k) {
        ASSERT_EQ(1.0f, yc[k].re) << k; // only the centre branch sees it
        ASSERT_EQ(0.0f, yc[k].im) << k;
    }
    cvec ys = run_r(h.get(), s, {400});
    float gain = 0.0f;
    for (size_t k = 40; k < ys.size(); ++k) {
        ASSERT_EQ(0.0f, ys[k].re) << k;
        ASSERT_NEAR(-1.000562, ys[k].im, 5e-7) << k;
        if (k > 40) {
            ASSERT_EQ(gain, ys[k].im);
        }
        gain = ys[k].im;
    }
    // After a reset the first output takes the positive sign, wherever the
    // sign stood before: an odd number of outputs, then a reset.
    ASSERT_EQ(1u, hbdecim_r2c_execute(h.get(), s.data(), 2, ys.data(), 1));
    hbdecim_r2c_reset(h.get());
    std::vector<float> imp(40, 0.0f);
    imp[0] = 1.0f;
    cvec y(20);
    ASSERT_EQ(20u, hbdecim_r2c_execute(h.get(), imp.data(), 40, y.data(), 20));
    // The impulse meets the centre tap 0.5 at output 9: 2 * 0.5 * (-j)^0.
    EXPECT_EQ(1.0f, y[9].re);
    EXPECT_EQ(0.0f, y[9].im);
}

TEST(Hbdecim, BlobsContinueMidStream) {
    HbPtr h(hbdecim_create(19, OV_HB_FIR));
    HrPtr r(hbdecim_r2c_create(19, s_hb_fir));
    ASSERT_EQ(1068u, hbdecim_state_bytes(h.get()));
    ASSERT_EQ(556u, hbdecim_r2c_state_bytes(r.get()));

    const cvec x = random_cf32(301, 8);
    cvec y(200), z(200);
    // 151 inputs leave one pending: the blob must carry it.
    ASSERT_EQ(75u, hbdecim_execute(h.get(), x.data(), 151, y.data(), 200));
    std::vector<uint8_t> blob(1068);
    hbdecim_get_state(h.get(), blob.data());
    EXPECT_EQ(0, std::memcmp(blob.data(), "HBDC", 4));
    HbPtr h2(hbdecim_create(19, OV_HB_FIR));
    ASSERT_EQ(OV_OK, hbdecim_set_state(h2.get(), blob.data()));
    const uint64_t a = hbdecim_execute(h.get(), x.data() + 151, 150, y.data(), 200);
    const uint64_t b = hbdecim_execute(h2.get(), x.data() + 151, 150, z.data(), 200);
    ASSERT_EQ(75u, a);
    ASSERT_EQ(a, b);
    EXPECT_TRUE(same_bits(cvec(y.begin(), y.begin() + a), cvec(z.begin(), z.begin() + b)));

    const std::vector<float> xr = random_real(301, 9);
    ASSERT_EQ(75u, hbdecim_r2c_execute(r.get(), xr.data(), 151, y.data(), 200));
    std::vector<uint8_t> rb(556);
    hbdecim_r2c_get_state(r.get(), rb.data());
    EXPECT_EQ(0, std::memcmp(rb.data(), "HBR2", 4));
    HrPtr r2(hbdecim_r2c_create(19, s_hb_fir));
    ASSERT_EQ(OV_OK, hbdecim_r2c_set_state(r2.get(), rb.data()));
    ASSERT_EQ(75u, hbdecim_r2c_execute(r.get(), xr.data() + 151, 150, y.data(), 200));
    ASSERT_EQ(75u, hbdecim_r2c_execute(r2.get(), xr.data() + 151, 150, z.data(), 200));
    EXPECT_TRUE(same_bits(cvec(y.begin(), y.begin() + 75), cvec(z.begin(), z.begin() + 75)));

    // Positions from a blob are reduced by the mask, never used as given.
    uint64_t huge = ~uint64_t{0};
    std::memcpy(blob.data() + 16, &huge, 8);
    std::memcpy(blob.data() + 24, &huge, 8);
    ASSERT_EQ(OV_OK, hbdecim_set_state(h2.get(), blob.data()));
    EXPECT_EQ(150u, hbdecim_execute(h2.get(), x.data(), 300, y.data(), 200));
}

// A stream split at an odd point leaves the one call's blob: the sample that
// waited for its pair is not written once it has been used.
TEST(Hbdecim, SplitStreamsLeaveTheSameBlob) {
    const cvec x = random_cf32(300, 10);
    const std::vector<float> xr = random_real(300, 11);
    cvec y(200);
    HbPtr one(hbdecim_create(19, OV_HB_FIR)), split(hbdecim_create(19, OV_HB_FIR));
    HrPtr r_one(hbdecim_r2c_create(19, s_hb_fir)), r_split(hbdecim_r2c_create(19, s_hb_fir));
    hbdecim_execute(one.get(), x.data(), 300, y.data(), 200);
    hbdecim_execute(split.get(), x.data(), 151, y.data(), 200);
    hbdecim_execute(split.get(), x.data() + 151, 149, y.data(), 200);
    hbdecim_r2c_execute(r_one.get(), xr.data(), 300, y.data(), 200);
    hbdecim_r2c_execute(r_split.get(), xr.data(), 151, y.data(), 200);
    hbdecim_r2c_execute(r_split.get(), xr.data() + 151, 149, y.data(), 200);
    std::vector<uint8_t> a(1068), b(1068), ra(556), rb(556);
    hbdecim_get_state(one.get(), a.data());
    hbdecim_get_state(split.get(), b.data());
    hbdecim_r2c_get_state(r_one.get(), ra.data());
    hbdecim_r2c_get_state(r_split.get(), rb.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(ra, rb);
    // A blob that says nothing waits restores no waiting sample either.
    std::vector<uint8_t> stale = a;
    const ov_cf32 junk{3.0f, -2.0f};
    std::memcpy(stale.data() + 36, &junk, sizeof junk);
    ASSERT_EQ(OV_OK, hbdecim_set_state(split.get(), stale.data()));
    hbdecim_get_state(split.get(), b.data());
    EXPECT_EQ(a, b);
}

TEST(Hbdecim, RefusalsChangeNothing) {
    EXPECT_EQ(nullptr, hbdecim_create(0, OV_HB_FIR));
    EXPECT_EQ(nullptr, hbdecim_create(19, nullptr));
    EXPECT_EQ(nullptr, hbdecim_r2c_create(0, s_hb_fir));
    EXPECT_EQ(nullptr, hbdecim_r2c_create(19, nullptr));
    hbdecim_destroy(nullptr);
    hbdecim_r2c_destroy(nullptr);

    HbPtr h(hbdecim_create(19, OV_HB_FIR));
    HbPtr other(hbdecim_create(7, OV_HB_FIR)); // len 8: another size
    HrPtr r(hbdecim_r2c_create(19, s_hb_fir));
    const cvec x = random_cf32(41, 2);
    cvec y(30);
    hbdecim_execute(h.get(), x.data(), 41, y.data(), 30);
    std::vector<uint8_t> before(1068), good(1068), after(1068);
    hbdecim_get_state(h.get(), before.data());
    good = before;
    struct Case {
        size_t off;
        uint8_t val;
    };
    for (const Case c : {Case{0, 'X'}, Case{4, 2}, Case{6, 0}, Case{8, 0x2d}}) {
        std::vector<uint8_t> bad = good;
        bad[c.off] = c.val;
        EXPECT_EQ(OV_ERR_INVALID, hbdecim_set_state(h.get(), bad.data())) << c.off;
        hbdecim_get_state(h.get(), after.data());
        EXPECT_EQ(before, after);
    }
    EXPECT_EQ(OV_ERR_INVALID, hbdecim_set_state(other.get(), good.data()));
    // Another decimator's blob of the same length is refused by its tag.
    std::vector<uint8_t> rb(556);
    hbdecim_r2c_get_state(r.get(), rb.data());
    EXPECT_EQ(OV_ERR_INVALID, hbdecim_set_state(h.get(), rb.data()));
    EXPECT_EQ(OV_ERR_INVALID, hbdecim_set_state(h.get(), nullptr));
    // Bytes 7 and 12..15 are not examined.
    good[7] = 9;
    good[13] = 1;
    EXPECT_EQ(OV_OK, hbdecim_set_state(h.get(), good.data()));
}
