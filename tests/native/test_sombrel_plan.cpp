// Render plan: refusals, the composer's samples without parameters, the
// render parameters, lengths, the "PLN0" image (save, restore, cache, hostile
// images) and the parallel build (same arrays on every thread count).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"
#include "wfm_compose.h"
#include "wfm_draw.h"
#include "wfm_json.h"
#include "wfm_plan.h"

// Sample vectors compare value by value.
inline bool operator==(const ov_cf32& a, const ov_cf32& b) { return a.re == b.re && a.im == b.im; }

namespace {

using ovtest::cvec;
using Bytes = std::vector<uint8_t>;

// Owns one wfm_plan and destroys it once, since copying is deleted. The JSON constructor may hold
// null when wfm_plan_prepare refuses a scene, and the destructor still calls wfm_plan_destroy,
// which the refusal test shows accepts null.
struct Plan {
    wfm_plan* p;
    explicit Plan(wfm_plan* q) : p(q) {}
    explicit Plan(const std::string& json) : p(wfm_plan_prepare(json.c_str())) {}
    ~Plan() { wfm_plan_destroy(p); }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    // The buffer is one element longer than wfm_plan_len, so data() has storage even for a zero
    // length. It is then cut to the count wfm_plan_render returns. Refused parameters therefore
    // give an empty vector, and drawn gaps shorter than their maximum give exactly the samples
    // written.
    cvec render(const char* params = nullptr) const {
        cvec out(wfm_plan_len(p) + 1);
        out.resize(wfm_plan_render(p, params, out.data()));
        return out;
    }
    cvec render(const std::string& params) const { return render(params.c_str()); }
    // Sizes the buffer from wfm_plan_save_bytes, then checks that wfm_plan_save writes exactly
    // that many bytes.
    Bytes save() const {
        Bytes b(wfm_plan_save_bytes(p));
        EXPECT_EQ(wfm_plan_save(p, b.data()), b.size());
        return b;
    }
};

// Everything a finite scene plays, through the composer.
cvec compose_all(const std::string& json) {
    // Pulls 4096-sample blocks until wfm_compose_execute returns zero. A null composer skips the
    // loop and yields an empty vector, which the EXPECT_NE above reports.
    wfm_compose* c = wfm_compose_from_json(json.c_str());
    EXPECT_NE(c, nullptr);
    cvec out;
    cvec block(4096);
    for (uint64_t n; c && (n = wfm_compose_execute(c, block.data(), block.size())) > 0;)
        out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(n));
    wfm_compose_destroy(c);
    return out;
}

// Mean power per sample over [from, to), with to clamped to the vector's size; a unit-amplitude
// tone gives about 1.0, that is 0 dBFS.
double power(const cvec& x, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    double s = 0;
    for (size_t i = from; i < to; ++i)
        s += double(x[i].re) * x[i].re + double(x[i].im) * x[i].im;
    return s / double(to - from);
}

// Element-wise difference. A render at some SNR minus a render at a huge SNR with the same seed
// leaves only the noise draws. Mismatched sizes are reported and cut to the shorter.
cvec minus(const cvec& a, const cvec& b) {
    EXPECT_EQ(a.size(), b.size());
    cvec d(std::min(a.size(), b.size()));
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = {a[i].re - b[i].re, a[i].im - b[i].im};
    return d;
}

// One tone of 1000 samples at SNR 20 with no seed; the plan's anchor seed then reads 1.
const char* const kTone20 =
    R"({"segments":[{"type":"tone","freq":0.01,"snr":20,"num_samples":1000}]})";
// Two seeded tones summed over 4000 samples; the first one, at level 0, is the reference the noise
// floor follows.
const char* const kTwoTones =
    R"({"segments":[{"num_samples":4000,"sum":[{"type":"tone","freq":0.01,"snr":20,"seed":3},)"
    R"({"type":"tone","freq":0.1,"snr":10,"seed":4}]}]})";

