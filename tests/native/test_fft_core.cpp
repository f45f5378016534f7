// FFT layer: transforms against a direct DFT in long double, direction
// mapping, integer scaling, truncating and copy-then-transform execute, 2-D
// row-major layout, and bit-identical results whatever the caller's buffer
// alignment or in == out.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "fft/fft_core.h"

namespace {

using cld = std::complex<long double>;

// Direct DFT along one axis of a row-major ny x nx array (axis 1: rows of nx,
// axis 0: columns of ny), exact twiddle index reduction, long double.
std::vector<cld> dft_axis(const std::vector<cld>& x, size_t ny, size_t nx, int axis, int sign) {
    // Axis 1 transforms each of the ny rows of length nx; axis 0 transforms each of the nx columns
    // of length ny.
    const size_t len = axis == 1 ? nx : ny;
    // A negative sign gives the exp(-2πi jk/len) kernel, and any other sign gives exp(+2πi
    // jk/len).
    const long double s = sign < 0 ? -1.0L : 1.0L;
    std::vector<cld> w(len);
    // The twiddles are tabulated once per length. Indexing by (k * m) % len keeps every angle
    // below 2π, so large products of k and m cost no precision. For len = 5, k = 3 and m = 4, the
    // index is 12 % 5 = 2.
    for (size_t j = 0; j < len; ++j) {
        const long double a = s * 2.0L * 3.141592653589793238462643383279502884L * static_cast<long double>(j) /
                              static_cast<long double>(len);
        w[j] = cld(std::cos(a), std::sin(a));
    }
    std::vector<cld> y(x.size());
    // There are ny lines along axis 1 and nx lines along axis 0.
    const size_t lines = axis == 1 ? ny : nx;
    for (size_t line = 0; line < lines; ++line) {
        // At maps position i on the current line to its row-major offset; with nx = 5, column 2
        // and i = 1 give 1 * 5 + 2 = 7.
        auto at = [&](size_t i) { return axis == 1 ? line * nx + i : i * nx + line; };
        for (size_t k = 0; k < len; ++k) {
            cld acc = 0;
            // Each output is a full len-term sum, so the reference costs len squared operations
            // per line.
            for (size_t m = 0; m < len; ++m)
                acc += x[at(m)] * w[(k * m) % len];
            y[at(k)] = acc;
        }
    }
    return y;
}

std::vector<cld> dft(const std::vector<cld>& x, size_t ny, size_t nx, int sign) {
    // The 2-D DFT is separable: rows first, then columns. With ny = 1 the column pass would be a
    // length-1 DFT, which is the identity, so it is skipped.
    auto y = dft_axis(x, ny, nx, 1, sign);
    return ny > 1 ? dft_axis(y, ny, nx, 0, sign) : y;
}

// Inputs whose values are exact in float, so the cf32 and cf64 paths see the
// same numbers.
std::vector<cld> random_input(size_t len, unsigned seed) {
    // Seeding makes each length's input repeat from run to run.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<cld> x(len);
    for (auto& v : x) {
        // Values are drawn as float and only then widened, so the later conversion to cf32 by as()
        // is exact.
        const float re = u(rng), im = u(rng);
        v = cld(re, im);
    }
    return x;
}

// Converts the long double input to ov_cf32 or ov_cf64, taking the component type from the re
// member.
template <class T>
std::vector<T> as(const std::vector<cld>& x) {
    using R = decltype(T{}.re);
    std::vector<T> out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = T{static_cast<R>(x[i].real()), static_cast<R>(x[i].imag())};
    return out;
}

// Norm-wise relative error ||got - ref|| / ||ref||.
template <class T>
double rel_err(const std::vector<T>& got, const std::vector<cld>& ref) {
    // Both sums run in long double, so the error of the reference itself stays far below the float
    // and double bounds.
    long double num = 0, den = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        num += std::norm(cld(got[i].re, got[i].im) - ref[i]);
        den += std::norm(ref[i]);
    }
    // An all-zero reference would mean dividing by zero, so the absolute norm of the result is
    // returned instead.
    return den > 0 ? static_cast<double>(std::sqrt(num / den)) : static_cast<double>(std::sqrt(num));
}

