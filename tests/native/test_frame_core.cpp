// Frame object: creation from named fields, open descriptions with added
// fields and stages, building and its refusals, copies of whole frames, the CRC
// verdict and the check on a private copy. Run under the sanitizers, these
// also hold every literal copy to being freed exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/frame_core.h"
#include "wfm/wfm_frame.h"
#include "wfm/wfm_util.h"

namespace {

const std::vector<uint8_t> kBarker = {1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1};
const std::vector<uint8_t> kPayload = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1};

// The 38 creation arguments of a frame of literal fields (the preamble repeated reps times).
template <class Create>
frame_t* literal_frame(Create create, const std::vector<uint8_t>& pre, uint64_t reps,
                       const std::vector<uint8_t>& sync, const std::vector<uint8_t>& pay,
                       uint32_t crc) {
    return create(0, pre.data(), pre.size(), 0, reps, 0, 0, 0, 0, 0, 0, 0, 0,  //
                  0, sync.data(), sync.size(), 0, 0, 0, 0, 0, 0, 0, 0, 0,      //
                  0, pay.data(), pay.size(), 0, 0, 0, 0, 0, 0, 0, 0, 0,        //
                  crc);
}

int32_t add_literal(frame_t* f, const std::vector<uint8_t>& lit, uint64_t reps = 0) {
    return frame_add_field(f, lit.data(), lit.size(), 0, 0, reps, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

TEST(FrameCore, NamedFrameIsBuiltAndCopiesItsBits) {
    std::vector<uint8_t> sync = kBarker, pay = kPayload;
    frame_t* f = literal_frame(frame_create, {}, 0, sync, pay, 1);
    ASSERT_NE(f, nullptr);
    std::fill(sync.begin(), sync.end(), 0);  // the frame holds its own copies
    std::fill(pay.begin(), pay.end(), 0);
    ASSERT_EQ(frame_nbits(f), 45u);
    wfm_frame_layout_t L;
    frame_layout(&L, f);
    EXPECT_EQ(L.sync_off, 0u);
    EXPECT_EQ(L.payload_off, 13u);
    EXPECT_EQ(L.crc_off, 29u);
    EXPECT_EQ(L.total_bits, 45u);

    std::vector<uint8_t> out(100, 9);
    EXPECT_EQ(frame_bits(f, 5, out.data(), out.size()), 90u);  // whole frames only
    EXPECT_EQ(out[90], 9);
    EXPECT_TRUE(std::equal(kBarker.begin(), kBarker.end(), out.begin()));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 45, out.begin() + 45));
    EXPECT_EQ(crc16(out.data() + 13, 16), [&] {
        uint16_t v = 0;
        for (int j = 0; j < 16; ++j)
            v = static_cast<uint16_t>((v << 1) | out[29 + j]);
        return v;
    }());
    EXPECT_EQ(frame_crc_ok(f, out.data(), 45), 1);
    EXPECT_EQ(frame_crc_ok(f, out.data(), 44), -1);
    EXPECT_EQ(frame_bits_max_out(f, 3), 135u);
    EXPECT_EQ(frame_bits_max_out(f, UINT64_MAX / 2), UINT64_MAX);
    // Built: the description is fixed.
    EXPECT_EQ(add_literal(f, {1}), -1);
    EXPECT_EQ(frame_add_stage(f, 0, 0, 1, 0, 0, 0), -1);
    EXPECT_EQ(frame_build(f), -1);
    frame_destroy(f);
}

