// CIC decimator: bit-exact agreement with the integer model (boxcar
// convolution of the input codes), the start-up transient, clipping, split
// invariance, the "CIC_" blob and its phase check; the compensator design
// against the values of its defining system, solved independently here.
#include <gtest/gtest.h>

#include "test_util.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "cic/cic_core.h"
#include "ov/ov_status.h"

namespace {

using ovtest::cvec;
using ovtest::same_bits;

// Checks the decimator against a pure integer reference, bit for bit, and checks the compensator
// taps against a long-double solve of the same equations, within a tolerance. CicPtr owns each
// decimator through cic_destroy. decimate_all runs a whole buffer through cic_decimate with room
// for one output per input. uniform gives seeded random inputs, so every run repeats exactly.
// integer_model builds its reference on model_code, so both must keep matching the decimator's
// input quantiser. Several tests read cic_t fields and fixed offsets inside the 149-byte state
// blob, so they depend on that layout.
struct CicDel {
    void operator()(cic_t* c) const { cic_destroy(c); }
};
using CicPtr = std::unique_ptr<cic_t, CicDel>;

// The input code, from its definition.
int64_t model_code(float x) {
    // NaN maps to the midpoint code 32768, which decodes back to exactly 0.0 and counts as no
    // clip.
    if (std::isnan(x))
        return 32768;
    // Anything above the top value saturates at code 65535. For example, 2.0 gives 65535, which
    // decodes to 32767/16384.
    if (x > 32767.0 / 16384.0)
        return 65535;
    // Values below -2.0 give code 0. -2.0 itself reaches the same code through the last line,
    // since trunc(-32768) + 32768 = 0.
    if (x < -2.0)
        return 0;
    // Truncation runs toward zero in double. For 1e-5, 0.16384 becomes 0 and gives code 32768. For
    // -1e-4, -1.6384 becomes -1 and gives code 32767, which decodes to -1/16384.
    return static_cast<int64_t>(std::trunc(static_cast<double>(x) * 16384.0)) + 32768;
}

// Output k of a zero-state CIC: the codes convolved with the four-fold
// length-R boxcar at index (k + 1) R - 1, floor-divided by R^4, low 16 bits.
std::vector<float> integer_model(const std::vector<float>& x, int64_t R) {
    // k4 starts as a unit impulse. Four convolutions with a length-R run of ones give a response
    // of 4(R-1)+1 taps that sums to R^4. For R = 2 the taps are 1, 4, 6, 4, 1, which sum to 16.
    std::vector<int64_t> k4(1, 1);
    for (int s = 0; s < 4; ++s) {
        std::vector<int64_t> next(k4.size() + R - 1, 0);
        for (size_t i = 0; i < k4.size(); ++i)
            for (int64_t j = 0; j < R; ++j)
                next[i + j] += k4[i];
        k4 = next;
    }
    const int64_t R4 = R * R * R * R;
    std::vector<float> y;
    // Outputs fall at input indices R-1, 2R-1 and so on, so n inputs give floor(n/R) outputs. For
    // example, 80 inputs at R = 8 give 10 outputs.
    for (int64_t m = R - 1; m < static_cast<int64_t>(x.size()); m += R) {
        int64_t s = 0;
        // The j <= m bound drops taps that reach before the first input, so earlier inputs count
        // as code 0 (-2.0) rather than the midpoint. This produces the start-up transient.
        for (int64_t j = 0; j < static_cast<int64_t>(k4.size()) && j <= m; ++j)
            s += k4[j] * model_code(x[m - j]);
        // Once all taps see one constant code c, s = c * R^4, so u comes back as c exactly.
        const int64_t u = (s / R4) & 0xFFFF; // s >= 0: division is the floor
        y.push_back(static_cast<float>((u - 32768) / 16384.0));
    }
    return y;
}

// The output capacity equals the input count, which always covers floor(n/R). The resize then
// trims to the count actually returned.
cvec decimate_all(cic_t* c, const cvec& x) {
    cvec y(x.size());
    y.resize(cic_decimate(c, x.data(), x.size(), y.data(), y.size()));
    return y;
}

std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& s : v)
        s = d(g);
    return v;
}

} // namespace

