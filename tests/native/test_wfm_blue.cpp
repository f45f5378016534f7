// BLUE header control block, file completion and the keyword record codec.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wfm_keywords.h"
#include "wfm_writer_core.h"
#include "write_blue_header.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a number stored at `off` in the given byte order, independently of
// the writer's own helpers.
template <class T>
T get(const uint8_t* p, size_t off, bool be) {
    // b receives the value's bytes least significant first: for a 4-byte big-endian field b[0] is
    // p[off + 3] and b[3] is p[off], while a little-endian field is copied straight across.
    uint8_t b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        b[i] = p[off + (be ? sizeof(T) - 1 - i : i)];
    T v;
    // memcpy turns the assembled bytes into a T without reading through a misaligned or
    // differently typed pointer, which a cast at an arbitrary offset would risk.
    std::memcpy(&v, b, sizeof v);
    return v;
}

// The buffer starts as 0xAA so that any byte the builder fails to write stays 0xAA and cannot pass
// for an expected zero. The builder's result is checked here, but the buffer is returned either
// way so the caller's comparison still runs.
Bytes hcb(int32_t st, bool be, uint64_t n, int32_t detached, double fs, double fc,
          double start, double t) {
    Bytes h(WFM_BLUE_HCB_BYTES, 0xAA);
    EXPECT_EQ(wfm_blue_build_hcb(h.data(), st, be, n, detached, fs, fc, start, t), 0);
    return h;
}

