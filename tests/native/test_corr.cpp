// Correlators: circular cross-correlation against a direct double-precision
// reference, coherent dwell sums, padded outputs against trigonometric
// interpolation of the unpadded correlation, row mode against 2-D mode,
// truncated dumps, reference changes and state blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "corr/corr_core.h"
#include "test_util.h"

namespace {

using ovtest::cvec;
using ovtest::random_cf32;
using cd = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

struct Del {
    void operator()(corr_state_t* c) const { corr_destroy(c); }
    void operator()(corr2d_state_t* c) const { corr2d_destroy(c); }
};
using CorrPtr = std::unique_ptr<corr_state_t, Del>;
using Corr2Ptr = std::unique_ptr<corr2d_state_t, Del>;

cd to_cd(ov_cf32 v) { return {v.re, v.im}; }

// out[m] = sum_j x[(j + m) mod n] conj(ref[j]), in double.
std::vector<cd> direct_corr(const cvec& x, const cvec& ref) {
    const size_t n = ref.size();
    std::vector<cd> out(n);
    for (size_t m = 0; m < n; ++m)
        for (size_t j = 0; j < n; ++j)
            out[m] += to_cd(x[(j + m) % n]) * std::conj(to_cd(ref[j]));
    return out;
}

// Same for ny x nx frames, circular on both axes.
std::vector<cd> direct_corr2d(const cvec& x, const cvec& ref, size_t ny, size_t nx) {
    std::vector<cd> out(ny * nx);
    for (size_t my = 0; my < ny; ++my)
        for (size_t mx = 0; mx < nx; ++mx) {
            cd s = 0;
            for (size_t jy = 0; jy < ny; ++jy)
                for (size_t jx = 0; jx < nx; ++jx)
                    s += to_cd(x[((jy + my) % ny) * nx + (jx + mx) % nx]) * std::conj(to_cd(ref[jy * nx + jx]));
            out[my * nx + mx] = s;
        }
    return out;
}

std::vector<cd> dft(const std::vector<cd>& v) {
    const size_t n = v.size();
    std::vector<cd> out(n);
    for (size_t k = 0; k < n; ++k)
        for (size_t m = 0; m < n; ++m)
            out[k] += v[m] * std::polar(1.0, -2 * kPi * double(k * m % n) / double(n));
    return out;
}

// The basis function of bin k of an m-bin spectrum at fractional sample t
// under band-limited interpolation: the signed frequency, and an even-length
// Nyquist bin split evenly between +m/2 and -m/2 (a cosine).
cd basis(size_t k, size_t m, double t) {
    const size_t h = m / 2;
    if (m % 2 == 0 && k == h)
        return std::cos(kPi * t);
    const double f = k <= h ? double(k) : double(k) - double(m);
    return std::polar(1.0, 2 * kPi * f * t / double(m));
}

// Band-limited interpolation of a 1-D sequence at n_out evenly spaced points.
std::vector<cd> interpolate(const std::vector<cd>& c, size_t n_out) {
    const size_t n = c.size();
    const auto S = dft(c);
    std::vector<cd> out(n_out);
    for (size_t p = 0; p < n_out; ++p) {
        const double t = double(p) * double(n) / double(n_out);
        for (size_t k = 0; k < n; ++k)
            out[p] += S[k] * basis(k, n, t);
        out[p] /= double(n);
    }
    return out;
}

// Separable 2-D interpolation: along x for every row, then along y.
std::vector<cd> interpolate2d(const std::vector<cd>& c, size_t ny, size_t nx, size_t ny_out, size_t nx_out) {
    std::vector<cd> rows(ny * nx_out);
    for (size_t r = 0; r < ny; ++r) {
        const auto v = interpolate(std::vector<cd>(c.begin() + r * nx, c.begin() + (r + 1) * nx), nx_out);
        std::copy(v.begin(), v.end(), rows.begin() + r * nx_out);
    }
    std::vector<cd> out(ny_out * nx_out);
    for (size_t col = 0; col < nx_out; ++col) {
        std::vector<cd> column(ny);
        for (size_t r = 0; r < ny; ++r)
            column[r] = rows[r * nx_out + col];
        const auto v = interpolate(column, ny_out);
        for (size_t r = 0; r < ny_out; ++r)
            out[r * nx_out + col] = v[r];
    }
    return out;
}

// Single-precision agreement: each value within tol of the reference,
// relative to the largest reference magnitude.
void expect_close(const cvec& got, const std::vector<cd>& want, double tol, const char* what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    double scale = 1e-30;
    for (const auto& w : want)
        scale = std::max(scale, std::abs(w));
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_LE(std::abs(to_cd(got[i]) - want[i]), tol * scale) << what << " at " << i;
}

cvec run1(corr_state_t* c, const cvec& x, uint64_t cap, uint64_t* written) {
    cvec out(cap);
    *written = corr_execute(c, x.data(), x.size(), out.data(), cap);
    return out;
}

cvec dump1(corr_state_t* c, const cvec& x) {
    cvec out(corr_execute_max_out(c));
    EXPECT_EQ(out.size(), corr_execute(c, x.data(), x.size(), out.data(), out.size()));
    return out;
}

cvec dump2(corr2d_state_t* c, const cvec& x) {
    cvec out(corr2d_execute_max_out(c));
    EXPECT_EQ(out.size(), corr2d_execute(c, x.data(), x.size(), out.data(), out.size()));
    return out;
}

cvec delayed(const cvec& ref, size_t d) {
    cvec x(ref.size());
    for (size_t i = 0; i < ref.size(); ++i)
        x[(i + d) % ref.size()] = ref[i];
    return x;
}

} // namespace

