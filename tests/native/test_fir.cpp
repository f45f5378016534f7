// FIR filter: agreement with scipy.signal.lfilter, the fixed per-output
// summation order on every kernel, split and in-place invariance, the "FIR_"
// blob, and the refusals.
#include <gtest/gtest.h>

#include "test_util.h"

#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fir/fir_core.h"
#include "fir_ref_data.h"
#include "ov/ov_status.h"

// Lets the test ask the allocator for absurd sizes and get NULL back, as
// glibc does, instead of a sanitizer report.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace fir_detail {
// The tests call this with -1 to learn the highest level and loop from 0 up to it, pinning one
// kernel per level; the guard below calls it with -1 again at scope end.
int force_kernel_level(int level);
}

namespace {

using ovtest::same_bits;

using ovtest::cvec;
using ovtest::random_cf32;

// Lets FirPtr release a filter through fir_destroy when it leaves scope, also when an ASSERT ends
// a test early; a null result from a refused create is never passed to the deleter.
struct FirDeleter {
    void operator()(fir_t* f) const { fir_destroy(f); }
};
using FirPtr = std::unique_ptr<fir_t, FirDeleter>;


// Gaussian samples from a fixed seed, so each seed always gives the same taps.
std::vector<float> random_f32(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    for (auto& s : v)
        s = d(g);
    return v;
}

// The definition, written independently of the library: tap 0 first, single
// precision, starting from 0, complex products formed before they are added.
cvec reference_filter(const cvec* ctaps, const std::vector<float>* rtaps, const cvec& x) {
    // Exactly one of ctaps and rtaps must be non-null; the tap count comes from the one that is
    // given.
    const size_t m = ctaps ? ctaps->size() : rtaps->size();
    cvec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        float re = 0.0f, im = 0.0f;
        for (size_t j = 0; j < m; ++j) {
            // Inputs before the start of x count as zero, matching a fresh or reset filter: with i
            // = 2 and j = 3 the sample is zero.
            const ov_cf32 s = i >= j ? x[i - j] : ov_cf32{0.0f, 0.0f};
            if (ctaps) {
                const ov_cf32 h = (*ctaps)[j];
                // Each product is rounded to its own float before it is added, and the sum runs
                // from tap 0 upward; the kernels must reproduce exactly this sequence to match bit
                // for bit.
                const float pr = h.re * s.re - h.im * s.im;
                const float pi = h.re * s.im + h.im * s.re;
                re += pr;
                im += pi;
            } else {
                // A real tap scales the real and imaginary parts separately, one multiply and one
                // add for each.
                const float h = (*rtaps)[j];
                re += h * s.re;
                im += h * s.im;
            }
        }
        y[i] = {re, im};
    }
    return y;
}


// Runs x through a fresh filter in blocks of the given lengths (cycled).
cvec run_split(fir_t* f, const cvec& x, const std::vector<size_t>& blocks, bool in_place) {
    // The reset means the same filter object can be reused across calls with different splittings,
    // each starting from zero history.
    fir_reset(f);
    cvec y(x.size());
    size_t i = 0, b = 0;
    while (i < x.size()) {
        // Block lengths are used in turn and wrap around, and the last block is cut to what
        // remains: 1000 samples with {1, 7, 131} give 1, 7, 131, 1, 7, ... with the last piece
        // shortened.
        const size_t n = std::min(blocks[b++ % blocks.size()], x.size() - i);
        if (in_place) {
            // For the in-place case the input is copied into y first, so the same pointer serves
            // as both source and destination.
            std::copy(x.begin() + i, x.begin() + i + n, y.begin() + i);
            // Each call must report one output for each input it was given.
            EXPECT_EQ(n, fir_execute(f, y.data() + i, n, y.data() + i));
        } else {
            EXPECT_EQ(n, fir_execute(f, x.data() + i, n, y.data() + i));
        }
        i += n;
    }
    return y;
}

// Resets the kernel choice with -1 when the test ends, even on a failed assertion, so later tests
// do not run on a pinned level.
struct KernelLevelGuard {
    ~KernelLevelGuard() { fir_detail::force_kernel_level(-1); }
};

} // namespace

