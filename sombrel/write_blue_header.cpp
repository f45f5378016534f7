// BLUE header control block: building it, writing it, and completing an
// attached file at close.
//
// Every number is written in the file's byte order ("EEEI" little endian,
// "IEEE" big endian); the four-character tags and the format letters are
// text and never reversed. Fields the table does not name stay zero, as the
// published layout has them for a plain type-1000 file.
#include "write_blue_header.h"

#include <sys/types.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "wfm_writer_core.h"


namespace {

constexpr int OFF_VERSION = 0, OFF_HEAD_REP = 4, OFF_DATA_REP = 8, OFF_DETACHED = 12,
              OFF_DATA_START = 32, OFF_TYPE = 48, OFF_FORMAT = 52, OFF_TIMECODE = 56,
              OFF_XSTART = 256, OFF_XDELTA = 264, OFF_XUNITS = 272;

template <class T>
void put(unsigned char* p, T v, bool be) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    constexpr bool host_be = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    for (size_t i = 0; i < sizeof(T); ++i)
        p[i] = b[be == host_be ? i : sizeof(T) - 1 - i];
}

// Writes `n` bytes at absolute offset `off` and returns to the end of file.
bool patch(FILE* f, off_t off, const void* bytes, size_t n) {
    if (fseeko(f, off, SEEK_SET) != 0)
        return false;
    if (n && fwrite(bytes, 1, n, f) != n)
        return false;
    return fseeko(f, 0, SEEK_END) == 0;
}

template <class T>
bool patch_num(FILE* f, off_t off, T v, bool be) {
    unsigned char b[sizeof(T)];
    put(b, v, be);
    return patch(f, off, b, sizeof b);
}

} // namespace

extern "C" {

int wfm_blue_build_hcb(unsigned char hcb[WFM_BLUE_HCB_BYTES], int32_t sample_type,
                       int32_t big_endian, uint64_t samples, int32_t detached, double fs,
                       double fc, double data_start, double start_time) {
    if (!hcb || sample_type < 0 || sample_type >= WFM_SAMPLE_TYPES)
        return -1;
    const bool be = big_endian != 0;
    std::memset(hcb, 0, WFM_BLUE_HCB_BYTES);
    std::memcpy(hcb + OFF_VERSION, "BLUE", 4);
    const char* rep = be ? "IEEE" : "EEEI";
    std::memcpy(hcb + OFF_HEAD_REP, rep, 4);
    std::memcpy(hcb + OFF_DATA_REP, rep, 4);
    put<int32_t>(hcb + OFF_DETACHED, detached ? 1 : 0, be);
    put<double>(hcb + OFF_DATA_START, data_start, be);
    put<double>(hcb + WFM_BLUE_OFF_DATA_SIZE,
                static_cast<double>(samples) * WFM_SAMPLE_BPS[sample_type], be);
    put<int32_t>(hcb + OFF_TYPE, 1000, be);
    hcb[OFF_FORMAT] = 'C';
    hcb[OFF_FORMAT + 1] = static_cast<unsigned char>(WFM_SAMPLE_FMTCH[sample_type]);
    put<double>(hcb + OFF_TIMECODE, start_time != 0.0 ? start_time + WFM_BLUE_EPOCH_1950 : 0.0,
                be);
    if (fc != 0.0 || std::isnan(fc)) {
        // %.17g of a double is at most 24 characters, so "FREQ=" and the NUL
        // always fit the 92-byte keyword area.
        char text[WFM_BLUE_KEYWORD_BYTES];
        const int n = std::snprintf(text, sizeof text, "FREQ=%.17g", fc);
        put<int32_t>(hcb + WFM_BLUE_OFF_KEYLEN, n + 1, be);
        std::memcpy(hcb + WFM_BLUE_OFF_KEYWORDS, text, static_cast<size_t>(n) + 1);
    }
    put<double>(hcb + OFF_XSTART, 0.0, be);
    put<double>(hcb + OFF_XDELTA, fs == 0.0 ? 0.0 : 1.0 / fs, be);
    put<int32_t>(hcb + OFF_XUNITS, 1, be);
    return 0;
}

int wfm_blue_write_hcb(FILE* file, int32_t sample_type, int32_t big_endian, uint64_t samples,
                       int32_t detached, double fs, double fc, double data_start,
                       double start_time) {
    unsigned char hcb[WFM_BLUE_HCB_BYTES];
    if (!file || wfm_blue_build_hcb(hcb, sample_type, big_endian, samples, detached, fs, fc,
                                    data_start, start_time) != 0)
        return -1;
    return fwrite(hcb, 1, sizeof hcb, file) == sizeof hcb ? 0 : -1;
}

int write_blue_header(const char* path, int32_t sample_type, int32_t big_endian,
                      uint64_t samples, int32_t detached, double fs, double fc, double data_start,
                      double start_time) {
    if (!path)
        return -1;
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return -1;
    int rc = wfm_blue_write_hcb(f, sample_type, big_endian, samples, detached, fs, fc,
                                data_start, start_time);
    if (std::fclose(f) != 0)
        rc = -1;
    return rc;
}

int wfm_blue_complete(FILE* file, int32_t big_endian, double data_bytes, const char* main_kw,
                      uint32_t main_len, const void* ext, uint64_t ext_len) {
    if (!file || main_len > WFM_BLUE_KEYWORD_BYTES || (main_len && !main_kw) ||
        (ext_len && !ext))
        return -1;
    const bool be = big_endian != 0;
    if (!patch_num<double>(file, WFM_BLUE_OFF_DATA_SIZE, data_bytes, be))
        return -1;
    if (main_len) {
        if (!patch_num<int32_t>(file, WFM_BLUE_OFF_KEYLEN, static_cast<int32_t>(main_len), be) ||
            !patch(file, WFM_BLUE_OFF_KEYWORDS, main_kw, main_len))
            return -1;
    }
    if (ext_len == 0)
        return 0;
    const off_t end = ftello(file);
    if (end < 0)
        return -1;
    const uint64_t pad = (512 - static_cast<uint64_t>(end) % 512) % 512;
    const uint64_t start_block = (static_cast<uint64_t>(end) + pad) / 512;
    // Both fields are signed 32-bit: a header that cannot say where its
    // records are is refused rather than written with a wrapped value.
    if (start_block > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
        ext_len > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return -1;
    static const unsigned char zeros[512] = {};
    if (pad && fwrite(zeros, 1, pad, file) != pad)
        return -1;
    if (fwrite(ext, 1, ext_len, file) != ext_len)
        return -1;
    if (!patch_num<int32_t>(file, WFM_BLUE_OFF_EXT_START, static_cast<int32_t>(start_block), be) ||
        !patch_num<int32_t>(file, WFM_BLUE_OFF_EXT_SIZE, static_cast<int32_t>(ext_len), be))
        return -1;
    return 0;
}

} // extern "C"