TEST(Plan, RefusedScenes) {
    // Each scene must make wfm_plan_prepare return null: unbounded scenes, a tone without
    // num_samples, ranges on freq, level or num_samples, a second sample rate, a background source
    // after a signal, two noise sources, noise before a tone, and lengths beyond 64 bits. For the
    // second overflow case, 1.8e19 + 1e18 + 200 is about 1.9e19, above 2^64, which is about
    // 1.845e19.
    const char* const refused[] = {
        R"({"repeat":true,"segments":[{"type":"tone","num_samples":100}]})",
        R"({"continuous":true,"segments":[{"type":"tone","num_samples":100}]})",
        R"({"segments":[{"type":"tone"}]})",
        R"({"segments":[{"type":"tone","freq":[0.1,0.2],"num_samples":100}]})",
        R"({"segments":[{"type":"tone","level":[-3,0],"num_samples":100}]})",
        R"({"segments":[{"type":"tone","num_samples":[100,200]}]})",
        R"({"segments":[{"type":"tone","num_samples":100},{"type":"tone","num_samples":100,"fs":2}]})",
        R"({"segments":[{"num_samples":100,"sum":[{"type":"tone"},{"type":"tone","background":true}]}]})",
        R"({"segments":[{"num_samples":100,"sum":[{"type":"tone"},{"type":"noise"},{"type":"noise"}]}]})",
        R"({"segments":[{"num_samples":100,"sum":[{"type":"noise"},{"type":"tone"}]}]})",
        // The longest render would not fit in 64 bits.
        R"({"segments":[{"type":"tone","num_samples":100,"off_samples":9.3e18,"repeats":2}]})",
        (R"({"segments":[{"type":"tone","num_samples":100,"off_samples":[0,1.8e19]},)"
         R"({"type":"tone","num_samples":100,"delay_samples":1e18}]})"),
        "not json",
    };
    for (const char* json : refused) {
        Plan p(json);
        EXPECT_EQ(p.p, nullptr) << json;
    }
    // Noise sources are not counted among the signal sources a background
    // source must come before.
    Plan ok(R"({"segments":[{"num_samples":100,"sum":[{"type":"tone","background":true},)"
            R"({"type":"tone","freq":0.2},{"type":"noise","level":-20}]}]})");
    ASSERT_NE(ok.p, nullptr);
    EXPECT_EQ(wfm_plan_n_sources(ok.p), 2u); // the folded array and the other tone
    // A null handle reports zero sources, zero length and zero rendered samples, and destroy
    // accepts it.
    EXPECT_EQ(wfm_plan_n_sources(nullptr), 0u);
    EXPECT_EQ(wfm_plan_len(nullptr), 0u);
    EXPECT_EQ(wfm_plan_render(nullptr, nullptr, nullptr), 0u);
    wfm_plan_destroy(nullptr);
}

// Renders at SNR 200 stand in for the clean tone. Subtracting them from renders at 20 and 10
// isolates noise that shares the same draws, so only its scale differs.
TEST(Plan, OwnNoiseSnrAndEnable) {
    Plan p(kTone20);
    ASSERT_NE(p.p, nullptr);
    EXPECT_EQ(wfm_plan_n_sources(p.p), 1u);
    EXPECT_EQ(wfm_plan_len(p.p), 1000u);
    EXPECT_EQ(wfm_plan_anchor_seed(p.p), 1u);
    const cvec clean = p.render(R"({"snr":200})");
    const cvec n20 = minus(p.render(R"({"snr":20})"), clean);
    const cvec n10 = minus(p.render(R"({"snr":10})"), clean);
    ASSERT_EQ(clean.size(), 1000u);
    EXPECT_NEAR(power(clean), 1.0, 1e-3);
    // The same noise draws, 10 dB up; and about 10^(-SNR/10) of the tone's power.
    EXPECT_NEAR(10.0 * std::log10(power(n10) / power(n20)), 10.0, 1e-3);
    // 10^(-20/10) = 0.01 of the tone's unit power.
    EXPECT_NEAR(power(n20), 0.01, 0.002);
    // Without "snr" the source's own SNR of 20.
    EXPECT_EQ(p.render(), p.render(R"({"snr":20})"));
    // The array's gain scales its noise too: disabled is silence.
    for (const ov_cf32& v : p.render(R"({"enable":[false],"snr":10})")) {
        ASSERT_EQ(v.re, 0.0f);
        ASSERT_EQ(v.im, 0.0f);
    }
    // Numbers 0 and 1 are accepted as enable flags; 0 still renders the full length.
    EXPECT_EQ(p.render(R"({"enable":[0]})").size(), 1000u);
    EXPECT_EQ(p.render(R"({"enable":[1]})"), p.render());
}