TEST(Corr, MatchesDirectCircularCorrelation) {
    for (size_t n : {1u, 7u, 8u, 1000u, 4096u}) {
        const cvec ref = random_cf32(n, 1 + n), x = random_cf32(n, 2 + n);
        CorrPtr c(corr_create(ref.data(), n, 1, 1, 0));
        ASSERT_TRUE(c);
        EXPECT_EQ(n, corr_execute_max_out(c.get()));
        expect_close(dump1(c.get(), x), direct_corr(x, ref), 2e-6 * std::sqrt(double(n)) + 1e-6, "n");
    }
}

TEST(Corr, DwellSumsFramesCoherently) {
    const size_t n = 48, dwell = 3;
    const cvec ref = random_cf32(n, 5);
    CorrPtr c(corr_create(ref.data(), n, dwell, 1, 0));
    std::vector<cd> want(n);
    cvec out(n, ov_cf32{7.0f, 7.0f});
    for (size_t f = 0; f < dwell; ++f) {
        const cvec x = random_cf32(n, 100 + f);
        const auto one = direct_corr(x, ref);
        for (size_t i = 0; i < n; ++i)
            want[i] += one[i];
        const uint64_t got = corr_execute(c.get(), x.data(), n, out.data(), n);
        if (f + 1 < dwell) {
            EXPECT_EQ(0u, got);
            EXPECT_EQ(f + 1, corr_count(c.get()));
            EXPECT_EQ(7.0f, out[0].re); // untouched until the dump
        } else {
            EXPECT_EQ(n, got);
        }
    }
    expect_close(out, want, 1e-5, "dwell 3");
    EXPECT_EQ(0u, corr_count(c.get()));
}

TEST(Corr, SpecExamples) {
    // ref (1, 0, 0, 0), dwell 2: nothing, then (2, 2, 2, 2).
    const cvec ref = {{1, 0}, {0, 0}, {0, 0}, {0, 0}}, ones(4, ov_cf32{1, 0});
    CorrPtr c(corr_create(ref.data(), 4, 2, 1, 0));
    uint64_t w;
    run1(c.get(), ones, 4, &w);
    EXPECT_EQ(0u, w);
    EXPECT_EQ(1u, corr_count(c.get()));
    const cvec out = run1(c.get(), ones, 4, &w);
    EXPECT_EQ(4u, w);
    for (const auto& v : out) {
        EXPECT_FLOAT_EQ(2.0f, v.re);
        EXPECT_NEAR(0.0f, v.im, 1e-7);
    }

    // A copy delayed by 5 peaks at 5 with magnitude sum |ref|^2.
    const size_t n = 64;
    const cvec r = random_cf32(n, 9);
    double energy = 0;
    for (const auto& s : r)
        energy += double(s.re) * s.re + double(s.im) * s.im;
    CorrPtr d(corr_create(r.data(), n, 1, 1, 0));
    const cvec o = dump1(d.get(), delayed(r, 5));
    size_t best = 0;
    for (size_t i = 1; i < n; ++i)
        if (std::abs(to_cd(o[i])) > std::abs(to_cd(o[best])))
            best = i;
    EXPECT_EQ(5u, best);
    EXPECT_NEAR(energy, std::abs(to_cd(o[5])), 1e-5 * energy);
}

