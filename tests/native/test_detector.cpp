// Correlation detectors: the records of the examples, ring sizing, the noise
// window and rules, thresholds, dwell, chunking invariance, pushes that fill
// their result area without losing input, reset and reference changes, and
// the DET1/DET2 blobs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "detector/detector_core.h"
#include "test_util.h"
#include "window/window_core.h"

namespace {

using ovtest::cvec;
using ovtest::random_cf32;

struct Del {
    void operator()(detector_t* d) const { detector_destroy(d); }
    void operator()(detector2d_t* d) const { detector2d_destroy(d); }
};
using DetPtr = std::unique_ptr<detector_t, Del>;
using Det2Ptr = std::unique_ptr<detector2d_t, Del>;

cvec delta(size_t n) {
    cvec v(n, ov_cf32{0, 0});
    v[0] = {1, 0};
    return v;
}

DetPtr make(const cvec& ref, uint64_t dwell = 1, uint64_t lo = 0, uint64_t hi = UINT64_MAX,
            det_noise_mode_t mode = DET_NOISE_MEAN, float thr = 0.0f) {
    return DetPtr(detector_create(ref.data(), ref.size(), dwell, lo, hi, mode, thr, 1));
}

std::vector<det_result_t> push_all(detector_t* d, const cvec& x, uint64_t max = 4096) {
    std::vector<det_result_t> r(max);
    r.resize(detector_push(d, x.data(), x.size(), r.data(), max));
    return r;
}

// Field by field, to the bit (the records have tail padding).
bool bits_eq(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(const det_result_t& a, const det_result_t& b) {
    return a.lag == b.lag && bits_eq(a.peak_mag, b.peak_mag) && bits_eq(a.noise_est, b.noise_est) &&
           bits_eq(a.test_stat, b.test_stat);
}
bool same(const det_result2d_t& a, const det_result2d_t& b) {
    return a.row == b.row && a.col == b.col && bits_eq(a.peak_mag, b.peak_mag) &&
           bits_eq(a.noise_est, b.noise_est) && bits_eq(a.test_stat, b.test_stat);
}

std::vector<uint8_t> state(const detector_t* d) {
    return ovtest::state_of(d, detector_state_bytes, detector_get_state);
}

std::vector<uint8_t> state(const detector2d_t* d) {
    return ovtest::state_of(d, detector2d_state_bytes, detector2d_get_state);
}

// A stream of noise with the reference added, circularly delayed, in some
// frames; a delta reference makes magnitudes read the input directly.
cvec stream(const cvec& ref, size_t frames, uint32_t seed) {
    const size_t n = ref.size();
    cvec x = random_cf32(n * frames + n / 3, seed);
    std::mt19937 g(seed);
    for (size_t f = 0; f < frames; f += 3) {
        const size_t d = g() % n;
        for (size_t i = 0; i < n; ++i) {
            x[f * n + (i + d) % n].re += 3.0f * ref[i].re;
            x[f * n + (i + d) % n].im += 3.0f * ref[i].im;
        }
    }
    return x;
}

} // namespace

TEST(Detector, SpecRecordAndChunks) {
    const cvec ones(8, ov_cf32{1, 0});
    DetPtr d = make(delta(8), 1, 1, 7, DET_NOISE_MEAN, 0.0f);
    ASSERT_TRUE(d);
    EXPECT_EQ(0, d->valid);
    const auto r = push_all(d.get(), ones);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(0u, r[0].lag);
    EXPECT_FLOAT_EQ(1.0f, r[0].peak_mag);
    EXPECT_FLOAT_EQ(1.0f, r[0].noise_est);
    EXPECT_FLOAT_EQ(1.0f, r[0].test_stat);
    EXPECT_EQ(1, d->valid);
    EXPECT_EQ(0, d->last_lag);

    // Chunks of 3, 3 and 2: the record comes with the third push.
    DetPtr e = make(delta(8), 1, 1, 7);
    EXPECT_EQ(0u, push_all(e.get(), cvec(3, ov_cf32{1, 0})).size());
    EXPECT_EQ(0u, push_all(e.get(), cvec(3, ov_cf32{1, 0})).size());
    const auto r2 = push_all(e.get(), cvec(2, ov_cf32{1, 0}));
    ASSERT_EQ(1u, r2.size());
    EXPECT_TRUE(same(r[0], r2[0]));
}

TEST(Detector, RingAndNoiseWindow) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page == 4096) {
        for (auto [n, cap] : {std::pair<size_t, uint64_t>{100, 512}, {1000, 1024}, {512, 512}, {1, 512}}) {
            DetPtr d = make(random_cf32(n, 1));
            ASSERT_TRUE(d);
            EXPECT_EQ(cap, d->ring_cap) << n;
        }
        EXPECT_EQ(4232u, detector_state_bytes(make(delta(8)).get()));
    }
    DetPtr w = make(delta(8), 1, 9, 3);
    EXPECT_EQ(3u, w->noise_lo);
    EXPECT_EQ(7u, w->noise_hi);
    DetPtr def = make(delta(8));
    EXPECT_EQ(0u, def->noise_lo);
    EXPECT_EQ(7u, def->noise_hi);

    const cvec ref = delta(8);
    EXPECT_EQ(nullptr, detector_create(ref.data(), 0, 1, 0, 0, DET_NOISE_MEAN, 0, 1));
    EXPECT_EQ(nullptr, detector_create(nullptr, 8, 1, 0, 0, DET_NOISE_MEAN, 0, 1));
    // A frame beyond the largest ring (2^28 samples) is refused up front.
    EXPECT_EQ(nullptr, detector_create(ref.data(), (uint64_t{1} << 28) + 1, 1, 0, 0, DET_NOISE_MEAN, 0, 1));
    EXPECT_EQ(nullptr, detector2d_create(ref.data(), uint64_t{1} << 32, uint64_t{1} << 32, 1, 0, 0,
                                         DET_NOISE_MEAN, 0, 1));
    EXPECT_EQ(nullptr, detector2d_create(ref.data(), 1 << 15, 1 << 14, 1, 0, 0, DET_NOISE_MEAN, 0, 1));
    detector_destroy(nullptr);
    detector2d_destroy(nullptr);
}

