// Generator stream sink: the writer's conversion, then one typed publish per
// block.
#include "wfm_stream_sink.h"

#include <cstdlib>

#include "ov/ov_checked.h"
#include "stream/ov_stream.h"
#include "wfm_writer_core.h"

namespace {

// Generator sample type to the wire's.
constexpr int kWireType[WFM_SAMPLE_TYPES] = {OV_SAMPLE_CF32, OV_SAMPLE_CF64, OV_SAMPLE_CI32, OV_SAMPLE_CI16,
                                             OV_SAMPLE_CI8};

// How long closing waits for the server to take what is still buffered.
constexpr int kCloseWaitMs = 2000;

bool is_int_type(int32_t st) { return st >= WFM_SAMPLE_CI32 && st <= WFM_SAMPLE_CI8; }

} // namespace

struct wfm_stream_sink {
    ov_ctx* pub;
    int32_t sample_type;
    uint8_t* conv;
    uint64_t conv_cap;
    float peak;
    uint64_t clipped;
    uint64_t components;
    int32_t track_clipping;
    float gain;
    uint64_t failed; // sends whose publish failed
};

extern "C" {

int32_t wfm_stream_sink_available(void) { return 1; }

wfm_stream_sink* wfm_stream_sink_open(const char* url, int32_t sample_type) {
    if (!url || sample_type < 0 || sample_type >= WFM_SAMPLE_TYPES)
        return nullptr;
    auto* s = static_cast<wfm_stream_sink*>(std::calloc(1, sizeof(wfm_stream_sink)));
    if (!s)
        return nullptr;
    s->pub = ov_pub_create(url, kWireType[sample_type]);
    if (!s->pub) {
        std::free(s);
        return nullptr;
    }
    s->sample_type = sample_type;
    s->gain = 1.0f;
    return s;
}

int wfm_stream_sink_send(wfm_stream_sink* s, const ov_cf32* samples, uint64_t n, double fs, double fc) {
    if (!s || (n > 0 && !samples))
        return -1;
    // As the writer: an empty block writes nothing and is no error.
    if (n == 0)
        return 0;
    const int32_t st = s->sample_type;
    int rc;
    if (st == WFM_SAMPLE_CF32 && s->gain == 1.0f) {
        wfm_peak_samples(samples, n, &s->peak);
        rc = ov_pub_send_cf32(s->pub, samples, n, fs, fc);
    } else {
        uint64_t bytes;
        if (!ov::checked_mul<uint64_t>(n, WFM_SAMPLE_BPS[st], &bytes) || bytes > SIZE_MAX)
            return -1;
        if (bytes > s->conv_cap) {
            auto* p = static_cast<uint8_t*>(std::realloc(s->conv, static_cast<size_t>(bytes)));
            if (!p)
                return -1;
            s->conv = p;
            s->conv_cap = bytes;
        }
        const bool integer = is_int_type(st);
        wfm_convert_samples(samples, n, s->gain, st, 0, s->conv, &s->peak,
                            integer && s->track_clipping ? &s->clipped : nullptr);
        if (integer)
            s->components += 2 * n;
        switch (st) {
        case WFM_SAMPLE_CF32:
            rc = ov_pub_send_cf32(s->pub, reinterpret_cast<const ov_cf32*>(s->conv), n, fs, fc);
            break;
        case WFM_SAMPLE_CF64:
            rc = ov_pub_send_cf64(s->pub, reinterpret_cast<const ov_cf64*>(s->conv), n, fs, fc);
            break;
        case WFM_SAMPLE_CI32:
            rc = ov_pub_send_ci32(s->pub, reinterpret_cast<const int32_t*>(s->conv), n, fs, fc);
            break;
        case WFM_SAMPLE_CI16:
            rc = ov_pub_send_ci16(s->pub, reinterpret_cast<const int16_t*>(s->conv), n, fs, fc);
            break;
        default:
            rc = ov_pub_send_ci8(s->pub, reinterpret_cast<const int8_t*>(s->conv), n, fs, fc);
            break;
        }
    }
    if (rc != 0)
        ++s->failed;
    return rc;
}

int wfm_stream_sink_close(wfm_stream_sink* s) {
    if (!s)
        return 0;
    // Frames the client still buffers when the wait ends are lost with the
    // connection: they count as failed.
    const bool flushed = ov_pub_flush(s->pub, kCloseWaitMs) == 0;
    const int rc = (flushed && s->failed == 0) ? 0 : -2;
    ov_pub_destroy(s->pub);
    std::free(s->conv);
    std::free(s);
    return rc;
}

void wfm_stream_sink_set_gain(wfm_stream_sink* s, double gain) {
    if (s)
        s->gain = static_cast<float>(gain);
}

void wfm_stream_sink_track_clipping(wfm_stream_sink* s, int32_t on) {
    if (s)
        s->track_clipping = on != 0;
}

double wfm_stream_sink_peak(const wfm_stream_sink* s) { return s ? s->peak : 0.0; }

double wfm_stream_sink_clip_fraction(const wfm_stream_sink* s) {
    if (!s || s->components == 0)
        return 0.0;
    return static_cast<double>(s->clipped) / static_cast<double>(s->components);
}

uint64_t wfm_stream_sink_failed(const wfm_stream_sink* s) { return s ? s->failed : 0; }

} // extern "C"