TEST(Corr, Refusals) {
    const cvec ref = random_cf32(8, 1);
    EXPECT_EQ(nullptr, corr_create(ref.data(), 8, 1, 1, 7)); // n_out = n - 1
    EXPECT_EQ(nullptr, corr_create(ref.data(), 0, 1, 1, 0));
    EXPECT_EQ(nullptr, corr_create(nullptr, 8, 1, 1, 0));
    EXPECT_EQ(nullptr, corr_create(ref.data(), 8, 1, 1, UINT64_MAX)); // n_out * 8 overflows
    // Beyond what the FFT layer takes: refused before any buffer is made.
    EXPECT_EQ(nullptr, corr_create(ref.data(), 8, 1, 1, uint64_t{1} << 31));
    EXPECT_EQ(nullptr, corr2d_create(ref.data(), 2, 4, 1, 1, uint64_t{1} << 16, uint64_t{1} << 16));
    EXPECT_EQ(nullptr, corr2d_create(ref.data(), 2, 4, 1, 1, 1, 0));  // ny_out < ny
    EXPECT_EQ(nullptr, corr2d_create(ref.data(), 2, 4, 1, 1, 0, 3));  // nx_out < nx
    EXPECT_EQ(nullptr, corr2d_create(ref.data(), 0, 4, 1, 1, 0, 0));
    EXPECT_EQ(nullptr, corr2d_create(ref.data(), 2, 4, 1, 1, UINT64_MAX / 2, 4)); // ny_out * nx_out overflows
    // ny * nx overflows before anything reads the reference.
    EXPECT_EQ(nullptr, corr2d_create(ref.data(), uint64_t{1} << 33, uint64_t{1} << 33, 1, 1, 0, 0));
    corr_destroy(nullptr);
    corr2d_destroy(nullptr);
}

// Padding interpolates the correlation: every value equals the band-limited
// interpolation of the unpadded correlation, an even-length Nyquist bin
// split between both ends; with n_out = 2n the even outputs are the
// unpadded values.
TEST(Corr, PaddedOutputInterpolates) {
    const struct {
        size_t n, n_out;
    } cases[] = {{8, 20}, {16, 32}, {7, 15}, {7, 14}, {2, 5}, {1, 4}};
    for (const auto& cs : cases) {
        const cvec ref = random_cf32(cs.n, 20 + cs.n), x = random_cf32(cs.n, 30 + cs.n);
        CorrPtr c(corr_create(ref.data(), cs.n, 1, 1, cs.n_out));
        ASSERT_TRUE(c);
        EXPECT_EQ(cs.n_out, corr_execute_max_out(c.get()));
        const auto unpadded = direct_corr(x, ref);
        const cvec got = dump1(c.get(), x);
        expect_close(got, interpolate(unpadded, cs.n_out), 5e-6, "padded");
        if (cs.n_out == 2 * cs.n) {
            for (size_t i = 0; i < cs.n; ++i)
                EXPECT_NEAR(0.0, std::abs(to_cd(got[2 * i]) - unpadded[i]), 1e-5) << i;
        }
    }
}

// A dump into a smaller buffer hands out its first cap values and is still
// consumed; cap 0 too.
TEST(Corr, TruncatedDumpStillClears) {
    const size_t n = 16;
    const cvec ref = random_cf32(n, 3), x = random_cf32(n, 4), y = random_cf32(n, 5);
    CorrPtr full(corr_create(ref.data(), n, 1, 1, 2 * n));
    const cvec want = dump1(full.get(), x);
    for (uint64_t cap : {0u, 3u}) {
        CorrPtr c(corr_create(ref.data(), n, 1, 1, 2 * n));
        cvec out(cap + 1, ov_cf32{9, 9});
        EXPECT_EQ(cap, corr_execute(c.get(), x.data(), n, out.data(), cap));
        EXPECT_EQ(0u, corr_count(c.get()));
        EXPECT_EQ(9.0f, out[cap].re);
        for (size_t i = 0; i < cap; ++i)
            EXPECT_TRUE(std::memcmp(&want[i], &out[i], sizeof(ov_cf32)) == 0) << i;
        // Nothing of x is left in the accumulator.
        EXPECT_TRUE(ovtest::same_bits(dump1(full.get(), y), dump1(c.get(), y)));
    }
}