// With a delta reference the correlation is the frame itself, so the window
// 1..4 holds the magnitudes of x[1..4].
TEST(Detector, NoiseRules) {
    const struct {
        det_noise_mode_t mode;
        std::vector<float> window;
        float noise;
    } cases[] = {
        {DET_NOISE_MEDIAN, {4, 1, 3, 2}, 3.0f}, // upper middle of an even count
        {DET_NOISE_MEDIAN, {5, 1, 4, 2, 3}, 3.0f},
        {DET_NOISE_MEAN, {4, 1, 3, 2}, 2.5f},
        {DET_NOISE_MIN, {4, 1, 3, 2}, 1.0f},
        {DET_NOISE_MAX, {4, 1, 3, 2}, 4.0f},
        {static_cast<det_noise_mode_t>(7), {4, 1, 3, 2}, 0.0f}, // unknown: noise 0, statistic 0
    };
    for (const auto& c : cases) {
        const size_t k = c.window.size();
        cvec x(8, ov_cf32{0, 0});
        x[0] = {10, 0};
        for (size_t i = 0; i < k; ++i)
            x[1 + i] = {0, c.window[i]};
        DetPtr d = make(delta(8), 1, 1, k, c.mode, 0.0f);
        const auto r = push_all(d.get(), x);
        ASSERT_EQ(1u, r.size());
        EXPECT_NEAR(c.noise, r[0].noise_est, 1e-5) << c.mode;
        EXPECT_NEAR(c.noise > 0 ? 10.0f / c.noise : 0.0f, r[0].test_stat, 1e-4) << c.mode;
    }
    // The noise floor of the spectrum helpers averages the middle pair.
    const float v[4] = {4, 1, 3, 2};
    EXPECT_DOUBLE_EQ(2.5, noise_floor_db(v, 4));
}