TEST(Cic, CreateAndDecimations) {
    // The last value would read as the valid 8 if cut to 32 bits, so rejecting it shows the full
    // 64-bit value is checked.
    for (int64_t bad : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{6}, int64_t{4096}, int64_t{-8},
                        (int64_t{1} << 32) + 8})
        EXPECT_EQ(nullptr, cic_create(bad)) << bad;
    CicPtr two(cic_create(2)), top(cic_create(2048));
    ASSERT_TRUE(two && top);
    // The shift is 4 * log2(R), the power of two equal to R^4: 4 for R = 2, 44 for R = 2048, and
    // 16 for R = 16 in Reconfigure.
    EXPECT_EQ(4u, two->shift);
    EXPECT_EQ(44u, top->shift);
    EXPECT_EQ(1.0, cic_dc_gain(two.get()));
    EXPECT_EQ(1.0, cic_dc_gain(top.get()));
    // 149 bytes is the blob size used for every state buffer below.
    EXPECT_EQ(149u, cic_state_bytes(two.get()));
    EXPECT_EQ(0u, cic_decimate_max_out());
    cic_destroy(nullptr);
}

TEST(Cic, EqualsTheIntegerModel) {
    // In-range values with a few clipping and edge ones mixed in, I and Q
    // differently, from reset (the transient included).
    for (int64_t R : {2, 8, 64, 2048}) {
        SCOPED_TRACE(R);
        // The three extra samples leave a partial decimation pending. For R = 2, 83 inputs give 41
        // outputs.
        const size_t n = static_cast<size_t>(R) * (R == 2048 ? 6 : 40) + 3;
        std::vector<float> xi = uniform(n, -2.2f, 2.2f, 1), xq = uniform(n, -1.0f, 1.0f, 2);
        // The `% n` keeps these fixed indices inside the buffer. They plant the exact bottom
        // value, the exact top value and a NaN.
        xi[5 % n] = -2.0f;
        xq[7 % n] = 32767.0f / 16384.0f;
        xq[11 % n] = std::numeric_limits<float>::quiet_NaN();
        cvec x(n);
        for (size_t i = 0; i < n; ++i)
            x[i] = {xi[i], xq[i]};
        CicPtr c(cic_create(R));
        const cvec y = decimate_all(c.get(), x);
        const std::vector<float> mi = integer_model(xi, R), mq = integer_model(xq, R);
        ASSERT_EQ(mi.size(), y.size());
        for (size_t k = 0; k < y.size(); ++k) {
            ASSERT_EQ(mi[k], y[k].re) << k;
            ASSERT_EQ(mq[k], y[k].im) << k;
        }
    }
}

TEST(Cic, StartUpTransientAndSettling) {
    CicPtr c(cic_create(8));
    const cvec zero(80, ov_cf32{0.0f, 0.0f});
    const cvec y = decimate_all(c.get(), zero);
    ASSERT_EQ(10u, y.size());
    // The response spans 4 * 7 + 1 = 29 inputs, which first fit fully at output 3 (input index
    // 31). Outputs 0 to 2 still include the zero-state code 0, so they climb from near -2.
    EXPECT_EQ(-1.8388671875f, y[0].re);
    EXPECT_EQ(-0.751953125f, y[1].re);
    EXPECT_EQ(-0.0341796875f, y[2].im);
    for (size_t k = 3; k < y.size(); ++k)
        EXPECT_TRUE(y[k].re == 0.0f && y[k].im == 0.0f) << k;

    cic_reset(c.get());
    const cvec half = decimate_all(c.get(), cvec(80, ov_cf32{0.5f, -0.5f}));
    // With the same zero state, a 0.5 input starts from a different transient value but settles to
    // 0.5 exactly.
    EXPECT_EQ(-1.798583984375f, half[0].re);
    for (size_t k = 3; k < half.size(); ++k) {
        EXPECT_EQ(0.5f, half[k].re);
        EXPECT_EQ(-0.5f, half[k].im);
    }
}

