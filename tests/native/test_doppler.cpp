// Doppler channel: the resampling law, the carrier rotation, the clocks,
// block-split invariance, lossless chunking and the state blob.
#include <gtest/gtest.h>

#include "test_util.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "doppler/doppler_channel.h"
#include "ov/ov_status.h"
#include "resamp/resamp_core.h"

namespace {

using ovtest::cvec;

struct ChPtr {
    doppler_channel_t* p;
    ChPtr(double fs, double fc, double ppm, double rate) : p(doppler_channel_create(fs, fc, ppm, rate)) {}
    ~ChPtr() { doppler_channel_destroy(p); }
    operator doppler_channel_t*() const { return p; }
};

// Runs x through the channel in blocks of the given sizes (cycled), each
// call given the room it can need.
cvec run_blocks(doppler_channel_t* ch, const cvec& x, const std::vector<size_t>& blocks) {
    cvec y;
    size_t done = 0, b = 0;
    while (done < x.size()) {
        const size_t len = std::min(blocks[b++ % blocks.size()], x.size() - done);
        const uint64_t room = doppler_channel_execute_room(ch, len);
        cvec out(room);
        const uint64_t m = doppler_channel_execute(ch, x.data() + done, len, out.data(), room);
        y.insert(y.end(), out.begin(), out.begin() + m);
        done += len;
    }
    return y;
}

std::vector<uint8_t> blob_of(const doppler_channel_t* ch) {
    return ovtest::state_of(ch, doppler_channel_state_bytes, doppler_channel_get_state);
}

} // namespace

TEST(Doppler, PartExampleAndReset) {
    ChPtr ch(1e6, 2.5e9, 20, 0);
    ASSERT_NE(ch.p, nullptr);
    EXPECT_NEAR(doppler_channel_get_offset_hz(ch), 50000.0, 0.05);
    const cvec x(1000, ov_cf32{1, 0});
    cvec y(doppler_channel_execute_max_out(ch));
    EXPECT_EQ(doppler_channel_execute(ch, x.data(), x.size(), y.data(), y.size()), 1000u);
    EXPECT_DOUBLE_EQ(doppler_channel_get_elapsed_s(ch), 0.001);
    EXPECT_NEAR(doppler_channel_get_offset_hz(ch), 50000.0, 0.05);
    EXPECT_EQ(doppler_channel_get_n_in(ch), 1000u);

    ChPtr ramp(1e6, 1e9, 3, 400);
    const double at_create = doppler_channel_get_offset_hz(ramp);
    EXPECT_DOUBLE_EQ(at_create, 3000.0);
    cvec z(doppler_channel_execute_max_out(ramp));
    doppler_channel_execute(ramp, x.data(), x.size(), z.data(), z.size());
    EXPECT_NEAR(doppler_channel_get_offset_hz(ramp), 3000.0 + 0.001 * 400 * 1e3, 1e-6);
    doppler_channel_reset(ramp);
    EXPECT_EQ(doppler_channel_get_elapsed_s(ramp), 0.0);
    EXPECT_EQ(doppler_channel_get_offset_hz(ramp), at_create);
    EXPECT_EQ(doppler_channel_get_n_in(ramp), 0u);
    // After reset the stream starts over.
    cvec w(z.size());
    doppler_channel_reset(ramp);
    ChPtr fresh(1e6, 1e9, 3, 400);
    cvec v(z.size());
    const uint64_t a = doppler_channel_execute(ramp, x.data(), x.size(), w.data(), w.size());
    const uint64_t b = doppler_channel_execute(fresh, x.data(), x.size(), v.data(), v.size());
    ASSERT_EQ(a, b);
    EXPECT_EQ(std::memcmp(w.data(), v.data(), a * sizeof(ov_cf32)), 0);
}

TEST(Doppler, CreateRefusesBadParameters) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double fs, fc, ppm, rate;
    };
    for (Case k : {Case{0, 0, 0, 0}, Case{-1, 0, 0, 0}, Case{nan, 0, 0, 0}, Case{inf, 0, 0, 0},
                   Case{1e6, 0, -1e6, 0}, Case{1e6, 0, -2e6, 0}, Case{1e6, nan, 0, 0}, Case{1e6, inf, 0, 0},
                   Case{1e6, 0, nan, 0}, Case{1e6, 0, inf, 0}, Case{1e6, 0, 0, nan}, Case{1e6, 0, 0, -inf}}) {
        doppler_channel_t* ch = doppler_channel_create(k.fs, k.fc, k.ppm, k.rate);
        EXPECT_EQ(ch, nullptr) << k.fs << " " << k.fc << " " << k.ppm << " " << k.rate;
        doppler_channel_destroy(ch);
    }
    ChPtr ok(1e6, 0, -999999, -5);
    EXPECT_NE(ok.p, nullptr);
    EXPECT_EQ(doppler_channel_get_fs(ok), 1e6);
    EXPECT_EQ(doppler_channel_get_doppler_ppm(ok), -999999.0);
    EXPECT_EQ(doppler_channel_get_doppler_rate_ppm_s(ok), -5.0);
    EXPECT_EQ(doppler_channel_get_carrier_hz(ok), 0.0);
}