// Reads two hex digits at a time with stoi in base 16 and skips single spaces between groups, so
// the text is expected to hold whole pairs.
Bytes from_hex(const char* hex) {
    Bytes out;
    for (const char* p = hex; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Pending writes are flushed first because the size comes from ftell at the end of the stream. It
// then rewinds and reads everything back, leaving the stream at its end.
Bytes slurp(FILE* f) {
    std::fflush(f);
    std::fseek(f, 0, SEEK_END);
    Bytes b(static_cast<size_t>(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
    return b;
}

// The header of 1000 ci16 samples at 1 MHz, little endian: every field of the
// layout at its offset, and zero everywhere else.
TEST(BlueHeader, FieldsAtTheirOffsets) {
    // Format 3 is CI at 4 bytes per sample, so 1000 samples give a data size of 4000, and the x
    // delta is 1 / 1e6. A zero centre frequency and a zero time leave the keyword area and offset
    // 56 all zero.
    const Bytes h = hcb(3, false, 1000, 0, 1e6, 0.0, 512.0, 0.0);
    Bytes expect(512, 0);
    // put copies each value's in-memory bytes into the expected image at the given offset.
    auto put = [&](size_t off, const void* v, size_t n) { std::memcpy(&expect[off], v, n); };
    const int32_t type = 1000, xunits = 1;
    const double start = 512.0, size = 4000.0, xdelta = 1e-6;
    // Offsets 4 and 8 both carry the byte-order tag; BigEndianReversesNumbersOnly shows that the
    // two switch together.
    put(0, "BLUE", 4);
    put(4, "EEEI", 4);
    put(8, "EEEI", 4);
    put(32, &start, 8);
    put(40, &size, 8);
    put(48, &type, 4);
    put(52, "CI", 2);
    put(264, &xdelta, 8);
    put(272, &xunits, 4);
    EXPECT_EQ(h, expect);
}

// Big endian: the tags say so, every number is byte-reversed, text is not.
TEST(BlueHeader, BigEndianReversesNumbersOnly) {
    // Both headers share every argument except byte order. Detached 1 lands as the int32 at 12,
    // and the nonzero centre frequency fills keyword text from 164.
    const Bytes le = hcb(0, false, 777, 1, 48000.0, 2.4e9, 0.0, 1700000000.25);
    const Bytes be = hcb(0, true, 777, 1, 48000.0, 2.4e9, 0.0, 1700000000.25);
    EXPECT_EQ(std::memcmp(&be[4], "IEEEIEEE", 8), 0);
    EXPECT_EQ(std::memcmp(&be[52], "CF", 2), 0);
    // The 92 bytes from 164 to 255 are the keyword text area, and they must be identical in both
    // orders.
    EXPECT_EQ(std::memcmp(&be[164], &le[164], 92), 0);
    // Each numeric field is listed as offset and width. The loop demands that byte i of the
    // big-endian field equal byte width-1-i of the little-endian one, e.g. be[32] against le[39].
    const struct { size_t off, size; } numbers[] = {{12, 4}, {32, 8}, {40, 8}, {48, 4},
                                                    {56, 8}, {160, 4}, {264, 8}, {272, 4}};
    for (auto [off, size] : numbers)
        for (size_t i = 0; i < size; ++i)
            EXPECT_EQ(be[off + i], le[off + size - 1 - i]) << "offset " << off;
    EXPECT_EQ(get<int32_t>(be.data(), 12, true), 1);
    // Format 0 is CF at 8 bytes per sample, so 777 samples occupy 6216 bytes.
    EXPECT_EQ(get<double>(be.data(), 40, true), 777.0 * 8);
    // The stored time is the caller's time plus 631152000, not the raw value.
    EXPECT_EQ(get<double>(be.data(), 56, true), 1700000000.25 + 631152000.0);
    EXPECT_EQ(get<double>(be.data(), 264, true), 1.0 / 48000.0);
}

// Each format index from 0 to 4 maps to two letters and a bytes-per-sample factor. The data size
// at 40 is count times that factor, e.g. CD gives 10 × 16 = 160.
TEST(BlueHeader, FormatLettersAndKeywordText) {
    const char* fmt[] = {"CF", "CD", "CL", "CI", "CB"};
    const uint32_t bps[] = {8, 16, 8, 4, 2};
    for (int st = 0; st < 5; ++st) {
        const Bytes h = hcb(st, false, 10, 0, 0.0, 0.0, 512.0, 0.0);
        EXPECT_EQ(std::memcmp(&h[52], fmt[st], 2), 0);
        EXPECT_EQ(get<double>(h.data(), 40, false), 10.0 * bps[st]);
        EXPECT_EQ(get<double>(h.data(), 264, false), 0.0) << "fs 0 gives x delta 0";
    }
    // A nonzero centre frequency is written as FREQ= and its value, followed by a terminating
    // zero. The length at 160 counts that zero, so 15 characters give 16.
    const Bytes f = hcb(3, false, 0, 0, 1e6, 2.4e9, 512.0, 0.0);
    EXPECT_EQ(get<int32_t>(f.data(), 160, false), 16);
    EXPECT_EQ(std::memcmp(&f[164], "FREQ=2400000000\0", 16), 0);
    // Byte 180, which is 164 + 16, is the first byte after the text and must still be zero.
    EXPECT_EQ(f[180], 0);
    // A NaN centre frequency counts as set; it must still fit the area.
    const Bytes n = hcb(3, false, 0, 0, 1e6, NAN, 512.0, 0.0);
    // Eight characters plus the terminator give 9.
    EXPECT_EQ(get<int32_t>(n.data(), 160, false), 9);
    EXPECT_EQ(std::memcmp(&n[164], "FREQ=nan", 9), 0);
    const Bytes m = hcb(3, false, 0, 0, 1e6, -1.2345678901234567e-300, 512.0, 0.0);
    // The longest %.17g text; it reads back to the same double.
    const std::string text(reinterpret_cast<const char*>(&m[164]));
    // 29 characters are five for FREQ= and 24 for the number; the length at 160 adds the
    // terminator to make 30.
    EXPECT_EQ(text.size(), 29u);
    EXPECT_EQ(get<int32_t>(m.data(), 160, false), 30);
    EXPECT_EQ(std::strtod(text.c_str() + 5, nullptr), -1.2345678901234567e-300);
}

TEST(BlueHeader, Refusals) {
    unsigned char h[512];
    // Format indices run from 0 to 4, so 5 and -1 both fall outside and must return -1.
    EXPECT_EQ(wfm_blue_build_hcb(h, 5, 0, 0, 0, 1, 0, 512, 0), -1);
    EXPECT_EQ(wfm_blue_build_hcb(h, -1, 0, 0, 0, 1, 0, 512, 0), -1);
    // A null stream is refused before anything is built or written.
    EXPECT_EQ(wfm_blue_write_hcb(nullptr, 0, 0, 0, 0, 1, 0, 512, 0), -1);
    // A path inside a directory that does not exist cannot be opened, so the call must fail.
    EXPECT_EQ(write_blue_header("/nonexistent-dir/x.hdr", 0, 0, 0, 1, 1, 0, 0, 0), -1);
    EXPECT_EQ(write_blue_header("/dev/full", 0, 0, 0, 1, 1, 0, 0, 0), -1)
        << "a short write or failed close must not pass";
    // A stream opened only for reading cannot take the header's 512 bytes, so writing to it must
    // fail.
    FILE* ro = std::fopen("/dev/null", "rb");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(wfm_blue_write_hcb(ro, 0, 0, 0, 0, 1, 0, 512, 0), -1);
    std::fclose(ro);
}

TEST(BlueHeader, WriteHeaderFile) {
    // mkstemp creates the file under a unique name. Its descriptor is closed at once because
    // write_blue_header opens the file by path itself.
    char path[] = "/tmp/blue_hdr_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The arguments run in the same order as hcb's: format 4, big endian, 123 samples, detached, 2
    // MHz. The file must hold exactly the 512-byte header that hcb builds from them.
    ASSERT_EQ(write_blue_header(path, 4, 1, 123, 1, 2e6, 0.0, 0.0, 0.0), 0);
    FILE* f = std::fopen(path, "rb");
    const Bytes b = slurp(f);
    std::fclose(f);
    std::remove(path);
    EXPECT_EQ(b, hcb(4, true, 123, 1, 2e6, 0.0, 0.0, 0.0));
}

// An attached file of 1000 cf32 samples: the data ends at 8512, the extended
// header starts at the next 512-byte boundary (block 17, byte 8704).
TEST(BlueHeader, CompleteAttachedFile) {
    // The whole sequence runs in each byte order: the header is written with zero samples, 8000
    // data bytes are appended, and then wfm_blue_complete patches the header and appends the
    // extended records.
    for (bool be : {false, true}) {
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        // The header goes out before any data, with a count of 0 that completion later replaces
        // through the data size.
        ASSERT_EQ(wfm_blue_write_hcb(f, 0, be, 0, 0, 1e6, 0.0, 512.0, 0.0), 0);
        const Bytes data(8000, 0x5A);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        uint8_t ext[64];
        const double v = 2.4e9;
        // The FREQ record is 8 header bytes, 8 value bytes and a 4-byte name, 20 rounded up to 24.
        // The COMMENT record is 8 + 2 + 7 = 17, also rounded up to 24. The second encode writes
        // where the first one ended.
        const uint64_t l1 = wfm_kw_encode(ext, sizeof ext, "FREQ", 'D', &v, 1, be);
        const uint64_t l2 = wfm_kw_encode(ext + l1, sizeof ext - l1, "COMMENT", 'A', "hi", 2, be);
        ASSERT_EQ(l1, 24u);
        ASSERT_EQ(l2, 24u);
        const char main_kw[] = "VER=1.0";
        // sizeof main_kw is 8, so the terminating zero of VER=1.0 is passed along and counted in
        // the length at 160.
        ASSERT_EQ(wfm_blue_complete(f, be, 8000.0, main_kw, sizeof main_kw, ext, l1 + l2), 0);
        const Bytes b = slurp(f);
        std::fclose(f);
        // The file ends right after the 48 record bytes, with nothing padded after them.
        ASSERT_EQ(b.size(), 8704u + 48u);
        // Offset 24 holds the extended header's start in 512-byte blocks and offset 28 its length
        // in bytes. The data size at 40 becomes the byte count passed to completion.
        EXPECT_EQ(get<int32_t>(b.data(), 24, be), 17);
        EXPECT_EQ(get<int32_t>(b.data(), 28, be), 48);
        EXPECT_EQ(get<double>(b.data(), 40, be), 8000.0);
        EXPECT_EQ(get<int32_t>(b.data(), 160, be), 8);
        EXPECT_EQ(std::memcmp(&b[164], "VER=1.0\0", 8), 0);
        // The gap between the end of the data and the extended header is filled with zeros.
        for (size_t i = 8512; i < 8704; ++i)
            ASSERT_EQ(b[i], 0) << i;
        EXPECT_EQ(std::memcmp(&b[8704], ext, 48), 0);
        // A data byte well inside the samples is still 0x5A, so completion did not overwrite any
        // data.
        EXPECT_EQ(b[600], 0x5A);
    }
}

// Without keywords, the only change is the data size. 4000 bytes of 4-byte CI samples equal the
// header built for 1000 samples, so the file must be that header followed by the unchanged data,
// with no extended header.
TEST(BlueHeader, CompleteWithoutKeywordsTouchesOnlyTheSize) {
    FILE* f = std::tmpfile();
    ASSERT_EQ(wfm_blue_write_hcb(f, 3, 0, 0, 0, 1e6, 0.0, 512.0, 0.0), 0);
    const Bytes data(4000, 1);
    std::fwrite(data.data(), 1, data.size(), f);
    // Null keyword pointers with zero lengths mean that neither keyword area is written.
    ASSERT_EQ(wfm_blue_complete(f, 0, 4000.0, nullptr, 0, nullptr, 0), 0);
    const Bytes b = slurp(f);
    std::fclose(f);
    Bytes expect = hcb(3, false, 1000, 0, 1e6, 0.0, 512.0, 0.0);
    expect.insert(expect.end(), data.begin(), data.end());
    EXPECT_EQ(b, expect);
}

// --- keyword records -------------------------------------------------------

TEST(Keywords, ElementAndEntrySizes) {
    // Only the listed upper-case letters have sizes. Lower case, other letters, zero and a byte
    // above 127 all give 0.
    const struct { char t; uint32_t size; } table[] = {
        {'A', 1}, {'B', 1}, {'I', 2}, {'L', 4}, {'F', 4}, {'T', 4}, {'D', 8}, {'X', 8},
        {'a', 0}, {'C', 0}, {'\0', 0}, {static_cast<char>(0xC4), 0}};
    for (auto [t, size] : table)
        EXPECT_EQ(wfm_kw_elem_size(t), size) << t;
    // An entry is 8 header bytes plus the data plus the name, rounded up to a multiple of 8. So 8
    // + 8 + 4 = 20 gives 24, 8 + 0 + 1 = 9 gives 16, and 8 + 1 + 255 = 264 stays 264.
    EXPECT_EQ(wfm_kw_entry_size(4, 8), 24u);
    EXPECT_EQ(wfm_kw_entry_size(1, 0), 16u);
    EXPECT_EQ(wfm_kw_entry_size(8, 8), 24u);
    EXPECT_EQ(wfm_kw_entry_size(255, 1), 264u);
    EXPECT_EQ(wfm_kw_entry_size(0, UINT64_MAX), 0u) << "overflow is refused, not wrapped";
    // Here 8 + 0x7FFFFFF7 + 1 is 0x80000000, which is refused as too large for a record.
    EXPECT_EQ(wfm_kw_entry_size(1, 0x7FFFFFF7u), 0u);
}

// The FREQ record of an attached file with a 2.4 GHz centre: 8 header bytes,
// 8 data bytes, 4 name bytes and 4 zero bytes; header length 16.
TEST(Keywords, FreqRecordBytes) {
    const double fc = 2.4e9;
    uint8_t rec[32];
    // 0xEE fills the buffer so that bytes past the 24-byte record can be checked as unwritten.
    std::memset(rec, 0xEE, sizeof rec);
    ASSERT_EQ(wfm_kw_encode(rec, sizeof rec, "FREQ", 'D', &fc, 1, 0), 24u);
    // The spaces in the expected hex only separate the parts named above; from_hex skips them.
    EXPECT_EQ(Bytes(rec, rec + 24),
              from_hex("18000000 1000 04 44 00000000a3e1e141 46524551 00000000"));
    EXPECT_EQ(rec[24], 0xEE) << "nothing written past L";
    // Re-encoding into the same buffer in big endian must give the same 24-byte length and
    // overwrite the earlier record.
    ASSERT_EQ(wfm_kw_encode(rec, sizeof rec, "FREQ", 'D', &fc, 1, 1), 24u);
    EXPECT_EQ(Bytes(rec, rec + 24),
              from_hex("00000018 0010 04 44 41e1e1a300000000 46524551 00000000"));
}

TEST(Keywords, RoundTripEveryTypeBothOrders) {
    // There is one value array per element type. The values include the extremes of each integer
    // range, so a wrong byte order or element width shows up.
    const int16_t i16[] = {1, -2, 32767, -32768};
    const int32_t i32[] = {123456789, -1};
    const float f32[] = {1.5f, -0.25f, 3.0e38f};
    const double f64[] = {2.4e9, -1e-300};
    const int64_t i64[] = {INT64_MIN, 42};
    const uint8_t u8[] = {0, 255, 7};
    const char text[] = "hello, world";
    const struct {
        const char* name;
        char type;
        const void* values;
        uint64_t count;
    } cases[] = {
        {"SHORTS", 'I', i16, 4},      {"LONGS", 'L', i32, 2}, {"FLOATS", 'F', f32, 3},
        {"TIME", 'T', f32, 1},        {"DOUBLES", 'D', f64, 2}, {"BIG", 'X', i64, 2},
        {"BYTES", 'B', u8, 3},        {"COMMENT", 'A', text, 12},
        {"N", 'A', text, 1}, // stands for a name of 255 characters
    };
    // A name of 255 characters is the longest that encode accepts; a 256-character name is refused
    // in EncodeRefusals.
    const std::string long_name(255, 'N');
    for (bool be : {false, true}) {
        for (const auto& c : cases) {
            // The case whose name starts with N is swapped for the 255-character name, and no
            // other case name starts with N.
            const char* name = c.name[0] == 'N' ? long_name.c_str() : c.name;
            // 512 bytes hold the largest record here: 8 + 1 + 255 = 264 bytes for the long name.
            uint8_t rec[512];
            const uint64_t len = wfm_kw_encode(rec, sizeof rec, name, c.type, c.values, c.count, be);
            const uint64_t es = wfm_kw_elem_size(c.type);
            // The returned length must equal the entry size computed from name and data length,
            // and every record must be a multiple of 8 bytes.
            ASSERT_EQ(len, wfm_kw_entry_size(std::strlen(name), es * c.count)) << name;
            ASSERT_EQ(len % 8, 0u);
            // The values sit at byte 8, each element in the record's byte order.
            for (uint64_t e = 0; e < c.count; ++e)
                for (uint64_t b = 0; b < es; ++b)
                    ASSERT_EQ(rec[8 + e * es + b],
                              static_cast<const uint8_t*>(c.values)[e * es + (be ? es - 1 - b : b)]);
            wfm_keyword_t kw;
            uint32_t rlen = 0;
            // Decoding reports the record length through rlen, which lets a reader step on to the
            // next record.
            ASSERT_EQ(wfm_kw_decode(rec, len, be, &kw, &rlen), 0) << name;
            EXPECT_EQ(rlen, len);
            EXPECT_STREQ(kw.name, name);
            EXPECT_EQ(kw.type, c.type);
            EXPECT_EQ(kw.elem_size, es);
            EXPECT_EQ(kw.count, c.count);
            EXPECT_EQ(std::memcmp(kw.values, c.values, es * c.count), 0);
            // Release frees the decoded values and sets the pointer to null.
            wfm_kw_release(&kw);
            EXPECT_EQ(kw.values, nullptr);
            // Read in the other byte order the lengths are nonsense: refused.
            EXPECT_EQ(wfm_kw_decode(rec, len, !be, &kw, nullptr), -1);
        }
    }
}

TEST(Keywords, EncodeRefusals) {
    uint8_t rec[64];
    const double d = 1.0;
    const std::string name256(256, 'x');
    // Each refusal returns 0 rather than a length: a null buffer, name or values, an unknown type,
    // a zero count, an empty name, and then a 256-character name.
    EXPECT_EQ(wfm_kw_encode(nullptr, 64, "A", 'D', &d, 1, 0), 0u);
    EXPECT_EQ(wfm_kw_encode(rec, 64, nullptr, 'D', &d, 1, 0), 0u);
    EXPECT_EQ(wfm_kw_encode(rec, 64, "A", 'D', nullptr, 1, 0), 0u);
    EXPECT_EQ(wfm_kw_encode(rec, 64, "A", 'Q', &d, 1, 0), 0u);
    EXPECT_EQ(wfm_kw_encode(rec, 64, "A", 'D', &d, 0, 0), 0u);
    EXPECT_EQ(wfm_kw_encode(rec, 64, "", 'D', &d, 1, 0), 0u);
    EXPECT_EQ(wfm_kw_encode(rec, 64, name256.c_str(), 'A', "v", 1, 0), 0u);
    // A FREQ double record needs 24 bytes, so a capacity of 23 is refused and exactly 24 succeeds.
    EXPECT_EQ(wfm_kw_encode(rec, 23, "FREQ", 'D', &d, 1, 0), 0u);
    EXPECT_EQ(wfm_kw_encode(rec, 24, "FREQ", 'D', &d, 1, 0), 24u);
    // A count whose data size wraps 64 bits, or exceeds what a record can
    // hold, is refused before anything is copied.
    EXPECT_EQ(wfm_kw_encode(rec, UINT64_MAX, "A", 'D', &d, (UINT64_MAX / 8) + 2, 0), 0u);
    // 0x10000000 doubles at 8 bytes each are 2^31 data bytes, more than a record accepts.
    EXPECT_EQ(wfm_kw_encode(rec, UINT64_MAX, "A", 'D', &d, 0x10000000u, 0), 0u);
}

// Builds a record header in host byte order (length, header length, name length, type letter)
// followed by zeros. The buffer is at least 8 bytes so the header always fits, and callers cut it
// down to the bytes they make available.
Bytes record(uint32_t len, uint16_t hdr, uint8_t name_len, char type, size_t size) {
    Bytes r(size < 8 ? 8 : size, 0);
    std::memcpy(&r[0], &len, 4);
    std::memcpy(&r[4], &hdr, 2);
    r[6] = name_len;
    r[7] = static_cast<uint8_t>(type);
    return r;
}

TEST(Keywords, DecodeMalformedAndSkipped) {
    // Result 0 is a decoded record, 1 is a well-formed record to skip whose length is still
    // reported, and -1 is a malformed record with no length. The data size is the record length
    // minus the header length: 24 − 16 = 8 bytes holds one double, but 24 − 19 = 5 is not whole
    // 8-byte elements. A 9-character name cannot fit in the 16 − 8 name bytes of the header.
    const struct {
        const char* what;
        Bytes rec;
        uint64_t avail;
        int result;
        uint32_t len;
    } cases[] = {
        {"fewer than 8 bytes", record(24, 16, 4, 'D', 7), 7, -1, 0},
        {"L below 8", record(4, 8, 0, 'D', 24), 24, -1, 0},
        {"header length below 8", record(24, 7, 0, 'D', 24), 24, -1, 0},
        {"L above the bytes available", record(32, 16, 4, 'D', 24), 24, -1, 0},
        {"L below the header length", record(16, 24, 4, 'D', 24), 24, -1, 0},
        {"name longer than the header allows", record(24, 16, 9, 'D', 24), 24, -1, 0},
        {"huge L", record(0xFFFFFFF8u, 16, 4, 'D', 24), 24, -1, 0},
        {"header length equal to L", record(16, 16, 4, 'D', 16), 16, 1, 16},
        {"unknown type", record(24, 16, 4, 'Q', 24), 24, 1, 24},
        {"data not whole elements", record(24, 19, 4, 'D', 24), 24, 1, 24},
        {"valid, more bytes available", record(24, 16, 4, 'D', 40), 40, 0, 24},
        {"empty name", record(16, 8, 0, 'D', 16), 16, 0, 16},
    };
    for (const auto& c : cases) {
        wfm_keyword_t kw;
        uint32_t len = 0;
        // The record is copied to a buffer of exactly `avail` bytes so that a
        // read past the end shows up under the address sanitizer.
        std::vector<uint8_t> exact(c.rec.begin(), c.rec.begin() + c.avail);
        EXPECT_EQ(wfm_kw_decode(exact.data(), exact.size(), 0, &kw, &len), c.result) << c.what;
        EXPECT_EQ(len, c.len) << c.what;
        // A refused or skipped record leaves values null, which lets release below run on every
        // case.
        if (c.result != 0) {
            EXPECT_EQ(kw.values, nullptr) << c.what;
        }
        wfm_kw_release(&kw);
    }
    wfm_keyword_t kw;
    // A null buffer or a null output record is refused, while the length pointer may be null.
    EXPECT_EQ(wfm_kw_decode(nullptr, 24, 0, &kw, nullptr), -1);
    const Bytes r = record(24, 16, 4, 'D', 24);
    EXPECT_EQ(wfm_kw_decode(r.data(), 24, 0, nullptr, nullptr), -1);
}

// Walking an extended header record by record, as a reader does.
TEST(Keywords, WalkSeveralRecords) {
    // The three big-endian records take 16, 40 and 16 bytes: 8 + 4 + 3, 8 + 24 + 5 and 8 + 3 + 4,
    // each rounded up to 8.
    uint8_t buf[256];
    const int32_t l = 7;
    const double d[3] = {1, 2, 3};
    uint64_t used = 0;
    used += wfm_kw_encode(buf + used, sizeof buf - used, "ONE", 'L', &l, 1, 1);
    used += wfm_kw_encode(buf + used, sizeof buf - used, "THREE", 'D', d, 3, 1);
    used += wfm_kw_encode(buf + used, sizeof buf - used, "NOTE", 'A', "abc", 3, 1);
    std::vector<std::string> names;
    // Each step decodes from pos with only the remaining bytes available and advances by the
    // reported length. A wrong length would misalign every later record.
    for (uint64_t pos = 0; pos < used;) {
        wfm_keyword_t kw;
        uint32_t len = 0;
        ASSERT_EQ(wfm_kw_decode(buf + pos, used - pos, 1, &kw, &len), 0);
        names.push_back(kw.name);
        if (names.size() == 3) {
            // STREQ needs the decoded text to end in a zero byte after its three characters.
            EXPECT_STREQ(static_cast<const char*>(kw.values), "abc");
        }
        wfm_kw_release(&kw);
        pos += len;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ONE", "THREE", "NOTE"}));
}

TEST(Keywords, StandardChecks) {
    // A result of 1 is a standard keyword whose type and value have the expected form, -1 is a
    // standard keyword that breaks it, and 0 is a name that is not recognised. The name must match
    // exactly and in upper case, as acqdate and ACQDATEX show.
    const struct {
        const char* name;
        char type;
        const char* value;
        int result;
    } cases[] = {
        {"ACQDATE", 'A', "20261214", 1},  {"ACQDATE", 'A', "2026.12.", 1},
        {"ACQDATE", 'A', "14.12.", 1},    {"ACQDATE", 'A', "141226", -1},
        {"ACQDATE", 'A', "2026121", -1},  {"ACQDATE", 'A', "2026-12-", -1},
        {"ACQDATE", 'B', "20261214", -1}, {"ACQDATE", 'A', "", -1},
        {"ACQTIME", 'A', "12:34:56", 1},  {"ACQTIME", 'A', "12:34:5", -1},
        {"ACQTIME", 'A', "12-34-56", -1}, {"ACQTIME", 'A', "1a:34:56", -1},
        {"ACQTIME", 'A', "12:34:567", -1}, {"ACQTIME", 'D', "12:34:56", -1},
        {"COMMENT", 'A', "anything", 1},  {"COMMENT", 'D', "x", -1},
        {"TIMELINE", 'A', "", 1},         {"TIMELINE", 'L', "", -1},
        {"SUBREC_DEF", 'A', "x", -1},     {"SUBREC_DESCRIP", 'A', "x", -1},
        {"T4INDEX", 'L', "", -1},         {"FREQ", 'D', "", 0},
        {"acqdate", 'A', "bad", 0},       {"ACQDATEX", 'A', "bad", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wfm_kw_check_standard(c.name, c.type, c.value, std::strlen(c.value)), c.result)
            << c.name << " " << c.value;
    // Only `len` characters count: a longer buffer is not read further.
    EXPECT_EQ(wfm_kw_check_standard("ACQTIME", 'A', "12:34:56 trailing", 8), 1);
    // A null name is not a standard keyword, while a null value for ACQDATE fails its check.
    EXPECT_EQ(wfm_kw_check_standard(nullptr, 'A', "x", 1), 0);
    EXPECT_EQ(wfm_kw_check_standard("ACQDATE", 'A', nullptr, 0), -1);
}

// --- BLUE through the sample writer --------------------------------------

// Decodes every extended record of a finished attached file.
std::vector<std::string> ext_names(const Bytes& b, bool be, std::vector<double>* freq = nullptr) {
    std::vector<std::string> names;
    // The extended header must run from block start times 512 exactly to the end of the file.
    // Decoding stops at the first record that is skipped or malformed, so a bad record shortens
    // the returned list.
    const int32_t start = get<int32_t>(b.data(), 24, be);
    const int32_t size = get<int32_t>(b.data(), 28, be);
    EXPECT_EQ(b.size(), static_cast<size_t>(start) * 512 + size);
    for (uint64_t pos = static_cast<uint64_t>(start) * 512; pos < b.size();) {
        wfm_keyword_t kw;
        uint32_t len = 0;
        if (wfm_kw_decode(&b[pos], b.size() - pos, be, &kw, &len) != 0)
            break;
        names.push_back(kw.name);
        // Only FREQ values are collected, each read as one double.
        if (freq && names.back() == "FREQ")
            freq->push_back(*static_cast<const double*>(kw.values));
        wfm_kw_release(&kw);
        pos += len;
    }
    return names;
}

TEST(BlueWriter, AttachedFileWithKeywords) {
    // The writer lays out header, samples and keywords as in CompleteAttachedFile, once per byte
    // order.
    for (bool be : {false, true}) {
        FILE* f = std::tmpfile();
        // The centre frequency given at open produces the FREQ text in the main area and also the
        // first extended record.
        wfm_writer* w = wfm_writer_open(f, 2, 0, be, 0, 1e6, 2.4e9, 1700000000.0);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(wfm_writer_add_keyword(w, "VER", 'A', "1.0", 3), 0);
        EXPECT_EQ(wfm_writer_add_keyword(w, "COMMENT", 'A', "made here", 9), 0);
        const int32_t longs[3] = {1, -2, 3};
        EXPECT_EQ(wfm_writer_add_keyword(w, "GAINS", 'L', longs, 3), 0);
        // An unknown type, an empty name and a zero count are refused and add nothing, as the
        // three names found below show.
        EXPECT_EQ(wfm_writer_add_keyword(w, "BAD", 'Q', longs, 1), -1);
        EXPECT_EQ(wfm_writer_add_keyword(w, "", 'L', longs, 1), -1);
        EXPECT_EQ(wfm_writer_add_keyword(w, "NONE", 'L', longs, 0), -1);
        std::vector<ov_cf32> x(1000, ov_cf32{0.5f, -0.25f});
        ASSERT_EQ(wfm_writer_write(w, x.data(), x.size()), 1000u);
        ASSERT_EQ(wfm_writer_close(w), 0);
        const Bytes b = slurp(f);
        std::fclose(f);
        // Data starts right after the 512-byte header, and 1000 samples of 8 bytes each give 8000.
        EXPECT_EQ(get<double>(b.data(), 32, be), 512.0);
        EXPECT_EQ(get<double>(b.data(), 40, be), 8000.0);
        // As with the header builder, the stored time is the open time plus 631152000.
        EXPECT_EQ(get<double>(b.data(), 56, be), 1700000000.0 + 631152000.0);
        // FREQ from open, then VER appended: "FREQ=2400000000\0VER=1.0\0".
        EXPECT_EQ(get<int32_t>(b.data(), 160, be), 16 + 8);
        EXPECT_EQ(std::memcmp(&b[164], "FREQ=2400000000\0VER=1.0\0", 24), 0);
        EXPECT_EQ(get<int32_t>(b.data(), 24, be), 17) << "records start at byte 8704";
        std::vector<double> freq;
        // VER went into the main text only, while COMMENT and GAINS appear only as extended
        // records after FREQ.
        EXPECT_EQ(ext_names(b, be, &freq), (std::vector<std::string>{"FREQ", "COMMENT", "GAINS"}));
        EXPECT_EQ(freq, (std::vector<double>{2.4e9}));
        // The first sample's real part sits at byte 512 in the file's byte order.
        const float first = get<float>(b.data(), 512, be);
        EXPECT_EQ(first, 0.5f);
    }
}

TEST(BlueWriter, MainKeywordAreaOverflowsToExtendedHeader) {
    FILE* f = std::tmpfile();
    // There is no centre frequency here, so the main keyword area starts empty.
    wfm_writer* w = wfm_writer_open(f, 2, 3, 0, 0, 1e6, 0.0, 0.0);
    ASSERT_NE(w, nullptr);
    // 80 characters fit (80 + 7 + 0 + 2 = 89 <= 92); the next one does not.
    const std::string v80(80, 'c');
    EXPECT_EQ(wfm_writer_add_keyword(w, "CREATOR", 'A', v80.data(), 80), 0);
    EXPECT_EQ(wfm_writer_add_keyword(w, "IO", 'A', "x", 1), 0) << "89 + 1 + 2 + 2 > 92";
    // Many records: the keyword buffer grows past its first 256 bytes.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(wfm_writer_add_keyword(w, "TIMELINE", 'A', "0123456789", 10), 0);
    ASSERT_EQ(wfm_writer_close(w), 0);
    const Bytes b = slurp(f);
    std::fclose(f);
    // The main area keeps only CREATOR: 89 bytes, the last of them the terminating zero at 164 +
    // 88.
    EXPECT_EQ(get<int32_t>(b.data(), 160, false), 89);
    EXPECT_EQ(b[164 + 88], 0);
    const auto names = ext_names(b, false);
    // IO and all 40 TIMELINE records became extended records, in the order they were added.
    ASSERT_EQ(names.size(), 41u);
    EXPECT_EQ(names[0], "IO");
    EXPECT_EQ(get<double>(b.data(), 40, false), 0.0);
    EXPECT_EQ(get<int32_t>(b.data(), 24, false), 1) << "no samples: records right after the header";
}

TEST(BlueWriter, HeaderLeftAsWrittenWhereItCannotBePatched) {
    // A pipe cannot be positioned: the header stays as written at open.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* wr = fdopen(fds[1], "wb");
    wfm_writer* w = wfm_writer_open(wr, 2, 3, 0, 77, 1e6, 1e9, 0.0);
    ASSERT_NE(w, nullptr);
    std::vector<ov_cf32> x(10, ov_cf32{0.1f, 0.1f});
    ASSERT_EQ(wfm_writer_write(w, x.data(), x.size()), 10u);
    ASSERT_EQ(wfm_writer_close(w), 0);
    std::fclose(wr);
    // One byte more than expected is requested, so any extra output would show in the size.
    Bytes got(512 + 40 + 1);
    FILE* rd = fdopen(fds[0], "rb");
    got.resize(std::fread(got.data(), 1, got.size(), rd));
    std::fclose(rd);
    // The pipe carries 512 header bytes plus 10 samples of 4 bytes and nothing else.
    ASSERT_EQ(got.size(), 552u);
    // The header still records the 77 samples given at open, not the 10 actually written.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 512), hcb(3, false, 77, 0, 1e6, 1e9, 512.0, 0.0));

    // A file opened for appending, with something already in it: the
    // header written at open is not patched, and the earlier bytes survive.
    char path[] = "/tmp/blue_app_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "previous", 8), 8);
    close(fd);
    // In append mode every write goes to the end of the file, so the header cannot be rewritten in
    // place.
    FILE* ap = std::fopen(path, "ab");
    w = wfm_writer_open(ap, 2, 3, 0, 0, 1e6, 0.0, 0.0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(wfm_writer_add_keyword(w, "COMMENT", 'A', "x", 1), 0);
    ASSERT_EQ(wfm_writer_write(w, x.data(), x.size()), 10u);
    ASSERT_EQ(wfm_writer_close(w), 0);
    std::fclose(ap);
    FILE* f = std::fopen(path, "rb");
    const Bytes b = slurp(f);
    std::fclose(f);
    std::remove(path);
    // The file holds only the old bytes, the header and 40 sample bytes; the COMMENT record added
    // earlier is not written to it.
    ASSERT_EQ(b.size(), 8u + 512u + 40u);
    EXPECT_EQ(std::memcmp(b.data(), "previous", 8), 0);
    // The header written at open with a count of 0 is unchanged.
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 520), hcb(3, false, 0, 0, 1e6, 0.0, 512.0, 0.0));
}

TEST(BlueWriter, KeywordsOnlyForBlueAndFailuresReported) {
    FILE* f = std::tmpfile();
    // The writer opened with 0 in the second argument, named raw here, refuses keywords, and so
    // does a null writer.
    wfm_writer* raw = wfm_writer_open(f, 0, 0, 0, 0, 1.0, 0.0, 0.0);
    EXPECT_EQ(wfm_writer_add_keyword(raw, "VER", 'A', "1", 1), -1);
    EXPECT_EQ(wfm_writer_add_keyword(nullptr, "VER", 'A', "1", 1), -1);
    wfm_writer_close(raw);
    std::fclose(f);
    // A full disk: the header completion fails and close says so.
    FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Opening may already fail on /dev/full, so the close result is checked only when a writer
    // exists.
    wfm_writer* w = wfm_writer_open(full, 2, 0, 0, 0, 1.0, 0.0, 0.0);
    if (w) {
        std::vector<ov_cf32> x(10000);
        wfm_writer_write(w, x.data(), x.size());
        EXPECT_EQ(wfm_writer_close(w), -1);
    }
    std::fclose(full);
}

TEST(BlueWriter, SigmfSidecarAtClose) {
    char dir[] = "/tmp/sigmf_w_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string data = std::string(dir) + "/rec.sigmf-data";
    // This first call, with a .cf32 name, must fail and return null.
    EXPECT_EQ(wfm_writer_create((std::string(dir) + "/rec.cf32").c_str(), 3, 0, 0, 0, 0, 1, 0, 0, 0),
              nullptr);
    // The metadata must record ci16_be, the 48000 rate and a datetime two seconds past the epoch,
    // all taken from these arguments.
    wfm_writer* w = wfm_writer_create(data.c_str(), 3, 3, 1, 0, 0, 48000.0, 1e6, 0.0, 2.0);
    ASSERT_NE(w, nullptr);
    std::vector<ov_cf32> x(16, ov_cf32{0.5f, -0.5f});
    ASSERT_EQ(wfm_writer_write(w, x.data(), x.size()), 16u);
    ASSERT_EQ(wfm_writer_close(w), 0);
    // The metadata file takes the data file's name with .sigmf-meta in place of .sigmf-data.
    FILE* m = std::fopen((std::string(dir) + "/rec.sigmf-meta").c_str(), "rb");
    ASSERT_NE(m, nullptr);
    const Bytes meta = slurp(m);
    std::fclose(m);
    const std::string text(meta.begin(), meta.end());
    EXPECT_NE(text.find("\"core:datatype\":\"ci16_be\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"core:sample_rate\":48000"), std::string::npos) << text;
    EXPECT_NE(text.find("\"core:datetime\":\"1970-01-01T00:00:02.000000Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"annotations\":[]"), std::string::npos) << text;
    // A raw writer asked for a sidecar appends ".sigmf-meta" to its path.
    const std::string raw = std::string(dir) + "/plain.ci8";
    w = wfm_writer_create(raw.c_str(), 0, 4, 0, 0, 1, 1e6, 0.0, 0.0, 0.0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(wfm_writer_close(w), 0);
    EXPECT_EQ(access((raw + ".sigmf-meta").c_str(), F_OK), 0);
    // All created files are removed before the directory, since rmdir only removes an empty
    // directory.
    std::remove((raw + ".sigmf-meta").c_str());
    std::remove(raw.c_str());
    std::remove(data.c_str());
    std::remove((std::string(dir) + "/rec.sigmf-meta").c_str());
    rmdir(dir);
}

} // namespace