template <class T>
bool same_bits(const T* a, const T* b, size_t n) {
    // Memcmp compares bytes, so results must match to the last bit, including the sign of zero.
    return std::memcmp(a, b, n * sizeof(T)) == 0;
}

// A buffer whose data pointer sits `offset` bytes past a 64-byte boundary.
template <class T>
struct Buf {
    void* raw;
    T* p;
    Buf(size_t n, size_t offset) {
        // Aligned_alloc needs a size that is a multiple of 64. Adding 127 and then rounding down
        // to a multiple of 64 leaves at least 64 bytes of slack for the offset. For 16 cf32
        // samples at offset 16: 128 + 16 + 127 = 271, rounded down to 256, which covers the 144
        // bytes used.
        raw = std::aligned_alloc(64, (n * sizeof(T) + offset + 127) / 64 * 64);
        // The data pointer sits offset bytes past the 64-byte-aligned block; raw keeps the block's
        // start so it can be freed.
        p = reinterpret_cast<T*>(static_cast<char*>(raw) + offset);
    }
    ~Buf() { std::free(raw); }
    // Copying is deleted so that the block is freed exactly once.
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
};

struct FftDel {
    // One deleter type is overloaded for both handle types, so both unique_ptr aliases below share
    // it.
    void operator()(fft_t* f) const { fft_destroy(f); }
    void operator()(fft2d_t* f) const { fft2d_destroy(f); }
};
using FftPtr = std::unique_ptr<fft_t, FftDel>;
using Fft2dPtr = std::unique_ptr<fft2d_t, FftDel>;

// Lengths covering both precision routes: single-precision plans take
// multiples of 16 that are 5-smooth (16, 48, 80, 240, 1024, 4096); the rest
// run in double (8, 24, 112, 1000, primes).
std::vector<uint64_t> test_lengths() {
    std::vector<uint64_t> v;
    // Every length from 1 to 64 covers the small radices and small primes; the larger lengths add
    // the primes 97, 251 and 1009.
    for (uint64_t n = 1; n <= 64; ++n)
        v.push_back(n);
    for (uint64_t n : {80, 97, 112, 240, 251, 1000, 1009, 1024, 4096})
        v.push_back(n);
    return v;
}

} // namespace

TEST(Fft, MatchesDirectDftForEveryLengthAndDirection) {
    for (uint64_t n : test_lengths()) {
        // The seed is the length, so each length gets its own input.
        const auto x = random_input(n, static_cast<unsigned>(n));
        const auto x64 = as<ov_cf64>(x);
        const auto x32 = as<ov_cf32>(x);
        for (int sign : {-1, 1}) {
            const auto ref = dft(x, 1, n, sign);
            FftPtr f(fft_create(n, sign, 1));
            ASSERT_TRUE(f) << n;
            std::vector<ov_cf64> y64(n);
            std::vector<ov_cf32> y32(n);
            // The same object serves both precisions.
            EXPECT_EQ(n, fft_execute_cf64(f.get(), x64.data(), n, y64.data(), n));
            EXPECT_EQ(n, fft_execute_cf32(f.get(), x32.data(), n, y32.data(), n));
            // The bound grows with log2(n + 1). For n = 1024, lg is about 10, so the limits are
            // about 1.4e-14 for cf64 and 1.7e-6 for cf32.
            const double lg = std::log2(static_cast<double>(n) + 1);
            EXPECT_LT(rel_err(y64, ref), 1e-15 * (4 + lg)) << "n=" << n << " sign=" << sign;
            EXPECT_LT(rel_err(y32, ref), 1.2e-7 * (4 + lg)) << "n=" << n << " sign=" << sign;
        }
    }
}

// Lengths without a single-precision plan run in double and are rounded once:
// the cf32 result is the cf64 result rounded to float, bit for bit.
TEST(Fft, DoubleRoutedSinglePrecisionIsTheRoundedDoubleResult) {
    // None of these lengths is a 5-smooth multiple of 16, so by the rule above they take the
    // double route.
    for (uint64_t n : {1, 7, 8, 24, 112, 1000, 1009}) {
        const auto x = random_input(n, 7);
        const auto x64 = as<ov_cf64>(x);
        const auto x32 = as<ov_cf32>(x);
        FftPtr f(fft_create(n, -1, 1));
        std::vector<ov_cf64> y64(n);
        std::vector<ov_cf32> y32(n);
        fft_execute_cf64(f.get(), x64.data(), n, y64.data(), n);
        fft_execute_cf32(f.get(), x32.data(), n, y32.data(), n);
        for (uint64_t k = 0; k < n; ++k) {
            // Exact equality: rounding each double component to float once must give the cf32 bin.
            ASSERT_EQ(static_cast<float>(y64[k].re), y32[k].re) << n << " " << k;
            ASSERT_EQ(static_cast<float>(y64[k].im), y32[k].im) << n << " " << k;
        }
    }
}