TEST(Cic, InputCodesAndClipping) {
    // A constant input through CIC(2) settles to its own code.
    struct Case {
        float x;
        float settles;
        bool clips;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // -2.0 and the top value are exact codes and do not clip. Values past either end, including
    // infinity, clip. NaN and tiny values quantise without clipping.
    const Case cases[] = {
        {2.0f, 32767.0f / 16384.0f, true},
        {-2.0f, -2.0f, false},
        {32767.0f / 16384.0f, 32767.0f / 16384.0f, false},
        {-2.5f, -2.0f, true},
        {std::numeric_limits<float>::infinity(), 32767.0f / 16384.0f, true},
        {nan, 0.0f, false},
        {1.0e-5f, 0.0f, false},         // truncated toward zero
        {-1.0e-4f, -1.0f / 16384.0f, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.x);
        CicPtr c(cic_create(2));
        // 40 samples at R = 2 give 20 outputs, far past the 5-tap transient.
        const cvec y = decimate_all(c.get(), cvec(40, ov_cf32{k.x, 0.0f}));
        EXPECT_EQ(k.settles, y.back().re);
        EXPECT_EQ(k.clips ? 1 : 0, c->clipped);
        // The flag is sticky: in-range input afterwards keeps it.
        decimate_all(c.get(), cvec(4, ov_cf32{0.0f, 0.0f}));
        EXPECT_EQ(k.clips ? 1 : 0, c->clipped);
    }
}

TEST(Cic, AnySplitGivesTheSameBits) {
    // 2001 samples at R = 16 give 125 outputs, with one sample left pending.
    const cvec x = ovtest::random_cf32(2001, 9);
    CicPtr c(cic_create(16));
    const cvec whole = decimate_all(c.get(), x);
    ASSERT_EQ(125u, whole.size());

    cic_reset(c.get());
    cvec pushed;
    for (const ov_cf32& s : x) {
        ov_cf32 y;
        // The push call returns nonzero only on the input that completes a decimation.
        if (cic_decimate_push(c.get(), s, &y))
            pushed.push_back(y);
    }
    EXPECT_TRUE(same_bits(whole, pushed));

    // These piece sizes cut the stream at many different decimation phases, some below R and some
    // above it.
    for (size_t piece : {1u, 7u, 16u, 33u, 500u}) {
        cic_reset(c.get());
        cvec y;
        for (size_t i = 0; i < x.size(); i += piece) {
            const cvec p = decimate_all(c.get(), cvec(x.begin() + i, x.begin() + std::min(x.size(), i + piece)));
            y.insert(y.end(), p.begin(), p.end());
        }
        EXPECT_TRUE(same_bits(whole, y)) << piece;
    }

    // A capacity below the outputs drops the rest of them but takes every
    // input: the stream goes on as if they had been written.
    cic_reset(c.get());
    cvec y(125);
    // 1000 inputs complete 62 decimations, but only 3 can be written. The phase after them is 1000
    // mod 16 = 8.
    EXPECT_EQ(3u, cic_decimate(c.get(), x.data(), 1000, y.data(), 3));
    // One more input moves the phase to 9 without completing an output, so nothing is written
    // through the null pointer.
    EXPECT_EQ(0u, cic_decimate(c.get(), x.data() + 1000, 1, nullptr, 4));
    // After 1001 inputs, 62 outputs have passed, so the last 1000 give the remaining 63. These
    // should equal whole[62..125).
    const uint64_t rest = cic_decimate(c.get(), x.data() + 1001, 1000, y.data() + 3, 122);
    ASSERT_EQ(63u, rest);
    EXPECT_TRUE(same_bits(cvec(whole.begin(), whole.begin() + 3), cvec(y.begin(), y.begin() + 3)));
    EXPECT_TRUE(same_bits(cvec(whole.begin() + 62, whole.end()), cvec(y.begin() + 3, y.begin() + 66)));
}

TEST(Cic, Reconfigure) {
    CicPtr c(cic_create(8));
    // 3.0 is past the range, so the clip flag is set. 13 inputs at R = 8 leave the phase at 5, so
    // the state is not blank.
    decimate_all(c.get(), cvec(13, ov_cf32{3.0f, 0.1f}));
    std::vector<uint8_t> before(149), after(149);
    cic_get_state(c.get(), before.data());
    // Both 6 and 4096 are rejected and must leave the state untouched, byte for byte.
    cic_reconfigure(c.get(), 6);
    cic_reconfigure(c.get(), 4096);
    cic_get_state(c.get(), after.data());
    EXPECT_EQ(before, after);
    EXPECT_EQ(8u, c->R);
    // A valid decimation clears the phase, the clip flag and the integrators, and sets the shift
    // to match.
    cic_reconfigure(c.get(), 16);
    EXPECT_EQ(16u, c->R);
    EXPECT_EQ(16u, c->shift);
    EXPECT_EQ(0u, c->phase);
    EXPECT_EQ(0, c->clipped);
    EXPECT_EQ(0, c->integ_i[3]);
}

TEST(Cic, BlobRoundTripAndPhaseCheck) {
    const cvec x = ovtest::random_cf32(301, 4);
    CicPtr a(cic_create(8)), b(cic_create(8));
    // The blob layout read here is the tag at bytes 0-3, a 16-bit version at bytes 4-5 and a
    // 32-bit phase at bytes 144-147.
    decimate_all(a.get(), cvec(x.begin(), x.begin() + 141)); // phase 5
    std::vector<uint8_t> blob(149);
    cic_get_state(a.get(), blob.data());
    EXPECT_EQ(0, std::memcmp(blob.data(), "CIC_", 4));
    uint16_t ver;
    std::memcpy(&ver, blob.data() + 4, 2);
    EXPECT_EQ(2, ver);
    uint32_t phase;
    std::memcpy(&phase, blob.data() + 144, 4);
    EXPECT_EQ(5u, phase);
    ASSERT_EQ(OV_OK, cic_set_state(b.get(), blob.data()));
    const cvec rest(x.begin() + 141, x.end());
    EXPECT_TRUE(same_bits(decimate_all(a.get(), rest), decimate_all(b.get(), rest)));

    // A CIC(16) blob restores into a CIC(8) while its phase is below 8, and
    // is refused once the phase has passed 8.
    CicPtr big(cic_create(16));
    // 5 inputs leave this CIC(16) at phase 5. That is below 8, so CIC(8) accepts the blob.
    decimate_all(big.get(), cvec(x.begin(), x.begin() + 5));
    cic_get_state(big.get(), blob.data());
    EXPECT_EQ(OV_OK, cic_set_state(b.get(), blob.data()));
    decimate_all(big.get(), cvec(x.begin(), x.begin() + 7)); // phase 12
    cic_get_state(big.get(), blob.data());
    std::vector<uint8_t> before(149), after(149);
    cic_get_state(b.get(), before.data());
    EXPECT_EQ(OV_ERR_INVALID, cic_set_state(b.get(), blob.data()));
    // A phase equal to R is refused as well, so the accepted range is 0 to R-1.
    phase = 8;
    std::memcpy(blob.data() + 144, &phase, 4);
    EXPECT_EQ(OV_ERR_INVALID, cic_set_state(b.get(), blob.data()));
    phase = 7;
    std::memcpy(blob.data() + 144, &phase, 4);
    blob[0] = 'X';
    EXPECT_EQ(OV_ERR_INVALID, cic_set_state(b.get(), blob.data()));
    blob[0] = 'C';
    blob[4] = 1; // version 1
    EXPECT_EQ(OV_ERR_INVALID, cic_set_state(b.get(), blob.data()));
    blob[4] = 2;
    // A changed byte 8 makes the restore fail too.
    blob[8] = 148;
    EXPECT_EQ(OV_ERR_INVALID, cic_set_state(b.get(), blob.data()));
    EXPECT_EQ(OV_ERR_INVALID, cic_set_state(b.get(), nullptr));
    cic_get_state(b.get(), after.data());
    // Each failed restore left b exactly as it was after its last successful restore.
    EXPECT_EQ(before, after);
}

namespace {

// The defining system of the compensator, solved by Gauss-Jordan in long
// double: taps for an N-stage CIC of decimation R.
std::vector<double> design_reference(int N, double R, int count) {
    // B[0] is never read. g[t] = N * B[t] * (1 - R^(-2t)) / (2t) for t from 1 to 9.
    const long double B[10] = {0, 1.0L / 6, 1.0L / 30, 1.0L / 42, 1.0L / 30, 5.0L / 66, 691.0L / 2730,
                               7.0L / 6, 3617.0L / 510, 43867.0L / 798};
    long double g[10] = {}, rhs[10] = {};
    for (int t = 1; t <= 9; ++t)
        g[t] = N * B[t] * (1 - std::pow(static_cast<long double>(R), -2.0L * t)) / (2 * t);
    // rhs[j] is the sum, for i from 1 to j, of (2i - 1) * g[j+1-i]^i.
    for (int j = 1; j <= 9; ++j)
        for (int i = 1; i <= j; ++i)
            rhs[j] += (2 * i - 1) * std::pow(g[j + 1 - i], static_cast<long double>(i));
    // Taps are symmetric. An odd count has a centre tap and n pairs at positions 1 to n. An even
    // count has n pairs at positions k - 0.5.
    const bool odd = count % 2;
    const int n = odd ? (count - 1) / 2 : count / 2;
    std::vector<std::vector<long double>> M(n, std::vector<long double>(n + 1));
    for (int r = 0; r < n; ++r) {
        const int j = odd ? r + 1 : r;
        for (int k = 1; k <= n; ++k) {
            const long double pos = odd ? k : k - 0.5L;
            // The entry is 2 * (-1)^j * pos^(2j), covering both taps of a pair.
            M[r][k - 1] = 2 * ((j % 2) ? -1 : 1) * std::pow(pos, 2.0L * j);
        }
        // For even counts, row j = 0 asks 2 * sum(c_k) = 1. For odd counts, the centre tap takes
        // up the remainder afterwards.
        M[r][n] = odd ? rhs[j] : (j == 0 ? 1 : rhs[j]);
    }
    // Gauss-Jordan with partial pivoting. Because the comparison is a strict >, ties keep the
    // earlier row.
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(M[r][c]) > std::fabs(M[p][c]))
                p = r;
        std::swap(M[c], M[p]);
        for (int r = 0; r < n; ++r)
            if (r != c) {
                const long double f = M[r][c] / M[c][c];
                for (int k = c; k <= n; ++k)
                    M[r][k] -= f * M[c][k];
            }
    }
    // After elimination only the diagonal is left in each row, so each coefficient is its right
    // side divided by its pivot.
    std::vector<long double> ck(n + 1);
    long double sum = 0;
    for (int k = 1; k <= n; ++k) {
        ck[k] = M[k - 1][n] / M[k - 1][k - 1];
        sum += ck[k];
    }
    std::vector<double> taps;
    // Taps are laid out outermost first. For count 7, n = 3 gives c3 c2 c1 centre c1 c2 c3.
    for (int k = n; k >= 1; --k)
        taps.push_back(static_cast<double>(ck[k]));
    // The centre tap is 1 - 2 * sum, so the taps sum to 1.
    if (odd)
        taps.push_back(static_cast<double>(1 - 2 * sum));
    for (int k = 1; k <= n; ++k)
        taps.push_back(static_cast<double>(ck[k]));
    return taps;
}

} // namespace