TEST(Corr, SetRefReplacesAndResets) {
    const size_t n = 32;
    const cvec a = random_cf32(n, 1), b = random_cf32(n, 2), x = random_cf32(n, 3);
    CorrPtr c(corr_create(a.data(), n, 2, 1, 0));
    uint64_t w;
    run1(c.get(), x, n, &w); // half a dwell against a
    corr_set_ref(c.get(), b.data());
    EXPECT_EQ(0u, corr_count(c.get()));
    CorrPtr fresh(corr_create(b.data(), n, 2, 1, 0));
    run1(c.get(), x, n, &w);
    run1(fresh.get(), x, n, &w);
    EXPECT_TRUE(ovtest::same_bits(dump1(fresh.get(), x), dump1(c.get(), x)));
}

// A blob taken mid-dwell continues exactly in a fresh correlator; refused
// blobs change nothing.
TEST(Corr, StateBlob) {
    const size_t n = 4;
    const cvec ref = random_cf32(n, 1);
    CorrPtr a(corr_create(ref.data(), n, 3, 1, 0));
    EXPECT_EQ(56u, corr_state_bytes(a.get()));
    const cvec x0 = random_cf32(n, 10), x1 = random_cf32(n, 11), x2 = random_cf32(n, 12);
    uint64_t w;
    run1(a.get(), x0, n, &w);
    run1(a.get(), x1, n, &w);
    std::vector<uint8_t> blob = ovtest::state_of(a.get(), corr_state_bytes, corr_get_state);
    EXPECT_EQ(0, std::memcmp(blob.data(), "CORR", 4));
    uint64_t cnt;
    std::memcpy(&cnt, blob.data() + 16, 8);
    EXPECT_EQ(2u, cnt);

    CorrPtr b(corr_create(ref.data(), n, 3, 1, 0));
    ASSERT_EQ(0, corr_set_state(b.get(), blob.data()));
    EXPECT_EQ(2u, corr_count(b.get()));
    EXPECT_TRUE(ovtest::same_bits(dump1(a.get(), x2), dump1(b.get(), x2)));

    // Refusals: tag, version, another size, a count at or above the dwell.
    CorrPtr c(corr_create(ref.data(), n, 3, 1, 0));
    run1(c.get(), x0, n, &w);
    std::vector<uint8_t> before = ovtest::state_of(c.get(), corr_state_bytes, corr_get_state);
    auto bad = blob;
    bad[0] = 'X';
    EXPECT_EQ(-4, corr_set_state(c.get(), bad.data()));
    bad = blob;
    bad[4] = 2;
    EXPECT_EQ(-4, corr_set_state(c.get(), bad.data()));
    bad = blob;
    const uint64_t three = 3;
    std::memcpy(bad.data() + 16, &three, 8);
    EXPECT_EQ(-4, corr_set_state(c.get(), bad.data()));
    CorrPtr other(corr_create(random_cf32(8, 1).data(), 8, 3, 1, 0));
    EXPECT_EQ(-4, corr_set_state(other.get(), blob.data()));
    std::vector<uint8_t> after = ovtest::state_of(c.get(), corr_state_bytes, corr_get_state);
    EXPECT_EQ(before, after);
    // A correlator that never dumps takes any count.
    CorrPtr never(corr_create(ref.data(), n, 0, 1, 0));
    std::memcpy(bad.data() + 16, &three, 8);
    bad[4] = 1;
    EXPECT_EQ(0, corr_set_state(never.get(), bad.data()));
    EXPECT_EQ(0u, corr_execute(never.get(), x0.data(), n, nullptr, 0));
    EXPECT_EQ(4u, corr_count(never.get()));
}