TEST(Fft, KnownVectorsAndRoundTrip) {
    // A length-4 forward transform of a unit impulse is 1 in every bin.
    FftPtr f4(fft_create(4, -1, 1));
    const ov_cf64 impulse[4] = {{1, 0}, {0, 0}, {0, 0}, {0, 0}};
    ov_cf64 y[4];
    fft_execute_cf64(f4.get(), impulse, 4, y, 4);
    for (auto v : y) {
        EXPECT_EQ(1.0, v.re);
        EXPECT_EQ(0.0, v.im);
    }
    // Unnormalised in both directions: forward then backward gives L times the input.
    for (uint64_t n : {16, 24, 1000}) {
        const auto x32 = as<ov_cf32>(random_input(n, 3));
        FftPtr fw(fft_create(n, -1, 1)), bw(fft_create(n, 1, 1));
        std::vector<ov_cf32> mid(n), back(n);
        fft_execute_cf32(fw.get(), x32.data(), n, mid.data(), n);
        fft_execute_cf32(bw.get(), mid.data(), n, back.data(), n);
        for (uint64_t i = 0; i < n; ++i) {
            // Values grow by a factor of n over the round trip, so the tolerance scales with n as
            // well.
            EXPECT_NEAR(back[i].re, x32[i].re * n, 1e-5 * n) << n;
            EXPECT_NEAR(back[i].im, x32[i].im * n, 1e-5 * n) << n;
        }
    }
}

// Any negative sign is forward; zero and positive signs are backward.
TEST(Fft, SignMapsToExactlyTwoDirections) {
    // 48 is a 5-smooth multiple of 16, so this runs on the single-precision route.
    const uint64_t n = 48;
    const auto x = as<ov_cf32>(random_input(n, 11));
    auto run = [&](int sign) {
        FftPtr f(fft_create(n, sign, 4));
        std::vector<ov_cf32> y(n);
        fft_execute_cf32(f.get(), x.data(), n, y.data(), n);
        return y;
    };
    const auto fwd = run(-1), bwd = run(1);
    // The two directions must differ for this input, or the checks below would prove nothing.
    EXPECT_FALSE(same_bits(fwd.data(), bwd.data(), n));
    // The extremes INT_MIN and INT_MAX and non-unit values show that only the sign of the argument
    // matters, not its magnitude.
    for (int s : {-7, INT_MIN})
        EXPECT_TRUE(same_bits(fwd.data(), run(s).data(), n)) << s;
    for (int s : {0, 3, INT_MAX})
        EXPECT_TRUE(same_bits(bwd.data(), run(s).data(), n)) << s;
}