TEST(Doppler, WithoutDopplerItIsTheResamplerAtRateOne) {
    const cvec x = ovtest::random_cf32(5000, 2);
    resamp_t* r = resamp_create(1.0);
    const std::vector<double> zeros(x.size(), 0.0);
    cvec ref(x.size() + 4);
    const uint64_t mr = resamp_execute_ctrl(r, x.data(), zeros.data(), x.size(), ref.data(), ref.size());
    resamp_destroy(r);
    for (double fc : {0.0, 2.5e9}) {
        ChPtr ch(1e6, fc, 0, 0);
        cvec y(doppler_channel_execute_room(ch, x.size()));
        const uint64_t m = doppler_channel_execute(ch, x.data(), x.size(), y.data(), y.size());
        ASSERT_EQ(m, mr);
        EXPECT_EQ(std::memcmp(y.data(), ref.data(), m * sizeof(ov_cf32)), 0) << fc;
    }
    // carrier 0 with Doppler: the warp without any rotation, i.e. a real
    // filter of a real input stays real.
    ChPtr ch(1e6, 0, 500, 100);
    cvec re(3000, ov_cf32{1, 0});
    const cvec y = run_blocks(ch, re, {3000});
    for (const auto& s : y)
        ASSERT_EQ(s.im, 0.0f);
}

TEST(Doppler, EmptyInputOrNoRoomChangesNothing) {
    ChPtr ch(1e6, 1e9, 10, 1);
    const cvec x(10, ov_cf32{1, 0});
    cvec y(100);
    const auto before = blob_of(ch);
    EXPECT_EQ(doppler_channel_execute(ch, x.data(), 0, y.data(), 100), 0u);
    EXPECT_EQ(doppler_channel_execute(ch, x.data(), 10, y.data(), 0), 0u);
    EXPECT_EQ(blob_of(ch), before);
}

// Under a rate ramp the rotation follows 2*pi*carrier*integral(d) on the
// output clock.
TEST(Doppler, CarrierPhaseFollowsTheIntegralOfTheDopplerRatio) {
    const double fs = 1e6, fc = 2.0e9, ppm = -7, rate = 3000;
    ChPtr ch(fs, fc, ppm, rate);
    const cvec x(200000, ov_cf32{1, 0});
    const cvec y = run_blocks(ch, x, {65536});
    ASSERT_GT(y.size(), 199000u);
    double worst = 0;
    for (size_t j = 50; j < y.size(); ++j) {
        const double t = j / fs;
        const double phi = fc * (ppm * t + 0.5 * rate * t * t) * 1e-6;
        const double want = 2 * M_PI * (phi - std::floor(phi));
        double err = std::arg(std::complex<double>(y[j].re, y[j].im)) - want;
        err = std::remainder(err, 2 * M_PI);
        worst = std::max(worst, std::fabs(err));
    }
    EXPECT_LT(worst, 1e-4);
}

TEST(Doppler, AnySplitEqualsOneCallAndABlobContinuesExactly) {
    const cvec x = ovtest::random_cf32(150000, 4);
    ChPtr one(1e6, 2.2e9, -30, -2500);
    const cvec whole = run_blocks(one, x, {x.size()});
    for (const std::vector<size_t>& blocks :
         {std::vector<size_t>{1, 7, 65536, 3, 70000}, std::vector<size_t>{65535, 2}, std::vector<size_t>{999}}) {
        ChPtr ch(1e6, 2.2e9, -30, -2500);
        EXPECT_TRUE(ovtest::same_bits(run_blocks(ch, x, blocks), whole)) << blocks[0];
    }

    ChPtr a(1e6, 2.2e9, -30, -2500);
    const cvec head(x.begin(), x.begin() + 77777), tail(x.begin() + 77777, x.end());
    cvec y = run_blocks(a, head, {20000});
    const auto blob = blob_of(a);
    ASSERT_EQ(blob.size(), 880u);
    ChPtr b(1e6, 2.2e9, -30, -2500);
    ASSERT_EQ(doppler_channel_set_state(b, blob.data()), OV_OK);
    EXPECT_EQ(blob_of(b), blob);
    const cvec rest = run_blocks(b, tail, {30000});
    y.insert(y.end(), rest.begin(), rest.end());
    EXPECT_TRUE(ovtest::same_bits(y, whole));
}

