// Lock detector: the one-look rule as sequences of looks and decisions,
// configuration, the block form and the "LKDT" blob.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "lockdet/lockdet_core.h"
#include "ov/ov_status.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Look {
    double x;
    int want;
};

// Feeds the looks one by one from a fresh detector and checks each decision.
void check_sequence(double up, double down, uint32_t n_up, uint32_t n_down, std::vector<Look> looks) {
    lockdet_t det{};
    lockdet_init(&det, up, down, n_up, n_down);
    for (size_t i = 0; i < looks.size(); ++i)
        EXPECT_EQ(lockdet_step(&det, looks[i].x), looks[i].want) << "look " << i << " x=" << looks[i].x;
}

} // namespace

TEST(LockDet, OneLookRule) {
    // Declare after 2 hits, band is sticky, drop after 3 misses.
    check_sequence(1.5, 1.2, 2, 3, {{2.0, 0}, {2.0, 1}, {1.3, 1}, {1.0, 1}, {1.0, 1}, {1.0, 0}});
    // A look inside the band resets the run on either side.
    check_sequence(1.5, 1.2, 2, 2, {{2.0, 0}, {1.4, 0}, {2.0, 0}, {2.0, 1}, {1.0, 1}, {1.3, 1}, {1.0, 1}, {1.0, 0}});
    // Comparisons are strict: a look equal to a threshold is neither hit nor miss.
    check_sequence(1.0, 0.5, 1, 1, {{1.0, 0}, {1.0000001, 1}, {0.5, 1}, {0.4999, 0}});
    // Single-look declare and drop on the same look.
    check_sequence(0.0, 0.0, 1, 1, {{1.0, 1}, {-1.0, 0}, {1.0, 1}});
    // NaN while unlocked resets the run; while locked it is a miss.
    check_sequence(1.0, 0.5, 3, 2, {{2.0, 0}, {kNaN, 0}, {2.0, 0}, {2.0, 0}, {2.0, 1}, {kNaN, 1}, {kNaN, 0}});
    // +inf is an ordinary hit in both states, -inf an ordinary miss.
    check_sequence(1.0, 0.5, 1, 2, {{kInf, 1}, {kInf, 1}, {kInf, 1}, {-kInf, 1}, {-kInf, 0}});
    // NaN thresholds: a NaN up_thresh never declares...
    check_sequence(kNaN, 0.0, 1, 1, {{kInf, 0}, {1e300, 0}});
    // ...a NaN or -inf down_thresh never drops, not even on a NaN look.
    check_sequence(0.0, kNaN, 1, 1, {{1.0, 1}, {-kInf, 1}, {kNaN, 1}});
    check_sequence(0.0, -kInf, 1, 1, {{1.0, 1}, {-kInf, 1}, {kNaN, 1}});
}

TEST(LockDet, Configuration) {
    lockdet_t det;
    std::memset(&det, 0, sizeof det);
    lockdet_init(&det, 1.0, 0.5, 0, 0);
    EXPECT_EQ(det.n_up, 1u);
    EXPECT_EQ(det.n_down, 1u);

    // configure keeps a held lock and restarts the run.
    lockdet_configure(&det, 1.0, 0.5, 1, 3);
    EXPECT_EQ(lockdet_step(&det, 2.0), 1);
    EXPECT_EQ(lockdet_step(&det, 0.0), 1);
    ASSERT_EQ(det.cnt, 1u);
    lockdet_configure(&det, 2.0, 1.0, 4, 2);
    EXPECT_EQ(det.locked, 1u);
    EXPECT_EQ(det.cnt, 0u);
    EXPECT_EQ(det.up_thresh, 2.0);
    EXPECT_EQ(det.n_down, 2u);

    // init leaves the run state alone; reset clears it and keeps settings.
    det.cnt = 1;
    lockdet_init(&det, 3.0, 1.0, 5, 6);
    EXPECT_EQ(det.cnt, 1u);
    EXPECT_EQ(det.locked, 1u);
    lockdet_reset(&det);
    EXPECT_EQ(det.cnt, 0u);
    EXPECT_EQ(det.locked, 0u);
    EXPECT_EQ(det.up_thresh, 3.0);
    EXPECT_EQ(det.n_up, 5u);

    lockdet_t* heap = lockdet_create(1.0, 0.5, 0, 7);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->n_up, 1u);
    EXPECT_EQ(heap->n_down, 7u);
    EXPECT_EQ(heap->cnt, 0u);
    EXPECT_EQ(heap->locked, 0u);
    lockdet_destroy(heap);
    lockdet_destroy(nullptr);
}