// Integer input is scaled by 2^-15 (ci16) or 2^-7 (ci8) and then transformed
// exactly like the equivalent cf32 input.
TEST(Fft, IntegerInputScalesExactlyThenTransforms) {
    {
        FftPtr f(fft_create(4, -1, 1));
        // A lone 32767 and a lone -128 each form an impulse, so every bin equals the scaled value.
        const int16_t in16[8] = {32767, 0, 0, 0, 0, 0, 0, 0};
        const int8_t in8[8] = {-128, 0, 0, 0, 0, 0, 0, 0};
        ov_cf32 y[4];
        // The integer forms return and fill n bins even when len and cap are 0.
        EXPECT_EQ(4u, fft_execute_ci16(f.get(), in16, 0, y, 0));
        for (auto v : y)
            EXPECT_EQ(0.999969482421875f, v.re);
        EXPECT_EQ(4u, fft_execute_ci8(f.get(), in8, 0, y, 0));
        for (auto v : y)
            EXPECT_EQ(-1.0f, v.re);
    }
    std::mt19937 rng(5);
    for (uint64_t n : {16, 24, 240, 1000}) {
        std::vector<int16_t> i16(2 * n);
        std::vector<int8_t> i8(2 * n);
        // The samples span the whole int16 range, -32768 to 32767, and the int8 ones span -128 to
        // 127.
        for (auto& v : i16)
            v = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
        for (auto& v : i8)
            v = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
        std::vector<ov_cf32> s16(n), s8(n);
        for (uint64_t i = 0; i < n; ++i) {
            // Dividing by a power of two is exact in float, so these references hold the scaled
            // values exactly.
            s16[i] = {i16[2 * i] / 32768.0f, i16[2 * i + 1] / 32768.0f};
            s8[i] = {i8[2 * i] / 128.0f, i8[2 * i + 1] / 128.0f};
        }
        FftPtr f(fft_create(n, -1, 1));
        std::vector<ov_cf32> want(n), got(n);
        fft_execute_cf32(f.get(), s16.data(), n, want.data(), n);
        EXPECT_EQ(n, fft_execute_ci16_max_out(f.get()));
        // Len and cap of 1 still yield all n bins, matching the cf32 run bit for bit.
        EXPECT_EQ(n, fft_execute_ci16(f.get(), i16.data(), 1, got.data(), 1));
        EXPECT_TRUE(same_bits(want.data(), got.data(), n)) << n;
        fft_execute_cf32(f.get(), s8.data(), n, want.data(), n);
        EXPECT_EQ(n, fft_execute_ci8(f.get(), i8.data(), 1, got.data(), 1));
        EXPECT_TRUE(same_bits(want.data(), got.data(), n)) << n;
    }
}

// Aligned, 8-byte and 16-byte offset callers, in == out, the copy-then-
// transform forms and a second object all give the same bits.
TEST(Fft, BitsIndependentOfAlignmentInPlaceAndObject) {
    // 16, 48 and 1024 take the single-precision route; 24, 1000 and 1009 take the double one.
    for (uint64_t n : {16, 24, 48, 1000, 1009, 1024}) {
        const auto x = random_input(n, 17);
        const auto x32 = as<ov_cf32>(x);
        const auto x64 = as<ov_cf64>(x);
        FftPtr f(fft_create(n, -1, 1)), g(fft_create(n, -1, 1));
        std::vector<ov_cf32> ref32(n);
        std::vector<ov_cf64> ref64(n);
        fft_execute_cf32(f.get(), x32.data(), n, ref32.data(), n);
        fft_execute_cf64(f.get(), x64.data(), n, ref64.data(), n);
        // Offsets 8 and 16 put the pointer off a 64-byte boundary; the output also tries offset
        // 32.
        for (size_t in_off : {0, 8, 16}) {
            for (size_t out_off : {0, 8, 16, 32}) {
                Buf<ov_cf32> in(n, in_off), out(n, out_off);
                std::memcpy(in.p, x32.data(), n * sizeof(ov_cf32));
                // G is a second object with the same parameters, and its bits must equal f's.
                fft_execute_cf32(g.get(), in.p, n, out.p, n);
                EXPECT_TRUE(same_bits(ref32.data(), out.p, n)) << n << " " << in_off << " " << out_off;
                // The copy-then-transform form with separate buffers must give the same bits.
                fft_execute_inplace_cf32(f.get(), in.p, n, out.p, n);
                EXPECT_TRUE(same_bits(ref32.data(), out.p, n)) << n << " " << in_off << " " << out_off;
                Buf<ov_cf64> in64(n, in_off), out64(n, out_off);
                std::memcpy(in64.p, x64.data(), n * sizeof(ov_cf64));
                fft_execute_cf64(g.get(), in64.p, n, out64.p, n);
                EXPECT_TRUE(same_bits(ref64.data(), out64.p, n)) << n << " " << in_off << " " << out_off;
            }
            Buf<ov_cf32> io(n, in_off);
            std::memcpy(io.p, x32.data(), n * sizeof(ov_cf32));
            // In == out through the plain execute.
            fft_execute_cf32(f.get(), io.p, n, io.p, n);
            EXPECT_TRUE(same_bits(ref32.data(), io.p, n)) << n << " in place " << in_off;
            Buf<ov_cf64> io64(n, in_off);
            std::memcpy(io64.p, x64.data(), n * sizeof(ov_cf64));
            // In == out through the copy-then-transform cf64 form.
            fft_execute_inplace_cf64(f.get(), io64.p, n, io64.p, n);
            EXPECT_TRUE(same_bits(ref64.data(), io64.p, n)) << n << " in place " << in_off;
        }
    }
}

