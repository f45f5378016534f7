// Integer-phase NCO: the increment rule, the six steppers and the state blob.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lo/lo_core.h"
#include "nco/nco_core.h"
#include "ov/ov_status.h"

namespace {

using u32v = std::vector<uint32_t>;
using u8v = std::vector<uint8_t>;

struct NcoPtr {
    nco_t* p;
    explicit NcoPtr(double f, uint32_t nmax = 0) : p(nco_create(f, nmax)) {}
    ~NcoPtr() { nco_destroy(p); }
    operator nco_t*() const { return p; }
    nco_t* operator->() const { return p; }
};

constexpr uint32_t Q = 1073741824u; // a quarter cycle

} // namespace

TEST(NcoIncrement, RuleSharedWithTheOscillator) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double f;
        uint32_t inc;
    };
    for (Case k : {Case{0.25, Q}, Case{-0.25, 3 * Q}, Case{1.25, Q}, Case{0.5, 2 * Q}, Case{0.0, 0},
                   Case{std::nan(""), 0}, Case{inf, 0}, Case{-inf, 0}, Case{-1e-300, 0xFFFFFFFFu},
                   Case{-1.0, 0}, Case{3.0, 0}}) {
        NcoPtr n(k.f);
        EXPECT_EQ(nco_get_phase_inc(n), k.inc) << k.f;
        EXPECT_EQ(lo_freq_to_inc(k.f), k.inc) << k.f;
    }
    // Random frequencies: an NCO and an oscillator advance identically.
    std::mt19937_64 g(1);
    std::uniform_real_distribution<double> d(-5, 5);
    for (int i = 0; i < 1000; ++i) {
        const double f = d(g);
        lo_t lo;
        lo_init(&lo, f);
        NcoPtr n(f);
        ASSERT_EQ(nco_get_phase_inc(n), lo.phase_inc) << f;
    }
}

TEST(NcoSteps, PartTables) {
    {
        NcoPtr n(0.25);
        u32v out(4);
        EXPECT_EQ(nco_steps_u32(n, 4, out.data(), 4), 4u);
        EXPECT_EQ(out, (u32v{0, Q, 2 * Q, 3 * Q}));
        EXPECT_EQ(nco_get_phase(n), 0u);
        nco_steps_u32(n, 2, out.data(), 4);
        EXPECT_EQ(nco_get_phase(n), 2 * Q);
        nco_reset(n);
        EXPECT_EQ(nco_get_phase(n), 0u);
        EXPECT_EQ(nco_get_norm_freq(n), 0.25);
    }
    {
        NcoPtr n(0.25, 4);
        u32v out(4);
        nco_steps_u32_scaled(n, 4, out.data(), 4);
        EXPECT_EQ(out, (u32v{0, 1, 2, 3}));
    }
    {
        NcoPtr n(0.5);
        u32v out(4);
        u8v fl(4);
        nco_steps_u32_ovf(n, 4, out.data(), fl.data(), 4);
        EXPECT_EQ(out, (u32v{0, 2 * Q, 0, 2 * Q}));
        EXPECT_EQ(fl, (u8v{0, 1, 0, 1}));
    }
    const std::vector<double> zeros(4, 0.0), quarters(4, 0.25);
    {
        NcoPtr n(0.25);
        u32v out(4);
        u8v fl(4);
        nco_steps_u32_ovf_ctrl(n, zeros.data(), 4, out.data(), fl.data(), 4);
        EXPECT_EQ(out, (u32v{0, Q, 2 * Q, 3 * Q}));
        EXPECT_EQ(fl, (u8v{0, 0, 0, 1}));
    }
    {
        NcoPtr n(0.0, 4);
        u32v out(4);
        nco_steps_u32_ctrl(n, quarters.data(), 4, out.data(), 4);
        EXPECT_EQ(out, (u32v{0, Q, 2 * Q, 3 * Q}));
        EXPECT_EQ(nco_get_norm_freq(n), 0.0);
        EXPECT_EQ(nco_get_phase_inc(n), 0u);
        nco_reset(n);
        nco_steps_u32_scaled_ctrl(n, quarters.data(), 4, out.data(), 4);
        EXPECT_EQ(out, (u32v{0, 1, 2, 3}));
    }
    {
        NcoPtr n(1.25);
        u32v out(4);
        u8v fl(4);
        nco_steps_u32_ovf_ctrl(n, zeros.data(), 4, out.data(), fl.data(), 4);
        EXPECT_EQ(fl, (u8v{1, 1, 1, 1}));
    }
    {
        // One backward crossing against three unsigned wraps.
        NcoPtr a(-0.25), b(-0.25);
        u32v pa(4), pb(4);
        u8v fa(4), fb(4);
        nco_steps_u32_ovf_ctrl(a, zeros.data(), 4, pa.data(), fa.data(), 4);
        nco_steps_u32_ovf(b, 4, pb.data(), fb.data(), 4);
        EXPECT_EQ(pa, (u32v{0, 3 * Q, 2 * Q, Q}));
        EXPECT_EQ(pb, pa);
        EXPECT_EQ(fa, (u8v{1, 0, 0, 0}));
        EXPECT_EQ(fb, (u8v{0, 1, 1, 1}));
    }
}

