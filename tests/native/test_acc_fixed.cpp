// Fixed-point accumulators: the worked examples, the vector sums against a
// one-at-a-time model at every length and offset, Q8 wrapping, and the blobs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "arith/acc_fixed.h"
#include "ov/ov_status.h"
#include "test_util.h"

// The Q15 register starts at the creation value, so the samples 100 and 50 on 5 read 155, and
// reset then leaves 0. Each product 16384 × 16384 is 2^28, so two of them give 2^29.
TEST(AccFixed, Examples) {
    acc_q15_t* a = acc_q15_create(5);
    const int16_t s[] = {100, 50};
    acc_q15_steps(a, s, 2);
    EXPECT_EQ(acc_q15_get(a), 155);
    acc_q15_reset(a);
    EXPECT_EQ(acc_q15_get_acc(a), 0); // not the initial 5
    const int16_t h[] = {16384, 16384};
    acc_q15_madd(a, h, 2, h, 2);
    EXPECT_EQ(acc_q15_get(a), int64_t{1} << 29);
    const int16_t x[] = {1, 2, 3}, y[] = {10, 20, 30, 40, 50};
    // madd pairs only as many samples as the shorter side holds, so the sum is 1·10 + 2·20 + 3·30
    // = 140 and the y values past the third add nothing.
    acc_q15_madd(a, x, 3, y, 5); // three products
    // dump returns the register and leaves it at 0, as the next get shows.
    EXPECT_EQ(acc_q15_dump(a), (int64_t{1} << 29) + 140);
    EXPECT_EQ(acc_q15_get(a), 0);
    acc_q15_destroy(a);

    acc_q8_t* b = acc_q8_create(0);
    // The Q8 register is 32 bits and wraps rather than saturating, so INT32_MAX plus one sample of
    // 1 reads INT32_MIN.
    acc_q8_set_acc(b, 2147483647);
    const int8_t one = 1;
    acc_q8_steps(b, &one, 1);
    EXPECT_EQ(acc_q8_get(b), -2147483647 - 1);
    const int8_t m = -128;
    acc_q8_set_acc(b, -2147483647 - 1);
    acc_q8_madd(b, &m, 1, &m, 1); // + 16384
    EXPECT_EQ(acc_q8_get_acc(b), -2147483647 - 1 + 16384);
    acc_q8_set_acc(b, 2147483647);
    // INT32_MAX + 16384 is 2^31 + 16383, which modulo 2^32 is INT32_MIN + 16383. The sum is not
    // held at the maximum.
    acc_q8_madd(b, &m, 1, &m, 1); // wraps
    EXPECT_EQ(acc_q8_get(b), -2147483647 - 1 + 16383);
    EXPECT_EQ(acc_q8_dump(b), -2147483647 - 1 + 16383);
    EXPECT_EQ(acc_q8_get(b), 0);
    acc_q8_destroy(b);
}

// The vector sums give the bits of adding one sample (or product) at a time.
TEST(AccFixed, SumsMatchOneAtATime) {
    // A fixed seed keeps every run on the same samples.
    std::mt19937 g(9);
    std::vector<int16_t> s16(56);
    std::vector<int8_t> s8(56);
    // Pass 0 fills random samples, pass 1 puts every sample at the type's minimum and pass 2 at
    // its maximum, where products and running sums are largest.
    for (size_t p = 0; p < 3; ++p) {
        for (size_t i = 0; i < s16.size(); ++i) {
            s16[i] = p == 0 ? int16_t(g()) : (p == 1 ? int16_t(-32768) : int16_t(32767));
            s8[i] = p == 0 ? int8_t(g()) : (p == 1 ? int8_t(-128) : int8_t(127));
        }
        // Lengths 1 to 40 at offsets 0 to 15 start the sums at every alignment and end them on
        // every tail length a vector loop could leave.
        for (size_t len = 1; len <= 40; ++len) {
            for (size_t off = 0; off < 16; ++off) {
                acc_q15_t* a = acc_q15_create(-7);
                acc_q15_steps(a, s16.data() + off, len);
                // The second operand starts at (off * 5) % 16, so off 3 starts it at 15. It is one
                // sample longer than the first, so only len products may be added.
                acc_q15_madd(a, s16.data() + off, len, s16.data() + (off * 5) % 16, len + 1);
                int64_t want = -7;
                for (size_t i = 0; i < len; ++i)
                    want += s16[off + i] + int64_t(s16[off + i]) * s16[(off * 5) % 16 + i];
                ASSERT_EQ(acc_q15_get(a), want) << len << " " << off;
                acc_q15_destroy(a);

                // Starting 47 below INT32_MAX makes the first positive samples wrap the register.
                acc_q8_t* b = acc_q8_create(2147483600);
                acc_q8_steps(b, s8.data() + off, len);
                acc_q8_madd(b, s8.data() + off, len, s8.data() + (off * 5) % 16, len);
                // The model sums in uint32_t, where wrapping is defined, and is turned back into
                // int32_t for the comparison. Each Q8 product is at most 16384, so it fits
                // int32_t.
                uint32_t w = 2147483600u;
                for (size_t i = 0; i < len; ++i) {
                    w += uint32_t(int32_t(s8[off + i]));
                    w += uint32_t(int32_t(s8[off + i]) * s8[(off * 5) % 16 + i]);
                }
                ASSERT_EQ(acc_q8_get(b), int32_t(w)) << len << " " << off;
                acc_q8_destroy(b);
            }
        }
    }
}