// The direct path (the caller's aligned input straight into the caller's
// aligned output) against every form that goes through the object's own
// buffers: input and output overlapping by part of the array, in == out,
// unaligned ends, a truncated output, and a separately created object.
TEST(Fft, DirectAndBufferedFormsGiveTheSameBits) {
    // Both lengths are 5-smooth multiples of 16, so the cf32 runs take the single-precision route;
    // these plans are backward.
    for (uint64_t n : {64, 4096}) {
        const auto x32 = as<ov_cf32>(random_input(n, 41));
        const auto x64 = as<ov_cf64>(random_input(n, 41));
        FftPtr f(fft_create(n, 1, 1)), g(fft_create(n, 1, 1));
        std::vector<ov_cf32> ref(n);
        std::vector<ov_cf64> ref64(n);
        fft_execute_cf32(f.get(), x32.data(), n, ref.data(), n);
        fft_execute_cf64(f.get(), x64.data(), n, ref64.data(), n);
        for (size_t shift : {2, 8}) { // output starts `shift` samples into the input (aligned for 8 and 2*8 bytes)
            Buf<ov_cf32> io(n + shift, 0);
            std::memcpy(io.p, x32.data(), n * sizeof(ov_cf32));
            // The output begins shift samples into the input array, so the two overlap by n -
            // shift samples; the result must still equal ref.
            EXPECT_EQ(n, fft_execute_cf32(g.get(), io.p, n, io.p + shift, n));
            EXPECT_TRUE(same_bits(ref.data(), io.p + shift, n)) << n << " overlap +" << shift;
            // The reverse overlap: the input sits at the shifted position and the output at the
            // start.
            std::memcpy(io.p + shift, x32.data(), n * sizeof(ov_cf32));
            EXPECT_EQ(n, fft_execute_cf32(g.get(), io.p + shift, n, io.p, n));
            EXPECT_TRUE(same_bits(ref.data(), io.p, n)) << n << " overlap -" << shift;
            Buf<ov_cf64> io64(n + shift, 0);
            std::memcpy(io64.p, x64.data(), n * sizeof(ov_cf64));
            EXPECT_EQ(n, fft_execute_cf64(g.get(), io64.p, n, io64.p + shift, n));
            EXPECT_TRUE(same_bits(ref64.data(), io64.p + shift, n)) << n << " overlap64 +" << shift;
        }
        // The input is read, never written, on the direct path.
        Buf<ov_cf32> in(n, 0), out(n, 0);
        std::memcpy(in.p, x32.data(), n * sizeof(ov_cf32));
        fft_execute_cf32(g.get(), in.p, n, out.p, n);
        EXPECT_TRUE(same_bits(ref.data(), out.p, n));
        // The caller's input keeps its values after the call.
        EXPECT_TRUE(same_bits(x32.data(), in.p, n));
        std::vector<ov_cf32> head(n / 2);
        // A cap of n / 2 returns n / 2 and writes the leading bins.
        EXPECT_EQ(n / 2, fft_execute_cf32(g.get(), in.p, n, head.data(), n / 2));
        EXPECT_TRUE(same_bits(ref.data(), head.data(), n / 2));
    }
}

TEST(Fft, TruncatingExecuteWritesTheLeadingBins) {
    const uint64_t n = 8;
    const auto x = as<ov_cf32>(random_input(n, 23));
    FftPtr f(fft_create(n, -1, 1));
    std::vector<ov_cf32> full(n);
    // A cap larger than n still returns n and writes only n bins.
    EXPECT_EQ(n, fft_execute_cf32(f.get(), x.data(), n, full.data(), 100));
    ov_cf32 part[4] = {{7, 7}, {7, 7}, {7, 7}, {7, 7}};
    // Cap 3 returns 3 and gives the same first three bins as the full call.
    EXPECT_EQ(3u, fft_execute_cf32(f.get(), x.data(), n, part, 3));
    EXPECT_TRUE(same_bits(full.data(), part, 3));
    EXPECT_EQ(7.0f, part[3].re); // nothing past cap
    const ov_cf32 before = part[0];
    EXPECT_EQ(0u, fft_execute_cf32(f.get(), x.data(), n, part, 0));
    EXPECT_TRUE(same_bits(&before, part, 1)); // cap 0 writes nothing
    const auto x64 = as<ov_cf64>(random_input(n, 23));
    std::vector<ov_cf64> full64(n), part64(3);
    fft_execute_cf64(f.get(), x64.data(), n, full64.data(), n);
    // The cf64 form truncates the same way.
    EXPECT_EQ(3u, fft_execute_cf64(f.get(), x64.data(), n, part64.data(), 3));
    EXPECT_TRUE(same_bits(full64.data(), part64.data(), 3));
}

