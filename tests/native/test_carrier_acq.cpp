// Carrier acquisition: planning, the block loop and its carry, sequential and
// single-test modes, refinement and the state blob.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "acquire/carrier_acq.h"
#include "test_util.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Del {
    void operator()(carrier_acq_t* o) const { carrier_acq_destroy(o); }
};
using Acq = std::unique_ptr<carrier_acq_t, Del>;

struct Cfg {
    uint64_t zero_pad = 4;
    psd_window_t window = PSD_WINDOW_HANN;
    const float* tmpl = nullptr;
    uint64_t len = 0;
    int32_t sequential = 1;
    uint64_t max_n_blocks = 100000;
    double fs = 8000, rs = 1000, res = 0;
    float beta = 0;
    double pfa = 1e-3, pd = 0.9, snr = 2.0;
    carrier_acq_t* make() const {
        return carrier_acq_create(zero_pad, window, tmpl, len, sequential, max_n_blocks, fs, rs, res, beta, pfa, pd,
                                  snr);
    }
};

// Random BPSK at 8 samples per symbol on a residual carrier, with optional
// complex Gaussian noise of standard deviation sigma per component.
std::vector<ov_cf32> bpsk(size_t symbols, double carrier_hz, uint32_t seed, double sigma = 0.0) {
    std::mt19937 g(seed);
    std::normal_distribution<double> nd;
    std::vector<ov_cf32> x(symbols * 8);
    for (size_t s = 0; s < symbols; ++s) {
        const double a = (g() & 1) ? 1.0 : -1.0;
        for (size_t k = 0; k < 8; ++k) {
            const size_t t = s * 8 + k;
            const double ph = 2.0 * kPi * carrier_hz * static_cast<double>(t) / 8000.0;
            x[t] = {static_cast<float>(a * std::cos(ph) + sigma * nd(g)),
                    static_cast<float>(a * std::sin(ph) + sigma * nd(g))};
        }
    }
    return x;
}

// The acquisition's readings appended to a byte record.
void put_readings(std::vector<uint8_t>& rec, const carrier_acq_t* o) {
    const double r = carrier_acq_residual_hz(o);
    const uint64_t nb = carrier_acq_n_blocks(o);
    const int32_t ready = carrier_acq_ready(o);
    ovtest::put_bytes(rec, &r);
    ovtest::put_bytes(rec, &nb);
    ovtest::put_bytes(rec, &ready);
}

std::vector<uint8_t> blob_of(const carrier_acq_t* o) {
    return ovtest::state_of(o, carrier_acq_state_bytes, carrier_acq_get_state);
}

// The blob's ready field: 0 searching, 1 ready, 2 + j a detection with j blocks of the average
// before the detecting one.
uint64_t ready_field(const carrier_acq_t* o) {
    const auto b = blob_of(o);
    uint64_t v;
    std::memcpy(&v, b.data() + 48, 8);
    return v;
}

// Blocks in the average: the count of the PSD's accumulator, inside the PSD's blob.
uint64_t averaged(const carrier_acq_t* o) {
    const auto b = blob_of(o);
    uint64_t v;
    std::memcpy(&v, b.data() + 72 + 16 + 16, 8);
    return v;
}

TEST(CarrierAcq, Planning) {
    Acq o(Cfg{}.make());
    ASSERT_TRUE(o);
    EXPECT_EQ(carrier_acq_n(o.get()), 80u);
    EXPECT_EQ(carrier_acq_nfft(o.get()), 512u);
    EXPECT_EQ(carrier_acq_dwell_target(o.get()), 1u);
    EXPECT_EQ(carrier_acq_max_n_blocks(o.get()), 100000u);
    // Fixed fields, the PSD's blob of 40 + 8 nfft bytes, the detector's, and
    // the carry slots.
    const auto blob = blob_of(o.get());
    EXPECT_EQ(std::memcmp(blob.data() + 72, "PSD ", 4), 0);
    EXPECT_EQ(std::memcmp(blob.data() + 72 + 40 + 8 * 512, "DET1", 4), 0);
    EXPECT_GT(blob.size(), 72u + 40 + 8 * 512 + 8 * 80);
    Cfg c;
    c.max_n_blocks = 0;
    Acq z(c.make());
    EXPECT_EQ(carrier_acq_max_n_blocks(z.get()), 1u);
    std::vector<float> t(512, 1.0f);
    c.tmpl = t.data();
    c.len = 512;
    Acq given(c.make());
    EXPECT_TRUE(given);
    c.len = 511;
    EXPECT_EQ(c.make(), nullptr);
    c.tmpl = nullptr; // an empty template is no template
    c.len = 0;
    Acq none(c.make());
    EXPECT_TRUE(none);
}

