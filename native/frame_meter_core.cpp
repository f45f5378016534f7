// Frame meter: frame outcomes, frame error and sync miss intervals, "FRMM" blob.
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "ber/ber_meter_core.h"
#include "ber/frame_meter_core.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

// Counts frame outcomes and turns them into confidence intervals for frame error rate and sync
// miss rate. frame_meter_add sorts each frame into the counters, the getters and interval
// functions read them, and the state blob saves and restores only the four counters; target_errors
// and conf come from creation alone.
struct frame_meter_t {
    uint64_t target_errors;
    double conf;
    uint64_t frames;
    uint64_t sync_detected;
    uint64_t crc_passed;
    uint64_t errors;
};

namespace {
constexpr char kTag[4] = {'F', 'R', 'M', 'M'};
constexpr uint16_t kVersion = 1;
// Fixed size: the four 8-byte counters fill 32 bytes of it after the state header.
constexpr uint64_t kBlobBytes = 48;
} // namespace

frame_meter_t* frame_meter_create(uint64_t target_errors, double conf) {
    // A conf of zero or NaN picks BER_CONF; any other value must lie strictly between 0 and 1, so
    // 0.95 passes and 1.0 is refused.
    if (conf == 0.0 || std::isnan(conf))
        conf = BER_CONF;
    else if (conf < 0.0 || conf >= 1.0)
        return ov::refuse("conf must lie in (0, 1), got %g", conf);
    auto* f = static_cast<frame_meter_t*>(std::calloc(1, sizeof(frame_meter_t)));
    if (!f)
        return nullptr;
    // A zero target falls back to BER_TARGET_ERRORS.
    f->target_errors = target_errors ? target_errors : BER_TARGET_ERRORS;
    f->conf = conf;
    return f;
}

void frame_meter_destroy(frame_meter_t* f) { std::free(f); }

void frame_meter_reset(frame_meter_t* f) {
    if (f)
        f->frames = f->sync_detected = f->crc_passed = f->errors = 0;
}

void frame_meter_add(frame_meter_t* f, int sync_ok, int crc) {
    if (!f)
        return;
    ++f->frames;
    // A frame without sync counts as an error whatever crc says.
    if (!sync_ok) {
        ++f->errors;
        return;
    }
    ++f->sync_detected;
    // A negative crc counts the frame as synced but neither passed nor failed: with crc -1 only
    // frames and sync_detected rise.
    if (crc > 0)
        ++f->crc_passed;
    else if (crc == 0)
        ++f->errors;
}

uint64_t frame_meter_get_frames(const frame_meter_t* f) { return f->frames; }
uint64_t frame_meter_get_sync_detected(const frame_meter_t* f) { return f->sync_detected; }
uint64_t frame_meter_get_crc_passed(const frame_meter_t* f) { return f->crc_passed; }
uint64_t frame_meter_get_errors(const frame_meter_t* f) { return f->errors; }
int frame_meter_get_enough(const frame_meter_t* f) { return f->errors >= f->target_errors ? 1 : 0; }

ber_interval_t frame_meter_fer(const frame_meter_t* f) {
    ber_interval_t r;
    ber_confidence(f->errors, f->frames, f->conf, &r);
    return r;
}

ber_interval_t frame_meter_sync_miss(const frame_meter_t* f) {
    ber_interval_t r;
    // Sync misses are the frames that were not detected.
    ber_confidence(f->frames - f->sync_detected, f->frames, f->conf, &r);
    return r;
}

uint64_t frame_meter_state_bytes(const frame_meter_t*) { return kBlobBytes; }

void frame_meter_get_state(const frame_meter_t* f, void* out) {
    ov::StateWriter w(out, kBlobBytes, kTag, kVersion);
    // This order must match the reads in frame_meter_set_state.
    for (uint64_t v : {f->frames, f->sync_detected, f->crc_passed, f->errors})
        w.put(v);
}

int frame_meter_set_state(frame_meter_t* f, const void* blob) {
    if (!f || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, kBlobBytes);
    f->frames = r.get<uint64_t>();
    f->sync_detected = r.get<uint64_t>();
    f->crc_passed = r.get<uint64_t>();
    f->errors = r.get<uint64_t>();
    return OV_OK;
}