TEST(CicComp, SevenTapsAtEight) {
    double t[7];
    ciccompmf(t, 4, 8, 7);
    const double want[4] = {-0.004569389484822748, 0.05593501366674901, -0.3466780493035913, 1.59062485024333};
    double sum = 0.0;
    for (int k = 0; k < 7; ++k) {
        // want holds taps 0 to 3, and taps 4 to 6 mirror them through 6 - k.
        EXPECT_NEAR(want[k < 4 ? k : 6 - k], t[k], 1e-12) << k;
        sum += t[k];
    }
    EXPECT_NEAR(1.0, sum, 1e-15);
    EXPECT_NEAR(-0.004569389, t[0], 5e-10);
    EXPECT_NEAR(1.590624850, t[3], 5e-10);

    // The droop it compensates: flat to 1e-6 up to 0.3 rad, 0.99877 at 1 rad.
    auto corrected = [&](double w) {
        // C is the zero-phase response of the symmetric taps. It is multiplied by the 4-stage
        // CIC(8) magnitude, sin(w/2) / (8 sin(w/16)), raised to the fourth power.
        double C = t[3];
        for (int k = 1; k <= 3; ++k)
            C += 2.0 * t[3 + k] * std::cos(k * w);
        return C * std::pow(std::sin(w / 2) / (8.0 * std::sin(w / 16)), 4);
    };
    for (double w = 0.01; w <= 0.3 + 1e-12; w += 0.01)
        EXPECT_NEAR(1.0, corrected(w), 1e-6) << w;
    EXPECT_NEAR(0.99877, corrected(1.0), 5e-6);
}