TEST(Corr2d, MatchesDirect2dCorrelation) {
    const struct {
        size_t ny, nx;
    } shapes[] = {{3, 5}, {4, 6}, {16, 16}, {2, 1}};
    for (const auto& s : shapes) {
        const size_t n = s.ny * s.nx;
        cvec ref = random_cf32(n, 40 + n);
        ref[n - 1] = {1.0f, 0.5f}; // always outside row 0: 2-D mode
        const cvec x = random_cf32(n, 50 + n);
        Corr2Ptr c(corr2d_create(ref.data(), s.ny, s.nx, 1, 1, 0, 0));
        ASSERT_TRUE(c);
        EXPECT_EQ(0, corr2d_row_mode(c.get()));
        expect_close(dump2(c.get(), x), direct_corr2d(x, ref, s.ny, s.nx), 2e-6, "2-D");
    }
}

TEST(Corr2d, RowModeExampleMatches2dMode) {
    // 2 x 2 reference with only ref[0][0] = 1, dwell 2: row mode, (2, 2, 2, 2)
    // on the second call; 1e-30 at ref[1][1] forces 2-D mode, same values.
    cvec ref = {{1, 0}, {0, 0}, {-0.0f, -0.0f}, {0, 0}};
    const cvec ones(4, ov_cf32{1, 0});
    Corr2Ptr row(corr2d_create(ref.data(), 2, 2, 2, 1, 0, 0));
    ref[3] = {1e-30f, 0};
    Corr2Ptr full(corr2d_create(ref.data(), 2, 2, 2, 1, 0, 0));
    EXPECT_EQ(1, corr2d_row_mode(row.get())); // -0.0 counts as zero
    EXPECT_EQ(0, corr2d_row_mode(full.get()));
    cvec out(4);
    for (auto* c : {row.get(), full.get()}) {
        EXPECT_EQ(0u, corr2d_execute(c, ones.data(), 4, out.data(), 4));
        EXPECT_EQ(4u, corr2d_execute(c, ones.data(), 4, out.data(), 4));
        for (const auto& v : out)
            EXPECT_NEAR(2.0f, v.re, 1e-6);
    }
    // NaN is not zero; ny_out = ny + 1 is always 2-D mode.
    ref[3] = {NAN, 0};
    Corr2Ptr nan(corr2d_create(ref.data(), 2, 2, 1, 1, 0, 0));
    EXPECT_EQ(0, corr2d_row_mode(nan.get()));
    ref[3] = {0, 0};
    Corr2Ptr tall(corr2d_create(ref.data(), 2, 2, 1, 1, 3, 0));
    EXPECT_EQ(0, corr2d_row_mode(tall.get()));
}

// Row mode correlates each input row with reference row 0; for such a
// reference the 2-D mode gives the same values.
TEST(Corr2d, RowModeEqualsRowCorrelation) {
    const size_t ny = 5, nx = 24;
    cvec ref(ny * nx, ov_cf32{0, 0});
    const cvec row0 = random_cf32(nx, 7);
    std::copy(row0.begin(), row0.end(), ref.begin());
    Corr2Ptr row(corr2d_create(ref.data(), ny, nx, 2, 1, 0, 0));
    ref[ny * nx - 1] = {1e-30f, 0};
    Corr2Ptr full(corr2d_create(ref.data(), ny, nx, 2, 1, 0, 0));
    ASSERT_EQ(1, corr2d_row_mode(row.get()));
    const cvec x0 = random_cf32(ny * nx, 8), x1 = random_cf32(ny * nx, 9);
    std::vector<cd> want(ny * nx);
    for (const cvec* x : {&x0, &x1})
        for (size_t r = 0; r < ny; ++r) {
            const auto c = direct_corr(cvec(x->begin() + r * nx, x->begin() + (r + 1) * nx), row0);
            for (size_t i = 0; i < nx; ++i)
                want[r * nx + i] += c[i];
        }
    cvec out(ny * nx);
    EXPECT_EQ(0u, corr2d_execute(row.get(), x0.data(), 0, out.data(), out.size()));
    EXPECT_EQ(0u, corr2d_execute(full.get(), x0.data(), 0, out.data(), out.size()));
    expect_close(dump2(row.get(), x1), want, 2e-6, "row mode");
    expect_close(dump2(full.get(), x1), want, 2e-6, "2-D mode");
}