TEST(CarrierAcq, RefusesBadParameters) {
    const double nan = std::nan("");
    auto refused = [](auto edit) {
        Cfg c;
        edit(c);
        carrier_acq_t* o = c.make();
        const bool r = o == nullptr;
        carrier_acq_destroy(o);
        return r;
    };
    EXPECT_TRUE(refused([](Cfg& c) { c.pfa = 0; }));
    EXPECT_TRUE(refused([](Cfg& c) { c.pfa = 1; }));
    EXPECT_TRUE(refused([&](Cfg& c) { c.pfa = nan; }));
    EXPECT_TRUE(refused([](Cfg& c) { c.pd = 0; }));
    EXPECT_TRUE(refused([](Cfg& c) { c.pd = 1; }));
    EXPECT_TRUE(refused([&](Cfg& c) { c.pd = nan; }));
    EXPECT_TRUE(refused([](Cfg& c) { c.snr = -0.1; }));
    EXPECT_TRUE(refused([&](Cfg& c) { c.snr = nan; }));
    EXPECT_TRUE(refused([](Cfg& c) { c.zero_pad = 0; }));
    EXPECT_TRUE(refused([](Cfg& c) { c.zero_pad = uint64_t{1} << 60; }));
    EXPECT_TRUE(refused([](Cfg& c) { c.res = 1e-300; }));
    EXPECT_TRUE(refused([](Cfg& c) { c.fs = 0; }));
    EXPECT_TRUE(refused([&](Cfg& c) { c.fs = std::numeric_limits<double>::infinity(); }));
    EXPECT_TRUE(refused([](Cfg& c) { c.rs = 0; }));
    EXPECT_TRUE(refused([](Cfg& c) { c.window = static_cast<psd_window_t>(3); }));
    EXPECT_FALSE(refused([](Cfg& c) { c.snr = 0.0; }));
}

TEST(CarrierAcq, CarryAndReset) {
    Acq o(Cfg{}.make());
    std::vector<ov_cf32> zeros(2048);
    carrier_acq_steps(o.get(), zeros.data(), zeros.size());
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), 25u);
    EXPECT_FALSE(carrier_acq_ready(o.get()));
    // 48 samples are carried: 31 more leave one block short, the 32nd fills it.
    carrier_acq_steps(o.get(), zeros.data(), 31);
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), 25u);
    carrier_acq_steps(o.get(), zeros.data(), 1);
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), 26u);
    carrier_acq_reset(o.get());
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), 0u);
    carrier_acq_steps(o.get(), zeros.data(), 79);
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), 0u);
}

TEST(CarrierAcq, BlockLimit) {
    Cfg c;
    c.max_n_blocks = 0; // acts as 1
    Acq o(c.make());
    std::vector<ov_cf32> zeros(1000);
    carrier_acq_steps(o.get(), zeros.data(), zeros.size());
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), 1u);
    // Nothing is carried past the limit.
    const auto b = blob_of(o.get());
    uint64_t pending;
    std::memcpy(&pending, b.data() + 64, 8);
    EXPECT_EQ(pending, 0u);
    carrier_acq_steps(o.get(), zeros.data(), zeros.size());
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), 1u);
}

TEST(CarrierAcq, SequentialFindsTheBpskCarrier) {
    Acq o(Cfg{}.make());
    const auto x = bpsk(4000, 123.0, 7);
    carrier_acq_steps(o.get(), x.data(), x.size());
    ASSERT_TRUE(carrier_acq_ready(o.get()));
    EXPECT_EQ(std::lround(carrier_acq_residual_hz(o.get())), 123);
    const uint64_t blocks = carrier_acq_n_blocks(o.get());
    // Ready is final: more input changes nothing.
    carrier_acq_steps(o.get(), x.data(), x.size());
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), blocks);
}

// Random QPSK (rectangular symbols) at sps samples per symbol on a carrier, sample rate fs.
std::vector<ov_cf32> qpsk(size_t symbols, size_t sps, double carrier_hz, double fs, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<ov_cf32> x(symbols * sps);
    for (size_t s = 0; s < symbols; ++s) {
        const double a = kPi / 4 + kPi / 2 * static_cast<double>(g() & 3);
        for (size_t k = 0; k < sps; ++k) {
            const size_t t = s * sps + k;
            const double ph = a + 2.0 * kPi * carrier_hz * static_cast<double>(t) / fs;
            x[t] = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
        }
    }
    return x;
}