// A block shorter than the transform is zero-extended: neither the caller's
// old output nor an earlier call's data leaks into the result.
TEST(Fft, ShortBlockIsZeroExtended) {
    const uint64_t n = 16;
    const auto x = as<ov_cf32>(random_input(n, 29));
    std::vector<ov_cf32> padded(n, ov_cf32{0, 0});
    std::copy(x.begin(), x.begin() + 5, padded.begin());
    FftPtr f(fft_create(n, -1, 1));
    std::vector<ov_cf32> want(n);
    fft_execute_cf32(f.get(), padded.data(), n, want.data(), n);

    // NaN and 1e30 fill the output, so any bin left unwritten or mixed with old content breaks the
    // bit comparison.
    std::vector<ov_cf32> out(n, ov_cf32{NAN, 1e30f});
    // Len 5 of 16: the transform sees x[0..4] followed by eleven zeros.
    EXPECT_EQ(n, fft_execute_inplace_cf32(f.get(), x.data(), 5, out.data(), n));
    EXPECT_TRUE(same_bits(want.data(), out.data(), n));
    // Through the internal buffer (cap < n) right after a full-length call.
    fft_execute_inplace_cf32(f.get(), x.data(), n, out.data(), n);
    std::vector<ov_cf32> head(4);
    // Cap 4, below n, gives the first four bins of the zero-extended transform.
    EXPECT_EQ(4u, fft_execute_inplace_cf32(f.get(), x.data(), 5, head.data(), 4));
    EXPECT_TRUE(same_bits(want.data(), head.data(), 4));
    // len 0 transforms zeros; len beyond n reads only n samples.
    EXPECT_EQ(n, fft_execute_inplace_cf32(f.get(), x.data(), 0, out.data(), n));
    for (auto v : out)
        EXPECT_TRUE(v.re == 0 && v.im == 0);
    std::vector<ov_cf64> x64(n, ov_cf64{1, 0}), out64(n, ov_cf64{NAN, NAN});
    EXPECT_EQ(n, fft_execute_inplace_cf64(f.get(), x64.data(), 2, out64.data(), n));
    EXPECT_EQ(2.0, out64[0].re); // two ones, zero tail
    // Sixteen ones sum to 16 in bin 0.
    EXPECT_EQ(n, fft_execute_inplace_cf64(f.get(), x64.data(), 1000, out64.data(), n));
    EXPECT_EQ(16.0, out64[0].re);
}