TEST(Detector, ThresholdsAndDwell) {
    // Max noise over a window holding the peak: statistic exactly 1.
    cvec x(8, ov_cf32{0, 0});
    x[2] = {0, 4};
    x[5] = {1, 0};
    const struct {
        float thr;
        size_t want;
    } cases[] = {{0.0f, 1}, {1.0f, 0}, {0.999f, 1}, {-1.0f, 1}, {NAN, 0}};
    for (const auto& c : cases) {
        DetPtr d = make(delta(8), 1, 0, 7, DET_NOISE_MAX, c.thr);
        const auto r = push_all(d.get(), x);
        EXPECT_EQ(c.want, r.size()) << c.thr;
        EXPECT_EQ(2, d->last_lag);
        EXPECT_FLOAT_EQ(1.0f, d->last_stat);
    }
    // Threshold 0 reports a dump of nothing (noise 0, statistic 0); 2.0 does not.
    DetPtr zero = make(delta(8), 1, 1, 7, DET_NOISE_MEAN, 0.0f);
    const auto r0 = push_all(zero.get(), cvec(8, ov_cf32{0, 0}));
    ASSERT_EQ(1u, r0.size());
    EXPECT_EQ(0.0f, r0[0].test_stat);
    DetPtr two = make(delta(8), 1, 1, 7, DET_NOISE_MEAN, 2.0f);
    EXPECT_EQ(0u, push_all(two.get(), cvec(8, ov_cf32{0, 0})).size());
    // set_threshold applies from the next dump.
    detector_set_threshold(two.get(), 0.0f);
    EXPECT_EQ(1u, push_all(two.get(), cvec(8, ov_cf32{0, 0})).size());

    // Dwell 4: three frames report nothing, the fourth reports the sum.
    DetPtr dw = make(delta(8), 4, 1, 7, DET_NOISE_MEAN, 0.0f);
    const cvec frame = {{1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0.5f, 0}};
    cvec three;
    for (int i = 0; i < 3; ++i)
        three.insert(three.end(), frame.begin(), frame.end());
    EXPECT_EQ(0u, push_all(dw.get(), three).size());
    EXPECT_EQ(0, dw->valid);
    const auto r = push_all(dw.get(), frame);
    ASSERT_EQ(1u, r.size());
    EXPECT_NEAR(4.0f, r[0].peak_mag, 1e-5);
    // A flat correlation reports the first maximum.
    DetPtr flat = make(delta(8));
    const auto rf = push_all(flat.get(), cvec(8, ov_cf32{0, 0}));
    EXPECT_EQ(0u, rf[0].lag);
}

TEST(Detector, PeakNeverNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        std::vector<float> mags;
        uint64_t want;
    } cases[] = {
        {{nan, 1, 3, 3}, 2}, {{1, nan, 3, 2}, 2}, {{2, 2, 1}, 0}, {{nan, nan}, 2}, {{-1, nan, -0.5f}, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, ov::det_peak_index(c.mags.data(), c.mags.size()));
}

// The selection behind the median picks what a full sort would, ties,
// signs, infinities and NaN included.
TEST(Detector, SelectMatchesSort) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::mt19937 g(7);
    std::vector<std::vector<float>> sets = {{1, 2, 3, 4}, {5, 1, 4, 2, 3}, {nan, 1, nan}, {nan}, {2, 2, 2},
                                            {-1.5f, inf, -inf, 0.0f, 3e-39f, 1e38f, -3e-39f}};
    for (int t = 0; t < 200; ++t) {
        std::vector<float> v(1 + g() % 300);
        for (auto& x : v) {
            const uint32_t r = g();
            x = (r % 17 == 0) ? nan : static_cast<float>(static_cast<int>(r % 41) - 20) * ((r & 64) ? 0.37f : 1e-3f);
        }
        sets.push_back(v);
    }
    for (const auto& v : sets) {
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
        for (uint64_t r : {uint64_t{0}, uint64_t(v.size() / 2), uint64_t(v.size() - 1)}) {
            std::vector<float> work = v;
            const float got = ov::det_select(work.data(), work.size(), r);
            if (std::isnan(sorted[r]))
                EXPECT_TRUE(std::isnan(got));
            else
                EXPECT_EQ(sorted[r], got) << r << " of " << v.size();
        }
    }
}