// A clean QPSK carrier passes the test on its first block, whose spectrum is shaped by that
// block's symbols as much as by the carrier (its peak lies up to several cells off). The report
// waits for the average: ready comes only with an estimate within half a cell, and a block limit
// reached first leaves the object exhausted without one, in both modes.
TEST(CarrierAcq, ReportWaitsForAnEstimateGoodToHalfACell) {
    Cfg c;
    c.fs = 1e6;
    c.rs = 125e3;
    const auto x = qpsk(40000, 8, 21370.0, c.fs, 3);
    Acq o(c.make());
    const size_t n = carrier_acq_n(o.get());
    ASSERT_EQ(n, 80u);
    carrier_acq_steps(o.get(), x.data(), n);
    EXPECT_FALSE(carrier_acq_ready(o.get()));
    EXPECT_EQ(ready_field(o.get()), 2u) << "the test passed on the first block";
    carrier_acq_steps(o.get(), x.data() + n, x.size() - n);
    ASSERT_TRUE(carrier_acq_ready(o.get()));
    EXPECT_EQ(ready_field(o.get()), 1u);
    EXPECT_NEAR(carrier_acq_residual_hz(o.get()), 21370.0, 0.5 * c.fs / static_cast<double>(n));
    EXPECT_GE(carrier_acq_n_blocks(o.get()), 64u);

    struct Limit {
        int32_t sequential;
        uint64_t max_n_blocks;
        uint64_t stops_at;
    } limits[] = {{1, 10, 10}, {0, 60, 60}, {0, 20, 48}}; // single test at 48 blocks (design_snr 0.1)
    for (const auto& l : limits) {
        SCOPED_TRACE(::testing::Message() << l.sequential << " " << l.max_n_blocks);
        Cfg lc = c;
        lc.fs = 8000;
        lc.rs = 1000;
        lc.sequential = l.sequential;
        lc.max_n_blocks = l.max_n_blocks;
        lc.snr = 0.1;
        Acq e(lc.make());
        const auto y = qpsk(4000, 8, 123.0, lc.fs, 5);
        carrier_acq_steps(e.get(), y.data(), y.size());
        EXPECT_FALSE(carrier_acq_ready(e.get()));
        EXPECT_EQ(carrier_acq_n_blocks(e.get()), l.stops_at);
        EXPECT_EQ(carrier_acq_residual_hz(e.get()), 0.0);
        carrier_acq_steps(e.get(), y.data(), y.size());
        EXPECT_EQ(carrier_acq_n_blocks(e.get()), l.stops_at);
    }
}

TEST(CarrierAcq, ChunkingDoesNotMatter) {
    Cfg c;
    c.pfa = 1e-9;
    const auto x = bpsk(2000, -77.0, 3, 3.0);
    Acq whole(c.make());
    carrier_acq_steps(whole.get(), x.data(), x.size());
    std::mt19937 g(11);
    for (int trial = 0; trial < 4; ++trial) {
        Acq o(c.make());
        size_t pos = 0;
        while (pos < x.size()) {
            const size_t k = std::min<size_t>(g() % 200, x.size() - pos);
            carrier_acq_steps(o.get(), x.data() + pos, k);
            pos += k;
        }
        EXPECT_EQ(carrier_acq_n_blocks(o.get()), carrier_acq_n_blocks(whole.get()));
        EXPECT_EQ(carrier_acq_ready(o.get()), carrier_acq_ready(whole.get()));
        EXPECT_EQ(carrier_acq_residual_hz(o.get()), carrier_acq_residual_hz(whole.get()));
    }
}

TEST(CarrierAcq, SingleTestAtTheDwellTarget) {
    Cfg c;
    c.sequential = 0;
    c.snr = 0.1;
    Acq probe(c.make());
    const uint64_t dwell = carrier_acq_dwell_target(probe.get());
    EXPECT_EQ(dwell, 48u);
    for (double carrier : {123.0, -200.0}) {
        for (uint32_t seed = 1; seed <= 10; ++seed) {
            Acq o(c.make());
            const auto x = bpsk(4000, carrier, seed);
            carrier_acq_steps(o.get(), x.data(), (dwell - 1) * 80);
            EXPECT_FALSE(carrier_acq_ready(o.get()));
            EXPECT_EQ(carrier_acq_n_blocks(o.get()), dwell - 1);
            // The test at the dwell target passes; the 47 blocks before it
            // may not have held the carrier, the estimate counts its 64 from
            // there, and the average goes on past the target.
            carrier_acq_steps(o.get(), x.data() + (dwell - 1) * 80, 80);
            EXPECT_FALSE(carrier_acq_ready(o.get()));
            EXPECT_EQ(ready_field(o.get()), 2 + dwell - 1) << "the blob marks the detection";
            carrier_acq_steps(o.get(), x.data() + dwell * 80, x.size() - dwell * 80);
            EXPECT_GE(carrier_acq_n_blocks(o.get()), dwell + 63);
            ASSERT_TRUE(carrier_acq_ready(o.get()));
            EXPECT_NEAR(carrier_acq_residual_hz(o.get()), carrier, 0.5) << seed;
        }
    }
    // A missed test leaves the object exhausted for good.
    Acq o(c.make());
    std::vector<ov_cf32> zeros(80 * (dwell + 5));
    carrier_acq_steps(o.get(), zeros.data(), zeros.size());
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), dwell);
    EXPECT_FALSE(carrier_acq_ready(o.get()));
    const auto x = bpsk(4000, 123.0, 1);
    carrier_acq_steps(o.get(), x.data(), x.size());
    EXPECT_FALSE(carrier_acq_ready(o.get()));
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), dwell);
}