TEST(CicComp, AgreesWithTheDefiningSystem) {
    struct Case {
        int N;
        int64_t R;
        int count;
    };
    for (const Case c : {Case{4, 8, 7}, Case{4, 2048, 7}, Case{4, 16, 5}, Case{3, 32, 9}, Case{4, 8, 4},
                         Case{4, 64, 6}, Case{2, 4, 3}, Case{4, 2, 11}}) {
        SCOPED_TRACE(c.count);
        std::vector<double> t(c.count);
        ciccompmf(t.data(), c.N, c.R, c.count);
        const std::vector<double> ref = design_reference(c.N, static_cast<double>(c.R), c.count);
        double sum = 0.0;
        for (int k = 0; k < c.count; ++k) {
            // The tolerance is relative for large taps and absolute below 1. Mirrored taps must
            // match exactly.
            EXPECT_NEAR(ref[k], t[k], 1e-12 * std::max(1.0, std::fabs(ref[k]))) << k;
            EXPECT_EQ(t[k], t[c.count - 1 - k]);
            sum += t[k];
        }
        EXPECT_NEAR(1.0, sum, 1e-12);
    }
    double t[7];
    ciccompmf(t, 4, 2048, 7);
    EXPECT_NEAR(1.6019736652553753, t[3], 1e-12);
}