// One call with the room of every chunk loses nothing, even where the rate
// exceeds 1 for longer than one chunk.
TEST(Doppler, LongCallsLoseNoInput) {
    const size_t n = 300000;
    const cvec x = ovtest::random_cf32(n, 6);
    ChPtr one(1e6, 0, -1000, 0);
    const uint64_t room = doppler_channel_execute_room(one, n);
    EXPECT_GE(room, 300300u);
    cvec y(room);
    const uint64_t m = doppler_channel_execute(one, x.data(), n, y.data(), room);
    EXPECT_NEAR(double(m), 300300.0, 2.0);
    EXPECT_EQ(doppler_channel_get_n_in(one), n);
    y.resize(m);
    ChPtr blk(1e6, 0, -1000, 0);
    EXPECT_TRUE(ovtest::same_bits(run_blocks(blk, x, {65536}), y));

    // Too little room: only the inputs the resampler took are counted, and
    // feeding the rest continues the stream as one call would.
    ChPtr part(1e6, 1e9, -1000, 0);
    ChPtr full(1e6, 1e9, -1000, 0);
    const cvec ref = run_blocks(full, x, {n});
    cvec got(1000);
    uint64_t w = doppler_channel_execute(part, x.data(), n, got.data(), 1000);
    EXPECT_EQ(w, 1000u);
    const uint64_t taken = doppler_channel_get_n_in(part);
    EXPECT_LT(taken, 1002u);
    EXPECT_GT(taken, 990u);
    const cvec rest(x.begin() + taken, x.end());
    const cvec more = run_blocks(part, rest, {n});
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(doppler_channel_get_n_in(part), n);
    ASSERT_EQ(got.size(), ref.size());
    // The resampler computes the output that met the cap's edge from a window
    // one input later than an uncut run would; every other sample agrees.
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i)
        differ += std::memcmp(&got[i], &ref[i], sizeof(ov_cf32)) != 0;
    EXPECT_LE(differ, 1u);
}

TEST(Doppler, RoomBounds) {
    ChPtr ch(1e6, 0, -1000, 0);
    EXPECT_EQ(doppler_channel_execute_max_out(ch), uint64_t(std::floor(65536 / (1 - 1e-3))) + 2);
    EXPECT_EQ(doppler_channel_execute_room(ch, 0), 0u);
    EXPECT_EQ(doppler_channel_execute_room(ch, 10), doppler_channel_execute_max_out(ch));
    EXPECT_EQ(doppler_channel_execute_room(ch, 65537), 2 * doppler_channel_execute_max_out(ch));
    ChPtr fast(1e6, 0, 1e5, 0); // d = 0.1: fewer outputs than inputs, room at least n
    EXPECT_EQ(doppler_channel_execute_room(fast, 1000), doppler_channel_execute_max_out(fast));
    EXPECT_EQ(doppler_channel_execute_room(fast, 200000), 4 * doppler_channel_execute_max_out(fast));
    EXPECT_LT(doppler_channel_execute_max_out(fast), 65536u);
    // A deep negative ramp: the slowest rate is capped at 1e-6. A call stops
    // where 1 + d falls below that floor (here after input 0, which runs at
    // 1e6 outputs), so its room counts no chunk beyond.
    ChPtr slow(1.0, 0, -999999, -1e6);
    EXPECT_EQ(doppler_channel_execute_max_out(slow), uint64_t(65536e6) + 2);
    const uint64_t slow_room = doppler_channel_execute_room(slow, 3 * 65536);
    EXPECT_LT(slow_room, 1001000u);
    cvec out(slow_room);
    uint64_t written = 0;
    EXPECT_EQ(doppler_channel_execute_ex(slow, cvec(3 * 65536).data(), 3 * 65536, out.data(), out.size(), &written),
              OV_ERR_INVALID);
    EXPECT_EQ(doppler_channel_get_n_in(slow), 1u);
    EXPECT_NEAR(double(written), 1e6, 2.0);
    // An input clock at the end of its range: the room saturates, never wraps.
    auto b = blob_of(ch);
    const uint64_t late = UINT64_MAX - 10;
    std::memcpy(b.data() + 16, &late, 8);
    ASSERT_EQ(doppler_channel_set_state(ch, b.data()), OV_OK);
    EXPECT_EQ(doppler_channel_execute_room(ch, 65537), UINT64_MAX);
}

