// Telemetry context: probe registry, ring management, statistics and the
// demultiplexers. The hot path (emit, set_now) is inline in the header.
#include "ov_tlm/ov_tlm_core.h"

#include <cstdlib>
#include <cstring>

#include "ov/ov_refuse.h"

namespace {

// True only for a non-zero value with exactly one set bit: 8 & 7 is 0 and passes, 12 & 11 is 8 and
// fails, and 0 needs the explicit test because 0 & (0 - 1) is also 0.
bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Fixed-length name compare: names are at most 31 bytes plus the NUL.
int find_probe(const ov_tlm* ctx, const char* name) {
    // Scans only the registered slots, in order, and returns the first index whose name matches,
    // or -1 when none does.
    for (uint32_t i = 0; i < ctx->n_probes; ++i)
        if (std::strncmp(ctx->probes[i].name, name, OV_TLM_NAME_MAX) == 0)
            return static_cast<int>(i);
    return -1;
}

// Atomic load, paired with the atomic store in ov_tlm_probe, so a counter updated elsewhere is
// read whole; relaxed order gives no ordering against other fields.
uint64_t load_emitted(const ov_tlm_probe_slot_t& p) { return __atomic_load_n(&p.emitted, __ATOMIC_RELAXED); }

} // namespace

ov_tlm* ov_tlm_create(uint64_t ring_records) {
    // A ring size of 1000 is refused here, while 1024 is accepted.
    if (!is_pow2(ring_records))
        return ov::refuse("ring_records %llu is not a power of two", static_cast<unsigned long long>(ring_records));
    // Two views of the ring must fit a file offset: 32 bytes a record.
    if (ring_records > (uint64_t{1} << 57))
        return ov::refuse("ring_records must be at most 2**57");
    // calloc zeroes n_probes and every slot, so a new context starts with an empty probe table.
    auto* ctx = static_cast<ov_tlm*>(std::calloc(1, sizeof(ov_tlm)));
    if (!ctx)
        return nullptr;
    ctx->ring = buffer_create(ring_records, sizeof(ov_tlm_record_t));
    // If the ring cannot be made, the context is freed and null is returned without a refusal
    // message, so no half-built context escapes.
    if (!ctx->ring) {
        std::free(ctx);
        return nullptr;
    }
    return ctx;
}

void ov_tlm_destroy(ov_tlm* ctx) {
    if (!ctx)
        return;
    buffer_destroy(ctx->ring);
    std::free(ctx);
}

// A name already registered keeps its id and its emitted count but gets the new decim and a fresh
// phase. A new name takes the next free slot. Returns the id, or a negative error.
int ov_tlm_probe(ov_tlm* ctx, const char* name, uint32_t decim) {
    if (!ctx || !name)
        return OV_ERR_INVALID;
    if (decim == 0)
        return ov::refuse_status(OV_ERR_INVALID, "decim must be >= 1");
    // strnlen returns OV_TLM_NAME_MAX only when no NUL falls within that many bytes. So
    // OV_TLM_NAME_MAX - 1 characters is the longest name accepted, which leaves room for the NUL
    // that strcpy writes.
    if (strnlen(name, OV_TLM_NAME_MAX) >= OV_TLM_NAME_MAX)
        return ov::refuse_status(OV_ERR_INVALID, "a probe name holds at most %d characters", OV_TLM_NAME_MAX - 1);
    int id = find_probe(ctx, name);
    if (id < 0) {
        if (ctx->n_probes >= OV_TLM_MAX_PROBES)
            return ov::refuse_status(OV_ERR_INVALID, "the probe table is full (%d probes)", OV_TLM_MAX_PROBES);
        id = static_cast<int>(ctx->n_probes);
        ov_tlm_probe_slot_t& p = ctx->probes[id];
        // Clears any bytes left in the slot, so the stored name is NUL-padded to the end of its
        // field.
        std::memset(p.name, 0, sizeof p.name);
        std::strcpy(p.name, name);
        __atomic_store_n(&p.emitted, 0, __ATOMIC_RELAXED);
        // The count rises only after the slot is filled, so the new id equals its slot index.
        ctx->n_probes += 1;
    }
    ov_tlm_probe_slot_t& p = ctx->probes[id];
    p.decim = decim;
    p.phase = decim - 1; // the very next event emits
    return id;
}

int ov_tlm_probe_id(const ov_tlm* ctx, const char* name) {
    if (!ctx || !name)
        return OV_ERR_INVALID;
    const int id = find_probe(ctx, name);
    return id < 0 ? OV_ERR_INVALID : id;
}

int ov_tlm_set_decim(ov_tlm* ctx, const char* name, uint32_t decim) {
    const int id = ov_tlm_probe_id(ctx, name);
    // A null name fails quietly; any other unknown name is reported, cut to 40 characters in the
    // message.
    if (id < 0)
        return name ? ov::refuse_status(OV_ERR_INVALID, "no probe is named \"%.40s\"", name) : OV_ERR_INVALID;
    if (decim == 0)
        return ov::refuse_status(OV_ERR_INVALID, "decim must be >= 1");
    // Only decim changes: phase and the emitted count stay as they were.
    ctx->probes[id].decim = decim;
    return 0;
}

const char* ov_tlm_probe_name(const ov_tlm* ctx, uint64_t i) {
    if (!ctx || i >= ctx->n_probes)
        return nullptr;
    return ctx->probes[i].name;
}

// Ids are slot indices, so a valid index is returned unchanged.
int ov_tlm_probe_id_at(const ov_tlm* ctx, uint64_t i) {
    if (!ctx || i >= ctx->n_probes)
        return OV_ERR_INVALID;
    return static_cast<int>(i);
}