TEST(LockDet, BlockFormEqualsSingleLooks) {
    const std::vector<double> x = {0.0, 2.0, 2.0, 1.3, kNaN, 1.0, 1.0, 1.0, 2.0, kInf, -kInf, 0.0, 0.0};
    lockdet_t a{}, b{};
    lockdet_init(&a, 1.5, 1.2, 2, 3);
    lockdet_init(&b, 1.5, 1.2, 2, 3);
    std::vector<int32_t> out(x.size(), -7);
    // Any split of the looks gives the same decisions.
    EXPECT_EQ(lockdet_steps(&a, x.data(), out.data(), 5), 5u);
    EXPECT_EQ(lockdet_steps(&a, x.data() + 5, out.data() + 5, x.size() - 5), x.size() - 5);
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(out[i], lockdet_step(&b, x[i])) << i;
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

    lockdet_t z{};
    lockdet_init(&z, 1.0, 1.0, 1, 1);
    const double zeros[4] = {};
    int32_t zo[4] = {9, 9, 9, 9};
    EXPECT_EQ(lockdet_steps(&z, zeros, zo, 4), 4u);
    for (int32_t v : zo)
        EXPECT_EQ(v, 0);
}

TEST(LockDet, StateBlob) {
    lockdet_t det{};
    lockdet_init(&det, 1.5, -2.25, 3, 4);
    lockdet_step(&det, 2.0);
    ASSERT_EQ(lockdet_state_bytes(&det), 48u);
    uint8_t blob[48];
    lockdet_get_state(&det, blob);

    const uint8_t hdr[16] = {'L', 'K', 'D', 'T', 1, 0, 1, 0, 48, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(blob, hdr, 16), 0);
    // The six fields exactly as laid out in memory.
    EXPECT_EQ(std::memcmp(blob + 16, &det, 32), 0);
    double up;
    uint32_t cnt;
    std::memcpy(&up, blob + 16, 8);
    std::memcpy(&cnt, blob + 40, 4);
    EXPECT_EQ(up, 1.5);
    EXPECT_EQ(cnt, 1u);

    // Restoring overwrites configuration and run state.
    lockdet_t other{};
    lockdet_init(&other, 9.0, 9.0, 1, 1);
    other.locked = 1;
    ASSERT_EQ(lockdet_set_state(&other, blob), OV_OK);
    EXPECT_EQ(std::memcmp(&other, &det, sizeof det), 0);
    for (double x : {2.0, 0.0, -3.0, -3.0, -3.0, -3.0, 2.0})
        EXPECT_EQ(lockdet_step(&other, x), lockdet_step(&det, x)) << x;

    // Bad headers are refused and change nothing.
    const lockdet_t before = other;
    const struct { size_t at; uint8_t value; } corrupt[] = {
        {0, 'X'}, {4, 2}, {6, 0}, {8, 47}, {9, 1},
    };
    for (const auto& c : corrupt) {
        uint8_t bad[48];
        std::memcpy(bad, blob, 48);
        bad[c.at] = c.value;
        EXPECT_EQ(lockdet_set_state(&other, bad), OV_ERR_INVALID) << c.at;
        EXPECT_EQ(std::memcmp(&other, &before, sizeof other), 0) << c.at;
    }
    EXPECT_EQ(lockdet_set_state(&other, nullptr), OV_ERR_INVALID);
    // Bytes 7 and 12..15 are not examined.
    uint8_t loose[48];
    std::memcpy(loose, blob, 48);
    loose[7] = 0xAA;
    loose[13] = 0x55;
    EXPECT_EQ(lockdet_set_state(&other, loose), OV_OK);
}