TEST(NcoSteps, CrossingFlagsFromTheSignedAdvance) {
    struct Case {
        double f, ctrl;
        uint32_t phase;
        uint8_t flag;
    };
    const double nan = std::nan("");
    for (Case k : {Case{0.0, -1.0, 5, 1}, Case{0.0, 1.0, 5, 1}, Case{0.5, -0.5, 5, 0}, Case{nan, 0.25, 5, 0},
                   Case{0.0, -0.25, 0, 1}, Case{0.0, -0.25, 2 * Q, 0}, Case{0.1, 0.0, 0xFFFFFFF0u, 1}}) {
        NcoPtr n(k.f);
        nco_set_phase(n, k.phase);
        uint32_t out;
        uint8_t fl;
        nco_steps_u32_ovf_ctrl(n, &k.ctrl, 1, &out, &fl, 1);
        EXPECT_EQ(fl, k.flag) << k.f << " " << k.ctrl << " " << k.phase;
    }
}

// Every stepper against a 64-bit model over random settings, for more than
// 65536 samples in one call and cut by the capacity.
TEST(NcoSteps, MatchAWideModelBeyondTheDefaultSize) {
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> fd(-3, 3), cd(-0.7, 0.7);
    const size_t n = 70000;
    for (int trial = 0; trial < 6; ++trial) {
        const double f = fd(g);
        const uint32_t nmax = trial == 0 ? 0u : static_cast<uint32_t>(g());
        const uint32_t ph0 = static_cast<uint32_t>(g());
        std::vector<double> ctrl(n);
        for (auto& c : ctrl)
            c = cd(g);
        const uint64_t inc = lo_freq_to_inc(f);
        // Model.
        u32v raw(n), sc(n), craw(n), csc(n);
        u8v ovf(n), covf(n);
        uint64_t p = ph0, q = ph0;
        for (size_t i = 0; i < n; ++i) {
            raw[i] = static_cast<uint32_t>(p);
            sc[i] = nmax ? static_cast<uint32_t>((p * nmax) >> 32) : raw[i];
            const uint64_t pn = (p + inc) & 0xFFFFFFFFu;
            ovf[i] = pn < p;
            p = pn;
            craw[i] = static_cast<uint32_t>(q);
            csc[i] = nmax ? static_cast<uint32_t>((q * nmax) >> 32) : craw[i];
            const uint64_t qn = (q + inc + lo_freq_to_inc(ctrl[i])) & 0xFFFFFFFFu;
            const double s = ctrl[i] + f;
            covf[i] = s > 0 ? (qn < q || s >= 1) : s < 0 ? (qn > q || s <= -1) : 0;
            q = qn;
        }
        u32v out(n + 3);
        u8v fl(n + 3);
        auto fresh = [&](nco_t* x) { nco_set_phase(x, ph0); };
        NcoPtr o(f, nmax);
        fresh(o);
        ASSERT_EQ(nco_steps_u32(o, n, out.data(), n + 3), n);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin()));
        EXPECT_EQ(nco_get_phase(o), static_cast<uint32_t>(p));
        fresh(o);
        nco_steps_u32_scaled(o, n, out.data(), n);
        EXPECT_TRUE(std::equal(sc.begin(), sc.end(), out.begin()));
        fresh(o);
        nco_steps_u32_ovf(o, n, out.data(), fl.data(), n);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin()));
        EXPECT_TRUE(std::equal(ovf.begin(), ovf.end(), fl.begin()));
        fresh(o);
        nco_steps_u32_ctrl(o, ctrl.data(), n, out.data(), n);
        EXPECT_TRUE(std::equal(craw.begin(), craw.end(), out.begin()));
        EXPECT_EQ(nco_get_phase(o), static_cast<uint32_t>(q));
        fresh(o);
        nco_steps_u32_scaled_ctrl(o, ctrl.data(), n, out.data(), n);
        EXPECT_TRUE(std::equal(csc.begin(), csc.end(), out.begin()));
        fresh(o);
        nco_steps_u32_ovf_ctrl(o, ctrl.data(), n, out.data(), fl.data(), n);
        EXPECT_TRUE(std::equal(craw.begin(), craw.end(), out.begin()));
        EXPECT_TRUE(std::equal(covf.begin(), covf.end(), fl.begin()));
        // The capacity cuts the count; the phase advances only by what was written.
        fresh(o);
        EXPECT_EQ(nco_steps_u32_ctrl(o, ctrl.data(), n, out.data(), 1000), 1000u);
        EXPECT_EQ(nco_get_phase(o), craw[1000]);
        fresh(o);
        EXPECT_EQ(nco_steps_u32_ovf(o, n, out.data(), fl.data(), 17), 17u);
        EXPECT_EQ(nco_get_phase(o), raw[17]);
    }
}