TEST(CarrierAcq, NonFiniteInputIsNoDetection) {
    Acq o(Cfg{}.make());
    std::vector<ov_cf32> x(800, ov_cf32{std::nanf(""), 0.0f});
    carrier_acq_steps(o.get(), x.data(), x.size());
    EXPECT_FALSE(carrier_acq_ready(o.get()));
    Acq p(Cfg{}.make());
    std::vector<ov_cf32> y(800, ov_cf32{std::numeric_limits<float>::infinity(), 1.0f});
    carrier_acq_steps(p.get(), y.data(), y.size());
    EXPECT_TRUE(!carrier_acq_ready(p.get()) || std::isfinite(carrier_acq_residual_hz(p.get())));
}

// The search's state: the blob without the carry slots, whose contents past
// the pending count mean nothing.
std::vector<uint8_t> search_state(const carrier_acq_t* o) {
    auto b = blob_of(o);
    b.resize(b.size() - 8 * carrier_acq_n(o));
    return b;
}

// A block that cannot enter the average (a NaN or infinite sample, or a
// spectrum beyond single precision) is left out as if it had not come: the
// object fed it before a noisy BPSK stream (several blocks to a detection)
// ends in the very state of one fed the stream alone, in both modes, whole or
// cut across calls. A large block whose spectrum still fits is averaged like
// any other.
TEST(CarrierAcq, BlocksThatCannotBeAveragedAreLeftOut) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Bad {
        const char* what;
        size_t at; // the sample of the block that is bad, or 80 for all of them
        ov_cf32 v;
    } cases[] = {
        {"one NaN", 37, {nan, 0.0f}},         {"a NaN imaginary part", 0, {0.5f, nan}},
        {"one +inf", 79, {inf, 1.0f}},        {"all -inf", 80, {-inf, 0.0f}},
        {"all 1e20", 80, {1e20f, 0.0f}},      {"all 1e19 (power beyond float)", 80, {1e19f, -1e19f}},
        {"one 1e20 mid-window", 40, {0.0f, 1e20f}},
    };
    const auto x = bpsk(4000, 123.0, 7, 1.0);
    for (int sequential : {1, 0}) {
        SCOPED_TRACE(sequential);
        Cfg c;
        c.sequential = sequential;
        c.snr = 0.1;
        Acq ref(c.make());
        carrier_acq_steps(ref.get(), x.data(), x.size());
        ASSERT_TRUE(carrier_acq_ready(ref.get()));
        ASSERT_GT(carrier_acq_n_blocks(ref.get()), 5u);
        for (const auto& b : cases) {
            SCOPED_TRACE(b.what);
            std::vector<ov_cf32> stream(x.begin(), x.begin() + 80);
            for (size_t i = 0; i < 80; ++i)
                if (b.at == 80 || i == b.at)
                    stream[i] = b.v;
            Acq o(c.make());
            carrier_acq_steps(o.get(), stream.data(), 80);
            EXPECT_EQ(carrier_acq_n_blocks(o.get()), 0u);
            carrier_acq_steps(o.get(), x.data(), x.size());
            EXPECT_EQ(search_state(o.get()), search_state(ref.get()));

            // Twice, between two good blocks, reaching the object in pieces.
            stream.insert(stream.begin(), x.begin(), x.begin() + 80);
            stream.insert(stream.begin() + 160, stream.begin() + 80, stream.begin() + 160);
            stream.insert(stream.end(), x.begin() + 80, x.end());
            Acq p(c.make());
            for (size_t pos = 0, k = 0; pos < stream.size(); pos += k) {
                k = std::min<size_t>(37, stream.size() - pos);
                carrier_acq_steps(p.get(), stream.data() + pos, k);
            }
            EXPECT_EQ(search_state(p.get()), search_state(ref.get()));
        }
    }
    // A block of 1e17 lies near the float range but its spectrum fits: it is
    // averaged, and only an overflowing one is taken out again.
    Acq o(Cfg{}.make());
    std::vector<ov_cf32> big(80, ov_cf32{1e17f, 1e17f});
    carrier_acq_steps(o.get(), big.data(), big.size());
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), 1u);
    const auto kept = blob_of(o.get());
    std::vector<ov_cf32> over(80, ov_cf32{4e18f, 4e18f});
    carrier_acq_steps(o.get(), over.data(), over.size());
    EXPECT_EQ(blob_of(o.get()), kept);
}