// One push and any chunking give the same records, to the bit.
TEST(Detector, ChunkingInvariance) {
    for (size_t n : {64u, 100u, 7u}) {
        const cvec ref = random_cf32(n, 3);
        const cvec x = stream(ref, 40, 11 + n);
        DetPtr one = make(ref, 2, 3, n - 2, DET_NOISE_MEDIAN, 1.5f);
        const auto want = push_all(one.get(), x);
        ASSERT_GT(want.size(), 3u);
        std::mt19937 g(5);
        for (int trial = 0; trial < 3; ++trial) {
            DetPtr d = make(ref, 2, 3, n - 2, DET_NOISE_MEDIAN, 1.5f);
            std::vector<det_result_t> got;
            for (size_t s = 0; s < x.size();) {
                const size_t k = std::min<size_t>(x.size() - s, g() % (3 * n));
                const auto r = push_all(d.get(), cvec(x.begin() + s, x.begin() + s + k));
                got.insert(got.end(), r.begin(), r.end());
                s += k;
            }
            ASSERT_EQ(want.size(), got.size());
            for (size_t i = 0; i < want.size(); ++i)
                EXPECT_TRUE(same(want[i], got[i])) << i;
            EXPECT_EQ(0u, buffer_dropped(d->ring));
        }
    }
}

// A push stopped by a full result area reports how much of x it took; the
// rest, pushed next (and a push of nothing for frames already buffered),
// continues exactly: nothing is lost and no lag shifts.
TEST(Detector, FullResultAreaLosesNoInput) {
    const size_t n = 16;
    const cvec ref = delta(n);
    const cvec x = random_cf32(n * 300 + 5, 8); // threshold 0: one record per frame
    DetPtr all = make(ref);
    const auto want = push_all(all.get(), x);
    ASSERT_EQ(300u, want.size());

    DetPtr d = make(ref);
    std::vector<det_result_t> got, area(7);
    size_t s = 0;
    int calls = 0;
    for (;;) {
        uint64_t took = 99;
        const uint64_t k = detector_push_ex(d.get(), x.data() + s, x.size() - s, area.data(), area.size(), &took);
        got.insert(got.end(), area.begin(), area.begin() + k);
        s += took;
        ++calls;
        if (s == x.size() && k < area.size())
            break;
        ASSERT_LT(calls, 1000);
    }
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(same(want[i], got[i])) << i;
    // The stopped push took less than all of x.
    DetPtr e = make(ref);
    uint64_t took = 0;
    EXPECT_EQ(7u, detector_push_ex(e.get(), x.data(), x.size(), area.data(), 7, &took));
    EXPECT_LT(took, x.size());
    EXPECT_EQ(0u, detector_push_ex(e.get(), x.data(), x.size(), area.data(), 0, &took));
    EXPECT_EQ(0u, took);
}

TEST(Detector, ResetAndSetRef) {
    const size_t n = 32;
    const cvec a = random_cf32(n, 1), b = random_cf32(n, 2), x = stream(b, 6, 3);
    DetPtr d = make(a);
    push_all(d.get(), cvec(x.begin(), x.begin() + n + 5));
    const int64_t lag = d->last_lag;
    detector_reset(d.get());
    EXPECT_EQ(0, d->valid);
    EXPECT_EQ(lag, d->last_lag); // last results are kept
    EXPECT_EQ(0u, buffer_avail(d->ring));
    detector_set_ref(d.get(), b.data());
    DetPtr fresh = make(b);
    const auto want = push_all(fresh.get(), x), got = push_all(d.get(), x);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(same(want[i], got[i]));
}

