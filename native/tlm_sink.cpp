// Telemetry sink: drains a telemetry ring into TLM16 signals.
#include "stream/ov_tlm_sink.h"

#include <atomic>
#include <climits>
#include <cstdlib>

#include "ov/ov_status.h"
#include "stream/ov_stream.h"
#include "stream/stream_wire.h"

namespace {

std::atomic<uint64_t> g_fail_countdown{0};

int publish(ov_ctx* pub, const ov_tlm_record_t* rec, uint64_t n) {
    const uint64_t left = g_fail_countdown.load(std::memory_order_relaxed);
    if (left > 0) {
        g_fail_countdown.store(left - 1, std::memory_order_relaxed);
        if (left == 1)
            return OV_ERR_SEND;
    }
    return ov_pub_send_tlm16(pub, rec, n, 0.0, 0.0);
}

} // namespace

struct ov_tlm_sink {
    ov_ctx* pub;
    uint64_t sent; // records whose send returned 0 (some may since be found lost)
    // A batch read from the ring whose send failed: it goes first next time.
    ov_tlm_record_t held[OV_TLM_SINK_BATCH];
    uint64_t n_held;
};

void ov_tlm_sink_test_fail_send(uint64_t nth) { g_fail_countdown.store(nth, std::memory_order_relaxed); }

extern "C" {

ov_tlm_sink* ov_tlm_sink_open(const char* url) {
    auto* s = static_cast<ov_tlm_sink*>(std::calloc(1, sizeof(ov_tlm_sink)));
    if (!s)
        return nullptr;
    s->pub = ov_pub_create(url, OV_SAMPLE_TLM16);
    if (!s->pub) {
        std::free(s);
        return nullptr;
    }
    return s;
}

int32_t ov_tlm_sink_pump(ov_tlm_sink* s, ov_tlm* ctx) {
    // A capture is the ring's consumer while it is attached.
    if (!s || !ctx || ctx->hook_ctx)
        return OV_ERR_INVALID;
    uint64_t count = 0;
    if (s->n_held > 0) {
        const int rc = publish(s->pub, s->held, s->n_held);
        if (rc != OV_OK)
            return rc;
        count = s->n_held;
        s->sent += s->n_held;
        s->n_held = 0;
    }
    // Only what was waiting at the start: a producer faster than the
    // network would otherwise keep this call looping for ever.
    uint64_t budget = ov_tlm_avail(ctx);
    while (budget > 0 && count < static_cast<uint64_t>(INT32_MAX) - OV_TLM_SINK_BATCH) {
        const uint64_t want = budget < OV_TLM_SINK_BATCH ? budget : OV_TLM_SINK_BATCH;
        const uint64_t got = ov_tlm_read(ctx, want, s->held, OV_TLM_SINK_BATCH);
        if (got == 0)
            break;
        budget -= got;
        const int rc = publish(s->pub, s->held, got);
        if (rc != OV_OK) {
            s->n_held = got;
            return rc;
        }
        count += got;
        s->sent += got;
    }
    return static_cast<int32_t>(count);
}

// A send that returned 0 handed its records to the client; the publisher
// keeps account of those the server never took (refused after a reconnect),
// which count as lost, not sent.
uint64_t ov_tlm_sink_sent(const ov_tlm_sink* s) {
    if (!s)
        return 0;
    const uint64_t lost = ov::stream::pub_lost_samples(s->pub);
    return s->sent > lost ? s->sent - lost : 0;
}

void ov_tlm_sink_close(ov_tlm_sink* s) {
    if (!s)
        return;
    ov_pub_destroy(s->pub);
    std::free(s);
}

} // extern "C"