// Gains are in dB and phases in radians, one entry per source array.
TEST(Plan, GainsAndPhasesOfTwoTones) {
    Plan p(kTwoTones);
    ASSERT_NE(p.p, nullptr);
    EXPECT_EQ(wfm_plan_n_sources(p.p), 2u);
    // The second tone alone at 0 dB, without noise.
    const cvec second = p.render(R"({"enable":[false,true],"gains":[0,0],"snr":1000})");
    ASSERT_EQ(second.size(), 4000u);
    EXPECT_NEAR(power(second), 1.0, 1e-3);
    const cvec base = p.render(R"({"gains":[0,0]})");
    const cvec down = p.render(R"({"gains":[0,-6]})");
    const cvec turned = p.render(R"({"gains":[0,0],"phases":[0,1.5707963267948966]})");
    // g = 10^(-6/20) ≈ 0.501. Lowering the second tone by 6 dB removes s·(1−g) from the base
    // render, so base − down should equal s·(1−g).
    const double g = std::pow(10.0, -6.0 / 20.0);
    double err_gain = 0, err_turn = 0;
    for (size_t i = 0; i < base.size(); ++i) {
        const std::complex<double> s(second[i].re, second[i].im);
        const std::complex<double> d(base[i].re - down[i].re, base[i].im - down[i].im);
        const std::complex<double> t(turned[i].re - base[i].re, turned[i].im - base[i].im);
        err_gain = std::max(err_gain, std::abs(d - s * (1.0 - g)));
        // A π/2 phase multiplies s by i, so turned − base = s·i − s = s·(−1+i).
        err_turn = std::max(err_turn, std::abs(t - s * std::complex<double>(-1.0, 1.0)));
    }
    EXPECT_LT(err_gain, 1e-5);
    EXPECT_LT(err_turn, 1e-5);
    // Parameter arrays of another length are ignored.
    EXPECT_EQ(p.render(R"({"gains":[-6]})"), p.render());
    EXPECT_EQ(p.render(R"({"phases":[1,2,3]})"), p.render());
}

TEST(Plan, NoiseFloorFollowsTheReferenceAtAnotherSnr) {
    Plan p(kTwoTones);
    ASSERT_NE(p.p, nullptr);
    const cvec clean = p.render(R"({"snr":1000})");
    // The floor follows the first tone (level 0): SNR 20 and 30 put it at -20 and -30 dBFS.
    const double at20 = power(minus(p.render(R"({"snr":20})"), clean));
    const double at30 = power(minus(p.render(R"({"snr":30})"), clean));
    EXPECT_NEAR(10.0 * std::log10(at20 / at30), 10.0, 1e-3);
    EXPECT_NEAR(at20, 0.01, 0.0015);
    // wfm_plan_at is a render with that seed and SNR.
    cvec at(wfm_plan_len(p.p));
    // wfm_plan_at returns the plan length and must match a render with "seed":9 and "snr":20. A
    // different seed gives different samples, and a NaN SNR renders nothing.
    ASSERT_EQ(wfm_plan_at(p.p, 9, at.data(), 20.0), at.size());
    EXPECT_EQ(at, p.render(R"({"seed":9,"snr":20})"));
    EXPECT_NE(at, p.render(R"({"snr":20})"));
    EXPECT_EQ(wfm_plan_at(p.p, 9, at.data(), NAN), 0u);
}