TEST(CicComp, ShortAndOverlongDesigns) {
    double t[21];
    ciccompmf(t, 4, 8, 1);
    EXPECT_EQ(1.0, t[0]);
    ciccompmf(t, 4, 8, 2);
    EXPECT_EQ(0.5, t[0]);
    EXPECT_EQ(0.5, t[1]);
    // Presetting every entry to 7 shows that counts 20 and 21 write zeros over the whole output.
    for (int count : {21, 20}) {
        for (double& v : t)
            v = 7.0;
        ciccompmf(t, 4, 8, count);
        for (int k = 0; k < count; ++k)
            EXPECT_EQ(0.0, t[k]) << k;
    }
    // The longest designs still solve.
    std::vector<double> l19(19), l18(18);
    ciccompmf(l19.data(), 4, 8, 19);
    ciccompmf(l18.data(), 4, 8, 18);
    EXPECT_TRUE(std::isfinite(l19[9]) && l19[9] != 0.0);
    EXPECT_TRUE(std::isfinite(l18[8]) && l18[8] != 0.0);
}

TEST(CicComp, SolverPivots) {
    // A zero leading entry needs the row swap; ties keep the first row.
    double A[9] = {0, 2, 1, 1, 1, 1, 2, 1, 3};
    // A is row-major, and b is overwritten with the solution. Check for the first row: 0*1 + 2*2 +
    // 1*3 = 7.
    double b[3] = {7, 6, 13}; // x = (1, 2, 3)
    ciccomp_solve(A, b, 3);
    EXPECT_NEAR(1.0, b[0], 1e-14);
    EXPECT_NEAR(2.0, b[1], 1e-14);
    EXPECT_NEAR(3.0, b[2], 1e-14);
    double I[4] = {1, 0, 0, 1}, v[2] = {4, 5};
    // With the identity, no rounding occurs, so exact equality holds.
    ciccomp_solve(I, v, 2);
    EXPECT_EQ(4.0, v[0]);
    EXPECT_EQ(5.0, v[1]);
}

// Blobs saved before the first clip, just after it and part way through a decimation restore
// into a fresh decimator that finishes the run exactly, its sticky clip flag included.
TEST(Cic, RestoresAroundTheFirstClip) {
    cvec x = ovtest::random_cf32(400, 31);
    for (auto& v : x)
        v = {0.4f * v.re, 0.4f * v.im};
    // After the scaling, this one sample is set to 2.5, which is past the top value.
    x[203] = {2.5f, 0.0f}; // beyond the input range
    auto record = [&](cic_t* c, size_t from, size_t to) {
        std::vector<uint8_t> rec;
        for (size_t i = from; i < to; ++i) {
            ov_cf32 y;
            // Each input records the push result, the output if there is one, and the clip flag. A
            // restored run therefore has to match in timing, in values and in when the flag goes
            // up.
            const int got = cic_decimate_push(c, x[i], &y);
            const uint8_t clipped = c->clipped;
            ovtest::put_bytes(rec, &got);
            if (got)
                ovtest::put_bytes(rec, &y);
            ovtest::put_bytes(rec, &clipped);
        }
        return rec;
    };
    // The arguments are a fresh CIC(8) factory, the recorder, a blob getter, the blob setter, the
    // input length and the cut points. 200 is a multiple of 8, and the other cuts fall at
    // mid-decimation phases.
    ovtest::check_restore_at_cuts([] { return ovtest::own(cic_create(8), cic_destroy); }, record,
                                  [](const cic_t* c) { return ovtest::state_of(c, cic_state_bytes, cic_get_state); },
                                  cic_set_state, x.size(), {5, 200, 203, 204, 207, 211});
}
