// Generator stream sink: the writer's conversion, then one typed publish per
// block, converted straight into the message.
#include "wfm_stream_sink.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ov/ov_checked.h"
#include "stream/ov_stream.h"
#include "stream/stream_wire.h"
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
    uint8_t* frame; // header room, then the samples of one send
    uint64_t frame_cap;
    float peak;
    uint64_t clipped;
    uint64_t components;
    int32_t track_clipping;
    float gain;
    uint64_t failed;   // sends whose publish failed
    uint64_t dropped;  // frames the client still kept when the end-of-run flush gave up
    int32_t finished;
    int32_t finish_status;
};

namespace {

// A failed send is counted here; what became of the frames whose send
// returned 0 the publisher keeps account of (ov::stream::pub_lost).
int count_send(wfm_stream_sink* s, int rc) {
    if (rc != 0)
        ++s->failed;
    return rc;
}

} // namespace

extern "C" {

int32_t wfm_stream_sink_available(void) { return 1; }

wfm_stream_sink* wfm_stream_sink_open(const char* url, int32_t sample_type) {
    return wfm_stream_sink_open_why(url, sample_type, nullptr, 0);
}

wfm_stream_sink* wfm_stream_sink_open_why(const char* url, int32_t sample_type, char* why, size_t cap) {
    auto say = [why, cap](const char* text) {
        if (why && cap > 0)
            std::snprintf(why, cap, "%s", text);
    };
    say("");
    if (!url || sample_type < 0 || sample_type >= WFM_SAMPLE_TYPES) {
        say(url ? "no stream form for this sample type" : "no URL");
        return nullptr;
    }
    auto* s = static_cast<wfm_stream_sink*>(std::calloc(1, sizeof(wfm_stream_sink)));
    if (!s) {
        say("out of memory");
        return nullptr;
    }
    try {
        std::string reason;
        s->pub = ov::stream::pub_create_explained(url, kWireType[sample_type], &reason);
        if (!s->pub)
            say(reason.c_str());
    } catch (...) {
        s->pub = nullptr;
    }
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
    const bool pass_through = st == WFM_SAMPLE_CF32 && s->gain == 1.0f;
    uint64_t bytes = 0, frame_bytes;
    const bool sized = ov::checked_mul<uint64_t>(n, WFM_SAMPLE_BPS[st], &bytes);
    if (pass_through && (!sized || bytes > OV_STREAM_MAX_FRAME_BYTES)) {
        // The transport refuses the frame whole: nothing to copy.
        wfm_peak_samples(samples, n, nullptr, &s->peak);
        return count_send(s, ov_pub_send_cf32(s->pub, samples, n, fs, fc));
    }
    // The samples go straight to where the message holds them, behind room
    // for the header: the transport sends the frame from there.
    if (!sized || !ov::checked_add<uint64_t>(bytes, OV_SIGNAL_HEADER_BYTES, &frame_bytes) ||
        frame_bytes > SIZE_MAX)
        return -1;
    if (frame_bytes > s->frame_cap) {
        auto* p = static_cast<uint8_t*>(std::realloc(s->frame, static_cast<size_t>(frame_bytes)));
        if (!p)
            return -1;
        s->frame = p;
        s->frame_cap = frame_bytes;
    }
    uint8_t* out = s->frame + OV_SIGNAL_HEADER_BYTES;
    if (pass_through) {
        // The caller's own bytes, with the peak taken on the way.
        wfm_peak_samples(samples, n, out, &s->peak);
    } else {
        const bool integer = is_int_type(st);
        wfm_convert_samples(samples, n, s->gain, st, 0, out, &s->peak,
                            integer && s->track_clipping ? &s->clipped : nullptr);
        if (integer)
            s->components += 2 * n;
    }
    return count_send(s, ov::stream::pub_send_framed(s->pub, kWireType[st], s->frame, n, fs, fc));
}

int wfm_stream_sink_finish(wfm_stream_sink* s) {
    if (!s)
        return 0;
    if (!s->finished) {
        // What the client still keeps when the wait ends goes with the
        // connection. The flush also fails when frames were found lost.
        const bool flushed = ov_pub_flush(s->pub, kCloseWaitMs) == 0;
        if (!flushed)
            s->dropped = ov::stream::pub_kept(s->pub);
        s->finished = 1;
        s->finish_status = (flushed && wfm_stream_sink_failed(s) == 0) ? 0 : -2;
    }
    return s->finish_status;
}

int wfm_stream_sink_close(wfm_stream_sink* s) {
    if (!s)
        return 0;
    const int rc = wfm_stream_sink_finish(s);
    ov_pub_destroy(s->pub);
    std::free(s->frame);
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

uint64_t wfm_stream_sink_failed(const wfm_stream_sink* s) {
    return s ? s->failed + ov::stream::pub_lost(s->pub) + s->dropped : 0;
}

} // extern "C"