TEST(Fir, AgreesWithScipyLfilter) {
    // The sample count comes from the reference array itself.
    const size_t n = sizeof kRefX / sizeof kRefX[0];
    cvec x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = {static_cast<float>(kRefX[i].real()), static_cast<float>(kRefX[i].imag())};
    std::vector<float> hr;
    for (double v : kRefTapsReal)
        hr.push_back(static_cast<float>(v));
    cvec hc;
    for (const auto& v : kRefTapsCx)
        hc.push_back({static_cast<float>(v.real()), static_cast<float>(v.imag())});

    // Each case pairs a filter, built from real or from complex taps, with the expected output for
    // it.
    struct Case {
        FirPtr f;
        const ref_cd* want;
    } cases[] = {
        {FirPtr(fir_create_real(hr.data(), hr.size())), kRefYReal},
        {FirPtr(fir_create(hc.data(), hc.size())), kRefYCx},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.f);
        cvec y(n);
        // Odd pieces so the history carries over between calls.
        const size_t cut[] = {0, 5, 6, 50, n};
        // The pieces have 5, 1, 44 and n - 50 samples; each call must return its own length.
        for (size_t k = 0; k + 1 < std::size(cut); ++k)
            ASSERT_EQ(cut[k + 1] - cut[k],
                      fir_execute(c.f.get(), x.data() + cut[k], cut[k + 1] - cut[k], y.data() + cut[k]));
        for (size_t i = 0; i < n; ++i) {
            // The limit is absolute, because the reference is in double and the filter in single
            // precision.
            EXPECT_NEAR(y[i].re, c.want[i].real(), 2e-6) << i;
            EXPECT_NEAR(y[i].im, c.want[i].imag(), 2e-6) << i;
        }
    }
}

// Every kernel this processor has (baseline, AVX2, AVX-512) must give the
// bits of the plain loop, for lengths that exercise whole vector blocks,
// single vectors and the scalar remainder.
TEST(Fir, EveryKernelKeepsTheSummationOrder) {
    KernelLevelGuard guard;
    const int best = fir_detail::force_kernel_level(-1);
    const size_t tap_counts[] = {1, 2, 3, 7, 19, 33, 64, 101};
    const cvec x = random_cf32(1000, 1);
    for (int level = 0; level <= best; ++level) {
        fir_detail::force_kernel_level(level);
        for (size_t m : tap_counts) {
            // The seeds depend on m, so each tap length gets its own taps while x stays the same.
            const cvec hc = random_cf32(m, 100 + static_cast<uint32_t>(m));
            const std::vector<float> hr = random_f32(m, 200 + static_cast<uint32_t>(m));
            FirPtr fc(fir_create(hc.data(), m)), fr(fir_create_real(hr.data(), m));
            ASSERT_TRUE(fc && fr);
            const cvec want_c = reference_filter(&hc, nullptr, x);
            const cvec want_r = reference_filter(nullptr, &hr, x);
            // One call of 1000, then a stream of blocks of 1, 7 and 131 outputs.
            for (const std::vector<size_t>& blocks : {std::vector<size_t>{1000}, std::vector<size_t>{1, 7, 131}}) {
                // same_bits requires exact bit equality, not closeness, for both the single call
                // and the streamed blocks.
                EXPECT_TRUE(same_bits(run_split(fc.get(), x, blocks, false), want_c))
                    << "complex, level " << level << ", taps " << m << ", blocks " << blocks.size();
                EXPECT_TRUE(same_bits(run_split(fr.get(), x, blocks, false), want_r))
                    << "real, level " << level << ", taps " << m << ", blocks " << blocks.size();
            }
        }
    }
}

TEST(Fir, SplitsAndInPlaceGiveTheSameBits) {
    // 4099 is odd, so any power-of-two vector width leaves a remainder.
    const cvec x = random_cf32(4099, 2);
    const std::vector<float> hr = random_f32(33, 3);
    const cvec hc = random_cf32(12, 4);
    FirPtr filters[] = {FirPtr(fir_create_real(hr.data(), hr.size())), FirPtr(fir_create(hc.data(), hc.size()))};
    // {2048, 2051} and {4000, 99} each add up to exactly 4099, so the whole input goes in two
    // calls.
    const std::vector<std::vector<size_t>> splits = {{1}, {2, 3}, {64}, {63, 65, 1}, {2048, 2051}, {4000, 99}};
    for (auto& f : filters) {
        // The reference here is this filter's own one-call output, so only the splitting and
        // aliasing differ.
        const cvec whole = run_split(f.get(), x, {x.size()}, false);
        EXPECT_TRUE(same_bits(run_split(f.get(), x, {x.size()}, true), whole));
        for (const auto& s : splits) {
            EXPECT_TRUE(same_bits(run_split(f.get(), x, s, false), whole)) << "first block " << s[0];
            EXPECT_TRUE(same_bits(run_split(f.get(), x, s, true), whole)) << "in place, first block " << s[0];
        }
    }
}