uint64_t ov_tlm_probe_count(const ov_tlm* ctx) { return ctx ? ctx->n_probes : 0; }

uint64_t ov_tlm_capacity(const ov_tlm* ctx) { return ctx ? ctx->ring->capacity : 0; }

uint64_t ov_tlm_avail(const ov_tlm* ctx) { return ctx ? buffer_avail(ctx->ring) : 0; }

// The most a read can return is what is unread now.
uint64_t ov_tlm_read_max_out(const ov_tlm* ctx) { return ov_tlm_avail(ctx); }

uint64_t ov_tlm_read(ov_tlm* ctx, uint64_t n, ov_tlm_record_t* out, uint64_t out_cap) {
    if (!ctx || !out)
        return 0;
    return buffer_read(ctx->ring, out, n, out_cap);
}

// Bound is n_probes * block_samples, saturated to UINT64_MAX on overflow: 3 probes and 256 samples
// give 768.
uint64_t ov_tlm_block_bound(const ov_tlm* ctx, uint64_t block_samples) {
    if (!ctx || block_samples == 0 || ctx->n_probes == 0)
        return 0;
    uint64_t bound;
    if (__builtin_mul_overflow(static_cast<uint64_t>(ctx->n_probes), block_samples, &bound))
        return UINT64_MAX;
    return bound;
}

int ov_tlm_resize(ov_tlm* ctx, uint64_t ring_records) {
    if (!ctx)
        return OV_ERR_INVALID;
    buffer_t* old = ctx->ring;
    // The ring only grows: a request at or below the current capacity leaves it as it is and
    // reports success.
    if (old->capacity >= ring_records)
        return 0;
    buffer_t* ring = buffer_create(ring_records, sizeof(ov_tlm_record_t));
    if (!ring)
        return OV_ERR_INVALID;
    // Unread records would otherwise vanish without being counted anywhere;
    // they always fit, since the new ring is larger. The mirror makes the old
    // ring's readable run contiguous, so this is one copy.
    const uint64_t unread = buffer_avail(old);
    buffer_write(ring, buffer_peek(old), unread);
    buffer_consume(old, unread);
    // Carrying the drop count over keeps ov_tlm_dropped cumulative across a resize.
    ring->dropped = buffer_dropped(old);
    ctx->ring = ring;
    buffer_destroy(old);
    return 0;
}

uint64_t ov_tlm_dropped(const ov_tlm* ctx) { return ctx ? buffer_dropped(ctx->ring) : 0; }

uint64_t ov_tlm_emitted(const ov_tlm* ctx, int id) {
    // An unknown id reads as 0, the same as a probe that has never emitted.
    if (!ctx || id < 0 || static_cast<uint32_t>(id) >= ctx->n_probes)
        return 0;
    return load_emitted(ctx->probes[id]);
}

ov_tlm_stats_t ov_tlm_stats(const ov_tlm* ctx) {
    ov_tlm_stats_t s{};
    if (!ctx)
        return s;
    s.dropped = buffer_dropped(ctx->ring);
    for (uint32_t i = 0; i < ctx->n_probes; ++i)
        s.emitted += load_emitted(ctx->probes[i]);
    s.capacity = ctx->ring->capacity;
    s.probes = ctx->n_probes;
    return s;
}

int ov_tlm_emit_checked(ov_tlm* ctx, int id, double value) {
    if (!ctx)
        return OV_ERR_INVALID;
    // The unsigned cast turns a negative id into a huge value, so one compare rejects both ends:
    // -1 becomes UINT_MAX.
    if (static_cast<unsigned>(id) >= ctx->n_probes)
        return ctx->n_probes ? ov::refuse_status(OV_ERR_INVALID, "id %d names no probe: ids are 0 to %u", id,
                                                 static_cast<unsigned>(ctx->n_probes) - 1)
                             : ov::refuse_status(OV_ERR_INVALID, "id %d names no probe: none is registered", id);
    ov_tlm_emit(ctx, id, value);
    return 0;
}

void ov_tlm_demux_counts(const ov_tlm_record_t* records, uint64_t n, uint64_t* counts, uint64_t n_counts) {
    if (!counts || n_counts == 0)
        return;
    // counts is zeroed even when records is null, so the caller always gets defined totals.
    std::memset(counts, 0, n_counts * sizeof(uint64_t));
    if (!records)
        return;
    for (uint64_t i = 0; i < n; ++i)
        if (records[i].probe < n_counts)
            counts[records[i].probe] += 1;
}

void ov_tlm_demux(const ov_tlm_record_t* records, uint64_t n, float* const* values, uint64_t* const* indices,
                  const uint64_t* caps, uint64_t n_probes) {
    if (!caps || !records || n_probes == 0)
        return;
    // Clamping to OV_TLM_MAX_PROBES keeps every fill index inside the local array, whatever
    // n_probes the caller passes.
    const uint64_t limit = n_probes < OV_TLM_MAX_PROBES ? n_probes : OV_TLM_MAX_PROBES;
    uint64_t fill[OV_TLM_MAX_PROBES] = {};
    for (uint64_t i = 0; i < n; ++i) {
        const ov_tlm_record_t& r = records[i];
        const uint16_t id = r.probe;
        // Records for a probe whose caps entry is reached are dropped, and the rest still fill.
        if (id >= limit || fill[id] >= caps[id])
            continue;
        if (values && values[id])
            values[id][fill[id]] = r.value;
        if (indices && indices[id])
            indices[id][fill[id]] = r.n;
        // fill advances even when both destinations are null, so values and indices stay aligned
        // per position.
        fill[id] += 1;
    }
}