// Where a falling ramp takes 1 + d(t) to the floor (to 0 and below, at an
// input or between two), a call stops at that input: the inputs before it are
// all taken, with the room the channel asks for, and none from it on, in this
// call or any later one. The outputs before the stop are those of a run in
// other blocks.
TEST(Doppler, ARampToZeroStopsAtThatInput) {
    struct Case {
        double fs, ppm, rate;
        uint64_t stop; // the first input whose 1 + d is below 1e-6
    } cases[] = {
        {1000, 0, -2e5, 5000},        // exactly 0 at input 5000
        {1000, 0, -3e5, 3334},        // 0 between inputs 3333 and 3334
        {1000, -999000, -1e6, 1},     // from 1e-3 to 0 in one input
        {1000, 0, -1e5, 10000},       // 1e-4 on the last input: 1e4 outputs from it
        {20000, 3, -1e5, 200001},     // 3e-6 on the last input: 3.3e5 outputs from it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop);
        auto g = [&](uint64_t k) { return (static_cast<double>(k) / c.fs * c.rate + c.ppm) * 1e-6 + 1; };
        ASSERT_GE(g(c.stop - 1), 1e-6);
        ASSERT_LT(g(c.stop), 1e-6);
        const cvec x = ovtest::random_cf32(c.stop + 5000, 21);
        cvec first; // the outputs of the first block size
        for (size_t block : {size_t{777}, size_t{65536 + 100}}) {
            ChPtr ch(c.fs, 2e9, c.ppm, c.rate);
            cvec y;
            size_t done = 0;
            int rc = OV_OK;
            while (rc == OV_OK && done < x.size()) {
                const size_t len = std::min(block, x.size() - done);
                const uint64_t room = doppler_channel_execute_room(ch, len);
                ASSERT_LT(room, uint64_t{1} << 28);
                cvec out(room);
                uint64_t m = 0;
                rc = doppler_channel_execute_ex(ch, x.data() + done, len, out.data(), room, &m);
                y.insert(y.end(), out.begin(), out.begin() + m);
                if (rc == OV_OK) {
                    ASSERT_EQ(doppler_channel_get_n_in(ch), done + len); // every input taken
                }
                done += len;
            }
            EXPECT_EQ(rc, OV_ERR_INVALID);
            EXPECT_EQ(doppler_channel_get_n_in(ch), c.stop);
            EXPECT_EQ(doppler_channel_get_dilation(ch), g(c.stop));
            EXPECT_EQ(doppler_channel_get_elapsed_s(ch), static_cast<double>(y.size()) / c.fs);
            // Stopped for good: nothing is taken or written.
            cvec out(16);
            uint64_t m = 99;
            EXPECT_EQ(doppler_channel_execute_ex(ch, x.data(), 10, out.data(), out.size(), &m), OV_ERR_INVALID);
            EXPECT_EQ(m, 0u);
            EXPECT_EQ(doppler_channel_execute(ch, x.data(), 10, out.data(), out.size()), 0u);
            EXPECT_EQ(doppler_channel_get_n_in(ch), c.stop);
            if (first.empty()) {
                first = y;
            } else {
                EXPECT_TRUE(ovtest::same_bits(y, first));
            }
        }
    }
}

TEST(Doppler, RefusedBlobsChangeNothing) {
    ChPtr ch(1e6, 1e9, 5, 1);
    const cvec x = ovtest::random_cf32(3000, 8);
    run_blocks(ch, x, {3000});
    const auto good = blob_of(ch);
    ChPtr other(1e6, 1e9, 5, 1);
    run_blocks(other, x, {1234});
    const auto keep = blob_of(other);
    struct Corrupt {
        size_t off;
        uint8_t val;
    };
    // Outer header, then the nested resampler's header, size and ring position.
    for (Corrupt k : {Corrupt{0, 'X'}, Corrupt{4, 9}, Corrupt{6, 0}, Corrupt{8, 0}, Corrupt{32, 'X'},
                      Corrupt{36, 7}, Corrupt{40, 1}, Corrupt{52, 0xFF}, Corrupt{59, 0x01}}) {
        auto bad = good;
        bad[k.off] = k.val;
        EXPECT_EQ(doppler_channel_set_state(other, bad.data()), OV_ERR_INVALID) << k.off;
        EXPECT_EQ(blob_of(other), keep) << k.off;
    }
    EXPECT_EQ(doppler_channel_set_state(other, good.data()), OV_OK);
    EXPECT_EQ(blob_of(other), good);
}