// A blob taken with a partial frame in the ring continues exactly; refused
// blobs change nothing.
TEST(Detector, StateBlob) {
    const size_t n = 24;
    const cvec ref = random_cf32(n, 4), x = stream(ref, 30, 9);
    DetPtr a = make(ref, 3, 2, 20, DET_NOISE_MEDIAN, 1.2f);
    const size_t cut = 5 * n + 7;
    push_all(a.get(), cvec(x.begin(), x.begin() + cut));
    auto blob = state(a.get());
    EXPECT_EQ(0, std::memcmp(blob.data(), "DET1", 4));

    DetPtr b = make(ref, 3, 2, 20, DET_NOISE_MEDIAN, 1.2f);
    ASSERT_EQ(0, detector_set_state(b.get(), blob.data()));
    EXPECT_EQ(a->valid, b->valid);
    EXPECT_EQ(a->last_lag, b->last_lag);
    for (size_t i = 0; i < n; ++i) // no correlation in the blob: zeros until the next dump
        EXPECT_EQ(0.0f, b->last_corr[i].re);
    EXPECT_EQ(blob, state(b.get()));
    const cvec rest(x.begin() + cut, x.end());
    const auto want = push_all(a.get(), rest), got = push_all(b.get(), rest);
    ASSERT_EQ(want.size(), got.size());
    ASSERT_GT(want.size(), 0u);
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(same(want[i], got[i]));

    // Refusals leave everything as it was: the outer tag, a buffered count
    // beyond the ring, a nested blob whose count is at the dwell.
    const auto before = state(b.get());
    const uint64_t l = 24 + 8 * n;
    auto bad = blob;
    bad[3] = '2';
    EXPECT_EQ(-4, detector_set_state(b.get(), bad.data()));
    bad = blob;
    const uint64_t huge = b->ring_cap + 1;
    std::memcpy(bad.data() + 16 + l, &huge, 8);
    EXPECT_EQ(-4, detector_set_state(b.get(), bad.data()));
    bad = blob;
    const uint64_t three = 3;
    std::memcpy(bad.data() + 32, &three, 8);
    EXPECT_EQ(-4, detector_set_state(b.get(), bad.data()));
    bad = blob;
    bad[16] = 'X'; // the nested tag
    EXPECT_EQ(-4, detector_set_state(b.get(), bad.data()));
    EXPECT_EQ(before, state(b.get()));
    DetPtr other = make(random_cf32(n + 1, 4));
    EXPECT_EQ(-4, detector_set_state(other.get(), blob.data()));
}

TEST(Detector2d, RecordsRowsAndColumns) {
    // The 4 x 4 example: only ref[0][0] = 1, a block of ones.
    cvec ref(16, ov_cf32{0, 0});
    ref[0] = {1, 0};
    Det2Ptr d(detector2d_create(ref.data(), 4, 4, 1, 1, 15, DET_NOISE_MEAN, 0.0f, 1));
    ASSERT_TRUE(d);
    std::vector<det_result2d_t> r(64);
    const cvec ones(16, ov_cf32{1, 0});
    ASSERT_EQ(1u, detector2d_push(d.get(), ones.data(), 16, r.data(), 64));
    EXPECT_EQ(0u, r[0].row);
    EXPECT_EQ(0u, r[0].col);
    EXPECT_FLOAT_EQ(1.0f, r[0].peak_mag);
    EXPECT_FLOAT_EQ(1.0f, r[0].noise_est);
    EXPECT_FLOAT_EQ(1.0f, r[0].test_stat);

    // A 2-D reference shifted by (2, 3) peaks there.
    const size_t ny = 6, nx = 5;
    const cvec g = random_cf32(ny * nx, 12);
    cvec x(ny * nx);
    for (size_t y = 0; y < ny; ++y)
        for (size_t c = 0; c < nx; ++c)
            x[((y + 2) % ny) * nx + (c + 3) % nx] = g[y * nx + c];
    Det2Ptr e(detector2d_create(g.data(), ny, nx, 1, 0, UINT64_MAX, DET_NOISE_MEDIAN, 2.0f, 1));
    // In chunks across pushes, the same record.
    ASSERT_EQ(0u, detector2d_push(e.get(), x.data(), 11, r.data(), 64));
    ASSERT_EQ(1u, detector2d_push(e.get(), x.data() + 11, x.size() - 11, r.data(), 64));
    EXPECT_EQ(2u, r[0].row);
    EXPECT_EQ(3u, r[0].col);
    EXPECT_EQ(2u, e->last_row);
    EXPECT_EQ(3u, e->last_col);
}