// Compares a plan with the composer on a mixed scene; the plan must reproduce the composer's
// output bit for bit.
TEST(Plan, RendersWhatTheComposerRenders) {
    // Gaps drawn per instance, own noise, a sum with a floor, background
    // sources folded, a noise-only segment at its level, silent gaps.
    const std::string scene =
        R"({"segments":[)"
        R"({"type":"tone","freq":0.05,"snr":15,"level":-3,"num_samples":3000,"repeats":3,)"
        R"("delay_samples":[0,500],"off_samples":[200,50],"seed":7},)"
        R"({"num_samples":5000,"off_samples":300,"sum":[)"
        R"({"type":"bpsk","sps":4,"pulse":"rrc","snr":12,"level":-6,"seed":5,"background":true},)"
        R"({"type":"tone","freq":-0.2,"background":true,"level":-10},)"
        R"({"type":"qpsk","sps":2,"snr":8,"seed":11},{"type":"chirp","freq":-0.1,"f_end":0.1,"snr":20}]},)"
        R"({"type":"noise","level":-10,"num_samples":2000,"seed":3,"delay_samples":100},)"
        R"({"type":"pn","sps":3,"num_samples":700,"gap_noise":"off","snr":5,"delay_samples":64})"
        R"(]})";
    Plan p(scene);
    ASSERT_NE(p.p, nullptr);
    // The first tone gives one array. The sum gives three: the two background sources folded into
    // one, plus qpsk and chirp. The noise-only segment gives none, and pn gives one.
    EXPECT_EQ(wfm_plan_n_sources(p.p), 1u + 3u + 0u + 1u);
    const cvec want = compose_all(scene);
    const cvec got = p.render();
    ASSERT_EQ(got.size(), want.size());
    // Same sums in the same order: the same bits.
    EXPECT_EQ(got, want);
    // The noise-only segment plays at its level (-10 dBFS), not at 0 dBFS.
    const size_t noise_at = got.size() - (64 + 700) - 2000;
    EXPECT_NEAR(power(got, noise_at, noise_at + 2000), 0.1, 0.01);
    // The anchor seed is taken from the first segment's seed, 7.
    EXPECT_EQ(wfm_plan_anchor_seed(p.p), 7u);
}

TEST(Plan, LengthHoldsTheLargestDraws) {
    Plan p(R"({"segments":[{"type":"tone","num_samples":1000,"off_samples":[0,100],"repeats":3,"seed":2}]})");
    ASSERT_NE(p.p, nullptr);
    // The length is an upper bound that takes every range at its maximum: (100 + 1000) · 3 = 3300.
    EXPECT_EQ(wfm_plan_len(p.p), (100u + 1000u) * 3u);
    uint64_t want = 0;
    for (uint64_t i = 0; i < 3; ++i)
        want += 1000 + wfm_draw_samples(2, 0, i, 0, 32, 0, 100);
    EXPECT_EQ(p.render().size(), want);
    EXPECT_LT(want, wfm_plan_len(p.p));
    // Reversed ranges and plain values reach their larger bound.
    Plan q(R"({"segments":[{"type":"tone","num_samples":10,"off_samples":[100,0],"delay_samples":7}]})");
    ASSERT_NE(q.p, nullptr);
    // Reversed range [100, 0] still bounds at 100, so 10 + 100 + 7 = 117.
    EXPECT_EQ(wfm_plan_len(q.p), 117u);
    // A seed draws other gaps.
    const std::string seeded = R"({"seed":12345})";
    uint64_t drawn = 0;
    for (uint64_t i = 0; i < 3; ++i)
        drawn += 1000 + wfm_draw_samples(12345, 0, i, 0, 32, 0, 100);
    // The "seed" parameter replaces the scene's seed 2 in the gap draws, so the length follows
    // draws keyed by 12345.
    EXPECT_EQ(p.render(seeded).size(), drawn);
}