TEST(AccFixed, Blobs) {
    // A value beyond 32 bits shows that the whole 64-bit register travels through the 24-byte
    // blob.
    acc_q15_t* a = acc_q15_create(-123456789012345LL);
    ASSERT_EQ(acc_q15_state_bytes(a), 24u);
    uint8_t blob15[24];
    acc_q15_get_state(a, blob15);
    EXPECT_EQ(std::memcmp(blob15, "AC15", 4), 0);
    acc_q15_t* a2 = acc_q15_create(0);
    // set_state returns 0 on success and replaces the register of an accumulator created at 0.
    ASSERT_EQ(acc_q15_set_state(a2, blob15), 0);
    EXPECT_EQ(acc_q15_get(a2), -123456789012345LL);

    acc_q8_t* b = acc_q8_create(-99);
    ASSERT_EQ(acc_q8_state_bytes(b), 20u);
    uint8_t blob8[20];
    acc_q8_get_state(b, blob8);
    EXPECT_EQ(std::memcmp(blob8, "ACC8", 4), 0);
    acc_q8_t* b2 = acc_q8_create(1);
    ASSERT_EQ(acc_q8_set_state(b2, blob8), 0);
    EXPECT_EQ(acc_q8_get(b2), -99);

    // Another tag, version, format byte or size changes nothing.
    uint8_t bad[24];
    // Each pass spoils one header field: the tag at bytes 0..3, byte 4, byte 6, or the size word
    // at byte 8, set to the Q8 blob's 20.
    for (int k = 0; k < 4; ++k) {
        std::memcpy(bad, blob15, 24);
        if (k == 0) std::memcpy(bad, "ACC8", 4);
        if (k == 1) bad[4] = 2;
        if (k == 2) bad[6] = 0;
        if (k == 3) bad[8] = 20;
        EXPECT_EQ(acc_q15_set_state(a2, bad), OV_ERR_INVALID) << k;
        // A refused blob leaves the value restored earlier untouched.
        EXPECT_EQ(acc_q15_get(a2), -123456789012345LL);
    }
    std::memcpy(bad, blob8, 20);
    // A Q15 tag on a Q8 blob is refused as well.
    std::memcpy(bad, "AC15", 4);
    EXPECT_EQ(acc_q8_set_state(b2, bad), OV_ERR_INVALID);
    EXPECT_EQ(acc_q8_get(b2), -99);
    acc_q15_destroy(a);
    acc_q15_destroy(a2);
    acc_q8_destroy(b);
    acc_q8_destroy(b2);
}

// Reset clears the register to 0 (not the creation value) for both widths: a used and reset
// accumulator runs like one created at 0.
TEST(AccFixed, ResetRunsLikeAFreshObject) {
    const int16_t w15[] = {30000, -7, 12345}, x15[] = {1, -2, 3, 32767};
    const int8_t w8[] = {127, -3, 99}, x8[] = {5, -128, 7};
    // The helper takes a factory, a warm-up, the reset and a run that returns bytes. The run feeds
    // four samples and then three products, because madd stops at the shorter length of 3.
    ovtest::check_reset_like_fresh(
        [] { return ovtest::own(acc_q15_create(0), acc_q15_destroy); },
        [&](acc_q15_t* a) { acc_q15_steps(a, w15, 3); }, acc_q15_reset,
        [&](acc_q15_t* a) {
            acc_q15_steps(a, x15, 4);
            acc_q15_madd(a, x15, 4, w15, 3);
            const int64_t v = acc_q15_get(a);
            std::vector<uint8_t> rec;
            // Only the final register goes into the record, as raw bytes.
            ovtest::put_bytes(rec, &v);
            return rec;
        });
    ovtest::check_reset_like_fresh(
        [] { return ovtest::own(acc_q8_create(0), acc_q8_destroy); },
        [&](acc_q8_t* a) { acc_q8_steps(a, w8, 3); }, acc_q8_reset,
        [&](acc_q8_t* a) {
            acc_q8_steps(a, x8, 3);
            acc_q8_madd(a, x8, 3, w8, 3);
            const int32_t v = acc_q8_get(a);
            std::vector<uint8_t> rec;
            ovtest::put_bytes(rec, &v);
            return rec;
        });
    // A creation value is not what reset returns to.
    auto a = ovtest::own(acc_q8_create(-9), acc_q8_destroy);
    acc_q8_reset(a.get());
    EXPECT_EQ(acc_q8_get(a.get()), 0);
}