TEST(NcoSteps, ZeroControlsEqualThePlainSteppers) {
    for (double f : {0.3, -0.7, 2.9}) {
        NcoPtr a(f, 977), b(f, 977);
        const std::vector<double> zeros(5000, 0.0);
        u32v pa(5000), pb(5000);
        nco_steps_u32_scaled(a, 5000, pa.data(), 5000);
        nco_steps_u32_scaled_ctrl(b, zeros.data(), 5000, pb.data(), 5000);
        EXPECT_EQ(pa, pb);
        nco_steps_u32(a, 5000, pa.data(), 5000);
        nco_steps_u32_ctrl(b, zeros.data(), 5000, pb.data(), 5000);
        EXPECT_EQ(pa, pb);
    }
    NcoPtr n(0.1);
    EXPECT_EQ(nco_steps_u32_max_out(n), 65536u);
    EXPECT_EQ(nco_steps_u32_scaled_max_out(n), 65536u);
    EXPECT_EQ(nco_steps_u32_ovf_max_out(n), 65536u);
    EXPECT_EQ(nco_steps_u32_ctrl_max_out(n), 65536u);
    EXPECT_EQ(nco_steps_u32_scaled_ctrl_max_out(n), 65536u);
    EXPECT_EQ(nco_steps_u32_ovf_ctrl_max_out(n), 65536u);
}

TEST(NcoState, BlobRetuneAndRefusals) {
    NcoPtr n(0.3, 12);
    u32v out(7);
    nco_steps_u32(n, 7, out.data(), 7);
    std::vector<uint8_t> b(nco_state_bytes(n));
    ASSERT_EQ(b.size(), 20u);
    nco_get_state(n, b.data());
    EXPECT_EQ(std::memcmp(b.data(), "NCO_", 4), 0);
    EXPECT_EQ(b[4], 1);
    EXPECT_EQ(b[5], 0);
    EXPECT_EQ(b[6], 1);
    uint32_t sz, ph;
    std::memcpy(&sz, b.data() + 8, 4);
    std::memcpy(&ph, b.data() + 16, 4);
    EXPECT_EQ(sz, 20u);
    EXPECT_EQ(ph, nco_get_phase(n));

    NcoPtr m(0.3, 12);
    ASSERT_EQ(nco_set_state(m, b.data()), OV_OK);
    u32v a(9), c(9);
    nco_steps_u32_scaled(n, 9, a.data(), 9);
    nco_steps_u32_scaled(m, 9, c.data(), 9);
    EXPECT_EQ(a, c);

    // A retune keeps the phase.
    const uint32_t before = nco_get_phase(m);
    nco_set_norm_freq(m, -0.25);
    EXPECT_EQ(nco_get_phase(m), before);
    EXPECT_EQ(nco_get_phase_inc(m), 3 * Q);

    for (size_t off : {size_t(0), size_t(4), size_t(6), size_t(8)}) {
        auto bad = b;
        bad[off] ^= 0x40;
        const uint32_t keep = nco_get_phase(m);
        EXPECT_EQ(nco_set_state(m, bad.data()), OV_ERR_INVALID) << off;
        EXPECT_EQ(nco_get_phase(m), keep);
    }
}