TEST(Plan, BadParametersRenderNothing) {
    Plan p(kTwoTones);
    ASSERT_NE(p.p, nullptr);
    // Each parameter set must make wfm_plan_render return zero: non-object JSON, wrong types,
    // non-finite numbers, seeds outside 32 bits, gains of magnitude 400, a scalar where an array
    // is expected, and a floor too loud for a float.
    const char* const bad[] = {
        "[1]", "not json", R"({"snr":"10"})", R"({"snr":1e999})", R"({"seed":-1})",
        R"({"seed":4294967296})", R"({"seed":1e999})", R"({"seed":"1"})", R"({"gains":[1e999,0]})",
        R"({"gains":[0,"a"]})", R"({"gains":400})", R"({"gains":[0,400]})", R"({"phases":[0,1e999]})",
        R"({"enable":true})",
        // A floor whose power is beyond a float.
        R"({"snr":-500})",
    };
    cvec out(wfm_plan_len(p.p));
    for (const char* params : bad)
        EXPECT_EQ(wfm_plan_render(p.p, params, out.data()), 0u) << params;
    // A fractional seed just below 2^32 is still accepted, and an empty object renders the full
    // length.
    EXPECT_EQ(wfm_plan_render(p.p, R"({"seed":4294967295.5})", out.data()), out.size());
    EXPECT_EQ(wfm_plan_render(p.p, "{}", out.data()), out.size());
    Plan own(kTone20);
    cvec o(1000);
    // With the source's own noise, SNR −500 is refused, and so is SNR −300 combined with a 300 dB
    // gain.
    EXPECT_EQ(wfm_plan_render(own.p, R"({"snr":-500})", o.data()), 0u);
    EXPECT_EQ(wfm_plan_render(own.p, R"({"snr":-300,"gains":[300]})", o.data()), 0u);
}

