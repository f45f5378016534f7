// Shared infrastructure: status texts, blob header rules, checked sizes and
// the saturating conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

TEST(Status, TextsAreFixed) {
    const struct { int code; const char* text; } cases[] = {
        {OV_OK, "Success"},
        {OV_ERR_INIT, "Initialization error"},
        {OV_ERR_SEND, "Send error"},
        {OV_ERR_RECV, "Receive error"},
        {OV_ERR_INVALID, "Invalid argument"},
        {OV_ERR_TIMEOUT, "Timeout"},
        {OV_ERR_NOMEM, "Memory allocation error"},
        {OV_ERR_FRAME_TOO_LARGE, "Frame exceeds transport max_payload"},
        {-8, "Unknown error"},
        {1, "Unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(ov_strerror(c.code), c.text) << c.code;
}

TEST(StateBlob, HeaderLayoutAndChecks) {
    std::vector<uint8_t> blob(28, 0xEE);
    {
        ov::StateWriter w(blob.data(), blob.size(), "TEST", 2);
        w.put<uint32_t>(0xA1B2C3D4u);
        w.put<uint64_t>(0x1122334455667788ull);
        w.put<uint8_t>(9); // past the end: dropped, never written
    }
    const uint8_t hdr[16] = {'T', 'E', 'S', 'T', 2, 0, 1, 0, 28, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(blob.data(), hdr, 16));
    EXPECT_TRUE(ov::state_header_ok(blob.data(), 28, "TEST", 2));

    // Byte 7 and bytes 12..15 are not examined.
    auto loose = blob;
    loose[7] = 0x55;
    loose[12] = loose[15] = 0x77;
    EXPECT_TRUE(ov::state_header_ok(loose.data(), 28, "TEST", 2));

    // Tag, version, format byte and size each reject.
    EXPECT_FALSE(ov::state_header_ok(blob.data(), 28, "TESU", 2));
    EXPECT_FALSE(ov::state_header_ok(blob.data(), 28, "TEST", 1));
    EXPECT_FALSE(ov::state_header_ok(blob.data(), 29, "TEST", 2));
    auto fmt = blob;
    fmt[6] = 2;
    EXPECT_FALSE(ov::state_header_ok(fmt.data(), 28, "TEST", 2));
    EXPECT_FALSE(ov::state_header_ok(blob.data(), 15, "TEST", 2));

    // Only the low 32 bits of the object's size are compared.
    EXPECT_TRUE(ov::state_header_ok(blob.data(), (1ull << 32) + 28, "TEST", 2));

    ov::StateReader r(blob.data(), blob.size());
    EXPECT_EQ(r.get<uint32_t>(), 0xA1B2C3D4u);
    EXPECT_EQ(r.get<uint64_t>(), 0x1122334455667788ull);
    EXPECT_EQ(r.get<uint8_t>(), 0); // past the end reads as zero
}

TEST(Checked, MultiplyAndAddRefuseOverflow) {
    uint64_t out = 7;
    EXPECT_TRUE(ov::checked_mul<uint64_t>(1ull << 31, 1ull << 32, &out));
    EXPECT_EQ(out, 1ull << 63);
    EXPECT_FALSE(ov::checked_mul<uint64_t>(1ull << 32, 1ull << 32, &out));
    EXPECT_EQ(out, 1ull << 63);
    EXPECT_FALSE(ov::checked_add<uint64_t>(~0ull, 1, &out));
    size_t total = 0;
    EXPECT_TRUE(ov::checked_mul_all<size_t>(&total, 3, 5, 7));
    EXPECT_EQ(total, 105u);
    EXPECT_FALSE(ov::checked_mul_all<size_t>(&total, SIZE_MAX / 2, 3, 1));
}

TEST(Checked, SaturatingConversion) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(ov::saturate_cast<int32_t>(nan), 0);
    EXPECT_EQ(ov::saturate_cast<int32_t>(nan, -1), -1);
    EXPECT_EQ(ov::saturate_cast<int32_t>(inf), INT32_MAX);
    EXPECT_EQ(ov::saturate_cast<int32_t>(-inf), INT32_MIN);
    EXPECT_EQ(ov::saturate_cast<int32_t>(2147483647.9), INT32_MAX);
    EXPECT_EQ(ov::saturate_cast<int32_t>(-2147483648.0), INT32_MIN);
    EXPECT_EQ(ov::saturate_cast<int32_t>(-2.7), -2);
    EXPECT_EQ(ov::saturate_cast<uint32_t>(-0.5), 0u);
    EXPECT_EQ(ov::saturate_cast<uint32_t>(-3.0), 0u);
    EXPECT_EQ(ov::saturate_cast<uint64_t>(1e30), UINT64_MAX);
    EXPECT_EQ(ov::saturate_cast<int64_t>(-1e30), INT64_MIN);
    EXPECT_EQ(ov::saturate_cast<int64_t>(9007199254740993.0), 9007199254740992LL);
}