// Row-major 2-D transforms against the direct 2-D DFT; non-square shapes
// catch swapped axes.
TEST(Fft2d, MatchesDirectDftRowMajor) {
    // Shapes with a side of 1 and with prime sides cover degenerate and odd axes; pairs such as 3
    // x 5 and 5 x 3 differ only in orientation.
    const struct { uint64_t ny, nx; } shapes[] = {{24, 64}, {48, 64}, {64, 48}, {16, 16}, {3, 5},
                                                  {5, 3},   {1, 7},   {7, 1},   {1, 1},   {12, 10}};
    for (auto s : shapes) {
        const uint64_t len = s.ny * s.nx;
        const auto x = random_input(len, static_cast<unsigned>(len));
        const auto x64 = as<ov_cf64>(x);
        const auto x32 = as<ov_cf32>(x);
        for (int sign : {-1, 1}) {
            const auto ref = dft(x, s.ny, s.nx, sign);
            Fft2dPtr f(fft2d_create(s.ny, s.nx, sign, 1));
            ASSERT_TRUE(f);
            // Max_out is the element count, ny * nx.
            EXPECT_EQ(len, fft2d_execute_cf64_max_out(f.get()));
            std::vector<ov_cf64> y64(len);
            std::vector<ov_cf32> y32(len);
            EXPECT_EQ(len, fft2d_execute_cf64(f.get(), x64.data(), len, y64.data(), len));
            EXPECT_EQ(len, fft2d_execute_cf32(f.get(), x32.data(), len, y32.data(), len));
            // These are the same error bounds as the 1-D test, with lg taken from the total
            // element count.
            const double lg = std::log2(static_cast<double>(len) + 1);
            EXPECT_LT(rel_err(y64, ref), 1e-15 * (4 + lg)) << s.ny << "x" << s.nx << " " << sign;
            EXPECT_LT(rel_err(y32, ref), 1.2e-7 * (4 + lg)) << s.ny << "x" << s.nx << " " << sign;

            // Copy-then-transform in place, and truncation, on the same shape.
            std::vector<ov_cf32> io(x32);
            EXPECT_EQ(len, fft2d_execute_inplace_cf32(f.get(), io.data(), len, io.data(), len));
            EXPECT_TRUE(same_bits(y32.data(), io.data(), len));
            std::vector<ov_cf64> head(len / 2 + 1);
            // Separate input and output with a cap of len / 2 + 1; for 12 x 10 that is the 61
            // leading row-major elements.
            EXPECT_EQ(head.size(), fft2d_execute_inplace_cf64(f.get(), x64.data(), len, head.data(), head.size()));
            EXPECT_TRUE(same_bits(y64.data(), head.data(), head.size()));
        }
    }
}

TEST(Fft, PlanWrapperGivesTheObjectsResults) {
    for (uint64_t n : {24, 48}) {
        const auto x = random_input(n, 31);
        const auto x32 = as<ov_cf32>(x);
        const auto x64 = as<ov_cf64>(x);
        FftPtr f(fft_create(n, -1, 1));
        // The plan wrapper takes only a length and a sign, and its results must equal the object's
        // bit for bit.
        pocketfft_plan_t* p = pocketfft_plan_1d(n, -1);
        ASSERT_TRUE(p);
        std::vector<ov_cf32> a(n), b(x32);
        std::vector<ov_cf64> c(n), d(n);
        fft_execute_cf32(f.get(), x32.data(), n, a.data(), n);
        // The cf32 plan call runs in place on b, which is a copy of the input.
        pocketfft_execute_1d_cf32(p, b.data(), b.data());
        EXPECT_TRUE(same_bits(a.data(), b.data(), n));
        fft_execute_cf64(f.get(), x64.data(), n, c.data(), n);
        pocketfft_execute_1d(p, x64.data(), d.data());
        EXPECT_TRUE(same_bits(c.data(), d.data(), n));
        std::vector<int16_t> i16(2 * n, 1000);
        std::vector<int8_t> i8(2 * n, -3);
        // Constant integer inputs go through both integer paths; len and cap of 0 do not shorten
        // the object's result.
        fft_execute_ci16(f.get(), i16.data(), 0, a.data(), 0);
        pocketfft_execute_1d_ci16(p, i16.data(), b.data());
        EXPECT_TRUE(same_bits(a.data(), b.data(), n));
        fft_execute_ci8(f.get(), i8.data(), 0, a.data(), 0);
        pocketfft_execute_1d_ci8(p, i8.data(), b.data());
        EXPECT_TRUE(same_bits(a.data(), b.data(), n));
        pocketfft_destroy_plan(p);
    }
    const uint64_t ny = 6, nx = 16;
    const auto x = random_input(ny * nx, 37);
    const auto x32 = as<ov_cf32>(x);
    const auto x64 = as<ov_cf64>(x);
    Fft2dPtr f(fft2d_create(ny, nx, 1, 1));
    // A 6 x 16 backward 2-D plan; the cf64 call below runs in place on d.
    pocketfft_plan_t* p = pocketfft_plan_2d(ny, nx, 1);
    ASSERT_TRUE(p);
    std::vector<ov_cf32> a(ny * nx), b(ny * nx);
    std::vector<ov_cf64> c(ny * nx), d(x64);
    fft2d_execute_cf32(f.get(), x32.data(), ny * nx, a.data(), ny * nx);
    pocketfft_execute_2d_cf32(p, x32.data(), b.data());
    EXPECT_TRUE(same_bits(a.data(), b.data(), ny * nx));
    fft2d_execute_cf64(f.get(), x64.data(), ny * nx, c.data(), ny * nx);
    pocketfft_execute_2d(p, d.data(), d.data());
    EXPECT_TRUE(same_bits(c.data(), d.data(), ny * nx));
    pocketfft_destroy_plan(p);
}