TEST(CarrierAcq, BlobContinuesMidSearch) {
    Cfg c;
    c.sequential = 0;
    c.snr = 0.1;
    const auto x = bpsk(4000, 123.0, 5);
    Acq ref(c.make());
    carrier_acq_steps(ref.get(), x.data(), x.size());
    ASSERT_TRUE(carrier_acq_ready(ref.get()));

    Acq a(c.make());
    carrier_acq_steps(a.get(), x.data(), 1234); // 15 blocks and a 34-sample carry
    const auto blob = blob_of(a.get());
    Acq b(c.make());
    ASSERT_EQ(carrier_acq_set_state(b.get(), blob.data()), 0);
    EXPECT_EQ(blob_of(b.get()), blob);
    carrier_acq_steps(b.get(), x.data() + 1234, x.size() - 1234);
    EXPECT_EQ(carrier_acq_n_blocks(b.get()), carrier_acq_n_blocks(ref.get()));
    EXPECT_EQ(carrier_acq_residual_hz(b.get()), carrier_acq_residual_hz(ref.get()));
    EXPECT_TRUE(carrier_acq_ready(b.get()));
}

// Clean BPSK at cells of a quarter of the symbol rate (32-sample blocks): symmetric about the
// carrier, its estimate is good from the start and its spread allows it at once, so the report
// comes on exactly the 64th block that holds the signal: from a cold start, after 100 blocks of
// silence, and in single-test mode from the block of the one test (dwell_target 23).
TEST(CarrierAcq, ReportedOnThe64thBlockHoldingTheSignal) {
    Cfg c;
    c.res = 250.0;
    for (uint32_t seed : {3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        const auto x = bpsk(2000, -137.0, seed);
        Cfg single = c;
        single.sequential = 0;
        single.snr = 0.2;
        struct Case {
            Cfg cfg;
            size_t silence; // blocks of zeros first
            uint64_t ready_at;
        } cases[] = {{c, 0, 64}, {c, 100, 164}, {single, 0, 86}};
        for (const auto& k : cases) {
            Acq o(k.cfg.make());
            ASSERT_EQ(carrier_acq_n(o.get()), 32u);
            if (!k.cfg.sequential) {
                ASSERT_EQ(carrier_acq_dwell_target(o.get()), 23u);
            }
            const std::vector<ov_cf32> zeros(32 * k.silence);
            carrier_acq_steps(o.get(), zeros.data(), zeros.size());
            const size_t last = 32 * (k.ready_at - 1 - k.silence);
            carrier_acq_steps(o.get(), x.data(), last);
            EXPECT_FALSE(carrier_acq_ready(o.get()));
            carrier_acq_steps(o.get(), x.data() + last, 32);
            EXPECT_TRUE(carrier_acq_ready(o.get()));
            EXPECT_EQ(carrier_acq_n_blocks(o.get()), k.ready_at);
            EXPECT_NEAR(carrier_acq_residual_hz(o.get()), -137.0, 0.05);
        }
    }
}

// Random BPSK at 8 samples per symbol and Es/N0 10 dB on a carrier, sample rate 8000.
std::vector<ov_cf32> bpsk10(size_t symbols, double carrier_hz, uint32_t seed) {
    return bpsk(symbols, carrier_hz, seed, 0.632);
}

// What came before a burst is not its evidence: silence is dropped where the burst begins (the run
// from there is a cold start's, to the bit), and a detected burst that ends is dropped a few blocks
// into the noise after it, though the noise's level (0.8 per sample against the burst's 1.8)
// steps too little to tell block by block: the carrier's own level is watched.
TEST(CarrierAcq, BlocksBeforeABurstAreNotItsEvidence) {
    const auto x = bpsk10(4000, 321.0, 4);
    Acq cold(Cfg{}.make());
    carrier_acq_steps(cold.get(), x.data(), x.size());
    ASSERT_TRUE(carrier_acq_ready(cold.get()));
    for (size_t silence : {size_t{1}, size_t{57}}) {
        Acq o(Cfg{}.make());
        const std::vector<ov_cf32> zeros(80 * silence);
        carrier_acq_steps(o.get(), zeros.data(), zeros.size());
        EXPECT_EQ(averaged(o.get()), silence);
        carrier_acq_steps(o.get(), x.data(), x.size());
        EXPECT_TRUE(carrier_acq_ready(o.get()));
        EXPECT_EQ(carrier_acq_n_blocks(o.get()), carrier_acq_n_blocks(cold.get()) + silence);
        EXPECT_EQ(carrier_acq_residual_hz(o.get()), carrier_acq_residual_hz(cold.get()));
    }

    Acq o(Cfg{}.make());
    carrier_acq_steps(o.get(), x.data(), 80 * 30);
    ASSERT_EQ(ready_field(o.get()), 2u);
    std::vector<ov_cf32> gap;
    ovtest::append_noise(gap, 80 * 40, 0.632f, 9);
    size_t b = 0;
    while (b < 40 && ready_field(o.get()) != 0) {
        carrier_acq_steps(o.get(), gap.data() + 80 * b, 80);
        ++b;
    }
    EXPECT_EQ(ready_field(o.get()), 0u);
    EXPECT_GE(b, 3u);
    EXPECT_LE(b, 20u);
    EXPECT_EQ(averaged(o.get()), 1u) << "the average starts again with the block that told";
    EXPECT_EQ(carrier_acq_n_blocks(o.get()), 30 + b);
}

// A stream that goes through every restart: a burst that is detected and ends into weaker noise
// (the carrier's level watched), silence, a burst that comes out of it (the level steps), and a
// carrier 5 cells away that takes its place with no pause (its pull on the peak watched), found in
// the end. Cut anywhere, and in chunks of any size, it runs as whole.
TEST(CarrierAcq, RestoresAcrossRestartsAndWatches) {
    std::vector<ov_cf32> x = bpsk10(240, -150.0, 11);
    ovtest::append_noise(x, 80 * 30, 0.632f, 12);
    x.resize(x.size() + 80 * 10 + 17);
    const auto a = bpsk(300, 200.0, 13);
    x.insert(x.end(), a.begin(), a.end());
    const auto b = bpsk(4000, 200.0 + 5 * 100.0, 14);
    x.insert(x.end(), b.begin(), b.end());
    Cfg cfg;
    // Block by block: where the average starts again and where the watches are mid-way.
    Acq probe(cfg.make());
    std::vector<size_t> cuts;
    uint64_t last_avg = 0;
    size_t restarts = 0;
    for (size_t k = 1; k * 80 <= x.size() && !carrier_acq_ready(probe.get()); ++k) {
        carrier_acq_steps(probe.get(), x.data() + (k - 1) * 80, 80);
        const auto blob = blob_of(probe.get());
        float watches[2];
        std::memcpy(watches, blob.data() + 56, 8);
        if (averaged(probe.get()) < last_avg) {
            ++restarts;
            cuts.insert(cuts.end(), {(k - 1) * 80, k * 80 + 29});
        } else if (ready_field(probe.get()) >= 2 && (watches[0] > 3.0f || std::fabs(watches[1]) > 3.0f) &&
                   cuts.size() < 12) {
            cuts.push_back(k * 80 + 41);
        }
        last_avg = averaged(probe.get());
    }
    ASSERT_TRUE(carrier_acq_ready(probe.get()));
    EXPECT_NEAR(carrier_acq_residual_hz(probe.get()), 700.0, 50.0);
    EXPECT_GE(restarts, 3u);
    const size_t found = carrier_acq_n_blocks(probe.get());
    cuts.insert(cuts.end(), {(found - 1) * 80 + 3, found * 80});
    // Readings at every multiple of 37 inputs, wherever the run was cut (the carry block is then
    // written alike).
    auto record = [&](carrier_acq_t* o, size_t from, size_t to) {
        std::vector<uint8_t> rec;
        for (size_t at = from, end; at < to; at = end) {
            end = std::min(to, (at / 37 + 1) * 37);
            carrier_acq_steps(o, x.data() + at, end - at);
            if (end % 37 == 0)
                put_readings(rec, o);
        }
        return rec;
    };
    ovtest::check_restore_at_cuts([&] { return ovtest::own(cfg.make(), carrier_acq_destroy); }, record, blob_of,
                                  carrier_acq_set_state, x.size(), cuts);
    std::mt19937 g(5);
    for (int trial = 0; trial < 3; ++trial) {
        Acq o(cfg.make());
        for (size_t pos = 0, k = 0; pos < x.size(); pos += k) {
            k = std::min<size_t>(g() % 300, x.size() - pos);
            carrier_acq_steps(o.get(), x.data() + pos, k);
        }
        EXPECT_EQ(search_state(o.get()), search_state(probe.get()));
    }
}

TEST(CarrierAcq, BlobRefusals) {
    Cfg c;
    const auto x = bpsk(100, 123.0, 5, 10.0);
    Acq a(c.make());
    carrier_acq_steps(a.get(), x.data(), 170);
    const auto good = blob_of(a.get());
    Acq b(c.make());
    carrier_acq_steps(b.get(), x.data(), 90);
    const auto before = blob_of(b.get());
    auto expect_refused = [&](std::vector<uint8_t> blob) {
        EXPECT_EQ(carrier_acq_set_state(b.get(), blob.data()), -4);
        EXPECT_EQ(blob_of(b.get()), before);
    };
    auto poke = [&](size_t off, uint64_t v) {
        auto blob = good;
        std::memcpy(blob.data() + off, &v, 8);
        return blob;
    };
    expect_refused(poke(16, 1024)); // nfft
    expect_refused(poke(24, 2));    // dwell_target
    expect_refused(poke(32, 7));    // max_n_blocks
    expect_refused(poke(64, 81));   // carry count above n
    auto bad_tag = good;
    bad_tag[0] = 'X';
    expect_refused(bad_tag);
    // A damaged detector blob after a good PSD blob: the PSD is put back.
    auto bad_det = good;
    bad_det[72 + 40 + 8 * 512] ^= 0xff;
    expect_refused(bad_det);
    // Objects of another configuration refuse the blob.
    Cfg other = c;
    other.zero_pad = 8;
    Acq o(other.make());
    EXPECT_EQ(carrier_acq_set_state(o.get(), good.data()), -4);
    Cfg seq = c;
    seq.max_n_blocks = 5;
    Acq s(seq.make());
    EXPECT_EQ(carrier_acq_set_state(s.get(), good.data()), -4);
    EXPECT_EQ(carrier_acq_set_state(b.get(), good.data()), 0);
    EXPECT_EQ(blob_of(b.get()), good);

    // A detection whose estimate is averaged (on the first of 5 blocks): j must leave the
    // detecting block within the average, and the watches must lie within their bounds.
    Acq d(c.make());
    const auto y = bpsk(50, 123.0, 6);
    carrier_acq_steps(d.get(), y.data(), 400);
    ASSERT_EQ(ready_field(d.get()), 2u);
    const auto detected = blob_of(d.get());
    Acq e(c.make());
    auto expect = [&](size_t off, const void* v, int want) {
        auto blob = detected;
        std::memcpy(blob.data() + off, v, 8);
        const auto kept = blob_of(e.get());
        EXPECT_EQ(carrier_acq_set_state(e.get(), blob.data()), want);
        EXPECT_EQ(blob_of(e.get()) == kept, want != 0);
    };
    const uint64_t j_last = 2 + 4, j_out = 2 + 5;
    expect(48, &j_last, 0);
    expect(48, &j_out, -4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float watches[][2] = {{0.0f, 0.0f}, {23.7f, -24.4f}, {nan, 0.0f}, {-1.0f, 0.0f},
                                {23.8f, 0.0f}, {0.0f, 24.5f}, {0.0f, nan}};
    for (size_t i = 0; i < std::size(watches); ++i) {
        SCOPED_TRACE(i);
        expect(56, watches[i], i < 2 ? 0 : -4);
    }
}

} // namespace

// Reset versus a fresh acquisition, in both modes: the warm-up leaves averaged spectra, a count of
// blocks, samples carried and (sequential) a verdict with its residual; the reset one then reads
// and acquires a weak carrier exactly as a fresh one does, to the bit of its residual. (The
// blobs are not compared: the detector keeps its last results through a reset, and the carry
// buffer keeps bytes past its pending count.)
TEST(CarrierAcq, ResetRunsLikeAFreshObject) {
    const std::vector<ov_cf32> x = bpsk(3000, 321.0, 5, 2.0);
    for (int32_t sequential : {1, 0}) {
        SCOPED_TRACE(sequential);
        Cfg cfg;
        cfg.sequential = sequential;
        cfg.snr = sequential ? 0.5 : 0.1; // single test: a dwell of 48 blocks
        // Sequential: a clear carrier elsewhere, found. Single test: five blocks of noise and
        // 75 samples carried.
        const std::vector<ov_cf32> warm = sequential ? bpsk(3000, -150.0, 4, 0.2) : bpsk(60, 0.0, 4, 3.0);
        ovtest::check_reset_like_fresh(
            [&] { return ovtest::own(cfg.make(), carrier_acq_destroy); },
            [&](carrier_acq_t* o) {
                carrier_acq_steps(o, warm.data(), sequential ? warm.size() : warm.size() - 5);
                ASSERT_TRUE(carrier_acq_ready(o) == sequential);
                if (!sequential) {
                    ASSERT_EQ(carrier_acq_n_blocks(o), 5u);
                }
            },
            carrier_acq_reset,
            [&](carrier_acq_t* o) {
                std::vector<uint8_t> rec;
                put_readings(rec, o);
                for (size_t at = 0; at < x.size(); at += 333) {
                    carrier_acq_steps(o, x.data() + at, std::min<size_t>(333, x.size() - at));
                    put_readings(rec, o);
                }
                return rec;
            });
    }
}

// Blobs saved a few blocks before the test passes, on the block where it passes, while the
// estimate is averaged, on the block that reports it and after it, each with and without samples
// carried, restore into a fresh acquisition that finishes the run exactly.
TEST(CarrierAcq, RestoresAroundTheDetection) {
    const std::vector<ov_cf32> x = bpsk(8000, 321.0, 8, 1.6);
    Cfg cfg;
    cfg.snr = 0.5;
    auto record = [&](carrier_acq_t* o, size_t from, size_t to) {
        std::vector<uint8_t> rec;
        // Readings at every multiple of 37 inputs, wherever the run was cut.
        for (size_t at = from, end; at < to; at = end) {
            end = std::min(to, (at / 37 + 1) * 37);
            carrier_acq_steps(o, x.data() + at, end - at);
            if (end % 37 == 0)
                put_readings(rec, o);
        }
        return rec;
    };
    // Block by block: where the test passes (the blob's ready field turns 2 or more) and where the
    // estimate is reported.
    Acq probe(cfg.make());
    const size_t n = carrier_acq_n(probe.get());
    size_t passed = 0;
    for (size_t b = 1; b * n <= x.size() && !carrier_acq_ready(probe.get()); ++b) {
        carrier_acq_steps(probe.get(), x.data() + (b - 1) * n, n);
        if (passed == 0 && ready_field(probe.get()) >= 2)
            passed = b;
    }
    ASSERT_TRUE(carrier_acq_ready(probe.get()));
    const size_t found = carrier_acq_n_blocks(probe.get());
    ASSERT_GT(passed, 3u);
    ASSERT_GT(found, passed + 20);
    std::vector<size_t> cuts;
    for (size_t b : {passed - 3, passed, passed + 1, (passed + found) / 2, found - 1, found, found + 2})
        for (size_t extra : {size_t{0}, n / 3})
            cuts.push_back(b * n + extra);
    ovtest::check_restore_at_cuts([&] { return ovtest::own(cfg.make(), carrier_acq_destroy); }, record, blob_of,
                                  carrier_acq_set_state, x.size(), cuts);
}

// Reset after a detection made on the 21st block of an average (noise first), its watches mid-way:
// the reset one acquires as a fresh one does.
TEST(CarrierAcq, ResetAfterADetectionWithBlocksBeforeIt) {
    std::vector<ov_cf32> warm;
    ovtest::append_noise(warm, 80 * 20, 0.632f, 21);
    const auto burst = bpsk(300, -250.0, 22, 0.632);
    warm.insert(warm.end(), burst.begin(), burst.end());
    std::vector<ov_cf32> gap;
    ovtest::append_noise(gap, 80 * 4, 0.632f, 23);
    warm.insert(warm.end(), gap.begin(), gap.end());
    const std::vector<ov_cf32> x = bpsk(3000, 321.0, 24, 0.632);
    ovtest::check_reset_like_fresh(
        [&] { return ovtest::own(Cfg{}.make(), carrier_acq_destroy); },
        [&](carrier_acq_t* o) {
            carrier_acq_steps(o, warm.data(), warm.size());
            ASSERT_GT(ready_field(o), 2u);
            float watches[2];
            std::memcpy(watches, blob_of(o).data() + 56, 8);
            ASSERT_GT(watches[0], 0.0f) << "the carrier's level is watched";
        },
        carrier_acq_reset,
        [&](carrier_acq_t* o) {
            std::vector<uint8_t> rec;
            for (size_t at = 0; at < x.size(); at += 333) {
                carrier_acq_steps(o, x.data() + at, std::min<size_t>(333, x.size() - at));
                put_readings(rec, o);
            }
            return rec;
        });
}