TEST(Corr2d, PaddedOutputInterpolatesSeparably) {
    const struct {
        size_t ny, nx, ny_out, nx_out;
        bool row_ref;
    } cases[] = {{4, 6, 7, 9, false}, {3, 5, 6, 10, false}, {4, 4, 8, 8, false},
                 {2, 6, 2, 9, false}, {3, 8, 3, 12, true},  {3, 7, 3, 14, true}};
    for (const auto& cs : cases) {
        const size_t n = cs.ny * cs.nx;
        cvec ref = random_cf32(n, 60 + n);
        if (cs.row_ref)
            std::fill(ref.begin() + cs.nx, ref.end(), ov_cf32{0, 0});
        const cvec x = random_cf32(n, 70 + n);
        Corr2Ptr c(corr2d_create(ref.data(), cs.ny, cs.nx, 1, 1, cs.ny_out, cs.nx_out));
        ASSERT_TRUE(c);
        EXPECT_EQ(cs.row_ref ? 1 : 0, corr2d_row_mode(c.get()));
        EXPECT_EQ(cs.ny_out * cs.nx_out, corr2d_execute_max_out(c.get()));
        auto unpadded = direct_corr2d(x, ref, cs.ny, cs.nx);
        if (cs.row_ref) { // row mode correlates rows only: no circular shift along y
            for (size_t r = 0; r < cs.ny; ++r) {
                const auto rc = direct_corr(cvec(x.begin() + r * cs.nx, x.begin() + (r + 1) * cs.nx),
                                            cvec(ref.begin(), ref.begin() + cs.nx));
                for (size_t i = 0; i < cs.nx; ++i)
                    unpadded[r * cs.nx + i] = rc[i];
            }
        }
        expect_close(dump2(c.get(), x), interpolate2d(unpadded, cs.ny, cs.nx, cs.ny_out, cs.nx_out), 5e-6,
                     "2-D padded");
    }
}

TEST(Corr2d, SetRefTruncationAndBlob) {
    const size_t ny = 3, nx = 4, n = ny * nx;
    cvec ref(n, ov_cf32{0, 0});
    ref[1] = {1, 0};
    Corr2Ptr c(corr2d_create(ref.data(), ny, nx, 2, 1, 0, 0));
    ASSERT_EQ(1, corr2d_row_mode(c.get()));
    const cvec x = random_cf32(n, 1);
    cvec out(n);
    corr2d_execute(c.get(), x.data(), n, out.data(), n);
    std::vector<uint8_t> before(corr2d_state_bytes(c.get()));
    EXPECT_EQ(24u + 8 * n, before.size());
    corr2d_get_state(c.get(), before.data());
    EXPECT_EQ(0, std::memcmp(before.data(), "CR2D", 4));

    // A row-mode correlator refuses a reference outside row 0 and keeps its
    // reference and accumulator.
    cvec bad = ref;
    bad[n - 1] = {0.5f, 0};
    EXPECT_EQ(-1, corr2d_set_ref(c.get(), bad.data()));
    std::vector<uint8_t> after(before.size());
    corr2d_get_state(c.get(), after.data());
    EXPECT_EQ(before, after);

    // Restored into a fresh correlator, the dump matches to the bit.
    Corr2Ptr d(corr2d_create(ref.data(), ny, nx, 2, 1, 0, 0));
    ASSERT_EQ(0, corr2d_set_state(d.get(), before.data()));
    const cvec y = random_cf32(n, 2);
    const cvec want = dump2(c.get(), y);
    // Truncated: the first cap values, and the dump is consumed.
    cvec part(5);
    EXPECT_EQ(5u, corr2d_execute(d.get(), y.data(), n, part.data(), 5));
    EXPECT_EQ(0, std::memcmp(part.data(), want.data(), 5 * sizeof(ov_cf32)));
    EXPECT_EQ(0u, corr2d_count(d.get()));

    // A count at or above the dwell is refused.
    auto blob = before;
    const uint64_t two = 2;
    std::memcpy(blob.data() + 16, &two, 8);
    EXPECT_EQ(-4, corr2d_set_state(d.get(), blob.data()));

    // A new reference in row 0 is taken, and the correlator restarts.
    cvec ok = ref;
    ok[2] = {0, 1};
    EXPECT_EQ(0, corr2d_set_ref(d.get(), ok.data()));
    EXPECT_EQ(0u, corr2d_count(d.get()));
}