TEST(Fft, RefusesZeroAndOversizedLengths) {
    // INT_MAX + 1 is the first length beyond the range of int.
    const uint64_t big = static_cast<uint64_t>(INT_MAX) + 1;
    EXPECT_EQ(nullptr, fft_create(0, -1, 1));
    EXPECT_EQ(nullptr, fft_create(big, -1, 1));
    EXPECT_EQ(nullptr, fft_create((1ull << 32) + 16, -1, 1)); // would be 16 if cast to int
    EXPECT_EQ(nullptr, fft_create(UINT64_MAX, -1, 1));
    EXPECT_EQ(nullptr, fft2d_create(0, 8, -1, 1));
    EXPECT_EQ(nullptr, fft2d_create(8, 0, -1, 1));
    EXPECT_EQ(nullptr, fft2d_create(1ull << 32, 1ull << 32, -1, 1)); // product wraps to 0
    EXPECT_EQ(nullptr, fft2d_create(1ull << 16, 1ull << 16, -1, 1)); // above INT_MAX
    // The plan wrapper also refuses a zero dimension.
    EXPECT_EQ(nullptr, pocketfft_plan_1d(0, 1));
    EXPECT_EQ(nullptr, pocketfft_plan_2d(3, 0, 1));
    // Destroying or resetting a null handle must return without effect.
    fft_destroy(nullptr);
    fft2d_destroy(nullptr);
    pocketfft_destroy_plan(nullptr);
    fft_reset(nullptr);

    FftPtr f(fft_create(10, -1, 1));
    // Every max_out form of a length-10 object reports 10.
    for (auto fn : {fft_execute_cf64_max_out, fft_execute_cf32_max_out, fft_execute_inplace_cf64_max_out,
                    fft_execute_inplace_cf32_max_out, fft_execute_ci16_max_out, fft_execute_ci8_max_out})
        EXPECT_EQ(10u, fn(f.get()));
    Fft2dPtr g(fft2d_create(3, 7, -1, 1));
    // A 3 x 7 object reports 21 elements for each form.
    for (auto fn : {fft2d_execute_cf64_max_out, fft2d_execute_cf32_max_out, fft2d_execute_inplace_cf64_max_out,
                    fft2d_execute_inplace_cf32_max_out})
        EXPECT_EQ(21u, fn(g.get()));
}

// Plans are made and destroyed from several threads at once while others
// execute; every result still matches the one made alone.
TEST(Fft, ConcurrentCreationAndExecution) {
    // The sizes mix both routes, and want holds each size's result from a single-threaded run.
    const uint64_t sizes[] = {16, 24, 60, 64, 100, 128, 1000, 1024};
    std::vector<std::vector<ov_cf32>> want;
    std::vector<std::vector<ov_cf32>> inputs;
    for (uint64_t n : sizes) {
        inputs.push_back(as<ov_cf32>(random_input(n, static_cast<unsigned>(n))));
        FftPtr f(fft_create(n, -1, 1));
        want.emplace_back(n);
        fft_execute_cf32(f.get(), inputs.back().data(), n, want.back().data(), n);
    }
    // There is one counter per thread, so no two threads write the same element.
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep) {
                for (size_t i = 0; i < std::size(sizes); ++i) {
                    // Offsetting by t starts each thread at a different size, so creations of
                    // different plans overlap.
                    const uint64_t n = sizes[(i + t) % std::size(sizes)];
                    const size_t k = (i + t) % std::size(sizes);
                    fft_t* f = fft_create(n, -1, 1);
                    std::vector<ov_cf32> y(n);
                    fft_execute_cf32(f, inputs[k].data(), n, y.data(), n);
                    // Any result that does not match the single-threaded one bit for bit counts as
                    // bad.
                    bad[t] += !same_bits(want[k].data(), y.data(), n);
                    fft_destroy(f);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int b : bad)
        EXPECT_EQ(0, b);
}