TEST(Detector2d, RefusedRefAndBlob) {
    const size_t ny = 3, nx = 8, n = ny * nx;
    cvec ref(n, ov_cf32{0, 0});
    const cvec row = random_cf32(nx, 3);
    std::copy(row.begin(), row.end(), ref.begin());
    Det2Ptr d(detector2d_create(ref.data(), ny, nx, 2, 0, UINT64_MAX, DET_NOISE_MEAN, 0.0f, 1));
    ASSERT_TRUE(d);
    const cvec x = random_cf32(3 * n + 5, 4);
    std::vector<det_result2d_t> r(64);
    detector2d_push(d.get(), x.data(), n + 5, r.data(), 64); // a frame in the correlator, 5 in the ring
    const auto before = state(d.get());
    EXPECT_EQ(0, std::memcmp(before.data(), "DET2", 4));
    if (sysconf(_SC_PAGESIZE) == 4096) {
        EXPECT_EQ(24u + 8 * n + 8 * 512 + 56, before.size());
    }

    // A row-mode reference outside row 0 is refused before the reset.
    cvec bad = ref;
    bad[n - 1] = {1, 0};
    EXPECT_EQ(-1, detector2d_set_ref(d.get(), bad.data()));
    EXPECT_EQ(before, state(d.get()));

    Det2Ptr e(detector2d_create(ref.data(), ny, nx, 2, 0, UINT64_MAX, DET_NOISE_MEAN, 0.0f, 1));
    ASSERT_EQ(0, detector2d_set_state(e.get(), before.data()));
    const cvec rest(x.begin() + n + 5, x.end());
    std::vector<det_result2d_t> r1(64), r2(64);
    const uint64_t k1 = detector2d_push(d.get(), rest.data(), rest.size(), r1.data(), 64);
    const uint64_t k2 = detector2d_push(e.get(), rest.data(), rest.size(), r2.data(), 64);
    ASSERT_EQ(k1, k2);
    ASSERT_GT(k1, 0u);
    for (size_t i = 0; i < k1; ++i)
        EXPECT_TRUE(same(r1[i], r2[i]));

    // An accepted reference empties the detector.
    EXPECT_EQ(0, detector2d_set_ref(d.get(), ref.data()));
    EXPECT_EQ(0u, buffer_avail(d->ring));
    EXPECT_EQ(0, d->valid);
}

// Reset versus a fresh detector, both forms: the warm-up leaves a partial frame in the ring and
// the correlator part way through a dwell of three frames; after reset the first report must
// not hold any of it.
TEST(Detector, ResetRunsLikeAFreshObject) {
    const size_t n = 32;
    const cvec ref = random_cf32(n, 11), warm = stream(ref, 4, 12), x = stream(ref, 12, 13);
    auto record = [](std::vector<uint8_t> rec, const auto& results, auto blob) {
        for (const auto& r : results) {
            ovtest::put_bytes(rec, &r.peak_mag);
            ovtest::put_bytes(rec, &r.noise_est);
            ovtest::put_bytes(rec, &r.test_stat);
        }
        rec.insert(rec.end(), blob.begin(), blob.end());
        return rec;
    };
    ovtest::check_reset_like_fresh(
        [&] { return ovtest::own(detector_create(ref.data(), n, 3, 0, UINT64_MAX, DET_NOISE_MEAN, 0.0f, 1),
                                 detector_destroy); },
        [&](detector_t* d) { push_all(d, cvec(warm.begin(), warm.begin() + 4 * n + 5)); },
        detector_reset,
        [&](detector_t* d) {
            const auto got = push_all(d, x);
            std::vector<uint8_t> rec;
            for (const auto& r : got)
                ovtest::put_bytes(rec, &r.lag);
            return record(rec, got, state(d));
        });
    // 4 x 8 frames, a 2-D correlator with the same dwell.
    ovtest::check_reset_like_fresh(
        [&] { return ovtest::own(detector2d_create(ref.data(), 4, 8, 3, 0, UINT64_MAX, DET_NOISE_MEAN, 0.0f, 1),
                                 detector2d_destroy); },
        [&](detector2d_t* d) {
            std::vector<det_result2d_t> r(64);
            detector2d_push(d, warm.data(), 4 * n + 5, r.data(), r.size());
        },
        detector2d_reset,
        [&](detector2d_t* d) {
            std::vector<det_result2d_t> got(64);
            got.resize(detector2d_push(d, x.data(), x.size(), got.data(), got.size()));
            std::vector<uint8_t> rec;
            for (const auto& r : got) {
                ovtest::put_bytes(rec, &r.row);
                ovtest::put_bytes(rec, &r.col);
            }
            return record(rec, got, state(d));
        });
}