TEST(FrameCore, RefusedCreationsAndNullSafety) {
    EXPECT_EQ(literal_frame(frame_create, {}, 0, {}, {}, 1), nullptr);
    EXPECT_EQ(literal_frame(frame_create, {1, 0}, 0, {}, {}, 0), nullptr);  // no reps: no preamble
    // 3 * 6148914691236517206 wraps to 2 in 64 bits.
    EXPECT_EQ(literal_frame(frame_create, {1, 0, 1}, 6148914691236517206ull, {1}, {}, 0), nullptr);
    // A generated field without a register width.
    const uint8_t one = 1;
    EXPECT_EQ(frame_create(0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                           0, &one, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,        //
                           1, nullptr, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0),
              nullptr);

    frame_destroy(nullptr);
    frame_check_t c;
    frame_check(&c, nullptr, &one, 1);
    EXPECT_EQ(c.passed, 0);
    frame_check(nullptr, nullptr, nullptr, 0);
    frame_layout(nullptr, nullptr);
    EXPECT_EQ(frame_nbits(nullptr), 0u);
    EXPECT_EQ(frame_bits(nullptr, 1, nullptr, 0), 0u);
    EXPECT_EQ(frame_bits_max_out(nullptr, 5), 0u);
    EXPECT_EQ(frame_crc_ok(nullptr, &one, 1), -1);
    EXPECT_EQ(frame_build(nullptr), -1);
    EXPECT_EQ(add_literal(nullptr, {1}), -1);
    EXPECT_EQ(frame_add_stage(nullptr, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(frame_n_fields(nullptr) + frame_n_stages(nullptr), 0u);
    EXPECT_EQ(frame_field_off(nullptr, 0) + frame_stage_bits(nullptr, 0), 0u);
}

TEST(FrameCore, EmptyDescriptionTakesFieldsAtIndexZeroWithoutSharingCopies) {
    // The preamble has bits but no repetitions: the named frame lays out to nothing, so the
    // description starts empty while the object holds the preamble's copy.
    frame_t* f = literal_frame(frame_create_desc, {1, 1, 1}, 0, {}, {}, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(frame_n_fields(f), 0u);
    EXPECT_EQ(frame_build(f), -1);
    EXPECT_EQ(frame_nbits(f), 0u);
    EXPECT_EQ(add_literal(f, {0, 1}), 0);
    EXPECT_EQ(add_literal(f, {1, 0, 0}, 2), 1);
    ASSERT_EQ(frame_build(f), 0);
    std::vector<uint8_t> out(8);
    ASSERT_EQ(frame_bits(f, 1, out.data(), out.size()), 8u);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(frame_field_off(f, 1), 2u);
    EXPECT_EQ(frame_field_bits(f, 1), 6u);
    EXPECT_EQ(frame_field_bits(f, 2), 0u);
    frame_destroy(f);
}

TEST(FrameCore, FailedBuildStaysOpenAndCanBeRetried) {
    frame_t* f = literal_frame(frame_create_desc, {}, 0, kBarker, kPayload, 1);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(frame_n_fields(f), 4u);
    // A stage of a kind no kernel knows is refused by the assembly, not skipped.
    ASSERT_EQ(frame_add_stage(f, 42, 1, 1, 0, 0, 0), 1);
    EXPECT_EQ(frame_build(f), -1);
    EXPECT_EQ(frame_nbits(f), 0u);
    EXPECT_EQ(frame_field_off(f, 2), 0u);  // nothing of the refused layout is left
    frame_check_t c;
    frame_check(&c, f, kBarker.data(), kBarker.size());
    EXPECT_EQ(c.stages, 0u);
    std::vector<uint8_t> out(64, 7);
    EXPECT_EQ(frame_bits(f, 1, out.data(), out.size()), 0u);
    // Still open: further fields and stages are taken; full tables refuse.
    for (int i = 4; i < WFM_FRAME_MAX_FIELDS; ++i)
        EXPECT_EQ(add_literal(f, {1, 0}), i);
    EXPECT_EQ(add_literal(f, {1}), -1);
    for (int s = 2; s < WFM_FRAME_MAX_STAGES; ++s)
        EXPECT_EQ(frame_add_stage(f, 0, 0, 0, 0, 0, 0), s);
    EXPECT_EQ(frame_add_stage(f, 0, 0, 0, 0, 0, 0), -1);
    frame_destroy(f);
}

TEST(FrameCore, CheckWorksOnAPrivateCopy) {
    frame_t* f = literal_frame(frame_create_desc, {}, 0, kBarker, kPayload, 1);
    ASSERT_EQ(frame_build(f), 0);
    std::vector<uint8_t> rx(45);
    ASSERT_EQ(frame_bits(f, 1, rx.data(), rx.size()), 45u);
    const std::vector<uint8_t> sent = rx;
    frame_check_t c;
    frame_check(&c, f, rx.data(), rx.size());
    EXPECT_EQ(c.passed, 1);
    EXPECT_EQ(c.stages, 1u);
    EXPECT_EQ(c.checked, 1u);
    EXPECT_EQ(c.units, 1u);
    EXPECT_EQ(c.ok, 1u);
    EXPECT_EQ(rx, sent);
    rx[20] ^= 1;
    frame_check(&c, f, rx.data(), rx.size());
    EXPECT_EQ(c.passed, 0);
    EXPECT_EQ(c.ok, 0u);
    EXPECT_EQ(frame_crc_ok(f, rx.data(), rx.size()), 0);
    frame_check(&c, f, rx.data(), 44);
    EXPECT_EQ(c.units, 0u);
    frame_destroy(f);
}

}  // namespace