// Raw image bytes with unaligned 64-bit reads and writes through memcpy, in host byte order.
struct Image {
    Bytes b;
    uint64_t u64(size_t at) const {
        uint64_t v;
        std::memcpy(&v, b.data() + at, 8);
        return v;
    }
    void set(size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
};

TEST(Plan, ImageLayoutAndRestore) {
    const std::string scene = kTwoTones;
    Plan p(scene);
    ASSERT_NE(p.p, nullptr);
    Image im{p.save()};
    const uint64_t L = scene.size();
    // 32 fixed bytes, plus the L JSON bytes, plus per array an 8-byte length and 8 bytes per
    // complex float sample. With two arrays of 4000 samples that is 32 + L + 2 · 32008.
    ASSERT_EQ(im.b.size(), 32 + L + 2 * (8 + 8 * 4000));
    EXPECT_EQ(std::memcmp(im.b.data(), "PLN0", 4), 0);
    // After the "PLN0" tag come a 16-bit value 1 at offset 4, byte 6 set to 1 and byte 7 set to 0.
    // The 64-bit kind tag at offset 8 must hold exactly this constant.
    EXPECT_EQ(im.b[4] | (im.b[5] << 8), 1);
    EXPECT_EQ(im.b[6], 1);
    EXPECT_EQ(im.b[7], 0);
    EXPECT_EQ(im.u64(8), 0x9FFB6EB434BF01BEull);
    EXPECT_EQ(im.u64(16), L);
    EXPECT_EQ(std::string(im.b.begin() + 24, im.b.begin() + 24 + static_cast<long>(L)), scene);
    // After the JSON come the array count at 24 + L, the first array's sample count at 32 + L and
    // its samples from 40 + L.
    EXPECT_EQ(im.u64(24 + L), 2u);
    EXPECT_EQ(im.u64(32 + L), 4000u);

    const cvec want = p.render();
    {
        Plan back(wfm_plan_restore(im.b.data(), im.b.size()));
        ASSERT_NE(back.p, nullptr);
        EXPECT_EQ(back.render(), want);
        // Saving a restored plan gives back the identical bytes.
        EXPECT_EQ(back.save(), im.b);
    }
    // The cache is used: an altered sample renders altered.
    Image altered = im;
    const size_t first_sample = 40 + L;
    const float big = 1000.0f;
    std::memcpy(altered.b.data() + first_sample, &big, 4);
    {
        Plan back(wfm_plan_restore(altered.b.data(), altered.b.size()));
        ASSERT_NE(back.p, nullptr);
        const cvec got = back.render();
        EXPECT_NE(got, want);
        // Only the first sample's real part changes. The second sample is unchanged, which shows
        // the stored array was read rather than rebuilt.
        EXPECT_NE(got[0].re, want[0].re);
        EXPECT_EQ(got[1].re, want[1].re);
    }
    // Another kind tag: the arrays are built again.
    altered.set(8, 0x1234);
    {
        Plan back(wfm_plan_restore(altered.b.data(), altered.b.size()));
        ASSERT_NE(back.p, nullptr);
        EXPECT_EQ(back.render(), want);
    }
    // A cached array of another length is built again too.
    Image other = im;
    other.set(32 + L, 3999);
    {
        Plan back(wfm_plan_restore(other.b.data(), other.b.size()));
        ASSERT_NE(back.p, nullptr);
        EXPECT_EQ(back.render(), want);
    }
}

TEST(Plan, HostileImages) {
    Plan p(kTone20);
    ASSERT_NE(p.p, nullptr);
    const Image im{p.save()};
    const uint64_t L = std::strlen(kTone20);
    const cvec want = p.render();
    // Cut at every length: nothing, or a plan of the JSON alone.
    for (size_t n = 0; n < im.b.size(); ++n) {
        Bytes cut(im.b.begin(), im.b.begin() + static_cast<long>(n));
        Plan back(wfm_plan_restore(cut.data(), cut.size()));
        if (n < 32 + L) {
            EXPECT_EQ(back.p, nullptr) << n;
        } else {
            ASSERT_NE(back.p, nullptr) << n;
            EXPECT_EQ(back.render(), want) << n;
        }
    }
    struct Case {
        size_t at;
        uint64_t value;
        bool plan;
    };
    // An absurd JSON length, including values whose sum with the header would wrap around, is
    // refused, while one byte too long still gives a plan. Bad array counts or array lengths never
    // refuse the image; they only force a rebuild. For example, (2^61) · 8 wraps to zero in 64
    // bits, and 1001 does not match the tone's 1000 samples.
    const Case cases[] = {
        {16, UINT64_MAX, false},         {16, UINT64_MAX - 31, false},
        {16, UINT64_MAX - 32, false},    {16, L + 1, true},
        {24 + L, UINT64_MAX, true},      {24 + L, 1ull << 61, true},
        {24 + L, 0, true},               {32 + L, UINT64_MAX, true},
        {32 + L, (UINT64_MAX >> 3) + 1, true}, {32 + L, 1001, true},
    };
    for (const Case& c : cases) {
        Image bad = im;
        bad.set(c.at, c.value);
        Plan back(wfm_plan_restore(bad.b.data(), bad.b.size()));
        EXPECT_EQ(back.p != nullptr, c.plan) << c.at << " " << c.value;
        if (back.p) {
            EXPECT_EQ(back.render(), want);
        }
    }
    Image bad = im;
    // Version 2, a zero at byte 6 and a wrong first tag byte are each refused.
    bad.b[4] = 2;
    EXPECT_EQ(wfm_plan_restore(bad.b.data(), bad.b.size()), nullptr);
    bad = im;
    bad.b[6] = 0;
    EXPECT_EQ(wfm_plan_restore(bad.b.data(), bad.b.size()), nullptr);
    bad = im;
    bad.b[0] = 'X';
    EXPECT_EQ(wfm_plan_restore(bad.b.data(), bad.b.size()), nullptr);
    bad = im;
    bad.b[7] = 9; // not examined
    EXPECT_NE(Plan(wfm_plan_restore(bad.b.data(), bad.b.size())).p, nullptr);
    // A null buffer is refused whatever length is passed.
    EXPECT_EQ(wfm_plan_restore(nullptr, 100), nullptr);
}

TEST(Plan, DumpAndLoad) {
    Plan p(kTwoTones);
    ASSERT_NE(p.p, nullptr);
    char path[] = "/tmp/ov_plan_XXXXXX";
    // mkstemp creates a unique file, which is closed so that wfm_plan_dump can write it by path.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(wfm_plan_dump(p.p, path), 0);
    {
        Plan back(wfm_plan_load(path));
        ASSERT_NE(back.p, nullptr);
        EXPECT_EQ(back.save(), p.save());
    }
    std::remove(path);
    // Once the file is removed, loading fails. Dumping reports −1 for a missing directory, a null
    // plan, a null path, or /dev/full, where every write fails for lack of space.
    EXPECT_EQ(wfm_plan_load(path), nullptr);
    EXPECT_EQ(wfm_plan_dump(p.p, "/nonexistent-dir/plan.pln"), -1);
    EXPECT_EQ(wfm_plan_dump(nullptr, path), -1);
    EXPECT_EQ(wfm_plan_dump(p.p, nullptr), -1);
    EXPECT_EQ(wfm_plan_dump(p.p, "/dev/full"), -1);
}

// Arrays long enough to be built in parallel: three folded background
// sources over two summing chunks, and three arrays of their own.
const char* const kWide =
    R"({"segments":[{"num_samples":40000,"sum":[)"
    R"({"type":"bpsk","sps":4,"pulse":"rrc","background":true,"level":-6,"seed":2},)"
    R"({"type":"tone","freq":0.3,"background":true,"level":-12},)"
    R"({"type":"pn","sps":2,"background":true,"level":-9,"seed":3},)"
    R"({"type":"qpsk","sps":8,"pulse":"rrc","snr":15,"seed":4},)"
    R"({"type":"chirp","freq":-0.4,"f_end":0.4,"level":-3},)"
    R"({"type":"bpsk","sps":2,"level":-20,"seed":6}]},)"
    R"({"type":"tone","freq":0.01,"snr":30,"num_samples":5000}]})";

// Builds the same scene under three worker settings and compares the saved images byte for byte
// against the one-thread build. The final reset keeps later tests on the default setting.
TEST(Plan, SameArraysOnEveryThreadCount) {
    wfm_plan_test_threads(0, false);
    Plan all(kWide);
    wfm_plan_test_threads(0, true); // every worker start fails: the caller does all
    Plan failing(kWide);
    wfm_plan_test_threads(1, false);
    Plan one(kWide);
    wfm_plan_test_threads(0, false);
    ASSERT_NE(all.p, nullptr);
    ASSERT_NE(failing.p, nullptr);
    ASSERT_NE(one.p, nullptr);
    // One folded array for the three background sources, three arrays for qpsk, chirp and bpsk in
    // the sum, and one for the last tone.
    EXPECT_EQ(wfm_plan_n_sources(all.p), 1u + 3u + 1u);
    const Bytes want = one.save();
    EXPECT_EQ(all.save(), want);
    EXPECT_EQ(failing.save(), want);
    // And the plan renders the composer's samples.
    const cvec ref = compose_all(kWide);
    EXPECT_EQ(all.render(), ref);
}

} // namespace