TEST(Fir, OneTapScalesAndHasNoHistory) {
    const ov_cf32 tap{0.5f, -2.0f};
    FirPtr f(fir_create(&tap, 1));
    ASSERT_TRUE(f);
    // One tap keeps no past inputs, so the blob is the 16-byte header alone.
    EXPECT_EQ(16u, fir_state_bytes(f.get()));
    const cvec x = random_cf32(37, 5);
    cvec y(x.size());
    ASSERT_EQ(x.size(), fir_execute(f.get(), x.data(), x.size(), y.data()));
    for (size_t i = 0; i < x.size(); ++i) {
        // Starting from zero and adding one product gives that product, so exact equality is
        // expected.
        EXPECT_EQ(y[i].re, tap.re * x[i].re - tap.im * x[i].im);
        EXPECT_EQ(y[i].im, tap.re * x[i].im + tap.im * x[i].re);
    }
}

TEST(Fir, BlobRestoresTheStreamExactly) {
    const std::vector<float> h = random_f32(9, 6);
    const cvec x = random_cf32(300, 7);
    FirPtr a(fir_create_real(h.data(), h.size())), b(fir_create_real(h.data(), h.size()));
    ASSERT_TRUE(a && b);
    // Nine taps keep eight past inputs of 8 bytes each after the 16-byte header.
    ASSERT_EQ(16u + 8u * 8u, fir_state_bytes(a.get()));
    cvec ya(x.size()), yb(x.size());
    // After 100 inputs the history holds real samples rather than start-up zeros.
    fir_execute(a.get(), x.data(), 100, ya.data());
    std::vector<uint8_t> blob = ovtest::state_of(a.get(), fir_state_bytes, fir_get_state);
    // The first eight header bytes must match this literal exactly.
    EXPECT_EQ(0, std::memcmp(blob.data(), "FIR_\x01\x00\x01\x00", 8));
    // The payload is the newest 8 inputs, oldest first.
    EXPECT_EQ(0, std::memcmp(blob.data() + 16, x.data() + 92, 64));
    // Bytes 7 and 12..15 are not examined.
    blob[7] = 0x5A;
    blob[13] = 0xA5;
    // b has never run; restoring a's blob must make it continue exactly as a does.
    ASSERT_EQ(OV_OK, fir_set_state(b.get(), blob.data()));
    fir_execute(a.get(), x.data() + 100, 200, ya.data() + 100);
    fir_execute(b.get(), x.data() + 100, 200, yb.data() + 100);
    // Byte comparison of the next 200 outputs from both filters.
    EXPECT_EQ(0, std::memcmp(ya.data() + 100, yb.data() + 100, 200 * sizeof(ov_cf32)));
}

TEST(Fir, BadBlobsAreRefusedAndChangeNothing) {
    const std::vector<float> h = random_f32(5, 8);
    // longer has 4 taps, so its blob is shorter than f's, which keeps 4 past inputs.
    FirPtr f(fir_create_real(h.data(), h.size())), longer(fir_create_real(h.data(), 4));
    const cvec x = random_cf32(10, 9);
    cvec y(10);
    fir_execute(f.get(), x.data(), 10, y.data());
    std::vector<uint8_t> good = ovtest::state_of(f.get(), fir_state_bytes, fir_get_state);
    std::vector<uint8_t> other = ovtest::state_of(longer.get(), fir_state_bytes, fir_get_state);

    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    } cases[] = {{"tag", 0, 'X'}, {"version", 4, 2}, {"format byte", 6, 0}, {"size", 8, 40}};
    // Each case corrupts one header byte and overwrites the payload with 0x77; if such a blob were
    // accepted, the history would change and the final comparison would catch it.
    for (const auto& c : cases) {
        std::vector<uint8_t> bad = good;
        bad[c.at] = c.value;
        std::fill(bad.begin() + 16, bad.end(), 0x77);
        EXPECT_EQ(OV_ERR_INVALID, fir_set_state(f.get(), bad.data())) << c.what;
    }
    // A blob from a filter with another tap count fails its size check.
    EXPECT_EQ(OV_ERR_INVALID, fir_set_state(f.get(), other.data()));
    // A null blob is refused as well.
    EXPECT_EQ(OV_ERR_INVALID, fir_set_state(f.get(), nullptr));
    std::vector<uint8_t> after(good.size());
    fir_get_state(f.get(), after.data());
    // After every refusal the state still equals the good blob, so no refused call touched the
    // history.
    EXPECT_EQ(good, after);
}

