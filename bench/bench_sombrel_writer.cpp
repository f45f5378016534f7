// The sample writer beside plain stdio: CSV text against fprintf with the same
// formats (the text is identical), and raw ci16 against a scalar conversion
// loop with one fwrite per block.
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "wfm_writer_core.h"

int main() {
    // The tone's amplitude of 0.9 keeps the ci16 values within range, since 0.9·32767 ≈ 29490.
    constexpr size_t N = 4096;
    std::vector<ov_cf32> x(N);
    for (size_t i = 0; i < N; ++i)
        x[i] = {0.9f * std::cos(0.0123f * i), 0.9f * std::sin(0.0123f * i)};
    // Both sides write to /dev/null, so the timings cover formatting, conversion and stdio, with
    // no storage in them.
    FILE* null = std::fopen("/dev/null", "wb");

    for (int32_t type : {WFM_SAMPLE_CF32, WFM_SAMPLE_CF64}) {
        wfm_writer* w = wfm_writer_open(null, WFM_FILE_CSV, type, 0, 0, 0, 0, 0);
        // The fprintf format is the one named in the writer's label for this sample type.
        const char* fmt = type == WFM_SAMPLE_CF32 ? "%0.9f,%0.9f\n" : "%0.17g,%0.17g\n";
        bench::compare(
            type == WFM_SAMPLE_CF32 ? "writer CSV cf32 (%0.9f)" : "writer CSV cf64 (%0.17g)", "S",
            [&] { wfm_writer_write(w, x.data(), N); }, "fprintf, same format",
            [&] {
                for (size_t i = 0; i < N; ++i)
                    std::fprintf(null, fmt, double(x[i].re), double(x[i].im));
            },
            N);
        wfm_writer_close(w);
    }

    wfm_writer* w = wfm_writer_open(null, WFM_FILE_RAW, WFM_SAMPLE_CI16, 0, 0, 0, 0, 0);
    // Clip tracking is turned on for the writer only; the scalar loop beside it does no clip
    // counting.
    wfm_writer_track_clipping(w, 1);
    std::vector<int16_t> buf(2 * N);
    bench::compare(
        "writer raw ci16, clip tracking", "S", [&] { wfm_writer_write(w, x.data(), N); },
        "scalar lrintf loop + fwrite",
        [&] {
            for (size_t i = 0; i < N; ++i) {
                // lrintf rounds in the current rounding mode, which is nearest by default. For
                // example, 0.9·32767 = 29490.3 becomes 29490.
                buf[2 * i] = static_cast<int16_t>(std::lrintf(x[i].re * 32767.0f));
                buf[2 * i + 1] = static_cast<int16_t>(std::lrintf(x[i].im * 32767.0f));
            }
            // 2·N two-byte items, 16384 bytes per block, go out in a single fwrite.
            std::fwrite(buf.data(), 2, 2 * N, null);
        },
        N);
    wfm_writer_close(w);
    std::fclose(null);
}