TEST(Fir, AccessorsAndRefusals) {
    const ov_cf32 hc[3] = {{1.0f, 5.0f}, {0.25f, -7.0f}, {-0.5f, 1.0f}};
    const float hr[2] = {0.75f, 0.125f};
    FirPtr c(fir_create(hc, 3)), r(fir_create_real(hr, 2));
    ASSERT_TRUE(c && r);
    EXPECT_EQ(3u, fir_get_num_taps(c.get()));
    EXPECT_EQ(0, fir_get_is_real(c.get()));
    EXPECT_EQ(1, fir_get_is_real(r.get()));
    // The real parts sum to 1 + 0.25 - 0.5 = 0.75.
    EXPECT_DOUBLE_EQ(0.75, fir_dc_gain(c.get())); // imaginary parts ignored
    // 0.75 + 0.125 = 0.875.
    EXPECT_DOUBLE_EQ(0.875, fir_dc_gain(r.get()));
    EXPECT_EQ(0u, fir_execute_max_out(c.get()));

    EXPECT_EQ(nullptr, fir_create(nullptr, 3));
    EXPECT_EQ(nullptr, fir_create(hc, 0));
    EXPECT_EQ(nullptr, fir_create_real(nullptr, 2));
    EXPECT_EQ(nullptr, fir_create_real(hr, 0));
    EXPECT_EQ(nullptr, fir_create_real(hr, UINT64_MAX / 2)); // tap bytes overflow
    fir_destroy(nullptr);

    ov_cf32 x[4] = {}, y[4] = {};
    // A null filter, a null input, a null output and a zero count each return 0.
    EXPECT_EQ(0u, fir_execute(nullptr, x, 4, y));
    EXPECT_EQ(0u, fir_execute(c.get(), nullptr, 4, y));
    EXPECT_EQ(0u, fir_execute(c.get(), x, 4, nullptr));
    EXPECT_EQ(0u, fir_execute(c.get(), x, 0, y));
}

// A block too large for memory (or for the size arithmetic) returns 0,
// writes nothing and keeps the history, so the stream goes on as if the call
// had not been made.
TEST(Fir, FailedScratchGrowthKeepsTheHistory) {
    const std::vector<float> h = random_f32(6, 10);
    FirPtr f(fir_create_real(h.data(), h.size())), g(fir_create_real(h.data(), h.size()));
    const cvec x = random_cf32(40, 11);
    cvec yf(40), yg(40);
    fir_execute(f.get(), x.data(), 20, yf.data());
    fir_execute(g.get(), x.data(), 20, yg.data());
    cvec sentinel(4, ov_cf32{3.0f, 3.0f});
    // UINT64_MAX samples of 8 bytes overflow the byte count, and 2^58 samples need 2^61 bytes, far
    // beyond memory; with the sanitizer option above, the allocator returns NULL for that case.
    for (uint64_t n : {UINT64_MAX, UINT64_MAX / 8, uint64_t{1} << 58}) {
        // The output has room for only four samples; passing the huge count must still write
        // nothing, which sentinel[0] staying 3 confirms.
        EXPECT_EQ(0u, fir_execute(f.get(), x.data(), n, sentinel.data())) << n;
        EXPECT_EQ(3.0f, sentinel[0].re);
    }
    // g never saw the failed calls, so equal bits afterwards show that f kept its 20-sample
    // history.
    fir_execute(f.get(), x.data() + 20, 20, yf.data() + 20);
    fir_execute(g.get(), x.data() + 20, 20, yg.data() + 20);
    EXPECT_TRUE(same_bits(yf, yg));
}
